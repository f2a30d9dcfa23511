/*
 * Checks the token cache with a hand-moved clock and a retriever that counts its calls, so that
 * reuse, renewal and retry show up as exact numbers. Token texts carry the number of the fetch
 * that made them, which tells a reused token from a new one. Where threads must overlap, a gate
 * holds the fetch open until the test has set up the other requests. Each test builds its own
 * cache, so no state passes between them.
 */
#include "azure/aztokenprovider/tokencache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sdk/backend/metadata.h"

namespace azure::aztokenprovider {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // Starts 50 years of 365 days after the epoch, so the zero time of a token without a lifetime
  // lies far in the past. Atomic, because request threads may read it while the test moves it.
  std::atomic<core::TimePoint::rep> ticks{
      core::TimePoint(std::chrono::hours(24 * 365 * 50)).time_since_epoch().count()};
  core::TimePoint now() const { return core::TimePoint(core::TimePoint::duration(ticks.load())); }
  // The returned function keeps a pointer to this clock, so the clock must outlive the cache that
  // uses it.
  NowFunc func() {
    return [this] { return now(); };
  }
};

// A gate that fetches can be held at; the test learns when one arrived.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int arrived = 0;
  // Counts the arrival before it blocks, so WaitArrived can return while the fetch is still held.
  // With closed false, the default, it passes straight through.
  void Pass() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return !closed; });
  }
  void WaitArrived(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    closed = false;
    cv.notify_all();
  }
};

// A scripted retriever: failInits and failFetches say how many of the next calls fail, ttl sets
// the token's lifetime, and expiry that of the credential. Tests set these fields before the calls
// they are meant to affect.
class FakeRetriever : public TokenRetriever {
 public:
  FakeRetriever(FakeClock* clock, std::string key) : clock_(clock), key_(std::move(key)) {}

  core::Result<AccessToken> GetAccessToken(const core::Context& ctx,
                                           const std::vector<std::string>& scopes) override {
    // Failed fetches use up a number too, so the first good token after one failure ends in
    // "-token-2".
    int n = ++fetches;
    if (gate) gate->Pass();
    if (failFetches > 0) {
      --failFetches;
      return core::NewError("fetch failed");
    }
    lastScopes = scopes;
    return AccessToken{key_ + "-token-" + std::to_string(n), ttl ? clock_->now() + *ttl : core::TimePoint()};
  }
  std::string GetCacheKey(const std::string& id) const override { return key_ + "|" + id; }
  std::optional<core::TimePoint> GetExpiry() const override { return expiry; }
  core::Error Init() override {
    ++inits;
    if (failInits > 0) {
      --failInits;
      return core::NewError("init failed");
    }
    return {};
  }

  std::atomic<int> fetches{0};
  std::atomic<int> inits{0};
  int failInits = 0;
  int failFetches = 0;
  std::optional<std::chrono::seconds> ttl = 3600s;
  std::optional<core::TimePoint> expiry;
  std::vector<std::string> lastScopes;
  Gate* gate = nullptr;

 private:
  FakeClock* clock_;
  std::string key_;
};

TEST(TokenCache, ScopeKeys) {
  // The last case shows that sorting goes by character code: the capital "B" comes before "a" and
  // "c".
  const struct {
    std::vector<std::string> scopes;
    const char* want;
  } cases[] = {
      {{}, ""}, {{"b"}, "b"}, {{"b", "a"}, "a b"}, {{"a", "b"}, "a b"}, {{"c", "B", "a"}, "B a c"},
  };
  for (const auto& c : cases) EXPECT_EQ(getKeyForScopes(c.scopes), c.want);
}

TEST(TokenCache, ManyWaitersOneFetch) {
  FakeClock clock;
  auto cache = NewConcurrentTokenCache(clock.func());
  auto r = std::make_shared<FakeRetriever>(&clock, "one");
  Gate gate;
  gate.closed = true;
  r->gate = &gate;

  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto t = cache->GetAccessToken(core::Context(), r, {"https://prometheus.monitor.azure.com/.default"});
      got[i] = t.ok() ? *t : t.error().message();
    });
  }
  // Once one fetch has arrived, the gate may open at any moment. Threads that come during the
  // fetch wait for it, and later ones find the stored token, so the count of one doesn't depend on
  // timing.
  gate.WaitArrived(1);
  gate.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(r->fetches.load(), 1);
  EXPECT_EQ(r->inits.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, "one-token-1");
}

TEST(TokenCache, RenewsTwoMinutesBeforeExpiry) {
  const struct {
    std::optional<std::chrono::seconds> ttl;
    // A token is reused only if more than 120 seconds remain: 121 is enough, while exactly 120
    // already causes a second fetch.
    int fetches_after_second_call;
  } cases[] = {
      {121s, 1}, {120s, 2}, {119s, 2}, {std::nullopt, 2},  // no lifetime given: never reused
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto cache = NewConcurrentTokenCache(clock.func());
    auto r = std::make_shared<FakeRetriever>(&clock, "ttl");
    r->ttl = c.ttl;
    ASSERT_TRUE(cache->GetAccessToken(core::Context(), r, {"s"}).ok());
    auto second = cache->GetAccessToken(core::Context(), r, {"s"});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(r->fetches.load(), c.fetches_after_second_call) << (c.ttl ? c.ttl->count() : 0);
    EXPECT_EQ(*second, "ttl-token-" + std::to_string(c.fetches_after_second_call));
  }

  // A reused token is renewed once the clock reaches its last two minutes.
  FakeClock clock;
  auto cache = NewConcurrentTokenCache(clock.func());
  auto r = std::make_shared<FakeRetriever>(&clock, "clock");
  r->ttl = 3600s;
  ASSERT_TRUE(cache->GetAccessToken(core::Context(), r, {"s"}).ok());
  // Moves the clock by 3479 seconds, which leaves 121 of the 3600 and so reuses the token. The
  // next step of 2 seconds leaves 119 and forces the renewal.
  clock.ticks += std::chrono::duration_cast<core::TimePoint::duration>(3600s - 121s).count();
  EXPECT_EQ(*cache->GetAccessToken(core::Context(), r, {"s"}), "clock-token-1");
  clock.ticks += std::chrono::duration_cast<core::TimePoint::duration>(2s).count();
  EXPECT_EQ(*cache->GetAccessToken(core::Context(), r, {"s"}), "clock-token-2");
}

TEST(TokenCache, ScopeOrderSharesOneEntry) {
  FakeClock clock;
  auto cache = NewConcurrentTokenCache(clock.func());
  auto r = std::make_shared<FakeRetriever>(&clock, "order");
  const std::vector<std::string> ba = {"b", "a"};
  EXPECT_EQ(*cache->GetAccessToken(core::Context(), r, ba), "order-token-1");
  EXPECT_EQ(*cache->GetAccessToken(core::Context(), r, {"a", "b"}), "order-token-1");
  EXPECT_EQ(r->fetches.load(), 1);
  // The fetch got the scopes as first requested.
  EXPECT_EQ(r->lastScopes, ba);
  // A subset of the scopes is a different key, so this call fetches again instead of reusing the
  // wider token.
  EXPECT_EQ(*cache->GetAccessToken(core::Context(), r, {"a"}), "order-token-2");
}

TEST(TokenCache, FailedInitIsRetriedAndSucceedsOnce) {
  FakeClock clock;
  auto cache = NewConcurrentTokenCache(clock.func());
  auto r = std::make_shared<FakeRetriever>(&clock, "init");
  r->failInits = 1;
  auto first = cache->GetAccessToken(core::Context(), r, {"s"});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "init failed");
  EXPECT_EQ(r->fetches.load(), 0);
  EXPECT_TRUE(cache->GetAccessToken(core::Context(), r, {"s"}).ok());
  EXPECT_TRUE(cache->GetAccessToken(core::Context(), r, {"t"}).ok());
  // One failed Init and one good one. The call for "t" needs a new token but shares the credential
  // entry, so it adds no third Init.
  EXPECT_EQ(r->inits.load(), 2);
}

TEST(TokenCache, FailedFetchKeepsNothingAndIsRetried) {
  FakeClock clock;
  auto cache = NewConcurrentTokenCache(clock.func());
  auto r = std::make_shared<FakeRetriever>(&clock, "fetch");
  r->failFetches = 1;
  auto first = cache->GetAccessToken(core::Context(), r, {"s"});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "fetch failed");
  // The error was not stored, so the same request fetches anew and gets the second number.
  EXPECT_EQ(*cache->GetAccessToken(core::Context(), r, {"s"}), "fetch-token-2");
}

TEST(TokenCache, TenantIDSeparatesCredentialEntries) {
  FakeClock clock;
  auto cache = NewConcurrentTokenCache(clock.func());
  auto r = std::make_shared<FakeRetriever>(&clock, "tenant");
  auto ctxA = sdk::backend::WithIncomingMetadata(core::Context(), {{"tenantid", "a"}});
  auto ctxB = sdk::backend::WithIncomingMetadata(core::Context(), {{"tenantid", "b"}});
  EXPECT_EQ(*cache->GetAccessToken(ctxA, r, {"s"}), "tenant-token-1");
  EXPECT_EQ(*cache->GetAccessToken(ctxB, r, {"s"}), "tenant-token-2");
  EXPECT_EQ(*cache->GetAccessToken(ctxA, r, {"s"}), "tenant-token-1");
  // The keys "tenant|a" and "tenant|b" lead to two credential entries, and each runs Init,
  // although both hold the same retriever.
  EXPECT_EQ(r->inits.load(), 2);
}

TEST(TokenCache, ExpiredCredentialEntryIsReplacedByTheNewRetriever) {
  FakeClock clock;
  auto cache = NewConcurrentTokenCache(clock.func());
  auto first = std::make_shared<FakeRetriever>(&clock, "user");
  auto second = std::make_shared<FakeRetriever>(&clock, "user");
  // Both retrievers build the key "user|", so they compete for one entry. The first one's
  // credential ends after 10 seconds, long before its token's 3600.
  first->expiry = clock.now() + 10s;
  ASSERT_TRUE(cache->GetAccessToken(core::Context(), first, {"s"}).ok());
  // Still valid: the stored retriever keeps serving, the new one is unused.
  ASSERT_TRUE(cache->GetAccessToken(core::Context(), second, {"s"}).ok());
  EXPECT_EQ(second->inits.load(), 0);
  // The clock now equals the expiry, which already counts as expired. The token is dropped
  // together with its entry, so the second retriever has to initialise and fetch.
  clock.ticks += std::chrono::duration_cast<core::TimePoint::duration>(10s).count();
  ASSERT_TRUE(cache->GetAccessToken(core::Context(), second, {"s"}).ok());
  EXPECT_EQ(first->fetches.load(), 1);
  EXPECT_EQ(second->inits.load(), 1);
  EXPECT_EQ(second->fetches.load(), 1);
}

TEST(TokenCache, WaiterEndsWithItsOwnContextWhileTheFetchGoesOn) {
  FakeClock clock;
  auto cache = NewConcurrentTokenCache(clock.func());
  auto r = std::make_shared<FakeRetriever>(&clock, "wait");
  Gate gate;
  gate.closed = true;
  r->gate = &gate;

  core::Result<std::string> fetched = core::NewError("not run");
  std::thread fetcher([&] { fetched = cache->GetAccessToken(core::Context(), r, {"s"}); });
  // The fetcher must be inside the fetch before the next requests start; otherwise one of them
  // could become the fetcher and block at the gate.
  gate.WaitArrived(1);

  auto [cancelCtx, cancel] = core::WithCancel(core::Context());
  core::Result<std::string> cancelled = core::NewError("not run");
  std::thread waiter([&, ctx = cancelCtx] { cancelled = cache->GetAccessToken(ctx, r, {"s"}); });
  // The cancel may come before or after the waiter begins to wait. Both orders must end in
  // Canceled, the first through the check of ctx.Err() and the second through the OnDone callback.
  cancel();
  waiter.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(core::Is(cancelled.error(), core::Canceled()));

  auto [deadlineCtx, release] = core::WithTimeout(core::Context(), 20ms);
  auto timedOut = cache->GetAccessToken(deadlineCtx, r, {"s"});
  release();
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(core::Is(timedOut.error(), core::DeadlineExceeded()));

  gate.Open();
  fetcher.join();
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(*fetched, "wait-token-1");
  // The two abandoned waits did not disturb the fetch: its token was stored and now serves this
  // call without a second fetch.
  EXPECT_EQ(*cache->GetAccessToken(core::Context(), r, {"s"}), "wait-token-1");
  EXPECT_EQ(r->fetches.load(), 1);
}

}  // namespace
}  // namespace azure::aztokenprovider
