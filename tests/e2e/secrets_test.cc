// No secret leaves the plugin in the clear. Every secret setting holds a
// distinct planted value, the identity endpoint issues planted access
// tokens, and the plugin binary (debug logging, every span exported to a
// real OTLP receiver) runs health checks, queries with HTTP archive capture,
// resource calls and metrics collection, on the good path and on failing
// peers, the identity endpoint echoing what it was sent. None of the values may
// appear in the plugin's log stream, an error text, an answer (the archives
// included), the metrics or a span.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "azure/azidentity/testcerts.h"
#include "backend.pb.h"
#include "sdk/backend/httpclient/testserver.h"
#include "tests/host/host_client.h"
#include "tests/otlp/receiver.h"
#include "tests/support/prometheus_server.h"
#include "tests/support/socks_proxy.h"

namespace {

namespace fs = std::filesystem;
namespace testcerts = azure::azidentity::testing;
using sdk::backend::httpclient::testing::TestServer;
using testsupport::CallOptions;
using testsupport::HostProcess;

constexpr char kTenant[] = "tenant-secrets";
constexpr char kCloud[] = "SecretsCloud";
constexpr char kResource[] = "https://prometheus.secrets.example";
constexpr char kServerName[] = "socks.vistrel.test";

// One planted value, and what it is, for the failure message.
struct Secret {
  std::string what;
  std::string value;
};

std::string Base64(const std::string& s) { return testsupport::Base64Encode(s); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::PrometheusServer::Available()) GTEST_SKIP() << "prometheus missing";
    if (!testsupport::SocksProxyAvailable()) GTEST_SKIP() << "danted, stunnel4 or nss_wrapper missing";
    dir_ = ::testing::TempDir() + "secrets_e2e_" + std::to_string(getpid());
    fs::create_directories(dir_);
    ASSERT_FALSE(prom_.Start());

    // Each secret is distinct, so a leak names its setting.
    const std::string socks_password = "socks-Pw~planted.Rt5";
    Plant("basic auth password", "basic-Pw~planted.Hq2");
    Plant("custom header value", "header-Val~planted.Zx8");
    Plant("Azure client secret", "azure-Secret~planted.Lm4");
    Plant("wrong Azure client secret", "azure-Wrong~planted.Jk9");
    Plant("certificate password", "cert-Pw~planted.Nb6");
    Plant("SOCKS password", socks_password);
    // User identity tokens and cookies, and the token service's caller
    // token, are planted here too once the plugin accepts them.

    tls_ = testcerts::MakeTestCert("tls client", true);
    Plant("TLS client key", KeyBody(tls_.key_pem));
    pfx_leaf_ = testcerts::MakeTestCert("azure app", true);
    Plant("certificate private key", KeyBody(pfx_leaf_.key_pem));

    idp_ = std::make_unique<TestServer>();
    idp_->server().Post(std::string("/") + kTenant + "/oauth2/v2.0/token",
                        [this](const httplib::Request& req, httplib::Response& res) { Token(req, res); });
    idp_->Start();

    auto pki = testsupport::TestPKI::Make(dir_, kServerName);
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    pki_ = pki.value();
    testsupport::DantedOptions danted;
    danted.password = socks_password;
    ASSERT_FALSE(danted_.Start(dir_, danted));
    ASSERT_FALSE(stunnel_.Start(dir_, danted_.port(), {pki_.server_cert, pki_.server_key, pki_.ca_cert}));

    // A Prometheus that fails every request.
    failing_ = std::make_unique<TestServer>();
    auto fail = [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html><body>Internal error</body></html>", "text/html");
    };
    failing_->server().Get(".*", fail);
    failing_->server().Post(".*", fail);
    failing_->Start();

    auto receiver = testsupport::OTLPReceiver::Start("ok");
    ASSERT_TRUE(receiver.ok()) << receiver.error().message();
    receiver_ = std::move(receiver).value();

    testsupport::HostOptions opts;
    opts.plugin_path = PLUGIN_BINARY;
    opts.log_path = dir_ + "/plugin.log";
    opts.env = {{"VL_INSTANCE_OTLP_ADDRESS", receiver_->address()},
                {"VL_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
                {"VL_INSTANCE_OTLP_SAMPLER_PARAM", "1"}};
    auto host = HostProcess::Start(opts);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(host).value();
  }

  void TearDown() override {
    host_.reset();
    receiver_.reset();
    stunnel_.Stop();
    danted_.Stop();
    prom_.Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void Plant(const std::string& what, const std::string& value) { secrets_.push_back({what, value}); }

  // The key's base64 body without its armour lines: a leak of any one line
  // of it shows too.
  static std::string KeyBody(const std::string& pem) {
    std::istringstream in(pem);
    std::string line, longest;
    while (std::getline(in, line)) {
      if (line.rfind("-----", 0) != 0 && line.size() > longest.size()) longest = line;
    }
    return longest;
  }

  const std::string& SecretOf(const std::string& what) const {
    for (const auto& s : secrets_) {
      if (s.what == what) return s.value;
    }
    static const std::string none;
    ADD_FAILURE() << "no secret " << what;
    return none;
  }

  // The identity endpoint: a token for the right client secret or
  // certificate assertion, planted as a secret too; else an error that
  // echoes the request body, as a careless endpoint might.
  void Token(const httplib::Request& req, httplib::Response& res) {
    const bool by_secret = req.body.find("client_secret=") != std::string::npos;
    const bool good = by_secret ? req.body.find("planted.Lm4") != std::string::npos
                                : req.body.find("client_assertion=") != std::string::npos;
    if (!good || fail_idp_) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_client","error_description":"rejected: )" + req.body + "\"}",
                      "application/json");
      return;
    }
    std::string token =
        "eyJ0eXAiOiJKV1Qi.planted-" + std::to_string(++issued_) + ".c2lnbmF0dXJl" + std::to_string(issued_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      Plant("access token " + std::to_string(issued_), token);
    }
    res.set_content(R"({"token_type":"Bearer","expires_in":3600,"access_token":")" + token + "\"}",
                    "application/json");
  }

  std::string Clouds() const {
    return std::string(R"([{"name":")") + kCloud + R"(","aadAuthority":")" + idp_->URL("/") +
           R"(","properties":{"prometheusResourceId":")" + kResource + R"("}}])";
  }

  // The data sources, each with its own kind of secret, against url.
  pluginv2::PluginContext Context(int kind, const std::string& url, std::int64_t version) {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("vistrel-nimbral-datasource");
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(100 + kind);
    ds->set_uid("secrets-" + std::to_string(kind));
    ds->set_name("Workspace");
    ds->set_url(url);
    ds->set_lastupdatedms(version);
    auto& secure = *ds->mutable_decryptedsecurejsondata();
    auto& cfg = *pc.mutable_vistrelconfig();
    switch (kind) {
      case 0:  // basic auth, a custom header and a TLS client certificate
        ds->set_basicauthenabled(true);
        ds->set_basicauthuser("reader");
        ds->set_jsondata(R"({"httpMethod":"POST","basicAuth":true,"basicAuthUser":"reader","tlsAuth":true,)"
                         R"("httpHeaderName1":"X-Api-Key"})");
        secure["basicAuthPassword"] = SecretOf("basic auth password");
        secure["httpHeaderValue1"] = SecretOf("custom header value");
        secure["tlsClientCert"] = tls_.cert_pem;
        secure["tlsClientKey"] = tls_.key_pem;
        break;
      case 1:  // Azure client secret
      case 2:  // Azure client certificate in a password-protected archive
        cfg["VLAZPL_AZURE_AUTH_ENABLED"] = "true";
        cfg["VLAZPL_AZURE_CLOUDS_CONFIG"] = Clouds();
        if (kind == 1) {
          ds->set_jsondata(
              std::string(R"({"httpMethod":"POST","azureCredentials":{"authType":"clientsecret",)") +
              R"("azureCloud":")" + kCloud + R"(","tenantId":")" + kTenant +
              R"(","clientId":"secrets-app"}})");
          // A wrong secret on the failing round, so that the identity
          // endpoint is asked again, and refuses.
          secure["azureClientSecret"] =
              SecretOf(expect_ok_ ? "Azure client secret" : "wrong Azure client secret");
        } else {
          ds->set_jsondata(std::string(R"({"httpMethod":"POST","azureCredentials":{)") +
                           R"("authType":"clientcertificate","certificateFormat":"pfx","azureCloud":")" +
                           kCloud + R"(","tenantId":")" + kTenant + R"(","clientId":"secrets-cert-app"}})");
          secure["clientCertificate"] =
              Base64(testcerts::MakePKCS12(pfx_leaf_, SecretOf("certificate password")));
          secure["certificatePassword"] = SecretOf("certificate password");
        }
        break;
      case 3:  // the host's secure SOCKS proxy
        ds->set_jsondata(
            R"({"httpMethod":"POST","enableSecureSocksProxy":true,"secureSocksProxyUsername":"vistrel"})");
        secure["secureSocksProxyPassword"] = SecretOf("SOCKS password");
        cfg["VL_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED"] = "true";
        cfg["VL_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL"] =
            testsupport::TestPKI::Read(pki_.client_cert);
        cfg["VL_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL"] = testsupport::TestPKI::Read(pki_.client_key);
        cfg["VL_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS"] = testsupport::TestPKI::Read(pki_.ca_cert);
        cfg["VL_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS"] = stunnel_.address();
        cfg["VL_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME"] = kServerName;
        break;
    }
    return pc;
  }

  // Everything the host gets back from one call, as text to search.
  void Collect(const sdk::core::Result<testsupport::CallResult>& r) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    seen_ += r->message + "\n" + r->details + "\n" + r->response + "\n";
    for (const auto& m : r->responses) seen_ += m + "\n";
  }

  void RunFlows(const std::string& url, std::int64_t version, bool expect_ok) {
    expect_ok_ = expect_ok;
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    for (int kind = 0; kind < 4; ++kind) {
      const pluginv2::PluginContext pc = Context(kind, url, version);
      pluginv2::CheckHealthRequest health;
      *health.mutable_plugincontext() = pc;
      Collect(host_->Call("/pluginv2.Diagnostics/CheckHealth", health.SerializeAsString()));

      pluginv2::QueryDataRequest q;
      *q.mutable_plugincontext() = pc;
      // The archive holds what the peers answered as they answered it; an
      // identity endpoint that echoes the form would put the secret there.
      if (expect_ok) (*q.mutable_headers())["X-Vistrel-HAR-Capture"] = "true";
      auto* query = q.add_queries();
      query->set_refid("A");
      query->set_json(R"j({"expr":"vector(6 * 7)","range":true,"interval":"15s"})j");
      query->set_intervalms(15000);
      query->set_maxdatapoints(100);
      query->mutable_timerange()->set_fromepochms(now_ms - 300000);
      query->mutable_timerange()->set_toepochms(now_ms);
      q.set_format(pluginv2::JSON);
      auto r = host_->Call("/pluginv2.Data/QueryData", q.SerializeAsString());
      Collect(r);
      if (r.ok() && r->ok) {
        pluginv2::QueryDataResponse resp;
        ASSERT_TRUE(resp.ParseFromString(r->response));
        ASSERT_EQ(resp.responses().count("A"), 1u);
        const auto& a = resp.responses().at("A");
        seen_ += a.error() + "\n";
        // The flows must really run, or the search below proves nothing.
        if (expect_ok) {
          EXPECT_TRUE(a.error().empty()) << "data source " << kind << ": " << a.error();
        } else {
          EXPECT_FALSE(a.error().empty()) << "data source " << kind;
        }
        if (expect_ok) EXPECT_GE(resp.responses_size(), 2) << "no archive for data source " << kind;
      }

      // A resource call relays the server's answer as it is: an echo of
      // the request is the server's doing, so only the good path counts.
      if (!expect_ok) continue;
      pluginv2::CallResourceRequest res;
      *res.mutable_plugincontext() = pc;
      res.set_path("api/v1/labels");
      res.set_method("GET");
      res.set_url("api/v1/labels");
      CallOptions stream;
      stream.stream = true;
      Collect(host_->Call("/pluginv2.Resource/CallResource", res.SerializeAsString(), stream));
    }
    pluginv2::CollectMetricsRequest metrics;
    auto m = host_->Call("/pluginv2.Diagnostics/CollectMetrics", metrics.SerializeAsString());
    Collect(m);
  }

  // Where a secret was found, with what surrounds it.
  static std::string Around(const std::string& text, std::size_t at) {
    const std::size_t from = at > 160 ? at - 160 : 0;
    return "..." + text.substr(from, 320) + "...";
  }

  void ExpectNoSecretIn(const std::string& where, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Secret> all = secrets_;
    // Basic auth travels encoded.
    all.push_back({"basic auth header", Base64("reader:" + SecretOf("basic auth password"))});
    for (const auto& s : all) {
      const std::size_t at = text.find(s.value);
      EXPECT_EQ(at, std::string::npos) << "the " << s.what << " is in " << where << ": " << Around(text, at);
    }
  }

  std::string dir_;
  testsupport::PrometheusServer prom_;
  testsupport::TestPKI pki_;
  testsupport::Danted danted_;
  testsupport::Stunnel stunnel_;
  std::unique_ptr<TestServer> idp_, failing_;
  std::unique_ptr<testsupport::OTLPReceiver> receiver_;
  std::unique_ptr<HostProcess> host_;
  testcerts::TestCert tls_, pfx_leaf_;
  std::mutex mu_;
  std::vector<Secret> secrets_;
  std::atomic<int> issued_{0};
  std::atomic<bool> fail_idp_{false};
  bool expect_ok_ = true;
  std::string seen_;  // everything the host got back
};

TEST_F(Secrets, NoneLeavesInLogsErrorsAnswersMetricsOrSpans) {
  RunFlows(prom_.url(), 1, true);
  ASSERT_GE(issued_.load(), 2) << "no access token was issued: the Azure flows did not run";
  // The same data sources against a failing server, and an identity
  // endpoint that refuses the client and echoes its form, secret and all,
  // into the error it answers.
  fail_idp_ = true;
  RunFlows(failing_->URL(""), 2, false);

  ASSERT_TRUE(receiver_->WaitSpans([](const std::vector<testsupport::ReceivedSpan>& spans) {
    for (const auto& s : spans) {
      if (s.name == "datasource.prometheus") return true;
    }
    return false;
  })) << "no query span arrived: the span check proves nothing";
  std::string spans;
  for (const auto& s : receiver_->Spans()) spans += s.json + "\n";

  host_.reset();  // the plugin's last words are in the log too
  const std::string log = ReadText(dir_ + "/plugin.log");
  ASSERT_NE(log.find(R"("@level":"debug")"), std::string::npos) << "no debug lines: the check proves nothing";

  ExpectNoSecretIn("the plugin's log", log);
  ExpectNoSecretIn("what the host got back", seen_);
  ExpectNoSecretIn("the exported spans", spans);
}

}  // namespace
