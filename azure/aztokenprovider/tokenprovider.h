// Token providers: a data source's credential turned into bearer tokens for
// a scope set, through the process-wide token cache.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "azure/azcredentials/azcredentials.h"
#include "azure/azsettings/azsettings.h"
#include "azure/aztokenprovider/retrievers.h"
#include "azure/aztokenprovider/tokencache.h"

namespace azure::aztokenprovider {

class AzureTokenProvider {
 public:
  virtual ~AzureTokenProvider() = default;
  virtual core::Result<std::string> GetAccessToken(const core::Context& ctx,
                                                   const std::vector<std::string>& scopes) = 0;
};
using AzureTokenProviderPtr = std::shared_ptr<AzureTokenProvider>;

// Always acts as the credential's own identity.
class serviceTokenProvider : public AzureTokenProvider {
 public:
  serviceTokenProvider(ConcurrentTokenCachePtr tokenCache, TokenRetrieverPtr tokenRetriever)
      : tokenCache_(std::move(tokenCache)), tokenRetriever_(std::move(tokenRetriever)) {}
  core::Result<std::string> GetAccessToken(const core::Context& ctx,
                                           const std::vector<std::string>& scopes) override;
  const TokenRetrieverPtr& retriever() const { return tokenRetriever_; }

 private:
  ConcurrentTokenCachePtr tokenCache_;
  TokenRetrieverPtr tokenRetriever_;
};

// Decides from the host's settings whether the credential kind may be used
// and builds its provider over the process-wide cache.
core::Result<AzureTokenProviderPtr> NewAzureAccessTokenProvider(
    const azsettings::AzureSettings* settings, const azcredentials::AzureCredentialsPtr& credentials,
    bool userIdentitySupported);

// The service retriever a "currentuser" credential falls back to for
// requests without a user; none when fallback is off or the kind has none.
core::Result<TokenRetrieverPtr> getFallbackTokenRetriever(
    const azsettings::AzureSettings& settings, const azcredentials::AadCurrentUserCredentials& credentials,
    CredentialFactoryPtr factory);

}  // namespace azure::aztokenprovider
