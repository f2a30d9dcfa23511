// Acting for the signed-in user: the user provider picks, per request, the
// user's own identity (on-behalf-of with the user's ID token, or the
// username grant) or, for requests without a user, the data source's
// fallback service credential.
//
// A token obtained for one user is cached under that user's login (and the
// call's tenant), so it is never handed to another user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "azure/azsettings/azsettings.h"
#include "azure/aztokenprovider/tokencache.h"
#include "azure/aztokenprovider/tokenclient.h"
#include "azure/aztokenprovider/tokenprovider.h"
#include "azure/azusercontext/azusercontext.h"

namespace azure::aztokenprovider {

// A login as one part of a cache key: "|" separates the parts, so a login
// holding one must not be able to pose as another login and tenant.
std::string cacheKeyPart(const std::string& login);

class onBehalfOfTokenRetriever : public TokenRetriever {
 public:
  onBehalfOfTokenRetriever(TokenClientPtr client, std::string userId, std::string idToken)
      : client_(std::move(client)), userId_(std::move(userId)), idToken_(std::move(idToken)) {}
  core::Result<AccessToken> GetAccessToken(const core::Context& ctx,
                                           const std::vector<std::string>& scopes) override {
    return client_->OnBehalfOf(ctx, idToken_, scopes);
  }
  std::string GetCacheKey(const std::string& multiTenantId) const override {
    return "currentuser|idtoken|" + cacheKeyPart(userId_) + "|" + multiTenantId;
  }
  // The ID token's own expiry; the zero time when it cannot be read, which
  // makes every request use a fresh entry.
  std::optional<core::TimePoint> GetExpiry() const override;
  core::Error Init() override { return {}; }

 private:
  TokenClientPtr client_;
  std::string userId_;
  std::string idToken_;
};

class usernameTokenRetriever : public TokenRetriever {
 public:
  usernameTokenRetriever(TokenClientPtr client, std::string username)
      : client_(std::move(client)), username_(std::move(username)) {}
  core::Result<AccessToken> GetAccessToken(const core::Context& ctx,
                                           const std::vector<std::string>& scopes) override {
    return client_->FromUsername(ctx, username_, scopes);
  }
  std::string GetCacheKey(const std::string& multiTenantId) const override {
    return "currentuser|username|" + cacheKeyPart(username_) + "|" + multiTenantId;
  }
  std::optional<core::TimePoint> GetExpiry() const override { return std::nullopt; }
  core::Error Init() override { return {}; }

 private:
  TokenClientPtr client_;
  std::string username_;
};

class userTokenProvider : public AzureTokenProvider {
 public:
  userTokenProvider(ConcurrentTokenCachePtr tokenCache, TokenClientPtr client, bool usernameAssertion,
                    TokenRetrieverPtr tokenRetriever)
      : tokenCache_(std::move(tokenCache)),
        client_(std::move(client)),
        usernameAssertion_(usernameAssertion),
        tokenRetriever_(std::move(tokenRetriever)) {}
  core::Result<std::string> GetAccessToken(const core::Context& ctx,
                                           const std::vector<std::string>& scopes) override;

 private:
  ConcurrentTokenCachePtr tokenCache_;
  TokenClientPtr client_;
  bool usernameAssertion_;
  TokenRetrieverPtr tokenRetriever_;
};

// Only users who signed in to the host through Azure AD (or an auth proxy
// in front of it) may act as themselves.
core::Error isAzureUser(const azusercontext::CurrentUserContext& user);
bool isBackendRequest(const azusercontext::CurrentUserContext& user, const core::Context& ctx);
core::Result<std::string> extractUsername(const azusercontext::CurrentUserContext& user);

}  // namespace azure::aztokenprovider
