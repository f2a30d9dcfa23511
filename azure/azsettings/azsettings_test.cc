/*
 * Checks how the Azure settings are read from host configuration and from the environment, and how
 * clouds are decoded and looked up. The reader tests first build an Env guard, which clears the
 * known variables and sets the test's own, then call a reader and compare fields or error texts.
 * The environment belongs to the whole process, so the guard has to stay alive until the read is
 * done, and these tests must not run on parallel threads of one process. The cloud list tests at
 * the end work on an AzureSettings value directly and need no guard.
 */
#include "azure/azsettings/azsettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sdk/backend/log/log.h"
#include "sdk/config/config.h"

namespace azure::azsettings {
namespace {

// Every variable the readers look at, cleared before and after each test.
const char* const kAllVariables[] = {kAzureAuthEnabled,
                                     kAzureCloud,
                                     kAzureCloudsConfig,
                                     kManagedIdentityEnabled,
                                     kManagedIdentityClientID,
                                     kWorkloadIdentityEnabled,
                                     kWorkloadIdentityTenantID,
                                     kWorkloadIdentityClientID,
                                     kWorkloadIdentityTokenFile,
                                     kWorkloadIdentityInMemory,
                                     kWorkloadIdentityAssertionURL,
                                     kWorkloadIdentityAssertionCallerToken,
                                     kWorkloadIdentityAssertionCallerTokenFile,
                                     kWorkloadIdentityStackID,
                                     kUserIdentityEnabled,
                                     kUserIdentityTokenURL,
                                     kUserIdentityClientAuthentication,
                                     kUserIdentityClientID,
                                     kUserIdentityClientSecret,
                                     kUserIdentityManagedIdentityClientID,
                                     kUserIdentityFederatedCredentialAudience,
                                     kUserIdentityAssertion,
                                     kUserIdentityFallbackCredentialsEnabled,
                                     kAzureEntraPasswordCredentialsEnabled,
                                     "AZURE_CLOUD",
                                     "AZURE_MANAGED_IDENTITY_ENABLED",
                                     "AZURE_MANAGED_IDENTITY_CLIENT_ID"};

// Scope guard for the environment. It clears only the names in kAllVariables, so a variable used
// by a new test must be added there, or its value leaks into the tests that follow.
class Env {
 public:
  // Clearing comes first so that variables inherited from the shell or build machine cannot change
  // a result.
  explicit Env(const std::map<std::string, std::string>& vars) {
    Clear();
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~Env() { Clear(); }

 private:
  static void Clear() {
    for (const char* name : kAllVariables) unsetenv(name);
  }
};

// Wraps the values in a fresh context and leaves the environment alone, so a test can give the two
// sources different answers and see which one was used.
sdk::core::Context HostConfig(std::map<std::string, std::string> values) {
  return sdk::config::WithVistrelConfig(sdk::core::Context(),
                                        std::make_shared<const sdk::config::VistrelCfg>(std::move(values)));
}

// A flag makes the configuration count only when it is exactly "true": "True", "1", "TRUE" and
// "false" are treated as if nothing was said. A cloud name counts by being present, and custom
// clouds count only when their text decodes.
TEST(AzureSettings, HostConfigurationIsFoundOnlyForExactTrueOrValues) {
  const struct {
    std::map<std::string, std::string> cfg;
    bool found;
  } cases[] = {
      {{{kAzureAuthEnabled, "True"}}, false},
      {{{kAzureAuthEnabled, "1"}, {kManagedIdentityEnabled, "TRUE"}, {kUserIdentityEnabled, "false"}}, false},
      {{{kAzureAuthEnabled, "true"}}, true},
      {{{kAzureCloud, "AzureChinaCloud"}}, true},
      {{{kAzureEntraPasswordCredentialsEnabled, "true"}}, true},
      {{{kAzureCloudsConfig, "not json"}}, false},
      {{{kAzureCloudsConfig, R"([{"name":"Mine"}])"}}, true},
      {{}, false},
  };
  Env env({});
  // The "not json" row makes the reader log a message; this writer drops it to keep the test
  // output quiet.
  sdk::backend::log::SetDefaultWriter([](std::string_view) {});
  for (const auto& c : cases) {
    auto [settings, found] = ReadFromContext(HostConfig(c.cfg));
    // The case is labelled by its smallest key, since the map is sorted; the empty map has no
    // first element to read, hence the check.
    EXPECT_EQ(found, c.found) << (c.cfg.empty() ? "" : c.cfg.begin()->first);
  }
}

// The environment is set to contradict the host configuration, so a field filled from the wrong
// source would show. One "true" flag is enough for the host side to be used alone, without merging
// the two.
TEST(AzureSettings, HostConfigurationAuthOnlyLeavesEverythingElseOff) {
  Env env(
      {{kAzureAuthEnabled, "false"}, {kAzureCloud, "AzureChinaCloud"}, {kManagedIdentityEnabled, "true"}});
  auto s = ReadSettings(HostConfig({{kAzureAuthEnabled, "true"}}));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->AzureAuthEnabled);
  // Neither the environment's AzureChinaCloud nor a default name appears: the host path leaves the
  // cloud empty, while ReadFromEnv fills in "AzureCloud".
  EXPECT_EQ(s->Cloud, "");
  EXPECT_FALSE(s->ManagedIdentityEnabled);
  EXPECT_FALSE(s->WorkloadIdentityEnabled);
  EXPECT_FALSE(s->UserIdentityEnabled);
  EXPECT_FALSE(s->WorkloadIdentitySettings.has_value());
  EXPECT_FALSE(s->UserIdentityTokenEndpoint.has_value());
}

// "True" does not count in the host configuration, so the read falls through to the environment,
// where the looser "1" is accepted as true. The cloud comes from the generic AZURE_CLOUD because
// the specific variable is unset.
TEST(AzureSettings, NotFoundInHostConfigurationReadsTheEnvironment) {
  Env env({{kAzureAuthEnabled, "1"}, {"AZURE_CLOUD", "AzureUSGovernment"}});
  auto s = ReadSettings(HostConfig({{kAzureAuthEnabled, "True"}}));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->AzureAuthEnabled);
  EXPECT_EQ(s->Cloud, "AzureUSGovernment");
}

TEST(AzureSettings, HostConfigurationUserAndWorkloadIdentity) {
  Env env({});
  auto [s, found] = ReadFromContext(HostConfig({
      {kUserIdentityEnabled, "true"},
      {kUserIdentityTokenURL, "https://login.example/token"},
      {kUserIdentityClientID, "cid"},
      {kUserIdentityAssertion, "username"},
      {kUserIdentityFallbackCredentialsEnabled, "FALSE"},
      {kWorkloadIdentityEnabled, "true"},
      {kWorkloadIdentityTenantID, "tid"},
      {kWorkloadIdentityStackID, "42"},
      {"VL_INSTANCE_FEATURE_TOGGLES_ENABLE", "workloadIdentityInMemory"},
      {kManagedIdentityEnabled, "true"},
      {kManagedIdentityClientID, "mi"},
  }));
  // The ASSERT checks end the test on failure, so the arrows below do not reach into an empty
  // optional.
  ASSERT_TRUE(found);
  ASSERT_TRUE(s.UserIdentityTokenEndpoint.has_value());
  EXPECT_TRUE(s.UserIdentityEnabled);
  // The configuration gives no client authentication, so this is the default.
  EXPECT_EQ(s.UserIdentityTokenEndpoint->ClientAuthentication, "client_secret_post");
  EXPECT_EQ(s.UserIdentityTokenEndpoint->TokenUrl, "https://login.example/token");
  EXPECT_EQ(s.UserIdentityTokenEndpoint->ClientId, "cid");
  // The text "username" is turned into a flag here.
  EXPECT_TRUE(s.UserIdentityTokenEndpoint->UsernameAssertion);
  // Only the exact "false" switches the fallback off.
  EXPECT_TRUE(s.UserIdentityFallbackCredentialsEnabled);
  ASSERT_TRUE(s.WorkloadIdentitySettings.has_value());
  EXPECT_EQ(s.WorkloadIdentitySettings->TenantId, "tid");
  EXPECT_EQ(s.WorkloadIdentitySettings->StackID, "42");
  // No in-memory key is given above; the flag comes from workloadIdentityInMemory in the feature
  // toggle list.
  EXPECT_TRUE(s.WorkloadIdentitySettings->InMemory);
  EXPECT_EQ(s.ManagedIdentityClientId, "mi");

  // User identity is on without a token URL or client ID, which ReadFromEnv reports as an error.
  // The host path still returns settings, and only the fallback flag is checked.
  auto [off, off_found] = ReadFromContext(
      HostConfig({{kUserIdentityEnabled, "true"}, {kUserIdentityFallbackCredentialsEnabled, "false"}}));
  EXPECT_FALSE(off.UserIdentityFallbackCredentialsEnabled);
}

// Each block has its own scope so that its guard clears the variables before the next block sets
// new ones.
TEST(AzureSettings, EnvironmentDefaultsAndFallbacks) {
  {
    Env env({});
    auto s = ReadFromEnv();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->Cloud, "AzureCloud");
    EXPECT_FALSE(s->AzureAuthEnabled);
    EXPECT_FALSE(s->UserIdentityEnabled);
  }
  {
    // Generic AZURE_ names fill in where the specific variable is missing, and "t" is accepted as
    // true. The cloud is given under both names, and the specific one wins.
    Env env({{"AZURE_MANAGED_IDENTITY_ENABLED", "t"},
             {"AZURE_MANAGED_IDENTITY_CLIENT_ID", "generic"},
             {kAzureCloud, "AzureChinaCloud"},
             {"AZURE_CLOUD", "AzureUSGovernment"}});
    auto s = ReadFromEnv();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->Cloud, "AzureChinaCloud");
    EXPECT_TRUE(s->ManagedIdentityEnabled);
    EXPECT_EQ(s->ManagedIdentityClientId, "generic");
  }
  {
    Env env({{kUserIdentityEnabled, "true"},
             {kUserIdentityTokenURL, "https://idp/token"},
             {kUserIdentityClientID, "cid"},
             {kWorkloadIdentityEnabled, "true"},
             {kWorkloadIdentityInMemory, "true"},
             {kWorkloadIdentityAssertionURL, "https://assert"}});
    auto s = ReadFromEnv();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(s->UserIdentityEnabled);
    // Unset means on once user identity is enabled, although the struct's own initial value is
    // false.
    EXPECT_TRUE(s->UserIdentityFallbackCredentialsEnabled);
    EXPECT_EQ(s->UserIdentityTokenEndpoint->ClientAuthentication, "client_secret_post");
    EXPECT_TRUE(s->WorkloadIdentitySettings->InMemory);
    EXPECT_EQ(s->WorkloadIdentitySettings->AssertionURL, "https://assert");
  }
}

// Pins the exact error texts. Booleans such as "yes", "on" and "no" are refused, and " true" shows
// that values are not trimmed. The user identity rows also fix the order of checks: with both
// missing, the token URL is reported before the client ID.
TEST(AzureSettings, EnvironmentErrors) {
  const struct {
    std::map<std::string, std::string> env;
    // Empty when only the failure itself matters and the message is not compared.
    std::string want;
    std::string cause;  // the wrapped error's text, when wrapped
  } cases[] = {
      {{{kAzureAuthEnabled, "yes"}},
       "invalid Azure configuration: environment variable 'VLAZPL_AZURE_AUTH_ENABLED' is invalid bool value "
       "'yes'",
       "environment variable 'VLAZPL_AZURE_AUTH_ENABLED' is invalid bool value 'yes'"},
      {{{kManagedIdentityEnabled, " true"}},
       "invalid Azure configuration: environment variable 'VLAZPL_MANAGED_IDENTITY_ENABLED' is invalid bool "
       "value ' true'",
       "environment variable 'VLAZPL_MANAGED_IDENTITY_ENABLED' is invalid bool value ' true'"},
      {{{"AZURE_MANAGED_IDENTITY_ENABLED", "on"}},
       "invalid Azure configuration: environment variable 'AZURE_MANAGED_IDENTITY_ENABLED' is invalid bool "
       "value 'on'",
       "environment variable 'AZURE_MANAGED_IDENTITY_ENABLED' is invalid bool value 'on'"},
      {{{kUserIdentityEnabled, "true"}},
       "token URL must be set when user identity authentication enabled: environment variable "
       "'VLAZPL_USER_IDENTITY_TOKEN_URL' is not set",
       "environment variable 'VLAZPL_USER_IDENTITY_TOKEN_URL' is not set"},
      {{{kUserIdentityEnabled, "true"}, {kUserIdentityTokenURL, "https://t"}},
       "client ID must be set when user identity authentication enabled: environment variable "
       "'VLAZPL_USER_IDENTITY_CLIENT_ID' is not set",
       "environment variable 'VLAZPL_USER_IDENTITY_CLIENT_ID' is not set"},
      // The fallback flag's error is returned as it is.
      {{{kUserIdentityEnabled, "true"},
        {kUserIdentityTokenURL, "https://t"},
        {kUserIdentityClientID, "c"},
        {kUserIdentityFallbackCredentialsEnabled, "no"}},
       "environment variable 'VLAZPL_USER_IDENTITY_FALLBACK_SERVICE_CREDENTIALS_ENABLED' is invalid bool "
       "value "
       "'no'",
       ""},
      {{{kAzureCloudsConfig, "{"}}, "", ""},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so each row starts from cleared variables and does not see those of
    // the row before.
    Env env(c.env);
    auto s = ReadFromEnv();
    ASSERT_FALSE(s.ok()) << c.want;
    if (!c.want.empty()) {
      EXPECT_EQ(s.error().message(), c.want);
    }
    // An empty cause is a check too: the error must then carry no causes, as with the fallback
    // flag's error, which is passed on unwrapped.
    if (!c.cause.empty()) {
      ASSERT_EQ(s.error().causes().size(), 1u) << c.want;
      EXPECT_EQ(s.error().causes()[0].message(), c.cause);
    } else {
      EXPECT_TRUE(s.error().causes().empty()) << c.want;
    }
  }
}

// A custom entry that reuses a built-in name is accepted but does not replace it: "AzureCloud"
// keeps its built-in authority and properties. The second entry spells its key "Name", which shows
// that field names match in any case.
TEST(AzureSettings, CloudsBuiltInFirstThenCustom) {
  AzureSettings s;
  // The returned error converts to true on failure, so ASSERT_FALSE here means the text was
  // accepted.
  ASSERT_FALSE(s.SetCustomClouds(R"([
    {"name":"AzureCloud","aadAuthority":"https://evil.example/","properties":{"prometheusResourceId":"https://evil"}},
    {"Name":"Private","displayName":"Private","aadAuthority":"https://login.private/",
     "properties":{"prometheusResourceId":"https://prom.private"}}])"));
  auto pub = s.GetCloud("AzureCloud");
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->AadAuthority, "https://login.microsoftonline.com/");
  EXPECT_EQ(pub->Properties.at("prometheusResourceId"), "https://prometheus.monitor.azure.com");
  EXPECT_EQ(s.GetCloud("AzureChinaCloud")->Properties.at("prometheusResourceId"),
            "https://prometheus.monitor.azure.cn");
  EXPECT_EQ(s.GetCloud("AzureUSGovernment")->Properties.at("prometheusResourceId"),
            "https://prometheus.monitor.usgovcloudapi.net");
  auto priv = s.GetCloud("Private");
  ASSERT_TRUE(priv.ok());
  EXPECT_EQ(priv->Properties.at("prometheusResourceId"), "https://prom.private");

  // Unlike JSON field names, cloud names are compared with case.
  auto lower = s.GetCloud("azurecloud");
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(lower.error().message(), "the Azure cloud 'azurecloud' is not supported");

  for (const auto& c : BuiltInClouds()) {
    EXPECT_EQ(c.AadAuthority.back(), '/') << c.Name;
    // The built-in clouds carry the same number of properties, so a property added to one has to
    // be added to the others and counted here.
    EXPECT_EQ(c.Properties.size(), 6u) << c.Name;
  }
}

// The bad texts cover broken JSON, an object in place of the array, a number as name, a number as
// property value and a number as array element. After each one both the list and its remembered
// text must still be those of the good input.
TEST(AzureSettings, BadCustomCloudsLeaveTheListAsItWas) {
  AzureSettings s;
  const std::string good = R"([{"name":"A","properties":{"prometheusResourceId":"https://a"}}])";
  ASSERT_FALSE(s.SetCustomClouds(good));
  for (const char* bad : {"{", R"({"name":"A"})", R"([{"name":1}])", R"([{"properties":{"p":1}}])", "[1]"}) {
    EXPECT_TRUE(s.SetCustomClouds(bad)) << bad;
    EXPECT_EQ(s.CustomCloudListJSON, good) << bad;
    ASSERT_EQ(s.CustomCloudList.size(), 1u) << bad;
  }
  // An empty array is valid input and removes the earlier clouds, in contrast to the failures
  // above.
  ASSERT_FALSE(s.SetCustomClouds("[]"));
  EXPECT_TRUE(s.CustomCloudList.empty());
  EXPECT_FALSE(s.GetCloud("A").ok());
}

}  // namespace
}  // namespace azure::azsettings
