#include "azure/aztokenprovider/tokenprovider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "azure/aztokenprovider/testing_context.h"
#include "azure/aztokenprovider/testing_credentials.h"
#include "sdk/backend/httpclient/testserver.h"

namespace azure::aztokenprovider {
namespace {

namespace azc = azure::azcredentials;
using testing::FakeFactory;
using testing::ScopedFactory;

const char kSecretHash[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";  // "test"

azsettings::AzureSettings AllEnabled() {
  azsettings::AzureSettings s;
  s.AzureAuthEnabled = true;
  s.ManagedIdentityEnabled = true;
  s.WorkloadIdentityEnabled = true;
  s.UserIdentityEnabled = true;
  s.UserIdentityFallbackCredentialsEnabled = true;
  return s;
}

std::shared_ptr<azc::AzureClientSecretCredentials> ClientSecret(std::string cloud,
                                                                std::string secret = "test") {
  auto c = std::make_shared<azc::AzureClientSecretCredentials>();
  c->AzureCloud = std::move(cloud);
  c->TenantId = "tenant";
  c->ClientId = "client";
  c->ClientSecret = std::move(secret);
  return c;
}

std::shared_ptr<azc::AadCurrentUserCredentials> CurrentUser(azc::AzureCredentialsPtr service) {
  auto c = std::make_shared<azc::AadCurrentUserCredentials>();
  c->ServiceCredentialsEnabled = service != nullptr;
  c->ServiceCredentials = std::move(service);
  return c;
}

TEST(TokenProvider, RefusedConfigurations) {
  FakeFactory fake;
  ScopedFactory scoped(fake.Table());
  azsettings::AzureSettings all = AllEnabled();
  azsettings::AzureSettings none;
  azsettings::AzureSettings inMemory = AllEnabled();
  inMemory.WorkloadIdentitySettings = azsettings::WorkloadIdentitySettings{};
  inMemory.WorkloadIdentitySettings->InMemory = true;

  auto obo = std::make_shared<azc::AzureClientSecretOboCredentials>();
  auto password = std::make_shared<azc::AzureEntraPasswordCredentials>();
  auto msi = std::make_shared<azc::AzureManagedIdentityCredentials>();
  auto wi = std::make_shared<azc::AzureWorkloadIdentityCredentials>();

  const struct {
    const azsettings::AzureSettings* settings;
    azc::AzureCredentialsPtr credentials;
    bool userIdentitySupported;
    std::string want;
  } cases[] = {
      {nullptr, msi, true, "parameter 'settings' cannot be nil"},
      {&all, nullptr, true, "parameter 'credentials' cannot be nil"},
      {&all, obo, true,
       "credentials of type 'clientsecret-obo' not supported by Azure authentication provider"},
      {&all, password, true,
       "credentials of type 'ad-password' not supported by Azure authentication provider"},
      {&none, msi, true, "managed identity authentication is not enabled in Vistrel config"},
      {&none, wi, true, "workload identity authentication is not enabled in Vistrel config"},
      {&all, ClientSecret(""), true, "the Azure cloud '' is not supported"},
      {&all, ClientSecret("azurecloud"), true, "the Azure cloud 'azurecloud' is not supported"},
      {&all, CurrentUser(nullptr), false, "user identity authentication is not supported by this datasource"},
      {&none, CurrentUser(nullptr), true, "user identity authentication is not enabled in Vistrel config"},
      {&all, CurrentUser(CurrentUser(nullptr)), true,
       "user identity authentication not valid for fallback credentials"},
      {&all, CurrentUser(obo), true, "user identity authentication not valid for fallback credentials"},
      {&inMemory, wi, true, "workload identity in memory requires a tenant ID and a client ID"},
  };
  for (const auto& c : cases) {
    auto p = NewAzureAccessTokenProvider(c.settings, c.credentials, c.userIdentitySupported);
    ASSERT_FALSE(p.ok()) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
  EXPECT_TRUE(fake.calls.empty());
}

TEST(TokenProvider, FallbackRetrieverIgnoresTheHostSwitches) {
  FakeFactory fake;
  azsettings::AzureSettings s;  // managed identity off
  s.UserIdentityFallbackCredentialsEnabled = true;
  auto msi = std::make_shared<azc::AzureManagedIdentityCredentials>();
  auto r = getFallbackTokenRetriever(s, *CurrentUser(msi), fake.Table());
  ASSERT_TRUE(r.ok());
  ASSERT_NE(*r, nullptr);
  EXPECT_EQ((*r)->GetCacheKey(""), "azure|msi|system|");

  s.UserIdentityFallbackCredentialsEnabled = false;
  auto off = getFallbackTokenRetriever(s, *CurrentUser(msi), fake.Table());
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, nullptr);
}

TEST(TokenProvider, CacheKeysNameTheIdentityWithoutSecrets) {
  FakeFactory fake;
  azsettings::AzureSettings s = AllEnabled();
  s.ManagedIdentityClientId = "host-mi";
  s.WorkloadIdentitySettings =
      azsettings::WorkloadIdentitySettings{"settings-tenant", "settings-client", "/token"};

  auto cert = std::make_shared<azc::AzureClientCertificateCredentials>();
  cert->AzureCloud = "AzureUSGovernment";
  cert->TenantId = "tenant";
  cert->ClientId = "client";
  cert->CertificateFormat = "pem";
  cert->ClientCertificate = "test";
  cert->PrivateKey = "-----BEGIN PRIVATE KEY-----";

  azc::AzureManagedIdentityCredentials msiOwn;
  msiOwn.ClientId = "own-mi";
  azc::AzureWorkloadIdentityCredentials wiOwn;
  wiOwn.ClientId = "own-client";

  azsettings::AzureSettings bare;
  bare.WorkloadIdentityEnabled = true;

  const struct {
    TokenRetrieverPtr retriever;
    std::string id;
    std::string want;
  } cases[] = {
      {*getClientSecretTokenRetriever(s, *ClientSecret("AzureChinaCloud"), fake.Table()), "",
       std::string("azure|clientsecret|https://login.chinacloudapi.cn/|tenant|client|") + kSecretHash + "|"},
      {*getClientSecretTokenRetriever(s, *ClientSecret("AzureCloud"), fake.Table()), "t1",
       std::string("azure|clientsecret|https://login.microsoftonline.com/|tenant|client|") + kSecretHash +
           "|t1"},
      {*getClientCertificateTokenRetriever(s, *cert, fake.Table()), "",
       std::string("azure|clientcertificate|https://login.microsoftonline.us/|tenant|client|") + kSecretHash +
           "|"},
      {newManagedIdentityTokenRetriever(s, msiOwn, fake.Table()), "t", "azure|msi|own-mi|t"},
      {newManagedIdentityTokenRetriever(s, azc::AzureManagedIdentityCredentials(), fake.Table()), "",
       "azure|msi|host-mi|"},
      {newManagedIdentityTokenRetriever(bare, azc::AzureManagedIdentityCredentials(), fake.Table()), "",
       "azure|msi|system|"},
      {*newWorkloadIdentityTokenRetriever(s, wiOwn, fake.Table()), "",
       "azure|wi|settings-tenant|own-client|"},
      {*newWorkloadIdentityTokenRetriever(bare, azc::AzureWorkloadIdentityCredentials(), fake.Table()), "x",
       "azure|wi|default|default|x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.retriever->GetCacheKey(c.id), c.want);

  // An explicit authority wins over the cloud's.
  auto withAuthority = ClientSecret("nowhere");
  withAuthority->Authority = "https://login.private/";
  auto r = getClientSecretTokenRetriever(s, *withAuthority, fake.Table());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->GetCacheKey(""),
            std::string("azure|clientsecret|https://login.private/|tenant|client|") + kSecretHash + "|");
}

TEST(TokenProvider, InitCreatesTheCredentialWithTheIdentity) {
  FakeFactory fake;
  azsettings::AzureSettings s = AllEnabled();
  s.WorkloadIdentitySettings =
      azsettings::WorkloadIdentitySettings{"settings-tenant", "settings-client", "/token"};
  unsetenv("AZURE_AUTHORITY_HOST");

  auto pem = std::make_shared<azc::AzureClientCertificateCredentials>();
  pem->AzureCloud = "AzureCloud";
  pem->TenantId = "tenant";
  pem->ClientId = "client";
  pem->CertificateFormat = "pem";
  pem->ClientCertificate = "CERT";
  pem->PrivateKey = "KEY";
  auto pfx = std::make_shared<azc::AzureClientCertificateCredentials>(*pem);
  pfx->CertificateFormat = "pfx";
  pfx->ClientCertificate = "AAEC/w==";  // 00 01 02 ff
  pfx->PrivateKey = "";
  pfx->CertificatePassword = "pw";

  ASSERT_FALSE(
      (*getClientSecretTokenRetriever(s, *ClientSecret("AzureChinaCloud", "s3cret"), fake.Table()))->Init());
  ASSERT_FALSE((*getClientCertificateTokenRetriever(s, *pem, fake.Table()))->Init());
  ASSERT_FALSE((*getClientCertificateTokenRetriever(s, *pfx, fake.Table()))->Init());
  ASSERT_FALSE(
      (*newWorkloadIdentityTokenRetriever(s, azc::AzureWorkloadIdentityCredentials(), fake.Table()))->Init());
  ASSERT_FALSE(
      newManagedIdentityTokenRetriever(s, azc::AzureManagedIdentityCredentials(), fake.Table())->Init());

  ASSERT_EQ(fake.calls.size(), 7u);
  EXPECT_EQ(fake.calls[0].kind, "clientsecret");
  EXPECT_EQ(fake.calls[0].tenantID, "tenant");
  EXPECT_EQ(fake.calls[0].clientID, "client");
  EXPECT_EQ(fake.calls[0].secret, "s3cret");
  EXPECT_EQ(fake.calls[0].authorityHost, "https://login.chinacloudapi.cn/");
  // PEM: the key, a line feed, the certificate; no password.
  EXPECT_EQ(fake.calls[1].kind, "pem");
  EXPECT_EQ(fake.calls[1].secret, "KEY\nCERT");
  EXPECT_EQ(fake.calls[1].password, "");
  EXPECT_EQ(fake.calls[2].kind, "clientcertificate");
  EXPECT_EQ(fake.calls[2].authorityHost, "https://login.microsoftonline.com/");
  // PFX: the archive's bytes and its password; leaf and chain go on.
  EXPECT_EQ(fake.calls[3].kind, "pkcs12");
  EXPECT_EQ(fake.calls[3].secret, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(fake.calls[3].password, "pw");
  EXPECT_EQ(fake.calls[4].secret, "2");
  EXPECT_EQ(fake.calls[5].kind, "workloadidentity");
  EXPECT_EQ(fake.calls[5].tenantID, "settings-tenant");
  EXPECT_EQ(fake.calls[5].clientID, "settings-client");
  EXPECT_EQ(fake.calls[5].secret, "/token");
  EXPECT_EQ(fake.calls[5].authorityHost, "https://login.microsoftonline.com/");
  EXPECT_EQ(fake.calls[6].kind, "msi");
  EXPECT_EQ(fake.calls[6].clientID, "");

  // The operator's authority host is left to the library.
  setenv("AZURE_AUTHORITY_HOST", "https://login.operator/", 1);
  ASSERT_FALSE(
      (*newWorkloadIdentityTokenRetriever(s, azc::AzureWorkloadIdentityCredentials(), fake.Table()))->Init());
  unsetenv("AZURE_AUTHORITY_HOST");
  EXPECT_EQ(fake.calls.back().authorityHost, "");
}

TEST(TokenProvider, BadArchiveTextFailsWithoutItsContent) {
  FakeFactory fake;
  auto pfx = std::make_shared<azc::AzureClientCertificateCredentials>();
  pfx->AzureCloud = "AzureCloud";
  pfx->CertificateFormat = "pfx";
  pfx->CertificatePassword = "pw";
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"AAEC/w=", "illegal base64 data at input byte 7"},
      {"AA$C", "illegal base64 data at input byte 2"},
      {"AAE", "illegal base64 data at input byte 3"},
      {"AAEC/w==x", "illegal base64 data at input byte 8"},
  };
  for (const auto& c : cases) {
    pfx->ClientCertificate = c.text;
    core::Error err =
        (*getClientCertificateTokenRetriever(azsettings::AzureSettings(), *pfx, fake.Table()))->Init();
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.want);
  }
  EXPECT_EQ(*decodeBase64("TWFu\r\nTWE="), "ManMa");
  EXPECT_TRUE(fake.calls.empty());
}

TEST(TokenProvider, ServiceProviderSharesTheProcessCache) {
  FakeFactory fake;
  ScopedFactory scoped(fake.Table());
  azsettings::AzureSettings s = AllEnabled();
  // A secret of its own keeps this entry apart from other tests'.
  auto creds = ClientSecret("AzureCloud", "provider-shares-cache");
  auto p1 = NewAzureAccessTokenProvider(&s, creds, true);
  auto p2 = NewAzureAccessTokenProvider(&s, creds, true);
  ASSERT_TRUE(p1.ok() && p2.ok());
  const std::vector<std::string> scopes = {"https://prometheus.monitor.azure.com/.default"};
  EXPECT_EQ(*(*p1)->GetAccessToken(core::Context(), scopes), "fake-token-1");
  EXPECT_EQ(*(*p2)->GetAccessToken(core::Context(), scopes), "fake-token-1");
  EXPECT_EQ(fake.credential->calls.load(), 1);
  EXPECT_EQ(fake.credential->lastScopes, scopes);

  // The identity endpoint's refusal comes back as it is.
  fake.credential->fail = true;
  auto other = NewAzureAccessTokenProvider(&s, ClientSecret("AzureCloud", "provider-refused"), true);
  auto refused = (*other)->GetAccessToken(core::Context(), scopes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "AADSTS7000215: Invalid client secret provided.");
}

TEST(TokenProvider, InMemoryWorkloadIdentityConfiguration) {
  FakeFactory fake;
  azsettings::AzureSettings s = AllEnabled();
  s.WorkloadIdentitySettings = azsettings::WorkloadIdentitySettings{"tenant", "client"};
  s.WorkloadIdentitySettings->InMemory = true;
  s.WorkloadIdentitySettings->AssertionURL = "https://tokens.example";
  s.WorkloadIdentitySettings->StackID = "7";
  azc::AzureWorkloadIdentityCredentials own;

  auto withFile = s;
  withFile.WorkloadIdentitySettings->AssertionCallerTokenFile = "/var/run/caller-token";
  withFile.WorkloadIdentitySettings->AssertionCallerToken = "ignored";
  auto withToken = s;
  withToken.WorkloadIdentitySettings->AssertionCallerToken = "test";
  auto plainHttp = withToken;
  plainHttp.WorkloadIdentitySettings->AssertionURL = "http://tokens.example";
  auto noSettings = s;
  noSettings.WorkloadIdentitySettings.reset();
  auto noClient = s;
  noClient.WorkloadIdentitySettings->ClientId = "";

  const struct {
    const azsettings::AzureSettings* settings;
    std::string want;  // the cache key, or the error text
    bool ok;
  } cases[] = {
      {&withFile, "azure|wi-mem|tenant|client|https://tokens.example|file:/var/run/caller-token|7|t1", true},
      {&withToken, std::string("azure|wi-mem|tenant|client|https://tokens.example|") + kSecretHash + "|7|t1",
       true},
      {&plainHttp,
       "workload identity assertion URL must use https (http is only allowed for localhost and "
       "host.docker.internal)",
       false},
      {&noSettings, "workload identity settings are not available", false},
      {&noClient, "workload identity in memory requires a tenant ID and a client ID", false},
  };
  for (const auto& c : cases) {
    auto r = getWorkloadIdentityInMemoryTokenRetriever(*c.settings, own, fake.Table());
    ASSERT_EQ(r.ok(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? (*r)->GetCacheKey("t1") : r.error().message(), c.want);
    if (c.ok) EXPECT_TRUE((*r)->scopedToStack());
  }
  // The host's in-memory switch is what selects this retriever.
  auto selected = newWorkloadIdentityTokenRetriever(withToken, own, fake.Table());
  ASSERT_TRUE(selected.ok());
  EXPECT_TRUE((*selected)->scopedToStack());
  EXPECT_TRUE(fake.calls.empty());
}

// Assertions that name the stack of the call they were minted for.
class StackAssertions : public AssertionProvider {
 public:
  core::Result<std::string> GetAssertion(const core::Context& ctx, const std::string& tenantId,
                                         const std::string& clientId) override {
    return tenantId + "/" + clientId + "/stack-" + stackIDFromContext(ctx) + "/" + std::to_string(++minted);
  }
  std::atomic<int> minted{0};
};

TEST(TokenProvider, InMemoryWorkloadIdentityCredentialPerStack) {
  std::mutex mu;
  std::vector<std::string> created;
  auto table = std::make_shared<CredentialFactory>();
  table->NewClientAssertionCredential =
      [&](std::string tenant, std::string client, azidentity::AssertionFunc getAssertion,
          azidentity::ClientOptions) -> core::Result<azidentity::TokenCredentialPtr> {
    struct Credential : azidentity::TokenCredential {
      azidentity::AssertionFunc get;
      core::Result<azidentity::AccessToken> GetToken(const core::Context& ctx,
                                                     const std::vector<std::string>&) override {
        auto assertion = get(ctx);
        if (!assertion.ok()) return assertion.error();
        return azidentity::AccessToken{"token-for:" + *assertion, core::Clock::now() + std::chrono::hours(1)};
      }
    };
    auto c = std::make_shared<Credential>();
    c->get = std::move(getAssertion);
    std::lock_guard lock(mu);
    created.push_back(tenant + "/" + client);
    return azidentity::TokenCredentialPtr(c);
  };
  auto assertions = std::make_shared<StackAssertions>();
  workloadIdentityInMemoryTokenRetriever configured(table, "tenant", "client", assertions, "https://a", "h",
                                                    "7");
  workloadIdentityInMemoryTokenRetriever unconfigured(table, "tenant", "client", assertions, "https://a", "h",
                                                      "");

  const struct {
    workloadIdentityInMemoryTokenRetriever* retriever;
    std::string ns;
    std::string want;  // the token, or the error text
    bool ok;
  } cases[] = {
      {&configured, "stacks-5", "token-for:tenant/client/stack-5/1", true},
      {&configured, "stacks-5", "token-for:tenant/client/stack-5/2", true},
      {&configured, "", "token-for:tenant/client/stack-/3", true},
      {&configured, "stacks-abc", "token-for:tenant/client/stack-/4", true},
      {&unconfigured, "stacks-9", "token-for:tenant/client/stack-9/5", true},
      {&unconfigured, "",
       "workload identity in memory requires a Vistrel Cloud stack, but none was found in the request or the "
       "configuration",
       false},
  };
  for (const auto& c : cases) {
    testing::InCall(testing::StackContext(c.ns), [&](const core::Context& ctx) {
      auto token = c.retriever->GetAccessToken(ctx, {"https://prometheus.monitor.azure.com/.default"});
      ASSERT_EQ(token.ok(), c.ok) << c.ns;
      EXPECT_EQ(c.ok ? token->Token : token.error().message(), c.want) << c.ns;
    });
  }
  // One credential per stack: 5 and 7 of the first retriever, 9 of the
  // second; the assertion was minted for every token request.
  EXPECT_EQ(created, std::vector<std::string>(3, "tenant/client"));
  EXPECT_EQ(configured.credentialFor("5")->get(), configured.credentialFor("5")->get());
  EXPECT_NE(configured.credentialFor("5")->get(), configured.credentialFor("7")->get());
}

// The whole in-memory path with the identity library: every token request
// asks the assertion service for a fresh assertion, with the caller token
// the file holds at that moment and the call's stack, and presents it at the
// token endpoint.
TEST(TokenProvider, InMemoryWorkloadIdentityThroughTheAssertionService) {
  std::mutex mu;
  std::vector<std::string> mints;      // "<authorization> <stack>"
  std::vector<std::string> presented;  // client assertions at the token endpoint
  sdk::backend::httpclient::testing::TestServer service, entra;
  service.server().Post("/v1/mint", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    mints.push_back(req.get_header_value("Authorization") + " " + req.get_header_value("X-Vistrel-Stack"));
    res.set_content(R"({"token":"assertion-)" + std::to_string(mints.size()) + R"("})", "application/json");
  });
  entra.server().Post("/tenant-m/oauth2/v2.0/token",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        presented.push_back(req.get_param_value("client_assertion"));
                        res.set_content(R"({"token_type":"Bearer","expires_in":3600,"access_token":"at-)" +
                                            std::to_string(presented.size()) + R"("})",
                                        "application/json");
                      });
  service.Start();
  entra.Start();
  setenv("AZURE_AUTHORITY_HOST", entra.URL("/").c_str(), 1);

  std::string callerFile =
      (std::filesystem::temp_directory_path() / ("caller-token-" + std::to_string(::getpid()))).string();
  std::ofstream(callerFile) << "caller-1\n";
  azsettings::AzureSettings s = AllEnabled();
  s.WorkloadIdentitySettings = azsettings::WorkloadIdentitySettings{"tenant-m", "client-m"};
  s.WorkloadIdentitySettings->InMemory = true;
  s.WorkloadIdentitySettings->AssertionURL = service.URL("/");
  s.WorkloadIdentitySettings->AssertionCallerTokenFile = callerFile;
  auto provider =
      NewAzureAccessTokenProvider(&s, std::make_shared<azc::AzureWorkloadIdentityCredentials>(), true);
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  const std::vector<std::string> scopes = {"https://prometheus.monitor.azure.com/.default"};
  auto tokenIn = [&](const std::string& ns) {
    core::Result<std::string> out = core::NewError("not run");
    testing::InCall(testing::StackContext(ns),
                    [&](const core::Context& ctx) { out = (*provider)->GetAccessToken(ctx, scopes); });
    return out;
  };

  auto first = tokenIn("stacks-11");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "at-1");
  EXPECT_EQ(*tokenIn("stacks-11"), "at-1");  // cached for the stack

  std::ofstream(callerFile, std::ios::trunc) << "caller-2";
  auto second = tokenIn("stacks-12");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, "at-2");

  auto none = tokenIn("");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(
      none.error().message(),
      "workload identity in memory requires a Vistrel Cloud stack, but none was found in the request or "
      "the configuration");
  unsetenv("AZURE_AUTHORITY_HOST");
  std::filesystem::remove(callerFile);

  std::lock_guard lock(mu);
  EXPECT_EQ(mints, (std::vector<std::string>{"Bearer caller-1 11", "Bearer caller-2 12"}));
  EXPECT_EQ(presented, (std::vector<std::string>{"assertion-1", "assertion-2"}));
}

TEST(TokenProvider, HashSecret) {
  EXPECT_EQ(hashSecret("test"), kSecretHash);
  EXPECT_EQ(hashSecret(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace azure::aztokenprovider
