// Retrievers of the data source's own identities: an app registration with a
// secret or a certificate, a managed identity, a workload identity with a
// federated token file. Each names its identity in the token cache without
// any secret and creates its identity library credential once, in Init.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "azure/azcredentials/azcredentials.h"
#include "azure/azsettings/azsettings.h"
#include "azure/aztokenprovider/assertion.h"
#include "azure/aztokenprovider/credentials.h"
#include "azure/aztokenprovider/tokencache.h"

namespace azure::aztokenprovider {

// The authority a credential talks to, and the cloud's services (unused).
struct cloudConfiguration {
  std::string authorityHost;
  std::map<std::string, std::string> services;
};

// Shared by the retrievers: the identity library credential made by Init.
class credentialRetriever : public TokenRetriever {
 public:
  explicit credentialRetriever(CredentialFactoryPtr factory) : factory_(std::move(factory)) {}
  core::Result<AccessToken> GetAccessToken(const core::Context& ctx,
                                           const std::vector<std::string>& scopes) override;
  std::optional<core::TimePoint> GetExpiry() const override { return std::nullopt; }
  core::Error Init() override;

 protected:
  virtual core::Result<azidentity::TokenCredentialPtr> newCredential() = 0;
  CredentialFactoryPtr factory_;

 private:
  std::mutex mu_;
  azidentity::TokenCredentialPtr credential_;
};

class clientSecretTokenRetriever : public credentialRetriever {
 public:
  clientSecretTokenRetriever(CredentialFactoryPtr factory, cloudConfiguration cloudConf, std::string tenantId,
                             std::string clientId, std::string clientSecret);
  std::string GetCacheKey(const std::string& multiTenantId) const override;

 private:
  core::Result<azidentity::TokenCredentialPtr> newCredential() override;
  cloudConfiguration cloudConf_;
  std::string tenantId_;
  std::string clientId_;
  std::string clientSecret_;
  std::string secretHash_;
};

class clientCertificateTokenRetriever : public credentialRetriever {
 public:
  clientCertificateTokenRetriever(CredentialFactoryPtr factory, cloudConfiguration cloudConf,
                                  const azcredentials::AzureClientCertificateCredentials& credentials);
  std::string GetCacheKey(const std::string& multiTenantId) const override;

 private:
  core::Result<azidentity::TokenCredentialPtr> newCredential() override;
  cloudConfiguration cloudConf_;
  std::string tenantId_;
  std::string clientId_;
  std::string certificateFormat_;
  std::string clientCertificate_;
  std::string privateKey_;
  std::string certificatePassword_;
  std::string certificateHash_;
};

class managedIdentityTokenRetriever : public credentialRetriever {
 public:
  managedIdentityTokenRetriever(CredentialFactoryPtr factory, std::string clientId)
      : credentialRetriever(std::move(factory)), clientId_(std::move(clientId)) {}
  std::string GetCacheKey(const std::string& multiTenantId) const override;

 private:
  core::Result<azidentity::TokenCredentialPtr> newCredential() override;
  std::string clientId_;
};

class workloadIdentityTokenRetriever : public credentialRetriever {
 public:
  workloadIdentityTokenRetriever(CredentialFactoryPtr factory, std::string tenantId, std::string clientId,
                                 std::string tokenFile, std::string authorityHost)
      : credentialRetriever(std::move(factory)),
        tenantId_(std::move(tenantId)),
        clientId_(std::move(clientId)),
        tokenFile_(std::move(tokenFile)),
        authorityHost_(std::move(authorityHost)) {}
  std::string GetCacheKey(const std::string& multiTenantId) const override;

 private:
  core::Result<azidentity::TokenCredentialPtr> newCredential() override;
  std::string tenantId_;
  std::string clientId_;
  std::string tokenFile_;
  // Empty: AZURE_AUTHORITY_HOST, else the public cloud.
  std::string authorityHost_;
};

// Workload identity whose client assertions come from the host's assertion
// service, fetched for every token request. One credential per stack: a
// hosted plugin serves many stacks, each with its own assertions.
class workloadIdentityInMemoryTokenRetriever : public TokenRetriever {
 public:
  workloadIdentityInMemoryTokenRetriever(CredentialFactoryPtr factory, std::string tenantId,
                                         std::string clientId, AssertionProviderPtr provider,
                                         std::string assertionURL, std::string callerTokenHash,
                                         std::string stackID)
      : factory_(std::move(factory)),
        tenantId_(std::move(tenantId)),
        clientId_(std::move(clientId)),
        provider_(std::move(provider)),
        assertionURL_(std::move(assertionURL)),
        callerTokenHash_(std::move(callerTokenHash)),
        stackID_(std::move(stackID)) {}
  core::Result<AccessToken> GetAccessToken(const core::Context& ctx,
                                           const std::vector<std::string>& scopes) override;
  std::string GetCacheKey(const std::string& multiTenantId) const override;
  std::optional<core::TimePoint> GetExpiry() const override { return std::nullopt; }
  core::Error Init() override { return {}; }
  bool scopedToStack() const override { return true; }

  const std::string& callerTokenHash() const { return callerTokenHash_; }
  core::Result<azidentity::TokenCredentialPtr> credentialFor(const std::string& stackID);

 private:
  CredentialFactoryPtr factory_;
  std::string tenantId_;
  std::string clientId_;
  AssertionProviderPtr provider_;
  std::string assertionURL_;
  std::string callerTokenHash_;
  std::string stackID_;
  azidentity::ClientOptions clientOptions_;
  std::mutex credentialsMu_;
  std::map<std::string, azidentity::TokenCredentialPtr> credentials_;
};

core::Result<TokenRetrieverPtr> getClientSecretTokenRetriever(
    const azsettings::AzureSettings& settings, const azcredentials::AzureClientSecretCredentials& credentials,
    CredentialFactoryPtr factory);
core::Result<TokenRetrieverPtr> getClientCertificateTokenRetriever(
    const azsettings::AzureSettings& settings,
    const azcredentials::AzureClientCertificateCredentials& credentials, CredentialFactoryPtr factory);
core::Result<TokenRetrieverPtr> newWorkloadIdentityTokenRetriever(
    const azsettings::AzureSettings& settings,
    const azcredentials::AzureWorkloadIdentityCredentials& credentials, CredentialFactoryPtr factory);
core::Result<TokenRetrieverPtr> getWorkloadIdentityInMemoryTokenRetriever(
    const azsettings::AzureSettings& settings,
    const azcredentials::AzureWorkloadIdentityCredentials& credentials, CredentialFactoryPtr factory);
// The credential's client ID, else the host's default user-assigned identity.
TokenRetrieverPtr newManagedIdentityTokenRetriever(
    const azsettings::AzureSettings& settings,
    const azcredentials::AzureManagedIdentityCredentials& credentials, CredentialFactoryPtr factory);

// SHA-256 of the text in lower-case hexadecimal.
std::string hashSecret(std::string_view text);

// Standard base64 with padding; errors name the offending byte only.
core::Result<std::string> decodeBase64(std::string_view text);

}  // namespace azure::aztokenprovider
