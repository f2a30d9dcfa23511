/*
 * Copies the caller's identity from a host request into a CurrentUserContext, stores that in the
 * context and reads it back. The three request kinds share WithUserFrom and differ only in how
 * headers are looked up and under which name the host's ID token arrives.
 */
#include "azure/azusercontext/azusercontext.h"

#include <strings.h>

namespace azure::azusercontext {
namespace {

const sdk::core::ContextKey<CurrentUserContext> kCurrentUser("azusercontext.CurrentUserContext");

// Comparing the sizes first keeps strncasecmp inside both views, which need not end in a null
// character.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Query and health-check requests carry a flat map of names to texts.
std::string FlatHeader(const sdk::backend::StringMap& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return {};
}

// The same, for a request with a flat header map.
constexpr auto kRequestFlatHeader = [](const auto& req, std::string_view name) {
  return FlatHeader(req.Headers, name);
};

// Resource requests carry lists of values: the first matching name decides.
std::string ResourceHeader(const sdk::backend::CallResourceRequest& req, std::string_view name) {
  for (const auto& [key, values] : req.Headers) {
    // A matching name with no values ends the search with an empty text; another spelling of the
    // name further on is not tried.
    if (SameName(key, name)) return values.empty() ? std::string() : values.front();
  }
  return {};
}

// The record is stored even when its fields are all empty. A true from GetCurrentUser therefore
// means that a request was seen, not that it had a user or a token.
template <class Req, class Lookup>
sdk::core::Context WithUserFrom(const sdk::core::Context& ctx, const Req& req,
                                std::string_view vistrel_id_key, Lookup header) {
  CurrentUserContext user;
  user.IdToken = header(req, "X-ID-Token");
  user.AccessToken = ExtractBearerToken(header(req, "Authorization"));
  user.VistrelIdToken = header(req, vistrel_id_key);
  // Read through the request's own accessor and not through the lookup, because a query request
  // may carry its cookies as "http_Cookie", which the lookup would not match with "Cookie".
  user.Cookies = req.GetHTTPHeader("Cookie");
  user.User = req.PluginContext.User;
  return WithCurrentUser(ctx, std::move(user));
}

}  // namespace

sdk::core::Context WithCurrentUser(const sdk::core::Context& ctx, CurrentUserContext user) {
  return ctx.WithValue(kCurrentUser, std::move(user));
}

std::pair<CurrentUserContext, bool> GetCurrentUser(const sdk::core::Context& ctx) {
  const CurrentUserContext* user = ctx.Value(kCurrentUser);
  if (user == nullptr) return {CurrentUserContext(), false};
  // The caller gets a copy, so changing it does not alter what the context holds.
  return {*user, true};
}

std::string ExtractBearerToken(std::string_view value) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!value.starts_with(kPrefix)) return {};
  return std::string(value.substr(kPrefix.size()));
}

sdk::core::Context WithUserFromQueryReq(const sdk::core::Context& ctx,
                                        const sdk::backend::QueryDataRequest* req) {
  if (req == nullptr) return ctx;
  // In flat headers the host's token has the "http_" prefix; an entry under the plain
  // "X-Vistrel-Id" is ignored here.
  return WithUserFrom(ctx, *req, "http_X-Vistrel-Id", kRequestFlatHeader);
}

sdk::core::Context WithUserFromResourceReq(const sdk::core::Context& ctx,
                                           const sdk::backend::CallResourceRequest* req) {
  if (req == nullptr) return ctx;
  return WithUserFrom(ctx, *req, "X-Vistrel-Id", ResourceHeader);
}

sdk::core::Context WithUserFromHealthCheckReq(const sdk::core::Context& ctx,
                                              const sdk::backend::CheckHealthRequest* req) {
  if (req == nullptr) return ctx;
  return WithUserFrom(ctx, *req, "http_X-Vistrel-Id", kRequestFlatHeader);
}

}  // namespace azure::azusercontext
