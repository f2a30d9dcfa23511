// The OAuth 2.0 token client that acts for the signed-in user at the token
// endpoint the administrator configured: on-behalf-of with the user's ID
// token, the username grant, and the client-credentials and refresh-token
// grants. The plugin proves itself with a client secret or with an
// assertion from a managed identity.
//
// The user's cookies and ID token, the secret and the assertion go only to
// an https endpoint or one on this machine, never follow a redirect, and
// never appear in an error text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "azure/aztokenprovider/credentials.h"
#include "azure/aztokenprovider/tokencache.h"
#include "sdk/backend/httpclient/httpclient.h"

namespace azure::aztokenprovider {

class TokenClient {
 public:
  virtual ~TokenClient() = default;
  virtual core::Result<AccessToken> FromClientSecret(const core::Context& ctx,
                                                     const std::vector<std::string>& scopes) = 0;
  virtual core::Result<AccessToken> FromRefreshToken(const core::Context& ctx,
                                                     const std::string& refreshToken,
                                                     const std::vector<std::string>& scopes) = 0;
  virtual core::Result<AccessToken> FromUsername(const core::Context& ctx, const std::string& username,
                                                 const std::vector<std::string>& scopes) = 0;
  virtual core::Result<AccessToken> OnBehalfOf(const core::Context& ctx, const std::string& idToken,
                                               const std::vector<std::string>& scopes) = 0;
};
using TokenClientPtr = std::shared_ptr<TokenClient>;

inline constexpr char kClientSecretPost[] = "client_secret_post";
inline constexpr char kManagedIdentityAuthentication[] = "managed_identity";
// Sent as "X-Client-SKU": names this plugin's own Azure layer.
inline constexpr char kClientSKU[] = "vistrel-nimbral-datasource/azure";

struct TokenClientOptions {
  // Null: the process's token-client HTTP client (no time-out of its own,
  // no redirects followed).
  sdk::backend::httpclient::ClientPtr HTTPClient;
  // Null: the system clock.
  NowFunc Now;
  // Null: the identity library (for the managed-identity assertion).
  CredentialFactoryPtr Credentials;
};

TokenClientPtr NewTokenClient(std::string tokenURL, std::string clientAuthentication, std::string clientId,
                              std::string clientSecret, std::string managedIdentityClientId,
                              std::string federatedCredentialAudience, TokenClientOptions opts = {});

// The five Entra ID token-exchange audiences a managed identity may ask for.
core::Error validateFederatedCredentialAudience(std::string_view audience);

// The process's HTTP client for token requests to the user-identity
// endpoint.
sdk::backend::httpclient::ClientPtr defaultTokenClientHTTPClient();

// The parts of a token answer the client uses, read from the body's first
// JSON value; exposed for the fuzzer.
struct tokenResponse {
  std::string AccessToken;
  long long ExpiresIn = 0;
};
core::Result<tokenResponse> decodeTokenResponse(std::string_view body);

// A media type ("Content-Type" value) without its parameters, lower case;
// empty text gives an empty type.
core::Result<std::string> parseMediaType(std::string_view value);

}  // namespace azure::aztokenprovider
