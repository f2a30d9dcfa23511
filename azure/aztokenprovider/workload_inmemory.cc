// Workload identity with client assertions from the host's assertion service.
#include "azure/aztokenprovider/retrievers.h"

namespace azure::aztokenprovider {

// The caller's token enters only as callerTokenHash_, so the key does not carry its text. A
// setting that changes which token comes back belongs in this key.
std::string workloadIdentityInMemoryTokenRetriever::GetCacheKey(const std::string& multiTenantId) const {
  return "azure|wi-mem|" + tenantId_ + "|" + clientId_ + "|" + assertionURL_ + "|" + callerTokenHash_ + "|" +
         stackID_ + "|" + multiTenantId;
}

// Makes one credential per stack on first use and keeps it. The lock is held while the credential
// is made, so two first requests for a stack cannot both create one. Failures are not stored, and
// the next request tries again.
core::Result<azidentity::TokenCredentialPtr> workloadIdentityInMemoryTokenRetriever::credentialFor(
    const std::string& stackID) {
  std::lock_guard lock(credentialsMu_);
  if (auto it = credentials_.find(stackID); it != credentials_.end()) return it->second;
  // The assertion is fetched with the token request's own context, so the
  // stack it names is the request's.
  azidentity::AssertionFunc getAssertion = [provider = provider_, tenant = tenantId_,
                                            client = clientId_](const core::Context& ctx) {
    // The function owns copies of the provider, tenant and client and does not capture this, so
    // the credential holds no reference back to the retriever.
    return provider->GetAssertion(ctx, tenant, client);
  };
  auto credential =
      factory_->NewClientAssertionCredential(tenantId_, clientId_, std::move(getAssertion), clientOptions_);
  if (!credential.ok()) return credential.error();
  // Checked before storing, so GetAccessToken can use the credentials in the map without a null
  // check.
  if (*credential == nullptr) return core::NewError("the identity library returned no credential");
  credentials_.emplace(stackID, *credential);
  return credential;
}

// The stack named by the request wins over the configured one: with "42" in the request and "7" in
// the settings, the credential for "42" is used. With neither, the call fails before a credential
// is made.
core::Result<AccessToken> workloadIdentityInMemoryTokenRetriever::GetAccessToken(
    const core::Context& ctx, const std::vector<std::string>& scopes) {
  std::string stack = stackIDFromContext(ctx);
  if (stack.empty()) stack = stackID_;
  if (stack.empty()) {
    return core::NewError(
        "workload identity in memory requires a Vistrel Cloud stack, but none was found in the request or "
        "the "
        "configuration");
  }
  auto credential = credentialFor(stack);
  if (!credential.ok()) return credential.error();
  // Runs after credentialFor has released its lock, so a slow token request does not hold up other
  // stacks.
  auto token = (*credential)->GetToken(ctx, scopes);
  if (!token.ok()) return token.error();
  return AccessToken{std::move(token->Token), token->ExpiresOn};
}

core::Result<TokenRetrieverPtr> getWorkloadIdentityInMemoryTokenRetriever(
    const azsettings::AzureSettings& settings, const azcredentials::AzureWorkloadIdentityCredentials& c,
    CredentialFactoryPtr factory) {
  if (!settings.WorkloadIdentitySettings)
    return core::NewError("workload identity settings are not available");
  const azsettings::WorkloadIdentitySettings& wi = *settings.WorkloadIdentitySettings;
  // Tenant and client fall back separately: a data source that sets only a client ID still gets
  // the host's tenant ID.
  std::string tenantId = c.TenantId.empty() ? wi.TenantId : c.TenantId;
  std::string clientId = c.ClientId.empty() ? wi.ClientId : c.ClientId;
  if (tenantId.empty() || clientId.empty()) {
    return core::NewError("workload identity in memory requires a tenant ID and a client ID");
  }
  core::Result<AssertionProviderPtr> provider = core::NewError("unset");
  std::string callerTokenHash;
  // The token file takes precedence when both a file and a token are configured.
  if (!wi.AssertionCallerTokenFile.empty()) {
    provider = NewHTTPAssertionProviderWithTokenFile(wi.AssertionURL, wi.AssertionCallerTokenFile, wi.StackID,
                                                     nullptr);
    // The path stands in for the token here, so the cache key stays the same when the file's
    // content changes.
    callerTokenHash = "file:" + wi.AssertionCallerTokenFile;
  } else {
    provider = NewHTTPAssertionProvider(wi.AssertionURL, wi.AssertionCallerToken, wi.StackID, nullptr);
    callerTokenHash = hashSecret(wi.AssertionCallerToken);
  }
  if (!provider.ok()) return provider.error();
  return TokenRetrieverPtr(std::make_shared<workloadIdentityInMemoryTokenRetriever>(
      std::move(factory), std::move(tenantId), std::move(clientId), std::move(provider).value(),
      wi.AssertionURL, std::move(callerTokenHash), wi.StackID));
}

}  // namespace azure::aztokenprovider
