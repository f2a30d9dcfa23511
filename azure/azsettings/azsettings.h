// What the host's administrator decided about Azure authentication for all
// data sources: whether it is on, the default cloud, the credential kinds
// allowed and their settings, and extra clouds. Read afresh on every call,
// from the host configuration of the request when it says anything, else
// from the environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/result.h"

namespace azure::azsettings {

namespace core = sdk::core;

inline constexpr char kAzurePublic[] = "AzureCloud";
inline constexpr char kAzureChina[] = "AzureChinaCloud";
inline constexpr char kAzureUSGovernment[] = "AzureUSGovernment";

// Configuration keys: host configuration keys and environment variables alike.
inline constexpr char kAzureAuthEnabled[] = "VLAZPL_AZURE_AUTH_ENABLED";
inline constexpr char kAzureCloud[] = "VLAZPL_AZURE_CLOUD";
inline constexpr char kAzureCloudsConfig[] = "VLAZPL_AZURE_CLOUDS_CONFIG";
inline constexpr char kManagedIdentityEnabled[] = "VLAZPL_MANAGED_IDENTITY_ENABLED";
inline constexpr char kManagedIdentityClientID[] = "VLAZPL_MANAGED_IDENTITY_CLIENT_ID";
inline constexpr char kWorkloadIdentityEnabled[] = "VLAZPL_WORKLOAD_IDENTITY_ENABLED";
inline constexpr char kWorkloadIdentityTenantID[] = "VLAZPL_WORKLOAD_IDENTITY_TENANT_ID";
inline constexpr char kWorkloadIdentityClientID[] = "VLAZPL_WORKLOAD_IDENTITY_CLIENT_ID";
inline constexpr char kWorkloadIdentityTokenFile[] = "VLAZPL_WORKLOAD_IDENTITY_TOKEN_FILE";
inline constexpr char kWorkloadIdentityInMemory[] = "VLAZPL_WORKLOAD_IDENTITY_IN_MEMORY";
inline constexpr char kWorkloadIdentityAssertionURL[] = "VLAZPL_WORKLOAD_IDENTITY_ASSERTION_URL";
inline constexpr char kWorkloadIdentityAssertionCallerToken[] =
    "VLAZPL_WORKLOAD_IDENTITY_ASSERTION_CALLER_TOKEN";
inline constexpr char kWorkloadIdentityAssertionCallerTokenFile[] =
    "VLAZPL_WORKLOAD_IDENTITY_ASSERTION_CALLER_TOKEN_FILE";
inline constexpr char kWorkloadIdentityStackID[] = "VLAZPL_WORKLOAD_IDENTITY_STACK_ID";
inline constexpr char kUserIdentityEnabled[] = "VLAZPL_USER_IDENTITY_ENABLED";
inline constexpr char kUserIdentityTokenURL[] = "VLAZPL_USER_IDENTITY_TOKEN_URL";
inline constexpr char kUserIdentityClientAuthentication[] = "VLAZPL_USER_IDENTITY_CLIENT_AUTHENTICATION";
inline constexpr char kUserIdentityClientID[] = "VLAZPL_USER_IDENTITY_CLIENT_ID";
inline constexpr char kUserIdentityClientSecret[] = "VLAZPL_USER_IDENTITY_CLIENT_SECRET";
inline constexpr char kUserIdentityManagedIdentityClientID[] =
    "VLAZPL_USER_IDENTITY_MANAGED_IDENTITY_CLIENT_ID";
inline constexpr char kUserIdentityFederatedCredentialAudience[] =
    "VLAZPL_USER_IDENTITY_FEDERATED_CREDENTIAL_AUDIENCE";
inline constexpr char kUserIdentityAssertion[] = "VLAZPL_USER_IDENTITY_ASSERTION";
inline constexpr char kUserIdentityFallbackCredentialsEnabled[] =
    "VLAZPL_USER_IDENTITY_FALLBACK_SERVICE_CREDENTIALS_ENABLED";
inline constexpr char kAzureEntraPasswordCredentialsEnabled[] =
    "VLAZPL_AZURE_ENTRA_PASSWORD_CREDENTIALS_ENABLED";

// The host feature toggle that moves workload identity assertions in memory.
inline constexpr char kWorkloadIdentityInMemoryToggle[] = "workloadIdentityInMemory";

struct WorkloadIdentitySettings {
  std::string TenantId;
  std::string ClientId;
  std::string TokenFile;
  // Client assertions come from an assertion service instead of a file.
  bool InMemory = false;
  std::string AssertionURL;
  std::string AssertionCallerToken;
  std::string AssertionCallerTokenFile;
  std::string StackID;
};

struct TokenEndpointSettings {
  std::string TokenUrl;
  // "client_secret_post" or "managed_identity".
  std::string ClientAuthentication;
  std::string ClientId;
  std::string ClientSecret;
  std::string ManagedIdentityClientId;
  std::string FederatedCredentialAudience;
  // The username grant instead of on-behalf-of.
  bool UsernameAssertion = false;
  bool TokenUrlOverride = false;
  bool ClientAuthenticationOverride = false;
  bool ClientIdOverride = false;
  bool ClientSecretOverride = false;
  bool ManagedIdentityClientIdOverride = false;
  bool FederatedCredentialAudienceOverride = false;
};

struct AzureCloudSettings {
  std::string Name;
  std::string DisplayName;
  // Entra ID authority base URL; the built-in ones end with "/".
  std::string AadAuthority;
  std::map<std::string, std::string> Properties;
};

struct AzureSettings {
  bool AzureAuthEnabled = false;
  // Empty on the host-configuration path means "AzureCloud" to its readers.
  std::string Cloud;
  bool ManagedIdentityEnabled = false;
  std::string ManagedIdentityClientId;
  bool WorkloadIdentityEnabled = false;
  std::optional<azsettings::WorkloadIdentitySettings> WorkloadIdentitySettings;
  bool UserIdentityEnabled = false;
  std::optional<TokenEndpointSettings> UserIdentityTokenEndpoint;
  bool UserIdentityFallbackCredentialsEnabled = false;
  std::vector<std::string> ForwardSettingsPlugins;
  std::vector<AzureCloudSettings> CustomCloudList;
  std::string CustomCloudListJSON;
  bool AzureEntraPasswordCredentialsEnabled = false;

  // Built-in clouds first, then the custom ones; exact, case-sensitive names.
  core::Result<AzureCloudSettings> GetCloud(const std::string& name) const;
  // Decodes a JSON array of clouds; the same text again is a no-op and a
  // decoding error leaves the list as it was.
  core::Error SetCustomClouds(const std::string& json);
};

// The three built-in clouds, in their fixed order.
const std::vector<AzureCloudSettings>& BuiltInClouds();

// The host configuration when it says anything, else the environment.
core::Result<AzureSettings> ReadSettings(const core::Context& ctx);
// Never fails: a bad custom clouds text is logged and ignored.
std::pair<AzureSettings, bool> ReadFromContext(const core::Context& ctx);
core::Result<AzureSettings> ReadFromEnv();

}  // namespace azure::azsettings
