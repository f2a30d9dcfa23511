#include "azure/aztokenprovider/user.h"

#include "azure/aztokenprovider/jwtclaims.h"
#include "sdk/config/config.h"

namespace azure::aztokenprovider {

std::string cacheKeyPart(const std::string& login) {
  std::string out;
  out.reserve(login.size());
  for (char c : login) {
    if (c == '%') {
      out += "%25";
    } else if (c == '|') {
      out += "%7C";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<core::TimePoint> onBehalfOfTokenRetriever::GetExpiry() const {
  if (idToken_.empty()) return core::TimePoint();
  auto claims = parseUnverifiedJWT(idToken_);
  if (!claims.ok() || !claims->expiresAt) return core::TimePoint();
  return *claims->expiresAt;
}

core::Error isAzureUser(const azusercontext::CurrentUserContext& user) {
  if (user.VistrelIdToken.empty()) return {};
  auto claims = parseUnverifiedJWT(user.VistrelIdToken);
  if (!claims.ok()) return core::Describe(claims.error(), "failed to decode user jwt");
  if (claims->authenticatedBy != "oauth_azuread" && claims->authenticatedBy != "authproxy") {
    return core::NewError("user is not authenticated with Azure AD");
  }
  return {};
}

bool isBackendRequest(const azusercontext::CurrentUserContext& user, const core::Context& ctx) {
  if (!user.User) return true;
  if (!user.VistrelIdToken.empty()) return false;
  auto cfg = sdk::config::VistrelConfigFromContext(ctx);
  return cfg && cfg->FeatureToggles().IsEnabled("idForwarding");
}

core::Result<std::string> extractUsername(const azusercontext::CurrentUserContext& user) {
  if (user.User && !user.User->Login.empty()) return user.User->Login;
  return core::Wrap(core::NewError("request not associated with a Vistrel user"),
                    "user identity authentication only possible in context of a Vistrel user");
}

core::Result<std::string> userTokenProvider::GetAccessToken(const core::Context& ctx,
                                                            const std::vector<std::string>& scopes) {
  auto settings = azsettings::ReadSettings(ctx);
  if (!settings.ok()) return core::Describe(settings.error(), "error reading azure settings");
  auto [user, present] = azusercontext::GetCurrentUser(ctx);
  if (!present) return core::NewError("user context not configured");

  if (!isBackendRequest(user, ctx)) {
    if (core::Error e = isAzureUser(user)) return e;
    auto login = extractUsername(user);
    if (!login.ok()) return login.error();
    TokenRetrieverPtr retriever;
    if (usernameAssertion_) {
      retriever = std::make_shared<usernameTokenRetriever>(client_, *login);
    } else {
      if (user.IdToken.empty()) {
        return core::NewError(
            "user identity authentication not possible because there's no ID token associated with the "
            "Vistrel user");
      }
      retriever = std::make_shared<onBehalfOfTokenRetriever>(client_, *login, user.IdToken);
    }
    auto token = tokenCache_->GetAccessToken(ctx, retriever, scopes);
    if (!token.ok()) {
      return core::Wrap(token.error(), "unable to acquire access token for user '" + *login + "'");
    }
    return token;
  }
  if (settings->UserIdentityFallbackCredentialsEnabled && !usernameAssertion_ && tokenRetriever_) {
    return tokenCache_->GetAccessToken(ctx, tokenRetriever_, scopes);
  }
  return core::NewError("fallback credentials not enabled");
}

}  // namespace azure::aztokenprovider
