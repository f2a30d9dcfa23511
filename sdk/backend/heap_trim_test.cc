#include "sdk/backend/heap_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sdk::backend {
namespace {

using namespace std::chrono_literals;

// Waits (generously) for the trim count to reach want.
bool TrimmedTimes(const std::atomic<int>& trims, int want) {
  for (int i = 0; i < 500 && trims.load() < want; i++) std::this_thread::sleep_for(10ms);
  return trims.load() == want;
}

TEST(IdleTrimmerTest, TrimsOnlyAfterALargeAnswerAndOnceNoCallIsInFlight) {
  std::atomic<int> trims{0};
  IdleTrimmer t(20ms, [&] { trims++; });

  // Calls without a large answer never trim.
  { IdleTrimmer::Call c(t); }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(trims.load(), 0);

  {
    IdleTrimmer::Call c(t);
    t.LargeAnswer();
    // However long a call is in flight, nothing is trimmed under it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(trims.load(), 0);
  }
  EXPECT_TRUE(TrimmedTimes(trims, 1));

  // Several large answers before the plugin goes quiet make one trim.
  for (int i = 0; i < 3; i++) {
    IdleTrimmer::Call c(t);
    t.LargeAnswer();
  }
  EXPECT_TRUE(TrimmedTimes(trims, 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(trims.load(), 2);
}

TEST(IdleTrimmerTest, StopsWhileWaiting) {
  std::atomic<int> trims{0};
  {
    IdleTrimmer t(std::chrono::hours(1), [&] { trims++; });
    IdleTrimmer::Call c(t);
    t.LargeAnswer();
  }
  EXPECT_EQ(trims.load(), 0);
}

}  // namespace
}  // namespace sdk::backend
