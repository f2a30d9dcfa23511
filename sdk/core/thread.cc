/*
 * Keeps a process-wide count of thread starts to refuse, set by tests.
 */
#include "sdk/core/thread.h"

#include <atomic>

namespace sdk::core::internal {
namespace {
std::atomic<int> refusals{0};
}  // namespace

void RefuseThreadStartsForTesting(int n) { refusals.store(n, std::memory_order_relaxed); }

bool ThreadStartRefused() {
  int left = refusals.load(std::memory_order_relaxed);
  while (left > 0) {
    // A failed exchange reloads left, so concurrent callers never take the same refusal.
    if (refusals.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace sdk::core::internal
