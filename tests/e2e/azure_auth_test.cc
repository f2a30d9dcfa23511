// Azure authentication end to end: the plugin binary, started through the
// plugin framework client, queries a real Prometheus that sits behind a
// proxy admitting only bearer tokens signed by a local Entra-shaped identity
// provider (oidc-provider) for the Prometheus resource. The data source holds
// a client secret; the host's Azure settings name a custom cloud whose
// authority is that provider.
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "azure/azidentity/testcerts.h"
#include "backend.pb.h"
#include "tests/host/host_client.h"
#include "tests/idp/node_peer.h"
#include "tests/support/loaded_prometheus.h"

namespace {

namespace fs = std::filesystem;
namespace testcerts = azure::azidentity::testing;
using testsupport::CallOptions;
using testsupport::HostProcess;
using testsupport::LoadedPrometheus;
using namespace std::chrono_literals;

// Deliberately not an Azure resource: only the custom cloud can name it.
constexpr char kResource[] = "https://prometheus.e2e.example";
constexpr char kTenant[] = "tenant-e2e";
constexpr char kClientId[] = "e2e-app";
constexpr char kCloud[] = "E2ECloud";
constexpr char kSecret[] = "e2e-Secret~planted.Kq7wZ";
constexpr char kWrongSecret[] = "e2e-Wrong~planted.Vb3xY";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One token request as the identity provider logged it.
struct TokenRequest {
  std::string client_id;
  bool ok = false;
  std::string error;
  std::int64_t exp = 0;
  std::string access_token;
};

// An identity provider of its own on 127.0.0.1, issuing tokens for the
// resource to one client with the secret.
class IdentityProvider {
 public:
  sdk::core::Error Start(const std::string& dir, const std::string& name, int ttl_seconds) {
    log_ = dir + "/" + name + "-requests.jsonl";
    std::string config = dir + "/" + name + ".json";
    testidp::WriteFile(config, std::string(R"({"tlsCert":")") + dir + R"(/server.pem","tlsKey":")" + dir +
                                   R"(/server.key","signingKey":")" + dir +
                                   R"(/signing.key","resources":[")" + kResource + R"("],"accessTokenTTL":)" +
                                   std::to_string(ttl_seconds) + R"(,"logTokens":true,"requestLog":")" +
                                   log_ + R"(","clients":[{"tenant":")" + kTenant + R"(","clientId":")" +
                                   kClientId + R"(","secret":")" + kSecret + R"("}]})");
    return peer_.Start({"idp.mjs", {config}});
  }
  std::string authority() const { return "https://127.0.0.1:" + std::to_string(peer_.port()) + "/"; }
  std::string jwks() const { return authority() + kTenant + "/discovery/v2.0/keys"; }

  std::vector<TokenRequest> Requests() const {
    std::vector<TokenRequest> out;
    std::istringstream lines(ReadText(log_));
    std::string line;
    simdjson::dom::parser parser;
    while (std::getline(lines, line)) {
      simdjson::dom::element e;
      if (parser.parse(line).get(e) != simdjson::SUCCESS) {
        ADD_FAILURE() << "request log line is not JSON: " << line;
        continue;
      }
      TokenRequest r;
      std::string_view s;
      if (e["clientId"].get(s) == simdjson::SUCCESS) r.client_id = s;
      bool ok = false;
      if (e["ok"].get(ok) == simdjson::SUCCESS) r.ok = ok;
      if (e["error"].get(s) == simdjson::SUCCESS) r.error = s;
      std::int64_t exp = 0;
      if (e["exp"].get(exp) == simdjson::SUCCESS) r.exp = exp;
      if (e["accessToken"].get(s) == simdjson::SUCCESS) r.access_token = s;
      out.push_back(std::move(r));
    }
    return out;
  }

  // Waits until the log holds at least n requests; returns what it holds.
  std::vector<TokenRequest> AwaitRequests(std::size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<TokenRequest> got = Requests();
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      got = Requests();
    }
    return got;
  }

 private:
  testidp::NodePeer peer_;
  std::string log_;
};

struct ProxyStats {
  std::int64_t admitted = -1, refused = -1;
};

class AzureAuthE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (sdk::core::Error e = testidp::CheckInstalled()) GTEST_FAIL() << e.message();
    dir_ = testidp::TempDir("azure-auth-e2e");
    ASSERT_FALSE(dir_.empty());
    auto ca = testcerts::MakeTestCert("e2e test CA", true, true);
    auto server = testcerts::MakeTestCert("127.0.0.1", true, false, ca.cert_pem, ca.key_pem,
                                          "IP:127.0.0.1,DNS:localhost");
    testidp::WriteFile(dir_ + "/ca.pem", ca.cert_pem);
    testidp::WriteFile(dir_ + "/server.pem", server.cert_pem);
    testidp::WriteFile(dir_ + "/server.key", server.key_pem);
    // Every provider signs with this key, so one proxy admits the tokens of each.
    testidp::WriteFile(dir_ + "/signing.key", testcerts::MakeTestCert("token signer", true).key_pem);

    auto loaded = LoadedPrometheus::Start(EXPORTER_BINARY);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    prom_ = std::move(loaded).value().release();

    idp_ = new IdentityProvider();
    sdk::core::Error err = idp_->Start(dir_, "idp", 3600);
    ASSERT_TRUE(err.nil()) << err.message();

    proxy_ = new testidp::NodePeer();
    err = proxy_->Start({"authproxy.mjs",
                         {"--jwks", idp_->jwks(), "--audience", kResource, "--upstream", prom_->url(),
                          "--cacert", dir_ + "/ca.pem"}});
    ASSERT_TRUE(err.nil()) << err.message();
  }

  static void TearDownTestSuite() {
    delete proxy_;
    delete idp_;
    delete prom_;
    proxy_ = nullptr;
    idp_ = nullptr;
    prom_ = nullptr;
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    ASSERT_NE(proxy_, nullptr);
    testsupport::HostOptions opts;
    opts.plugin_path = PLUGIN_BINARY;
    opts.log_path =
        dir_ + "/plugin-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    // The plugin trusts the provider's certificate the way an operator with a
    // private CA makes it do.
    opts.env = {{"SSL_CERT_FILE", dir_ + "/ca.pem"}};
    log_path_ = opts.log_path;
    auto host = HostProcess::Start(opts);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(host).value();
  }

  // Whatever a test did, the plugin's log (at debug level) holds neither
  // secret nor any access token the providers issued.
  void TearDown() override {
    if (!host_) return;
    host_.reset();  // the plugin's last words are in the log too
    std::string log = ReadText(log_path_);
    EXPECT_NE(log.find(R"("@level":"debug")"), std::string::npos)
        << "no debug lines: the check proves nothing";
    for (const char* secret : {kSecret, kWrongSecret}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "a client secret is in the plugin's log";
    }
    std::vector<IdentityProvider*> idps = {idp_};
    if (extra_idp_) idps.push_back(extra_idp_.get());
    for (auto* idp : idps) {
      for (const auto& r : idp->Requests()) {
        if (r.access_token.empty()) continue;
        EXPECT_EQ(log.find(r.access_token), std::string::npos) << "an access token is in the plugin's log";
        // Its signature alone would do as much harm.
        EXPECT_EQ(log.find(r.access_token.substr(r.access_token.rfind('.') + 1)), std::string::npos);
      }
    }
    std::error_code ec;
    fs::remove(log_path_, ec);
  }

  static std::string CloudsJSON(const std::string& authority) {
    return std::string(R"([{"name":")") + kCloud + R"(","displayName":"End-to-end cloud","aadAuthority":")" +
           authority + R"(","properties":{"prometheusResourceId":")" + kResource + R"("}}])";
  }

  // A data source behind the proxy with the client secret credential of the
  // given secret; each distinct (id, secret) is its own instance.
  static pluginv2::PluginContext Context(const std::string& secret, const std::string& authority,
                                         std::int64_t id = 7) {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("vistrel-nimbral-datasource");
    auto& cfg = *pc.mutable_vistrelconfig();
    cfg["VLAZPL_AZURE_AUTH_ENABLED"] = "true";
    cfg["VLAZPL_AZURE_CLOUDS_CONFIG"] = CloudsJSON(authority);
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(id);
    ds->set_uid("azure-e2e-" + std::to_string(id));
    ds->set_name("Workspace");
    ds->set_url("http://127.0.0.1:" + std::to_string(proxy_->port()));
    ds->set_jsondata(std::string(R"({"httpMethod":"POST","timeInterval":"1s","azureCredentials":{)") +
                     R"("authType":"clientsecret","azureCloud":")" + kCloud + R"(","tenantId":")" + kTenant +
                     R"(","clientId":")" + kClientId + R"("}})");
    if (!secret.empty()) (*ds->mutable_decryptedsecurejsondata())["azureClientSecret"] = secret;
    ds->set_lastupdatedms(1);
    return pc;
  }

  pluginv2::CheckHealthResponse Health(const pluginv2::PluginContext& pc) {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = pc;
    auto r = host_->Call("/pluginv2.Diagnostics/CheckHealth", req.SerializeAsString());
    pluginv2::CheckHealthResponse out;
    EXPECT_TRUE(r.ok() && r->ok) << (r.ok() ? r->message : r.error().message());
    if (r.ok()) out.ParseFromString(r->response);
    return out;
  }

  // A range query over the backfilled hour and an instant one at its middle.
  pluginv2::QueryDataResponse Query(const pluginv2::PluginContext& pc) {
    std::int64_t base_ms = prom_->base() * 1000;
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pc;
    auto* range = req.add_queries();
    range->set_refid("R");
    range->set_json(R"({"expr":"e2e_temp","range":true,"interval":"1m"})");
    range->set_intervalms(60000);
    range->set_maxdatapoints(1000);
    range->mutable_timerange()->set_fromepochms(base_ms);
    range->mutable_timerange()->set_toepochms(base_ms + 3600 * 1000);
    auto* instant = req.add_queries();
    instant->set_refid("I");
    instant->set_json(R"j({"expr":"sum(e2e_temp)","instant":true})j");
    instant->mutable_timerange()->set_fromepochms(base_ms);
    instant->mutable_timerange()->set_toepochms(base_ms + 1800 * 1000);
    auto r = host_->Call("/pluginv2.Data/QueryData", req.SerializeAsString());
    pluginv2::QueryDataResponse out;
    EXPECT_TRUE(r.ok() && r->ok) << (r.ok() ? r->message : r.error().message());
    if (r.ok()) {
      EXPECT_TRUE(out.ParseFromString(r->response));
    }
    return out;
  }

  // Both queries answered with their frames.
  static void ExpectAnswered(const pluginv2::QueryDataResponse& resp) {
    ASSERT_EQ(resp.responses().count("R"), 1u);
    ASSERT_EQ(resp.responses().count("I"), 1u);
    const auto& range = resp.responses().at("R");
    EXPECT_TRUE(range.error().empty()) << range.error();
    EXPECT_EQ(range.frames_size(), 2);  // rooms a and b
    const auto& instant = resp.responses().at("I");
    EXPECT_TRUE(instant.error().empty()) << instant.error();
    EXPECT_EQ(instant.frames_size(), 1);
  }

  pluginv2::CallResourceResponse Labels(const pluginv2::PluginContext& pc) {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = pc;
    req.set_path("api/v1/labels");
    req.set_method("GET");
    req.set_url("api/v1/labels");
    CallOptions stream;
    stream.stream = true;
    auto r = host_->Call("/pluginv2.Resource/CallResource", req.SerializeAsString(), stream);
    pluginv2::CallResourceResponse out;
    EXPECT_TRUE(r.ok() && r->ok) << (r.ok() ? r->message : r.error().message());
    if (r.ok() && !r->responses.empty()) out.ParseFromString(r->responses.front());
    return out;
  }

  static ProxyStats Stats() {
    httplib::Client c("127.0.0.1", proxy_->port());
    auto res = c.Get("/-/authproxy/stats");
    ProxyStats out;
    if (!res || res->status != 200) {
      ADD_FAILURE() << "the proxy's stats are unavailable";
      return out;
    }
    simdjson::dom::parser p;
    simdjson::dom::element e;
    if (p.parse(res->body).get(e) != simdjson::SUCCESS ||
        e["admitted"].get(out.admitted) != simdjson::SUCCESS ||
        e["refused"].get(out.refused) != simdjson::SUCCESS) {
      ADD_FAILURE() << "unexpected stats: " << res->body;
    }
    return out;
  }

  static std::vector<TokenRequest> OkFor(const std::vector<TokenRequest>& all) {
    std::vector<TokenRequest> out;
    for (const auto& r : all) {
      if (r.ok && r.client_id == kClientId) out.push_back(r);
    }
    return out;
  }

  static inline std::string dir_;
  static inline LoadedPrometheus* prom_ = nullptr;
  static inline IdentityProvider* idp_ = nullptr;
  static inline testidp::NodePeer* proxy_ = nullptr;
  std::unique_ptr<IdentityProvider> extra_idp_;
  std::unique_ptr<HostProcess> host_;
  std::string log_path_;
};

// Queries, a resource call and the health check all pass the proxy, whose
// check is real: a data source without the secret is refused.
TEST_F(AzureAuthE2E, EveryKindOfCallCarriesAValidToken) {
  ProxyStats before = Stats();
  auto pc = Context(kSecret, idp_->authority());

  auto health = Health(pc);
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK) << health.message();
  EXPECT_EQ(health.message(), "Successfully queried the Prometheus API.");

  auto resp = Query(pc);
  ExpectAnswered(resp);
  auto sum = resp.responses().at("I");
  ASSERT_EQ(sum.frames_size(), 1);

  auto labels = Labels(pc);
  EXPECT_EQ(labels.code(), 200) << labels.body();
  EXPECT_NE(labels.body().find("\"room\""), std::string::npos) << labels.body();

  ProxyStats after = Stats();
  // Health check, two queries, one resource call: each admitted, none refused.
  EXPECT_GE(after.admitted - before.admitted, 4);
  EXPECT_EQ(after.refused, before.refused);

  // The same data source without Azure authentication gets the proxy's 401.
  auto plain = Context("", idp_->authority(), 8);
  plain.mutable_vistrelconfig()->clear();
  plain.mutable_datasourceinstancesettings()->set_jsondata(R"({"httpMethod":"POST"})");
  auto refused = Health(plain);
  EXPECT_EQ(refused.status(), pluginv2::CheckHealthResponse::ERROR) << refused.message();
  EXPECT_NE(refused.message().find("401"), std::string::npos) << refused.message();
  // (The health check may ask more than once before it gives up.)
  EXPECT_GT(Stats().refused, after.refused);
}

// Many calls from several data sources of one credential share one token.
TEST_F(AzureAuthE2E, OneTokenRequestServesManyCalls) {
  std::size_t before = OkFor(idp_->Requests()).size();
  for (int i = 0; i < 8; i++) {
    auto pc = Context(kSecret, idp_->authority(), 20 + i % 2);
    ExpectAnswered(Query(pc));
    EXPECT_EQ(Labels(pc).code(), 200);
  }
  EXPECT_EQ(Health(Context(kSecret, idp_->authority(), 22)).status(), pluginv2::CheckHealthResponse::OK);
  auto mine = OkFor(idp_->Requests());
  ASSERT_EQ(mine.size(), before + 1) << "token requests for 8 queries, 8 resource calls and a health check";
  EXPECT_GT(mine.back().exp, 0);
}

// A token within two minutes of its expiry is not used again: the next call
// fetches a new one. The provider's tokens live 125 s, so the first enters
// that window five seconds after it is issued.
TEST_F(AzureAuthE2E, TokenRenewedWithinTwoMinutesOfExpiry) {
  extra_idp_ = std::make_unique<IdentityProvider>();
  sdk::core::Error err = extra_idp_->Start(dir_, "short-idp", 125);
  ASSERT_TRUE(err.nil()) << err.message();
  auto pc = Context(kSecret, extra_idp_->authority(), 30);

  ExpectAnswered(Query(pc));
  auto first = OkFor(extra_idp_->AwaitRequests(1));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_GT(first[0].exp, 0);

  // Wait for the first token to enter its renewal window (by its own exp).
  auto window = std::chrono::system_clock::time_point(std::chrono::seconds(first[0].exp - 120));
  while (std::chrono::system_clock::now() <= window + 1s) std::this_thread::sleep_for(100ms);

  ProxyStats before = Stats();
  ExpectAnswered(Query(pc));
  auto second = OkFor(extra_idp_->AwaitRequests(2));
  ASSERT_EQ(second.size(), 2u) << "the token was not renewed inside its last two minutes";
  EXPECT_NE(second[1].access_token, second[0].access_token);
  EXPECT_GT(second[1].exp, second[0].exp);
  ProxyStats after = Stats();
  EXPECT_EQ(after.refused, before.refused);
  EXPECT_GE(after.admitted - before.admitted, 2);
}

// A wrong secret: the health check says why the token endpoint refused, and
// nothing reaches the proxy. A good token already cached for the same tenant
// and client must not stand in for it.
TEST_F(AzureAuthE2E, WrongSecretFailsTheHealthCheckWithTheEndpointsReason) {
  ASSERT_EQ(Health(Context(kSecret, idp_->authority(), 40)).status(), pluginv2::CheckHealthResponse::OK);
  std::size_t requests = idp_->Requests().size();
  ProxyStats before = Stats();

  auto bad = Health(Context(kWrongSecret, idp_->authority(), 41));
  EXPECT_EQ(bad.status(), pluginv2::CheckHealthResponse::ERROR);
  // oidc-provider's error and error_description for a failed client authentication.
  EXPECT_NE(bad.message().find("invalid_client"), std::string::npos) << bad.message();
  EXPECT_NE(bad.message().find("client authentication failed"), std::string::npos) << bad.message();
  EXPECT_EQ(bad.message().find(kWrongSecret), std::string::npos);

  auto log = idp_->AwaitRequests(requests + 1);
  ASSERT_GT(log.size(), requests);
  EXPECT_FALSE(log.back().ok);
  EXPECT_EQ(log.back().error, "invalid_client");
  ProxyStats after = Stats();
  EXPECT_EQ(after.admitted, before.admitted);
  EXPECT_EQ(after.refused, before.refused);
}

}  // namespace
