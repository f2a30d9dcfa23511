// How one data source authenticates to Azure: the "azureCredentials" object
// of its settings, with its secrets from the decrypted secure data, read
// into one of seven credential kinds and checked for what each kind needs.
// Secret fields live in memory only; nothing here logs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "azure/azsettings/azsettings.h"
#include "sdk/core/result.h"

namespace azure::azcredentials {

namespace core = sdk::core;

inline constexpr char kAzureAuthManagedIdentity[] = "msi";
inline constexpr char kAzureAuthWorkloadIdentity[] = "workloadidentity";
inline constexpr char kAzureAuthClientSecret[] = "clientsecret";
inline constexpr char kAzureAuthClientSecretObo[] = "clientsecret-obo";
inline constexpr char kAzureAuthClientCertificate[] = "clientcertificate";
inline constexpr char kAzureAuthCurrentUserIdentity[] = "currentuser";
inline constexpr char kAzureAuthEntraPassword[] = "ad-password";

class AzureCredentials {
 public:
  virtual ~AzureCredentials() = default;
  virtual std::string AzureAuthType() const = 0;
};
using AzureCredentialsPtr = std::shared_ptr<const AzureCredentials>;

struct AzureManagedIdentityCredentials : AzureCredentials {
  std::string ClientId;
  std::string AzureAuthType() const override { return kAzureAuthManagedIdentity; }
};

struct AzureWorkloadIdentityCredentials : AzureCredentials {
  std::string ClientId;
  std::string TenantId;
  std::string AzureAuthType() const override { return kAzureAuthWorkloadIdentity; }
};

struct AzureClientSecretCredentials : AzureCredentials {
  std::string AzureCloud;
  // Overrides the cloud's authority; never read from JSON.
  std::string Authority;
  std::string TenantId;
  std::string ClientId;
  std::string ClientSecret;
  std::string AzureAuthType() const override { return kAzureAuthClientSecret; }
};

struct AzureClientSecretOboCredentials : AzureCredentials {
  AzureClientSecretCredentials ClientSecretCredentials;
  std::string AzureAuthType() const override { return kAzureAuthClientSecretObo; }
};

struct AzureClientCertificateCredentials : AzureCredentials {
  std::string AzureCloud;
  std::string Authority;
  std::string TenantId;
  std::string ClientId;
  // "pem": ClientCertificate and PrivateKey are PEM text; "pfx":
  // ClientCertificate is a base64 PKCS #12 archive and CertificatePassword
  // its password.
  std::string CertificateFormat;
  std::string ClientCertificate;
  std::string PrivateKey;
  std::string CertificatePassword;
  std::string AzureAuthType() const override { return kAzureAuthClientCertificate; }
};

struct AadCurrentUserCredentials : AzureCredentials {
  bool ServiceCredentialsEnabled = false;
  // Used for requests without a user; none unless enabled.
  AzureCredentialsPtr ServiceCredentials;
  std::string AzureAuthType() const override { return kAzureAuthCurrentUserIdentity; }
};

struct AzureEntraPasswordCredentials : AzureCredentials {
  std::string Password;
  std::string UserId;
  std::string ClientId;
  std::string TenantId;
  std::string AzureAuthType() const override { return kAzureAuthEntraPassword; }
};

// One JSON value as written, tagged with its kind, so readers apply their
// own type rules.
enum class JSONKind { kNull, kBool, kNumber, kString, kArray, kObject };
struct JSONValue {
  JSONKind kind = JSONKind::kNull;
  std::string raw;
};
using JSONData = std::map<std::string, JSONValue>;
using SecureData = std::map<std::string, std::string>;

// No "azureCredentials" key: none and no error.
core::Result<AzureCredentialsPtr> FromDatasourceData(const JSONData& data, const SecureData& secure);

// The cloud a credential belongs to: its own for the app registration kinds,
// the host's default (or "AzureCloud") for the others.
core::Result<std::string> GetAzureCloud(const azsettings::AzureSettings& settings,
                                        const AzureCredentials& credentials);

}  // namespace azure::azcredentials
