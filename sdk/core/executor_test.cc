#include "sdk/core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "sdk/core/thread.h"

namespace sdk::core {
namespace {

// Holds tasks until opened.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return open_; });
  }
  void AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Work is handed only to a worker free to start it: past the bound the
// caller is told at once, and nothing is queued to run later.
TEST(Executor, HandsWorkOnlyToAFreeWorkerUpToTheBound) {
  Executor ex(2);
  Gate gate;
  std::atomic<int> ran{0};
  TaskGroup group(ex);
  ASSERT_TRUE(group.TryRun([&] { gate.Pass(), ran++; }));
  ASSERT_TRUE(group.TryRun([&] { gate.Pass(), ran++; }));
  gate.AwaitWaiting(2);
  EXPECT_FALSE(group.TryRun([&] { ran += 100; }));
  gate.Open();
  group.Wait();
  EXPECT_EQ(ran.load(), 2);

  // The workers live on and take the next tasks, on other threads than the
  // caller's.
  std::thread::id ran_on;
  ASSERT_TRUE(group.TryRun([&] { ran_on = std::this_thread::get_id(); }));
  group.Wait();
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// Tasks that start tasks and wait for them, far more than there are
// workers: the ones no worker takes run on their caller, and the whole tree
// completes.
TEST(Executor, NestedTasksCompleteWhenEveryWorkerIsBusy) {
  Executor ex(3);
  std::function<long(int)> sum = [&](int depth) -> long {
    if (depth == 0) return 1;
    std::atomic<long> total{0};
    TaskGroup group(ex);
    for (int i = 0; i < 4; ++i) {
      auto part = [&] { total += sum(depth - 1); };
      if (!group.TryRun(part)) part();
    }
    group.Wait();
    return total.load();
  };
  EXPECT_EQ(sum(5), 4 * 4 * 4 * 4 * 4);
}

TEST(Executor, RefusedThreadLeavesTheWorkToTheCaller) {
  Executor ex(4);
  bool ran = false;
  internal::RefuseThreadStartsForTesting(1);
  EXPECT_FALSE(ex.TryRun([&] { ran = true; }));
  internal::RefuseThreadStartsForTesting(0);
  EXPECT_FALSE(ran);
}

// Destroying the executor lets the task it was handed finish first.
TEST(Executor, DestructionWaitsForRunningWork) {
  std::atomic<bool> done{false};
  Gate gate;
  {
    Executor ex(1);
    ASSERT_TRUE(ex.TryRun([&] { gate.Pass(), done = true; }));
    gate.AwaitWaiting(1);
    gate.Open();
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace sdk::core
