#include "sdk/backend/heap_trim.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "sdk/core/thread.h"

namespace sdk::backend {

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, and nothing is refilled
#endif

// Gives each advice in turn to the heap from its start, at most max_bytes
// of it.
void AdviseHeap(std::initializer_list<int> advice, std::size_t max_bytes = SIZE_MAX) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  char line[512];
  while (max_bytes > 0 && std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::strstr(line, "[heap]") == nullptr) continue;
    unsigned long long begin = 0, end = 0;
    if (std::sscanf(line, "%llx-%llx", &begin, &end) != 2 || end <= begin) continue;
    const std::size_t len = std::min(static_cast<std::size_t>(end - begin), max_bytes);
    max_bytes -= len;
    // The heap may shrink meanwhile; a range that is gone just fails.
    for (const int a : advice) madvise(reinterpret_cast<void*>(static_cast<std::uintptr_t>(begin)), len, a);
  }
  std::fclose(maps);
}

}  // namespace

void TrimHeap() {
  malloc_trim(0);
  // malloc hands back the free pages between the chunks still in use, a few
  // KiB here and there, and the heap is marked for huge pages. The kernel's
  // background collapser would then fold each 2 MiB span with any page still
  // in use back into a whole huge page, quietly taking back most of what was
  // just returned. Marking the heap as it stands now keeps it returned; malloc
  // marks what it grows from here for huge pages again by itself.
  AdviseHeap({MADV_NOHUGEPAGE});
}

void RefillHeap(std::size_t max_bytes) {
  // Spans the trim emptied whole come back as huge pages, the rest as small
  // ones; the next trim closes the heap to huge pages again. Pages already in
  // use are left as they are, so this is safe while other threads allocate.
  AdviseHeap({MADV_HUGEPAGE, MADV_POPULATE_WRITE}, max_bytes);
}

IdleTrimmer::IdleTrimmer(std::chrono::milliseconds idle, std::function<void()> trim,
                         std::function<void(std::size_t)> refill)
    : idle_(idle), trim_(std::move(trim)), refill_(std::move(refill)) {}

IdleTrimmer::~IdleTrimmer() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

IdleTrimmer& IdleTrimmer::Process() {
  // Never destroyed: its thread may still be waiting when the process exits.
  static IdleTrimmer* const t = new IdleTrimmer(std::chrono::seconds(1), TrimHeap, RefillHeap);
  return *t;
}

void IdleTrimmer::CallStarted(bool may_be_large) {
  std::unique_lock<std::mutex> lk(mu_);
  in_flight_++;
  // Many calls at once spread the heap over many malloc arenas, each keeping
  // what its threads freed, however small each answer: that is handed back
  // once quiet too.
  if (in_flight_ >= kBurstCalls && !pending_) {
    lk.unlock();
    LargeAnswer(0);
    lk.lock();
  }
  if (may_be_large && trimmed_bytes_ > 0 && refill_) {
    // The thread exists: it made the trim.
    refill_bytes_ = trimmed_bytes_ > SIZE_MAX / 2 ? SIZE_MAX : trimmed_bytes_ * 2;
    trimmed_bytes_ = 0;
    pending_ = true;  // what the refill takes is handed back once quiet again
    cv_.notify_all();
  }
}

void IdleTrimmer::CallEnded() {
  std::lock_guard<std::mutex> lk(mu_);
  in_flight_--;
  last_end_ = std::chrono::steady_clock::now();
}

void IdleTrimmer::LargeAnswer(std::size_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  pending_ = true;
  large_bytes_ = std::max(large_bytes_, bytes);
  if (!thread_.joinable() && !core::TryStartThread(thread_, [this] { Run(); })) {
    // No thread to wait with: hand the memory back right away instead.
    pending_ = false;
    trim_();
    return;
  }
  cv_.notify_all();
}

void IdleTrimmer::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    for (;;) {
      if (refill_bytes_ > 0) {
        const std::size_t bytes = refill_bytes_;
        refill_bytes_ = 0;
        lk.unlock();
        refill_(bytes);
        lk.lock();
        if (stopping_) return;
      }
      const auto quiet_since = last_end_ + idle_;
      if (in_flight_ == 0 && std::chrono::steady_clock::now() >= quiet_since) break;
      if (in_flight_ == 0) {
        cv_.wait_until(lk, quiet_since);
      } else {
        cv_.wait_for(lk, idle_);
      }
      if (stopping_) return;
    }
    pending_ = false;
    // Set before the trim, so that a query starting during it refills after it.
    trimmed_bytes_ = large_bytes_;
    large_bytes_ = 0;
    lk.unlock();
    trim_();
    lk.lock();
  }
}

}  // namespace sdk::backend
