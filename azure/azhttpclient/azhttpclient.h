// The outgoing middleware that puts an Entra ID bearer token on every
// request of a data source's HTTP client.
#pragma once

#include <string>
#include <vector>

#include "azure/azcredentials/azcredentials.h"
#include "azure/azsettings/azsettings.h"
#include "azure/aztokenprovider/tokenprovider.h"
#include "sdk/backend/httpclient/httpclient.h"

namespace azure::azhttpclient {

namespace core = sdk::core;
namespace httpclient = sdk::backend::httpclient;

inline constexpr char kAzureMiddlewareName[] = "AzureAuthentication";

struct AuthOptions {
  azsettings::AzureSettings settings;
  std::vector<std::string> scopes;
  bool userIdentitySupported = false;

  // Keeps the non-empty entries.
  void Scopes(const std::vector<std::string>& list);
  void AllowUserIdentity() { userIdentitySupported = true; }
};

// Creates the token provider once, when the client is built; a provider
// that cannot be created makes every request fail instead.
httpclient::Middleware AzureMiddleware(AuthOptions options, azcredentials::AzureCredentialsPtr credentials);

// Sets "Authorization: Bearer <token>" (replacing any earlier value) and
// passes the request on; nothing is sent without a token. A token never goes
// over plain http to a host other than loopback.
httpclient::RoundTripperPtr applyAzureAuth(aztokenprovider::AzureTokenProviderPtr provider,
                                           std::vector<std::string> scopes, httpclient::RoundTripperPtr next);

// Fails every request with "invalid Azure configuration: <err>".
httpclient::RoundTripperPtr errorResponse(const core::Error& err);

}  // namespace azure::azhttpclient
