// The calling user's identity, copied from the host's request into the
// request context so that Azure authentication further down (token
// providers, the token client, the session of the outgoing middleware) can
// act as that user.
//
// The record holds tokens and cookies: it travels only inside the process and
// is never logged or printed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/backend/models.h"
#include "sdk/core/context.h"

namespace azure::azusercontext {

struct CurrentUserContext {
  // The host's record of the user; none when the request carries no user.
  std::shared_ptr<const sdk::backend::User> User;
  // The identity provider's ID token ("X-ID-Token").
  std::string IdToken;
  // The bearer token of "Authorization", when it has the "Bearer " form.
  std::string AccessToken;
  // The host's own signed ID token for the user ("X-Vistrel-Id").
  std::string VistrelIdToken;
  // The browser's cookies ("Cookie").
  std::string Cookies;
};

// Stores the record in the context; a later one hides an earlier one.
sdk::core::Context WithCurrentUser(const sdk::core::Context& ctx, CurrentUserContext user);
// The stored record and true, or an empty record and false.
std::pair<CurrentUserContext, bool> GetCurrentUser(const sdk::core::Context& ctx);

// The record of one request of each kind; no request leaves the context as
// it is.
sdk::core::Context WithUserFromQueryReq(const sdk::core::Context& ctx,
                                        const sdk::backend::QueryDataRequest* req);
sdk::core::Context WithUserFromResourceReq(const sdk::core::Context& ctx,
                                           const sdk::backend::CallResourceRequest* req);
sdk::core::Context WithUserFromHealthCheckReq(const sdk::core::Context& ctx,
                                              const sdk::backend::CheckHealthRequest* req);

// The rest of an "Authorization" value after "Bearer " (exact case, one
// space); empty for any other form.
std::string ExtractBearerToken(std::string_view value);

}  // namespace azure::azusercontext
