/*
 * Builds the Azure settings from the configuration carried by the call's context or, when that
 * holds nothing relevant, from the process environment. The two sources are not merged: one
 * recognised key in the context makes it the only source. The context reader is lenient and has no
 * error result, while the environment reader stops at the first value it refuses. In both, the
 * details of an identity kind are read only once its switch is on.
 */
#include "azure/azsettings/azsettings.h"
#include "azure/azsettings/envutil.h"
#include "sdk/backend/log/log.h"
#include "sdk/config/config.h"

namespace azure::azsettings {

core::Result<AzureSettings> ReadSettings(const core::Context& ctx) {
  auto [settings, found] = ReadFromContext(ctx);
  // A context that sets just the cloud name still wins as a whole; variables that enable an
  // identity kind are then not looked at.
  if (found) return settings;
  return ReadFromEnv();
}

std::pair<AzureSettings, bool> ReadFromContext(const core::Context& ctx) {
  AzureSettings s;
  bool found = false;
  sdk::config::VistrelCfgPtr cfg = sdk::config::VistrelConfigFromContext(ctx);
  auto get = [&](const char* key) { return cfg->Get(key); };
  // Only the exact text "true" switches something on here.
  auto on = [&](const char* key) { return get(key) == "true"; };
  // Leaves the target as it was when the key is empty, so a default stored there beforehand
  // survives.
  auto copy = [&](const char* key, std::string& out) {
    if (std::string v = get(key); !v.empty()) out = std::move(v);
  };

  if (on(kAzureAuthEnabled)) {
    s.AzureAuthEnabled = true;
    found = true;
  }
  if (std::string clouds = get(kAzureCloudsConfig); !clouds.empty()) {
    // A refused list is logged and the remaining keys are still read, because this function can't
    // return an error.
    if (core::Error err = s.SetCustomClouds(clouds)) {
      sdk::backend::log::DefaultLogger().FromContext(ctx).Error("Error setting custom clouds:  " +
                                                                err.message());
    }
    // Judged by what the settings hold after the call, not by the key being present.
    if (!s.CustomCloudListJSON.empty()) found = true;
  }
  if (std::string cloud = get(kAzureCloud); !cloud.empty()) {
    s.Cloud = std::move(cloud);
    found = true;
  }
  if (on(kManagedIdentityEnabled)) {
    s.ManagedIdentityEnabled = true;
    copy(kManagedIdentityClientID, s.ManagedIdentityClientId);
    found = true;
  }
  if (on(kUserIdentityEnabled)) {
    s.UserIdentityEnabled = true;
    TokenEndpointSettings te;
    // The defaults must be in place before the copies below, which overwrite them only with
    // non-empty text. The fallback switch starts on, and just the exact text "false" turns it off;
    // "False" or "0" leaves it on.
    s.UserIdentityFallbackCredentialsEnabled = true;
    te.ClientAuthentication = "client_secret_post";
    copy(kUserIdentityClientAuthentication, te.ClientAuthentication);
    copy(kUserIdentityClientID, te.ClientId);
    copy(kUserIdentityClientSecret, te.ClientSecret);
    copy(kUserIdentityManagedIdentityClientID, te.ManagedIdentityClientId);
    copy(kUserIdentityFederatedCredentialAudience, te.FederatedCredentialAudience);
    copy(kUserIdentityTokenURL, te.TokenUrl);
    te.UsernameAssertion = get(kUserIdentityAssertion) == "username";
    if (get(kUserIdentityFallbackCredentialsEnabled) == "false")
      s.UserIdentityFallbackCredentialsEnabled = false;
    s.UserIdentityTokenEndpoint = std::move(te);
    found = true;
  }
  if (on(kWorkloadIdentityEnabled)) {
    s.WorkloadIdentityEnabled = true;
    WorkloadIdentitySettings wi;
    copy(kWorkloadIdentityClientID, wi.ClientId);
    copy(kWorkloadIdentityTenantID, wi.TenantId);
    copy(kWorkloadIdentityTokenFile, wi.TokenFile);
    // The context path takes this switch from a feature toggle; the environment path reads a
    // variable of its own for it.
    wi.InMemory = cfg->FeatureToggles().IsEnabled(kWorkloadIdentityInMemoryToggle);
    copy(kWorkloadIdentityAssertionURL, wi.AssertionURL);
    copy(kWorkloadIdentityAssertionCallerToken, wi.AssertionCallerToken);
    copy(kWorkloadIdentityAssertionCallerTokenFile, wi.AssertionCallerTokenFile);
    copy(kWorkloadIdentityStackID, wi.StackID);
    s.WorkloadIdentitySettings = std::move(wi);
    found = true;
  }
  if (on(kAzureEntraPasswordCredentialsEnabled)) {
    s.AzureEntraPasswordCredentialsEnabled = true;
    found = true;
  }
  return {std::move(s), found};
}

namespace {

core::Error InvalidConfig(const core::Error& cause) {
  return core::Wrap(cause, "invalid Azure configuration");
}

// Optional text variables: an unset one reads as empty.
std::string Text(const char* name) { return envutil::GetOrFallback(name, "", ""); }

}  // namespace

// Each failure returns at once, so a caller gets complete settings or an error, never a
// half-filled struct. The order of the blocks decides which error is reported when several
// variables are bad.
core::Result<AzureSettings> ReadFromEnv() {
  AzureSettings s;
  // The first non-empty of two variables wins, then kAzurePublic. The context path has no such
  // default and sets Cloud only when its key has a value.
  s.Cloud = envutil::GetOrFallback(kAzureCloud, "AZURE_CLOUD", kAzurePublic);

  auto authEnabled = envutil::GetBoolOrDefault(kAzureAuthEnabled, false);
  if (!authEnabled.ok()) return InvalidConfig(authEnabled.error());
  s.AzureAuthEnabled = *authEnabled;

  if (std::string clouds = Text(kAzureCloudsConfig); !clouds.empty()) {
    // Unlike the context path, a refused clouds list ends the whole read here.
    if (core::Error err = s.SetCustomClouds(clouds)) return err;
  }

  // Both the switch and the client ID below may come from a second variable name, each resolved on
  // its own: the switch can come from one name and the ID from the other.
  auto msiEnabled =
      envutil::GetBoolOrFallback(kManagedIdentityEnabled, "AZURE_MANAGED_IDENTITY_ENABLED", false);
  if (!msiEnabled.ok()) return InvalidConfig(msiEnabled.error());
  if (*msiEnabled) {
    s.ManagedIdentityEnabled = true;
    s.ManagedIdentityClientId =
        envutil::GetOrFallback(kManagedIdentityClientID, "AZURE_MANAGED_IDENTITY_CLIENT_ID", "");
  }

  auto wiEnabled = envutil::GetBoolOrDefault(kWorkloadIdentityEnabled, false);
  if (!wiEnabled.ok()) return InvalidConfig(wiEnabled.error());
  if (*wiEnabled) {
    s.WorkloadIdentityEnabled = true;
    WorkloadIdentitySettings wi;
    wi.TenantId = Text(kWorkloadIdentityTenantID);
    wi.ClientId = Text(kWorkloadIdentityClientID);
    wi.TokenFile = Text(kWorkloadIdentityTokenFile);
    // Parsed only when workload identity is on, so bad text in this variable does no harm while
    // the feature is off.
    auto inMemory = envutil::GetBoolOrDefault(kWorkloadIdentityInMemory, false);
    if (!inMemory.ok()) return InvalidConfig(inMemory.error());
    wi.InMemory = *inMemory;
    wi.AssertionURL = Text(kWorkloadIdentityAssertionURL);
    wi.AssertionCallerToken = Text(kWorkloadIdentityAssertionCallerToken);
    wi.AssertionCallerTokenFile = Text(kWorkloadIdentityAssertionCallerTokenFile);
    wi.StackID = Text(kWorkloadIdentityStackID);
    s.WorkloadIdentitySettings = std::move(wi);
  }

  auto userEnabled = envutil::GetBoolOrDefault(kUserIdentityEnabled, false);
  if (!userEnabled.ok()) return InvalidConfig(userEnabled.error());
  if (*userEnabled) {
    TokenEndpointSettings te;
    // The token URL and the client ID are required, hence Get, which fails on an empty value,
    // instead of a reader with a default. The context path accepts user identity without them.
    auto url = envutil::Get(kUserIdentityTokenURL);
    if (!url.ok())
      return core::Wrap(url.error(), "token URL must be set when user identity authentication enabled");
    te.TokenUrl = *url;
    te.ClientAuthentication =
        envutil::GetOrFallback(kUserIdentityClientAuthentication, "", "client_secret_post");
    auto clientID = envutil::Get(kUserIdentityClientID);
    if (!clientID.ok()) {
      return core::Wrap(clientID.error(), "client ID must be set when user identity authentication enabled");
    }
    te.ClientId = *clientID;
    te.ClientSecret = Text(kUserIdentityClientSecret);
    te.ManagedIdentityClientId = Text(kUserIdentityManagedIdentityClientID);
    te.FederatedCredentialAudience = Text(kUserIdentityFederatedCredentialAudience);
    te.UsernameAssertion = Text(kUserIdentityAssertion) == "username";
    // On unless the variable says otherwise. Here any text that parses as false turns it off,
    // where the context path wants exactly "false".
    auto fallback = envutil::GetBoolOrDefault(kUserIdentityFallbackCredentialsEnabled, true);
    if (!fallback.ok()) return fallback.error();
    s.UserIdentityFallbackCredentialsEnabled = *fallback;
    s.UserIdentityEnabled = true;
    s.UserIdentityTokenEndpoint = std::move(te);
  }

  auto entraPassword = envutil::GetBoolOrDefault(kAzureEntraPasswordCredentialsEnabled, false);
  if (!entraPassword.ok()) return InvalidConfig(entraPassword.error());
  s.AzureEntraPasswordCredentialsEnabled = *entraPassword;
  return s;
}

}  // namespace azure::azsettings
