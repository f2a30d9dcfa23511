// Azure authentication end to end: the plugin binary, started through the
// plugin framework client, queries a real Prometheus that sits behind a
// proxy admitting only bearer tokens signed by a local Entra-shaped identity
// provider (oidc-provider) for the Prometheus resource. The data source holds
// a client secret, or acts for the signed-in user through that provider's
// on-behalf-of grant with the secret as fallback; the host's Azure settings
// name a custom cloud whose authority is that provider.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "azure/azidentity/testcerts.h"
#include "backend.grpc.pb.h"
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
  std::string grant;
  std::string sub;
  bool cookie = false;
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
                                   std::to_string(ttl_seconds) +
                                   R"(,"logTokens":true,"testOnlyIdTokens":true,"requestLog":")" + log_ +
                                   R"(","clients":[{"tenant":")" + kTenant + R"(","clientId":")" + kClientId +
                                   R"(","secret":")" + kSecret + R"("}]})");
    return peer_.Start({"idp.mjs", {config}});
  }
  std::string authority() const { return "https://127.0.0.1:" + std::to_string(peer_.port()) + "/"; }
  std::string tokenURL() const { return authority() + kTenant + "/oauth2/v2.0/token"; }

  // An ID token of this provider for the user, as a sign-in gives the host;
  // a negative lifetime gives one that has already expired.
  std::string IdToken(const std::string& sub, const std::string& ca, int ttl_seconds = 3600) const {
    // A refused TLS connection must fail the call, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    httplib::SSLClient c("127.0.0.1", peer_.port());
    c.set_ca_cert_path(ca);
    auto res = c.Post(
        std::string("/") + kTenant + "/test-only/id-token",
        R"({"sub":")" + sub + R"(","aud":")" + kClientId + R"(","ttl":)" + std::to_string(ttl_seconds) + "}",
        "application/json");
    simdjson::dom::parser p;
    std::string_view token;
    if (!res || res->status != 200 || p.parse(res->body).at_key("id_token").get(token) != simdjson::SUCCESS) {
      ADD_FAILURE() << "the provider minted no ID token: "
                    << (res ? std::to_string(res->status) + " " + res->body
                            : httplib::to_string(res.error()));
      return "";
    }
    return std::string(token);
  }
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
      if (e["grant"].get(s) == simdjson::SUCCESS) r.grant = s;
      if (e["sub"].get(s) == simdjson::SUCCESS) r.sub = s;
      bool cookie = false;
      if (e["cookie"].get(cookie) == simdjson::SUCCESS) r.cookie = cookie;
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
  std::map<std::string, std::int64_t> subjects;  // admitted requests per token subject
  std::int64_t For(const std::string& sub) const {
    auto it = subjects.find(sub);
    return it == subjects.end() ? 0 : it->second;
  }
};

// The host's own ID token for a user (unsigned: the plugin only reads how
// the user signed in).
std::string HostIdToken(const std::string& authenticatedBy) {
  auto b64 = [](std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
      acc = (acc << 8) | c;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += kAlphabet[(acc >> bits) & 63];
      }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
  };
  return b64(R"({"alg":"none","typ":"JWT"})") + "." +
         b64(R"({"sub":"user:1","authenticatedBy":")" + authenticatedBy + R"("})") + ".";
}

// A signed-in user as the host describes one in a query.
struct SignedInUser {
  std::string login;
  std::string idToken;      // "X-ID-Token"
  std::string hostIdToken;  // "X-Vistrel-Id"
  std::string cookies;      // "Cookie"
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
    for (const std::string& s : user_secrets_) {
      EXPECT_EQ(log.find(s), std::string::npos) << "a user's ID token or cookie is in the plugin's log";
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

  // A data source that acts for the signed-in user at the provider's token
  // endpoint, with the client secret credential as fallback.
  static pluginv2::PluginContext UserContext(std::int64_t id) {
    auto pc = Context(kSecret, idp_->authority(), id);
    auto& cfg = *pc.mutable_vistrelconfig();
    // The user's credential names no cloud: the host's default one counts.
    cfg["VLAZPL_AZURE_CLOUD"] = kCloud;
    cfg["VLAZPL_USER_IDENTITY_ENABLED"] = "true";
    cfg["VLAZPL_USER_IDENTITY_TOKEN_URL"] = idp_->tokenURL();
    cfg["VLAZPL_USER_IDENTITY_CLIENT_ID"] = kClientId;
    cfg["VLAZPL_USER_IDENTITY_CLIENT_SECRET"] = kSecret;
    pc.mutable_datasourceinstancesettings()->set_jsondata(
        std::string(
            R"({"httpMethod":"POST","timeInterval":"1s","azureCredentials":{"authType":"currentuser",)") +
        R"("serviceCredentialsEnabled":true,"serviceCredentials":{"authType":"clientsecret","azureCloud":")" +
        kCloud + R"(","tenantId":")" + kTenant + R"(","clientId":")" + kClientId + R"("}}})");
    return pc;
  }

  // The query of Query() as the user, straight over the plugin's gRPC
  // socket so that several users can ask at once.
  pluginv2::QueryDataResponse QueryAs(pluginv2::PluginContext pc, const SignedInUser* user) {
    if (user) {
      std::lock_guard lock(mu_);
      for (const std::string& s : {user->idToken, user->cookies}) {
        if (!s.empty()) user_secrets_.push_back(s);
      }
    }
    pluginv2::QueryDataRequest req;
    std::int64_t base_ms = prom_->base() * 1000;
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
    if (user) {
      pc.mutable_user()->set_login(user->login);
      auto& h = *req.mutable_headers();
      if (!user->idToken.empty()) h["X-ID-Token"] = user->idToken;
      if (!user->hostIdToken.empty()) h["http_X-Vistrel-Id"] = user->hostIdToken;
      if (!user->cookies.empty()) h["Cookie"] = user->cookies;
    }
    *req.mutable_plugincontext() = pc;
    std::string target = host_->network() == "unix" ? "unix:" + host_->address() : host_->address();
    auto stub = pluginv2::Data::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 60s);
    pluginv2::QueryDataResponse out;
    grpc::Status status = stub->QueryData(&call, req, &out);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return out;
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
    simdjson::dom::object subjects;
    if (p.parse(res->body).get(e) != simdjson::SUCCESS ||
        e["admitted"].get(out.admitted) != simdjson::SUCCESS ||
        e["refused"].get(out.refused) != simdjson::SUCCESS ||
        e["subjects"].get(subjects) != simdjson::SUCCESS) {
      ADD_FAILURE() << "unexpected stats: " << res->body;
      return out;
    }
    for (auto [sub, n] : subjects) {
      std::int64_t count = 0;
      if (n.get(count) == simdjson::SUCCESS) out.subjects[std::string(sub)] = count;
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
  std::mutex mu_;
  // ID tokens and cookies the test sent as its users.
  std::vector<std::string> user_secrets_;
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

// Two users query one data source at once: each query reaches Prometheus
// with a token for its own user, obtained on the user's behalf with the ID
// token the provider gave them. A query without a user, as an alert rule
// sends it, gets the fallback credential's token.
TEST_F(AzureAuthE2E, UsersQueryAsThemselvesAndAlertsAsTheDataSource) {
  const std::string ca = dir_ + "/ca.pem";
  const SignedInUser alice{"alice", idp_->IdToken("alice", ca), HostIdToken("oauth_azuread"),
                           "vistrel_session=alice-session-7Qx"};
  const SignedInUser bob{"bob", idp_->IdToken("bob", ca), HostIdToken("authproxy"), ""};
  ASSERT_FALSE(alice.idToken.empty());
  ASSERT_FALSE(bob.idToken.empty());
  auto pc = UserContext(50);
  ProxyStats before = Stats();
  std::size_t logged = idp_->Requests().size();

  constexpr int kRounds = 3;
  auto asUser = [&](const SignedInUser* user) {
    for (int i = 0; i < kRounds; i++) ExpectAnswered(QueryAs(pc, user));
  };
  std::thread a(asUser, &alice), b(asUser, &bob);
  a.join();
  b.join();

  ProxyStats after = Stats();
  EXPECT_EQ(after.refused, before.refused);
  // Two requests to Prometheus per query, each with the caller's own token.
  EXPECT_EQ(after.For("alice") - before.For("alice"), 2 * kRounds);
  EXPECT_EQ(after.For("bob") - before.For("bob"), 2 * kRounds);

  // One on-behalf-of exchange per user, the cached token serving the rest;
  // only alice's request carried cookies.
  auto log = idp_->AwaitRequests(logged + 2);
  std::map<std::string, TokenRequest> obo;
  for (std::size_t i = logged; i < log.size(); i++) {
    if (log[i].grant != "urn:ietf:params:oauth:grant-type:jwt-bearer") continue;
    EXPECT_TRUE(log[i].ok) << log[i].error;
    EXPECT_FALSE(obo.count(log[i].sub)) << "a second exchange for " << log[i].sub;
    obo[log[i].sub] = log[i];
  }
  ASSERT_EQ(obo.size(), 2u);
  EXPECT_TRUE(obo["alice"].cookie);
  EXPECT_FALSE(obo["bob"].cookie);
  EXPECT_NE(obo["alice"].access_token, obo["bob"].access_token);

  // An alert rule's query: no user, so the fallback client secret.
  ExpectAnswered(QueryAs(pc, nullptr));
  auto all = idp_->Requests();
  auto fallback = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end(),
                               [](const TokenRequest& r) { return r.ok && r.grant == "client_credentials"; });
  ASSERT_NE(fallback, all.end()) << "no client-credentials grant for the query without a user";
  ProxyStats alert = Stats();
  EXPECT_EQ(alert.For(fallback->sub) - after.For(fallback->sub), 2);
  EXPECT_EQ(alert.For("alice"), after.For("alice"));
  EXPECT_EQ(alert.For("bob"), after.For("bob"));
}

// Users the plugin must not act for: signed in to the host some other way,
// without an ID token, or with one the provider no longer accepts. Nothing
// reaches Prometheus for them.
TEST_F(AzureAuthE2E, UsersThePluginCannotActForAreRefused) {
  const std::string ca = dir_ + "/ca.pem";
  const struct {
    SignedInUser user;
    std::vector<std::string> want;  // in the query's error
  } cases[] = {
      {{"carol", idp_->IdToken("carol", ca), HostIdToken("password"), ""},
       {"user is not authenticated with Azure AD"}},
      {{"carol", idp_->IdToken("carol", ca), HostIdToken("oauth_generic_oauth"), ""},
       {"user is not authenticated with Azure AD"}},
      {{"dave", "", HostIdToken("oauth_azuread"), ""},
       {"user identity authentication not possible because there's no ID token associated with the Vistrel "
        "user"}},
      {{"erin", idp_->IdToken("erin", ca, -60), HostIdToken("oauth_azuread"), ""},
       {"unable to acquire access token for user 'erin'", "400 Bad Request", "invalid_grant"}},
  };
  auto pc = UserContext(51);
  ProxyStats before = Stats();
  for (const auto& c : cases) {
    auto resp = QueryAs(pc, &c.user);
    ASSERT_EQ(resp.responses().count("R"), 1u);
    const std::string& err = resp.responses().at("R").error();
    for (const std::string& w : c.want)
      EXPECT_NE(err.find(w), std::string::npos) << c.user.login << ": " << err;
  }
  ProxyStats after = Stats();
  EXPECT_EQ(after.admitted, before.admitted);
  EXPECT_EQ(after.refused, before.refused);
}

}  // namespace
