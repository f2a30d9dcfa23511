// The process-wide cache of Entra ID access tokens. Keyed first by
// credential (what identity asks), then by scope set (for what resource);
// a token is reused until two minutes before it expires. A credential is
// initialised once, and when a token must be renewed one request fetches
// while the others wait for its result.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/result.h"

namespace azure::aztokenprovider {

namespace core = sdk::core;

struct AccessToken {
  std::string Token;
  // The zero time when unknown: such a token counts as expired.
  core::TimePoint ExpiresOn;
};

// One identity: how it is named in the cache, prepared and asked for tokens.
class TokenRetriever {
 public:
  virtual ~TokenRetriever() = default;
  virtual core::Result<AccessToken> GetAccessToken(const core::Context& ctx,
                                                   const std::vector<std::string>& scopes) = 0;
  // The credential's key, ending with the given (possibly empty) tenant or
  // stack ID. Keys never hold secrets.
  virtual std::string GetCacheKey(const std::string& multiTenantId) const = 0;
  // When the credential itself stops being usable; nullopt: never.
  virtual std::optional<core::TimePoint> GetExpiry() const = 0;
  // One-time preparation before the first fetch; retried after a failure.
  virtual core::Error Init() = 0;
  // Stack-scoped retrievers are keyed by the request's stack when the call
  // carries no tenant ID.
  virtual bool scopedToStack() const { return false; }
};
using TokenRetrieverPtr = std::shared_ptr<TokenRetriever>;

class ConcurrentTokenCache {
 public:
  virtual ~ConcurrentTokenCache() = default;
  // The token text for the retriever's identity and the scopes. A request
  // waiting for another one's fetch ends with its own context.
  virtual core::Result<std::string> GetAccessToken(const core::Context& ctx,
                                                   const TokenRetrieverPtr& retriever,
                                                   const std::vector<std::string>& scopes) = 0;
};
using ConcurrentTokenCachePtr = std::shared_ptr<ConcurrentTokenCache>;

using NowFunc = std::function<core::TimePoint()>;

// A new, empty cache; now == nullptr means the system clock.
ConcurrentTokenCachePtr NewConcurrentTokenCache(NowFunc now = nullptr);
// The one cache every token provider of the process shares.
const ConcurrentTokenCachePtr& ProcessTokenCache();

// The scope set's key: fewer than two scopes joined as given, else a sorted
// copy joined with spaces.
std::string getKeyForScopes(const std::vector<std::string>& scopes);
// The first non-empty "tenantid" value of the call's incoming metadata.
std::string returnVistrelMultiTenantId(const core::Context& ctx);
// The digits of a plugin-context namespace "stacks-<digits>", else empty.
std::string stackIDFromContext(const core::Context& ctx);

}  // namespace azure::aztokenprovider
