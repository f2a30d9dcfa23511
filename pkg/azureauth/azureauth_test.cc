/*
 * Checks the path from data source settings to Azure middleware from the inside out: first the
 * rewriting of an audience into a scope, then the choice of cloud, then the whole configuration
 * with its errors. The tests are mostly tables, and the expected error texts are part of what they
 * fix. Errors convert to true when set, so ASSERT_FALSE around a call that returns one means that
 * the call succeeded.
 */
#include "pkg/azureauth/azureauth.h"

#include <gtest/gtest.h>

namespace pkg::azureauth {
namespace {

namespace azs = azure::azsettings;

// In the row with "//a/../b" the empty segment is skipped and ".." removes "a", which leaves
// "/b/.default". The invalid rows lack a scheme, a "//" or a host, or have a space in the host.
TEST(AzureAuth, AudienceToScopes) {
  const struct {
    const char* audience;
    const char* want;  // empty: invalid
  } cases[] = {
      {"https://prometheus.monitor.azure.com", "https://prometheus.monitor.azure.com/.default"},
      {"https://prometheus.monitor.azure.com/", "https://prometheus.monitor.azure.com/.default"},
      {"https://example.com/app", "https://example.com/app/.default"},
      {"https://example.com/app/", "https://example.com/app/.default"},
      {"https://example.com//a/../b", "https://example.com/b/.default"},
      {"https://example.com:8443/r?x=1#f", "https://example.com:8443/r/.default?x=1#f"},
      {"api://11111111-2222", "api://11111111-2222/.default"},
      {"prometheus.monitor.azure.com", ""},
      {"https://", ""},
      {"://example.com", ""},
      {"", ""},
      {"https:example.com", ""},
      {"https://exa mple.com", ""},
  };
  for (const auto& c : cases) {
    auto got = audienceToScopes(c.audience);
    // A rejected audience must be quoted unchanged in the message. The continue keeps the success
    // checks from reading a result that holds an error.
    if (*c.want == '\0') {
      ASSERT_FALSE(got.ok()) << c.audience;
      EXPECT_EQ(got.error().message(),
                std::string("endpoint resource ID (audience) '") + c.audience + "' invalid");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.audience << ": " << got.error().message();
    EXPECT_EQ(*got, std::vector<std::string>{c.want}) << c.audience;
  }
}

TEST(AzureAuth, PrometheusScopesOfTheCredentialsCloud) {
  azs::AzureSettings s;
  s.Cloud = "AzureChinaCloud";
  // "NoProm" is a known cloud without a prometheusResourceId, so it reaches the error of
  // getPrometheusScopes itself, unlike "Elsewhere", which already fails in the cloud lookup.
  ASSERT_FALSE(s.SetCustomClouds(R"([{"name":"NoProm","aadAuthority":"https://login.x/","properties":{}},
                                     {"name":"Own","properties":{"prometheusResourceId":"https://prom.own/"}}])"));
  // These credentials name no cloud, so the scope follows the Cloud set in the settings, here the
  // Chinese one.
  azure::azcredentials::AzureManagedIdentityCredentials msi;
  EXPECT_EQ(*getPrometheusScopes(s, msi),
            std::vector<std::string>{"https://prometheus.monitor.azure.cn/.default"});

  azure::azcredentials::AzureClientSecretCredentials cs;
  const struct {
    const char* cloud;
    const char* want;
    bool ok;
  } cases[] = {
      {"AzureCloud", "https://prometheus.monitor.azure.com/.default", true},
      {"AzureUSGovernment", "https://prometheus.monitor.usgovcloudapi.net/.default", true},
      {"Own", "https://prom.own/.default", true},
      {"NoProm", "the Azure cloud 'NoProm' doesn't have configuration for Prometheus", false},
      {"Elsewhere", "the Azure cloud 'Elsewhere' is not supported", false},
  };
  for (const auto& c : cases) {
    // A cloud named by the credentials wins over the AzureChinaCloud of the settings.
    cs.AzureCloud = c.cloud;
    auto got = getPrometheusScopes(s, cs);
    ASSERT_EQ(got.ok(), c.ok) << c.cloud;
    if (c.ok) {
      EXPECT_EQ(*got, std::vector<std::string>{c.want});
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// Only the error test passes secure values; the other callers rely on the empty default.
sdk::backend::DataSourceInstanceSettings Settings(std::string json, sdk::backend::StringMap secure = {}) {
  sdk::backend::DataSourceInstanceSettings ds;
  ds.JSONData = std::move(json);
  ds.DecryptedSecureJSONData = std::move(secure);
  return ds;
}

TEST(AzureAuth, ConfigureAddsTheMiddlewareOnlyForCredentials) {
  azs::AzureSettings s;
  s.AzureAuthEnabled = true;
  const std::string msi = R"({"azureCredentials":{"authType":"msi"}})";

  sdk::backend::httpclient::Options none;
  // The JSON has no Azure credentials, so the call succeeds and must not even create the
  // middleware list.
  ASSERT_FALSE(ConfigureAzureAuthentication(s, none, Settings(R"({"httpMethod":"POST"})")));
  EXPECT_FALSE(none.Middlewares.has_value());

  sdk::backend::httpclient::Options listed;
  listed.Middlewares = sdk::backend::httpclient::Middlewares{sdk::backend::httpclient::UserAgentMiddleware()};
  ASSERT_FALSE(ConfigureAzureAuthentication(s, listed, Settings(msi)));
  // Two entries prove that an existing list is extended as it stands: the user agent middleware
  // given above and the Azure one, with no defaults mixed in.
  ASSERT_EQ(listed.Middlewares->size(), 2u);
  EXPECT_EQ(listed.Middlewares->back().MiddlewareName(), "AzureAuthentication");

  // No list yet means the default list, which the middleware then ends.
  sdk::backend::httpclient::Options defaults;
  ASSERT_FALSE(ConfigureAzureAuthentication(s, defaults, Settings(msi)));
  ASSERT_EQ(defaults.Middlewares->size(), sdk::backend::httpclient::DefaultMiddlewares().size() + 1);
  EXPECT_EQ(defaults.Middlewares->back().MiddlewareName(), "AzureAuthentication");
}

// The rows fail at successive stages: reading the JSON, building the credentials and looking up
// the cloud.
TEST(AzureAuth, ConfigureErrors) {
  azs::AzureSettings s;
  s.AzureAuthEnabled = true;
  const struct {
    const char* json;
    const char* prefix;
  } cases[] = {
      {"", "failed to get jsonData: error unmarshalling JSONData: "},
      {R"({"azureCredentials":{"authType":"nope"}})",
       "invalid Azure credentials: the authentication type 'nope' not supported"},
      {R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"Mars","tenantId":"t","clientId":"c"}})",
       "the Azure cloud 'Mars' is not supported"},
  };
  for (const auto& c : cases) {
    // Fresh options for each row, so the final check shows that this very failure added no
    // middleware.
    sdk::backend::httpclient::Options opts;
    core::Error err =
        ConfigureAzureAuthentication(s, opts, Settings(c.json, {{"azureClientSecret", "hidden"}}));
    ASSERT_TRUE(err) << c.json;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The whole text is not compared because the first row ends in parser detail.
    EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << err.message();
    // Every row supplies the secret "hidden", which must not turn up in an error message.
    EXPECT_EQ(err.message().find("hidden"), std::string::npos);
    EXPECT_FALSE(opts.Middlewares.has_value());
  }
}

}  // namespace
}  // namespace pkg::azureauth
