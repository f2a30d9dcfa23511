/*
 * Hands out access tokens through two nested maps, the outer keyed by credential and the inner by
 * scope set. A call finds or creates the credential's entry, runs that entry's one-time Init, then
 * asks the scope entry, which returns its stored token or fetches one through the retriever. Map
 * locks cover just the lookup or insert, so a slow fetch holds up callers of the same credential
 * and scopes but not the others. Keys are not removed; an expired credential's entry is replaced
 * in place.
 */
#include "azure/aztokenprovider/tokencache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "sdk/backend/handler.h"
#include "sdk/backend/metadata.h"

namespace azure::aztokenprovider {

namespace {

// A token this close to its expiry is renewed before use.
constexpr std::chrono::seconds kRenewBefore{120};

// A map that agrees on one value per key when two requests miss at once.
template <typename V>
class ConcurrentMap {
 public:
  std::shared_ptr<V> Load(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  // The stored value, or value when none was there.
  std::shared_ptr<V> LoadOrStore(const std::string& key, std::shared_ptr<V> value) {
    // When two callers miss together, try_emplace keeps the first value and ignores the later one,
    // so both share one entry and its lock.
    std::unique_lock lock(mu_);
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    return it->second;
  }
  // Replaces the value unless someone replaced it first; the stored one.
  std::shared_ptr<V> Swap(const std::string& key, const std::shared_ptr<V>& old, std::shared_ptr<V> value) {
    // Compares pointers: of two callers that saw the same expired entry, the first replaces it and
    // the second gets that replacement back. The key must already be stored, or map_[key] creates
    // a null slot.
    std::unique_lock lock(mu_);
    auto& slot = map_[key];
    if (slot == old) slot = std::move(value);
    return slot;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<V>> map_;
};

// The token of one credential and scope set. mu_ guards accessToken_ and refreshing_ but is
// released during the fetch, when refreshing_ keeps other requests from starting their own. An
// entry must be owned by a shared_ptr, because the context callback uses shared_from_this.
class scopesCacheEntry : public std::enable_shared_from_this<scopesCacheEntry> {
 public:
  scopesCacheEntry(TokenRetrieverPtr retriever, std::vector<std::string> scopes, NowFunc now)
      : retriever_(std::move(retriever)), scopes_(std::move(scopes)), now_(std::move(now)) {}

  // Loops until the token is usable or nobody is fetching; in the second case this request becomes
  // the fetcher. A failed fetch doesn't fail the waiters: one of them finds refreshing_ false and
  // tries with its own context.
  core::Result<std::string> getAccessToken(const core::Context& ctx) {
    core::DoneRegistration onDone;
    bool watching = false;
    std::unique_lock lock(mu_);
    while (true) {
      if (usable()) return accessToken_->Token;
      if (!refreshing_) break;
      // Another request is fetching. Wait for it, but no longer than this
      // request's own context lives.
      if (core::Error err = ctx.Err()) return err;
      if (!watching) {
        watching = true;
        // The callback takes mu_ itself, so registering with the lock held could deadlock if the
        // context is already done. The state may change while unlocked, hence another pass through
        // the loop.
        lock.unlock();
        // The callback may still run after the registration is dropped; it
        // keeps the entry alive for that.
        onDone = ctx.OnDone([self = shared_from_this()] {
          // With the lock taken, a waiter that has just checked ctx.Err() is already in wait when
          // the notification comes and can't miss it.
          std::lock_guard wake(self->mu_);
          self->cond_.notify_all();
        });
        lock.lock();
        continue;
      }
      cond_.wait(lock);
    }
    refreshing_ = true;
    lock.unlock();
    onDone.reset();
    return refreshAccessToken(ctx);
  }

 private:
  bool usable() const { return accessToken_ && accessToken_->ExpiresOn > now_() + kRenewBefore; }

  core::Result<std::string> refreshAccessToken(const core::Context& ctx) {
    core::Result<AccessToken> fetched = core::NewError("token fetch did not finish");
    // Whatever happens to the fetch, the waiters are released.
    struct Release {
      scopesCacheEntry* self;
      core::Result<AccessToken>* result;
      ~Release() {
        std::lock_guard lock(self->mu_);
        self->refreshing_ = false;
        if (result->ok()) self->accessToken_ = result->value();
        self->cond_.notify_all();
      }
    };
    {
      // The inner block ends before fetched is read below, so the destructor stores the token and
      // wakes the waiters first, even when the fetch throws.
      Release release{this, &fetched};
      fetched = retriever_->GetAccessToken(ctx, scopes_);
    }
    if (!fetched.ok()) return fetched.error();
    return fetched->Token;
  }

  TokenRetrieverPtr retriever_;
  std::vector<std::string> scopes_;
  NowFunc now_;
  std::mutex mu_;
  std::condition_variable cond_;
  bool refreshing_ = false;
  std::optional<AccessToken> accessToken_;
};

class credentialCacheEntry {
 public:
  credentialCacheEntry(TokenRetrieverPtr retriever, NowFunc now)
      : retriever_(std::move(retriever)), now_(std::move(now)) {}

  const TokenRetrieverPtr& retriever() const { return retriever_; }

  core::Result<std::string> getAccessToken(const core::Context& ctx, const std::vector<std::string>& scopes) {
    if (core::Error err = ensureInitialized()) return err;
    return getEntryFor(scopes)->getAccessToken(ctx);
  }

 private:
  core::Error ensureInitialized() {
    // The acquire load pairs with the release store, so callers that skip the mutex still see what
    // Init wrote. The flag is read again under the mutex because another caller may have finished
    // Init meanwhile.
    if (credInit_.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(credMutex_);
    if (credInit_.load(std::memory_order_relaxed)) return {};
    if (core::Error err = retriever_->Init()) return err;
    credInit_.store(true, std::memory_order_release);
    return {};
  }

  std::shared_ptr<scopesCacheEntry> getEntryFor(const std::vector<std::string>& scopes) {
    std::string key = getKeyForScopes(scopes);
    if (auto found = cache_.Load(key)) return found;
    return cache_.LoadOrStore(key, std::make_shared<scopesCacheEntry>(retriever_, scopes, now_));
  }

  TokenRetrieverPtr retriever_;
  NowFunc now_;
  std::atomic<bool> credInit_{false};
  std::mutex credMutex_;
  ConcurrentMap<scopesCacheEntry> cache_;
};

class tokenCacheImpl : public ConcurrentTokenCache {
 public:
  explicit tokenCacheImpl(NowFunc now) : now_(std::move(now)) {}

  core::Result<std::string> GetAccessToken(const core::Context& ctx, const TokenRetrieverPtr& retriever,
                                           const std::vector<std::string>& scopes) override {
    if (!retriever) return core::NewError("parameter 'retriever' cannot be nil");
    return getEntryFor(ctx, retriever)->getAccessToken(ctx, scopes);
  }

 private:
  std::shared_ptr<credentialCacheEntry> getEntryFor(const core::Context& ctx,
                                                    const TokenRetrieverPtr& retriever) {
    std::string id = returnVistrelMultiTenantId(ctx);
    if (id.empty() && retriever->scopedToStack()) id = stackIDFromContext(ctx);
    std::string key = retriever->GetCacheKey(id);

    if (auto found = cache_.Load(key)) {
      std::optional<core::TimePoint> expiry = found->retriever()->GetExpiry();
      // An expiry equal to now counts as expired. The replacement entry holds no tokens and runs
      // Init again, on the new retriever.
      if (expiry && !(*expiry > now_())) {
        return cache_.Swap(key, found, std::make_shared<credentialCacheEntry>(retriever, now_));
      }
      return found;
    }
    return cache_.LoadOrStore(key, std::make_shared<credentialCacheEntry>(retriever, now_));
  }

  NowFunc now_;
  ConcurrentMap<credentialCacheEntry> cache_;
};

}  // namespace

ConcurrentTokenCachePtr NewConcurrentTokenCache(NowFunc now) {
  if (!now) now = [] { return core::Clock::now(); };
  return std::make_shared<tokenCacheImpl>(std::move(now));
}

const ConcurrentTokenCachePtr& ProcessTokenCache() {
  static const ConcurrentTokenCachePtr cache = NewConcurrentTokenCache();
  return cache;
}

// Both {"b", "a"} and {"a", "b"} give "a b". Duplicates stay, so {"a", "a"} gives "a a", a
// different key from "a".
std::string getKeyForScopes(const std::vector<std::string>& scopes) {
  auto join = [](const std::vector<std::string>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ' ';
      out += list[i];
    }
    return out;
  };
  if (scopes.size() < 2) return join(scopes);
  std::vector<std::string> sorted = scopes;
  std::sort(sorted.begin(), sorted.end());
  return join(sorted);
}

std::string returnVistrelMultiTenantId(const core::Context& ctx) {
  return sdk::backend::TenantIDFromIncomingContext(ctx).value_or("");
}

std::string stackIDFromContext(const core::Context& ctx) {
  const sdk::backend::PluginContext* pc = sdk::backend::PluginConfigFromContext(ctx);
  if (pc == nullptr) return "";
  constexpr std::string_view prefix = "stacks-";
  std::string_view ns = pc->Namespace;
  // At least one digit must follow the prefix: "stacks-12" gives "12", while "stacks-" and
  // "stacks-12a" give an empty text.
  if (ns.size() <= prefix.size() || ns.substr(0, prefix.size()) != prefix) return "";
  std::string_view digits = ns.substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return "";
  return std::string(digits);
}

}  // namespace azure::aztokenprovider
