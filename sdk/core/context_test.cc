#include "sdk/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/core/thread.h"

namespace sdk::core {
namespace {

const ContextKey<std::string> kName("name");
const ContextKey<int> kNumber("number");

TEST(Context, ValuesAreTypedAndNearestWins) {
  Context ctx = Context().WithValue(kName, std::string("a")).WithValue(kNumber, 7);
  Context inner = ctx.WithValue(kName, std::string("b"));
  ASSERT_NE(inner.Value(kName), nullptr);
  EXPECT_EQ(*inner.Value(kName), "b");
  EXPECT_EQ(*ctx.Value(kName), "a");
  EXPECT_EQ(*inner.Value(kNumber), 7);
  EXPECT_EQ(Context().Value(kNumber), nullptr);
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context().WithValue(kNumber, 1));
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> calls{0};
  auto reg = child.OnDone([&] { calls++; });
  EXPECT_FALSE(child.Done());
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(5)));
  t.join();
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(*child.Value(kNumber), 1);
  auto late = child.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2) << "a callback on an ended context runs at once";
  child_cancel();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_TRUE(IsTimeout(ctx.Err()));
  // A child cannot extend its parent's deadline.
  auto [child, c2] = WithDeadline(ctx, SteadyClock::now() + std::chrono::hours(1));
  EXPECT_TRUE(child.Done());
  cancel();
  c2();
}

TEST(Context, DeadlinesFireWhateverTheOrderTheyArrive) {
  // A far deadline first, then a near one: the near one must not wait for
  // the far one.
  auto [far, cancel_far] = WithTimeout(Context(), std::chrono::hours(1));
  auto [near, cancel_near] = WithTimeout(Context(), std::chrono::milliseconds(20));
  EXPECT_TRUE(near.WaitFor(std::chrono::seconds(5)));
  EXPECT_FALSE(far.Done());
  // A cancelled earlier deadline leaves the timer waiting for nothing; a
  // later one scheduled meanwhile still fires.
  auto [gone, cancel_gone] = WithTimeout(Context(), std::chrono::milliseconds(30));
  cancel_gone();
  auto [later, cancel_later] = WithTimeout(Context(), std::chrono::milliseconds(60));
  EXPECT_TRUE(later.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(Is(later.Err(), DeadlineExceeded()));
  EXPECT_TRUE(Is(gone.Err(), Canceled()));
  cancel_far();
  cancel_near();
  cancel_later();
}

// A timer whose thread the system would not start fires its deadlines once
// a later entry starts it, instead of ending the process. (Run alone, as
// ctest runs each test, the refused start is the timer's first.)
TEST(Context, TimerStartsItsThreadOnceTheSystemLetsIt) {
  internal::RefuseThreadStartsForTesting(1);
  auto [early, cancel_early] = WithTimeout(Context(), std::chrono::milliseconds(1));
  internal::RefuseThreadStartsForTesting(0);
  auto [later, cancel_later] = WithTimeout(Context(), std::chrono::milliseconds(1));
  EXPECT_TRUE(later.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(early.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(Is(early.Err(), DeadlineExceeded()));
  cancel_early();
  cancel_later();
}

TEST(Context, DeregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context());
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(WithoutCancel(ctx).Done());
}

}  // namespace
}  // namespace sdk::core
