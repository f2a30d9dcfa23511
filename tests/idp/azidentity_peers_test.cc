// The identity layer against real peers on 127.0.0.1: oidc-provider as a
// strict token endpoint (idp.mjs) with the bearer-checking proxy in front of
// an upstream (authproxy.mjs), and Microsoft's own @azure/identity
// (reference.mjs) whose requests are recorded and compared with ours.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <simdjson.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "azure/azidentity/azidentity.h"
#include "azure/azidentity/internal.h"
#include "azure/azidentity/testcerts.h"
#include "azure/aztokenprovider/tokenclient.h"
#include "sdk/backend/httpclient/testserver.h"
#include "tests/idp/node_peer.h"

namespace {

namespace az = azure::azidentity;
namespace core = sdk::core;
namespace fs = std::filesystem;
namespace httpclient = sdk::backend::httpclient;
using namespace std::chrono_literals;

constexpr char kResource[] = "https://prometheus.monitor.azure.com";
constexpr char kScope[] = "https://prometheus.monitor.azure.com/.default";
constexpr char kSecret[] = "peer-secret-Zq8!never-shown";

// One test CA per process; SSL_CERT_FILE names it before the first request,
// so that the default client trusts it the way an operator's would.
struct PKI {
  std::string dir;
  az::testing::TestCert ca, server, client, stranger;
  std::string ca_file, server_cert_file, server_key_file, client_cert_file, client_both_file;

  PKI() {
    dir = testidp::TempDir("azidentity-peers");
    ca = az::testing::MakeTestCert("test CA", true, true);
    server = az::testing::MakeTestCert("127.0.0.1", true, false, ca.cert_pem, ca.key_pem,
                                       "IP:127.0.0.1,DNS:localhost");
    client = az::testing::MakeTestCert("client app", true);
    stranger = az::testing::MakeTestCert("someone else", true);
    ca_file = dir + "/ca.pem";
    server_cert_file = dir + "/server.pem";
    server_key_file = dir + "/server.key";
    client_cert_file = dir + "/client.pem";
    client_both_file = dir + "/client-with-key.pem";
    testidp::WriteFile(ca_file, ca.cert_pem);
    testidp::WriteFile(server_cert_file, server.cert_pem);
    testidp::WriteFile(server_key_file, server.key_pem);
    testidp::WriteFile(client_cert_file, client.cert_pem);
    testidp::WriteFile(client_both_file, client.key_pem + client.cert_pem);
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  }
  ~PKI() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

PKI& Certs() {
  static PKI pki;
  return pki;
}

class AzidentityPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (core::Error e = testidp::CheckInstalled()) GTEST_FAIL() << e.message();
    Certs();
    for (const char* n : {"AZURE_AUTHORITY_HOST", "AZURE_POD_IDENTITY_AUTHORITY_HOST", "IDENTITY_ENDPOINT",
                          "IDENTITY_HEADER"}) {
      unsetenv(n);
    }
  }
};

std::string B64URLDecode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) - pad : 0);
  return out;
}

// The JSON of one part of a JWT (0: header, 1: claims).
std::string JWTPart(const std::string& jwt, int i) {
  std::size_t start = 0;
  for (int k = 0; k < i; k++) start = jwt.find('.', start) + 1;
  return B64URLDecode(jwt.substr(start, jwt.find('.', start) - start));
}

std::map<std::string, std::string> JSONFields(const std::string& json) {
  std::map<std::string, std::string> out;
  simdjson::dom::parser p;
  simdjson::dom::object obj;
  if (p.parse(json).get(obj) != simdjson::SUCCESS) return out;
  for (auto [k, v] : obj) {
    std::string_view s;
    out[std::string(k)] = v.get(s) == simdjson::SUCCESS ? std::string(s) : simdjson::minify(v);
  }
  return out;
}

std::set<std::string> Keys(const std::map<std::string, std::string>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// ---------------------------------------------------------------------------
// oidc-provider as the token endpoint

class AzidentityIdpTest : public AzidentityPeersTest {
 protected:
  void StartProvider() {
    log_file_ = Certs().dir + "/requests-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".jsonl";
    std::string config = Certs().dir + "/idp.json";
    // The access-token signing key comes from here: node's own RSA key
    // generation now and then stalls for minutes on a busy machine.
    std::string signing_key = Certs().dir + "/signing.key";
    testidp::WriteFile(signing_key, az::testing::MakeTestCert("signer", true).key_pem);
    testidp::WriteFile(
        config, R"({"tlsCert":")" + Certs().server_cert_file + R"(","tlsKey":")" + Certs().server_key_file +
                    R"(","signingKey":")" + signing_key + R"(","resources":[")" + kResource +
                    R"("],"accessTokenTTL":3600,"requestLog":")" + log_file_ +
                    R"(","clients":[{"tenant":"tenant-a","clientId":"secret-app","secret":")" + kSecret +
                    R"("},{"tenant":"tenant-a","clientId":"cert-app","certificate":")" +
                    Certs().client_cert_file + R"("}]})");
    core::Error err = idp_.Start({"idp.mjs", {config}});
    ASSERT_FALSE(err) << err.message();
    authority_ = "https://127.0.0.1:" + std::to_string(idp_.port());
  }
  // A fixed clock: the expiry must be that time plus the answer's lifetime.
  az::ClientOptions Opts() const {
    az::ClientOptions o = RealClock();
    o.Now = [] { return core::TimePoint(std::chrono::seconds(1800000000)); };
    return o;
  }
  // Assertions carry the time, which the provider checks against its own.
  az::ClientOptions RealClock() const {
    az::ClientOptions o;
    o.AuthorityHost = authority_;
    return o;
  }
  std::string RequestLog() const {
    std::ifstream in(log_file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testidp::NodePeer idp_;
  std::string authority_;
  std::string log_file_;
};

TEST_F(AzidentityIdpTest, EveryCredentialKindGetsARealTokenThroughTheProxy) {
  StartProvider();
  if (HasFatalFailure()) return;
  auto secret = az::NewClientSecretCredential("tenant-a", "secret-app", kSecret, Opts());
  ASSERT_TRUE(secret.ok()) << secret.error().message();
  auto pem = az::ParseCertificates(
      az::testing::EncryptedKeyPEM(Certs().client.key_pem, "pw") + Certs().client.cert_pem, "pw");
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  auto by_pem = az::NewClientCertificateCredential("tenant-a", "cert-app", *pem, RealClock());
  ASSERT_TRUE(by_pem.ok()) << by_pem.error().message();
  auto p12 = az::DecodePKCS12(az::testing::MakePKCS12(Certs().client, "pw12", Certs().ca.cert_pem), "pw12");
  ASSERT_TRUE(p12.ok()) << p12.error().message();
  auto by_p12 = az::NewClientCertificateCredential("tenant-a", "cert-app", *p12, RealClock());
  ASSERT_TRUE(by_p12.ok()) << by_p12.error().message();

  // A Prometheus stand-in behind the proxy that admits only this provider's
  // tokens for the resource.
  httpclient::testing::TestServer upstream;
  upstream.server().Get("/api/v1/query", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"status":"success","auth":")" + req.get_header_value("Authorization") + "\"}",
                    "application/json");
  });
  upstream.Start();
  testidp::NodePeer proxy;
  core::Error perr = proxy.Start(
      {"authproxy.mjs",
       {"--jwks", authority_ + "/tenant-a/discovery/v2.0/keys", "--cacert", Certs().ca_file, "--audience",
        kResource, "--issuer", authority_ + "/tenant-a/v2.0", "--upstream", upstream.URL("")}});
  ASSERT_FALSE(perr) << perr.message();
  httplib::Client through("127.0.0.1", proxy.port());

  struct Kind {
    const char* name;
    az::TokenCredentialPtr cred;
    const char* client_id;
    bool fixed_clock;
  };
  for (const Kind& k : {Kind{"secret", *secret, "secret-app", true}, Kind{"pem", *by_pem, "cert-app", false},
                        Kind{"pem again (a fresh jti)", *by_pem, "cert-app", false},
                        Kind{"pkcs12", *by_p12, "cert-app", false}}) {
    SCOPED_TRACE(k.name);
    auto before = core::Clock::now();
    auto tok = k.cred->GetToken(core::Context(), {kScope});
    auto after = core::Clock::now();
    ASSERT_TRUE(tok.ok()) << tok.error().message() << "\n" << idp_.log();
    if (k.fixed_clock) {
      EXPECT_EQ(tok->ExpiresOn, core::TimePoint(std::chrono::seconds(1800000000 + 3600)));
    } else {
      EXPECT_GE(tok->ExpiresOn, before + 3600s);
      EXPECT_LE(tok->ExpiresOn, after + 3600s);
    }
    auto claims = JSONFields(JWTPart(tok->Token, 1));
    EXPECT_EQ(claims["aud"], kResource);
    EXPECT_EQ(claims["client_id"], k.client_id);
    EXPECT_EQ(claims["iss"], authority_ + "/tenant-a/v2.0");
    auto res = through.Get("/api/v1/query", httplib::Headers{{"Authorization", "Bearer " + tok->Token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // The token stops at the proxy.
    EXPECT_EQ(res->body, R"({"status":"success","auth":""})");
  }
  auto none = through.Get("/api/v1/query");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  auto forged = through.Get("/api/v1/query", httplib::Headers{{"Authorization", "Bearer e30.e30.c2ln"}});
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 401);
}

TEST_F(AzidentityIdpTest, RefusalsCarryTheEndpointsReasonAndNoSecret) {
  StartProvider();
  if (HasFatalFailure()) return;
  const std::string token_url = authority_ + "/tenant-a/oauth2/v2.0/token";
  struct Case {
    std::string name;
    az::TokenCredentialPtr cred;
    std::vector<std::string> scopes;
    std::string status;
    std::string want;
    std::vector<std::string> secrets;
  };
  auto stranger = az::ParseCertificates(Certs().stranger.key_pem + Certs().stranger.cert_pem, "");
  ASSERT_TRUE(stranger.ok());
  auto ours = az::ParseCertificates(Certs().client.key_pem + Certs().client.cert_pem, "");
  ASSERT_TRUE(ours.ok());
  std::string thumb = az::internal::Base64URL(az::internal::SHA256(Certs().client.cert_der));
  auto now = core::Clock::now();
  // Assertions made by hand, to see the provider refuse what our
  // credential never sends.
  auto reused = az::internal::MakeCertificateAssertion(*ours->Key, thumb, "cert-app", token_url, now);
  auto wrong_aud = az::internal::MakeCertificateAssertion(*ours->Key, thumb, "cert-app",
                                                          authority_ + "/tenant-a/v2.0", now);
  auto wrong_thumb = az::internal::MakeCertificateAssertion(*ours->Key, "AAAA", "cert-app", token_url, now);
  ASSERT_TRUE(reused.ok() && wrong_aud.ok() && wrong_thumb.ok());
  auto fixed = [&](std::string jwt) {
    return *az::NewClientAssertionCredential(
        "tenant-a", "cert-app", [jwt](const core::Context&) -> core::Result<std::string> { return jwt; },
        Opts());
  };
  auto replay = fixed(*reused);
  ASSERT_TRUE(replay->GetToken(core::Context(), {kScope}).ok()) << idp_.log();

  std::vector<Case> cases = {
      {"wrong secret",
       *az::NewClientSecretCredential("tenant-a", "secret-app", "not-the-secret", Opts()),
       {kScope},
       "401 Unauthorized",
       "invalid_client: client authentication failed",
       {"not-the-secret"}},
      {"unknown client",
       *az::NewClientSecretCredential("tenant-a", "nobody", kSecret, Opts()),
       {kScope},
       "401 Unauthorized",
       "invalid_client",
       {kSecret}},
      {"unknown resource",
       *az::NewClientSecretCredential("tenant-a", "secret-app", kSecret, Opts()),
       {"https://other.example.com/.default"},
       "400 Bad Request",
       "invalid_target",
       {kSecret}},
      {"unregistered certificate",
       *az::NewClientCertificateCredential("tenant-a", "cert-app", *stranger, RealClock()),
       {kScope},
       "401 Unauthorized",
       "invalid_client",
       {}},
      {"replayed jti", replay, {kScope}, "401 Unauthorized", "invalid_client", {*reused}},
      {"aud is the issuer", fixed(*wrong_aud), {kScope}, "401 Unauthorized", "invalid_client", {*wrong_aud}},
      {"x5t#S256 of another certificate",
       fixed(*wrong_thumb),
       {kScope},
       "401 Unauthorized",
       "invalid_client",
       {*wrong_thumb}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tok = c.cred->GetToken(core::Context(), c.scopes);
    ASSERT_FALSE(tok.ok());
    EXPECT_NE(tok.error().message().find(c.want), std::string::npos) << tok.error().message();
    EXPECT_NE(tok.error().message().find(c.status + " from POST " + token_url), std::string::npos)
        << tok.error().message();
    for (const auto& s : c.secrets) EXPECT_EQ(tok.error().message().find(s), std::string::npos);
  }
  // The provider's own reasons, which it keeps from the client.
  std::string log = RequestLog();
  EXPECT_NE(log.find("client assertion tokens must only be used once"), std::string::npos) << log;
  EXPECT_NE(log.find("aud must be the token endpoint URL"), std::string::npos) << log;
  EXPECT_NE(log.find("x5t#S256 does not match the certificate"), std::string::npos) << log;

  // TLS is verified: a client that trusts another CA never gets to send.
  httpclient::Options o;
  o.TLS = httpclient::TLSOptions{};
  o.TLS->CACertificate = Certs().stranger.cert_pem;
  o.Middlewares = httpclient::Middlewares{};
  auto untrusting = httpclient::New(o);
  ASSERT_TRUE(untrusting.ok());
  auto opts = Opts();
  opts.HTTPClient = *untrusting;
  auto tls = (*az::NewClientSecretCredential("tenant-a", "secret-app", kSecret, opts))
                 ->GetToken(core::Context(), {kScope});
  ASSERT_FALSE(tls.ok());
  EXPECT_TRUE(core::HasKind(tls.error(), core::ErrorKind::kTLSCert)) << tls.error().message();
}

// ---------------------------------------------------------------------------
// Microsoft's @azure/identity as the reference for request shapes

struct Recorded {
  std::string method, path;
  std::multimap<std::string, std::string> query;
  httplib::Headers headers;
  std::map<std::string, std::string> form;
};

// Answers like Entra ID and managed identity endpoints do, and records.
class Recorder {
 public:
  explicit Recorder(bool tls) {
    if (tls) {
      httpclient::testing::CertKey ck;
      BIO* b = BIO_new_mem_buf(Certs().server.cert_pem.data(), -1);
      ck.cert.reset(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
      BIO_free(b);
      b = BIO_new_mem_buf(Certs().server.key_pem.data(), -1);
      ck.key.reset(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
      BIO_free(b);
      server_ = std::make_unique<httpclient::testing::TestServer>(ck, nullptr);
    } else {
      server_ = std::make_unique<httpclient::testing::TestServer>();
    }
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Connection", "close");
      if (req.path.ends_with("/.well-known/openid-configuration")) {
        std::string base = server_->URL("") + req.path.substr(0, req.path.find("/v2.0/"));
        res.set_content(R"({"issuer":")" + base + R"(/v2.0","token_endpoint":")" + base +
                            R"(/oauth2/v2.0/token","authorization_endpoint":")" + base +
                            R"(/oauth2/v2.0/authorize","end_session_endpoint":")" + base +
                            R"(/oauth2/v2.0/logout","jwks_uri":")" + base + R"(/discovery/v2.0/keys"})",
                        "application/json");
        return;
      }
      Recorded r{req.method, req.path, {}, req.headers, {}};
      // httplib mixes form fields into params: the query is read apart.
      if (auto q = req.target.find('?'); q != std::string::npos) {
        httplib::Params query;
        httplib::detail::parse_query_text(req.target.substr(q + 1), query);
        for (const auto& [k, v] : query) r.query.emplace(k, v);
      }
      if (req.method == "POST") {
        httplib::Params form;
        httplib::detail::parse_query_text(req.body, form);
        for (const auto& [k, v] : form) r.form[k] = v;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(r);
      }
      auto exp =
          std::chrono::duration_cast<std::chrono::seconds>(core::Clock::now().time_since_epoch()).count() +
          3600;
      if (req.method == "GET") {
        res.set_content(R"({"access_token":"mi-token","expires_on":")" + std::to_string(exp) +
                            R"(","resource":"x","token_type":"Bearer"})",
                        "application/json");
      } else {
        res.set_content(R"({"token_type":"Bearer","expires_in":3600,"access_token":"entra-token"})",
                        "application/json");
      }
    };
    server_->server().Get(".*", handle);
    server_->server().Post(".*", handle);
    server_->Start();
  }
  std::string URL() const { return server_->URL(""); }
  // Takes what was recorded since the last call.
  std::vector<Recorded> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Recorded> seen_;
  std::unique_ptr<httpclient::testing::TestServer> server_;
};

// What Microsoft's library adds for its own telemetry and tracing.
const std::set<std::string> kTelemetry = {"x-client-SKU",
                                          "x-client-VER",
                                          "x-client-OS",
                                          "x-client-CPU",
                                          "x-ms-lib-capability",
                                          "x-client-current-telemetry",
                                          "x-client-last-telemetry",
                                          "client-request-id"};

std::map<std::string, std::string> WithoutTelemetry(std::map<std::string, std::string> m) {
  for (const auto& k : kTelemetry) m.erase(k);
  return m;
}

std::multimap<std::string, std::string> WithoutTelemetry(std::multimap<std::string, std::string> m) {
  for (const auto& k : kTelemetry) m.erase(k);
  return m;
}

std::string Header(const Recorded& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

// Runs reference.mjs with the config, and returns the one request it sent.
Recorded Reference(Recorder& rec, const std::string& config_json,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
  std::string file = Certs().dir + "/reference.json";
  testidp::WriteFile(file, config_json);
  env.emplace_back("NODE_EXTRA_CA_CERTS", Certs().ca_file);
  auto out = testidp::RunNode({"reference.mjs", {file}, env});
  EXPECT_TRUE(out.ok()) << out.error().message();
  if (out.ok()) {
    EXPECT_NE(out->find("\"token\""), std::string::npos) << *out;
  }
  auto seen = rec.Take();
  EXPECT_EQ(seen.size(), 1u);
  return seen.empty() ? Recorded{} : seen.back();
}

Recorded Ours(Recorder& rec, const core::Result<az::TokenCredentialPtr>& cred) {
  EXPECT_TRUE(cred.ok()) << cred.error().message();
  if (!cred.ok()) return {};
  auto tok = (*cred)->GetToken(core::Context(), {kScope});
  EXPECT_TRUE(tok.ok()) << tok.error().message();
  auto seen = rec.Take();
  EXPECT_EQ(seen.size(), 1u);
  return seen.empty() ? Recorded{} : seen.back();
}

void ExpectSameTokenRequest(const Recorded& theirs, const Recorded& ours) {
  EXPECT_EQ(ours.method, theirs.method);
  EXPECT_EQ(ours.path, theirs.path);
  EXPECT_EQ(WithoutTelemetry(ours.query), WithoutTelemetry(theirs.query));
  EXPECT_EQ(Header(ours, "Content-Type"), Header(theirs, "Content-Type"));
  auto a = WithoutTelemetry(theirs.form), b = WithoutTelemetry(ours.form);
  EXPECT_EQ(Keys(b), Keys(a));
  for (const char* fixed : {"client_id", "scope", "grant_type", "client_secret", "client_assertion_type"}) {
    EXPECT_EQ(b[fixed], a[fixed]) << fixed;
  }
}

class AzidentityReferenceTest : public AzidentityPeersTest {};

TEST_F(AzidentityReferenceTest, ConfidentialRequestsMatchMicrosofts) {
  Recorder rec(true);
  const std::string common =
      R"("tenantId":"tenant-r","authorityHost":")" + rec.URL() + R"(","scopes":[")" + kScope + R"("])";
  az::ClientOptions opts;
  opts.AuthorityHost = rec.URL();

  SCOPED_TRACE("client secret");
  ExpectSameTokenRequest(Reference(rec, R"({"kind":"secret","clientId":"app-1","secret":")" +
                                            std::string(kSecret) + "\"," + common + "}"),
                         Ours(rec, az::NewClientSecretCredential("tenant-r", "app-1", kSecret, opts)));

  SCOPED_TRACE("client certificate");
  Recorded theirs = Reference(rec, R"({"kind":"certificate","clientId":"app-2","certificatePath":")" +
                                       Certs().client_both_file + "\"," + common + "}");
  auto certs = az::ParseCertificates(Certs().client.key_pem + Certs().client.cert_pem, "");
  ASSERT_TRUE(certs.ok());
  Recorded ours = Ours(rec, az::NewClientCertificateCredential("tenant-r", "app-2", *certs, opts));
  ExpectSameTokenRequest(theirs, ours);
  auto th = JSONFields(JWTPart(theirs.form["client_assertion"], 0));
  auto oh = JSONFields(JWTPart(ours.form["client_assertion"], 0));
  EXPECT_EQ(oh, th);  // alg, typ and x5t#S256, all fixed for a certificate
  auto tc = JSONFields(JWTPart(theirs.form["client_assertion"], 1));
  auto oc = JSONFields(JWTPart(ours.form["client_assertion"], 1));
  EXPECT_EQ(Keys(oc), Keys(tc));
  for (const char* fixed : {"aud", "iss", "sub"}) EXPECT_EQ(oc[fixed], tc[fixed]) << fixed;
  EXPECT_EQ(std::stoll(oc["exp"]) - std::stoll(oc["nbf"]), std::stoll(tc["exp"]) - std::stoll(tc["nbf"]));
  EXPECT_NE(oc["jti"], tc["jti"]);

  SCOPED_TRACE("workload identity");
  std::string token_file = Certs().dir + "/federated-token";
  testidp::WriteFile(token_file, "federated.assertion.value\n");
  theirs = Reference(
      rec, R"({"kind":"workload","clientId":"app-3","tokenFilePath":")" + token_file + "\"," + common + "}");
  az::WorkloadIdentityOptions wo;
  wo.TenantID = "tenant-r";
  wo.ClientID = "app-3";
  wo.TokenFilePath = token_file;
  wo.Client = opts;
  ours = Ours(rec, az::NewWorkloadIdentityCredential(wo));
  ExpectSameTokenRequest(theirs, ours);
  EXPECT_EQ(ours.form["client_assertion"], theirs.form["client_assertion"]);
}

// The user token client's on-behalf-of request against Microsoft's: the
// same endpoint, grant and fields, and nothing of what Microsoft's library
// adds on its own (client_info, the OpenID scopes).
TEST_F(AzidentityReferenceTest, OnBehalfOfRequestMatchesMicrosofts) {
  Recorder rec(true);
  const std::string userToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJl";
  Recorded theirs =
      Reference(rec, R"({"kind":"obo","tenantId":"tenant-r","clientId":"app-4","secret":")" +
                         std::string(kSecret) + R"(","userAssertion":")" + userToken +
                         R"(","authorityHost":")" + rec.URL() + R"(","scopes":[")" + kScope + R"("]})");
  auto client = azure::aztokenprovider::NewTokenClient(rec.URL() + "/tenant-r/oauth2/v2.0/token",
                                                       "client_secret_post", "app-4", kSecret, "", "");
  auto token = client->OnBehalfOf(core::Context(), userToken, {kScope});
  ASSERT_TRUE(token.ok()) << token.error().message();
  auto seen = rec.Take();
  ASSERT_EQ(seen.size(), 1u);
  const Recorded& ours = seen.back();

  EXPECT_EQ(ours.method, theirs.method);
  EXPECT_EQ(ours.path, theirs.path);
  EXPECT_EQ(Keys(ours.form), (std::set<std::string>{"assertion", "client_id", "client_secret", "grant_type",
                                                    "requested_token_use", "scope"}));
  for (const char* fixed : {"assertion", "client_id", "client_secret", "grant_type", "requested_token_use"}) {
    EXPECT_EQ(ours.form.at(fixed), theirs.form[fixed]) << fixed;
  }
  EXPECT_EQ(ours.form.at("scope"), kScope);
  EXPECT_NE(theirs.form["scope"].find(kScope), std::string::npos) << theirs.form["scope"];
  EXPECT_EQ(Header(theirs, "Content-Type").substr(0, 33), "application/x-www-form-urlencoded");
  EXPECT_EQ(Header(ours, "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
}

TEST_F(AzidentityReferenceTest, ManagedIdentityRequestsMatchMicrosofts) {
  Recorder rec(false);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string client_id;
  };
  std::vector<Case> cases = {
      {"IMDS, system-assigned", {{"AZURE_POD_IDENTITY_AUTHORITY_HOST", rec.URL()}}, ""},
      {"IMDS, user-assigned", {{"AZURE_POD_IDENTITY_AUTHORITY_HOST", rec.URL()}}, "uami-1"},
      {"App Service",
       {{"IDENTITY_ENDPOINT", rec.URL() + "/msi/token"}, {"IDENTITY_HEADER", "app-service-header"}},
       ""},
      {"App Service, user-assigned",
       {{"IDENTITY_ENDPOINT", rec.URL() + "/msi/token"}, {"IDENTITY_HEADER", "app-service-header"}},
       "uami-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {"AZURE_POD_IDENTITY_AUTHORITY_HOST", "IDENTITY_ENDPOINT", "IDENTITY_HEADER"})
      unsetenv(n);
    std::string config = R"({"kind":"managed","scopes":[")" + std::string(kScope) + R"("]})";
    if (!c.client_id.empty())
      config.insert(config.size() - 1, R"(,"managedClientId":")" + c.client_id + "\"");
    Recorded theirs = Reference(rec, config, c.env);
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    az::ManagedIdentityOptions mo;
    mo.ClientID = c.client_id;
    Recorded ours = Ours(rec, az::NewManagedIdentityCredential(mo));
    EXPECT_EQ(ours.method, theirs.method);
    // Microsoft's library puts a "/" after the IMDS path when the host comes
    // from the environment; the service takes both.
    std::string their_path = theirs.path;
    if (their_path.ends_with("/")) their_path.pop_back();
    EXPECT_EQ(ours.path, their_path);
    EXPECT_EQ(ours.query, theirs.query);
    EXPECT_EQ(ours.query.find("resource")->second, kResource);
    for (const char* h : {"Metadata", "X-IDENTITY-HEADER"})
      EXPECT_EQ(Header(ours, h), Header(theirs, h)) << h;
  }
}

}  // namespace
