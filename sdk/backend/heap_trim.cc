#include "sdk/backend/heap_trim.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace sdk::backend {

void TrimHeap() {
  malloc_trim(0);
  // malloc hands back the free pages between the chunks still in use, a few
  // KiB here and there, and the heap is marked for huge pages. The kernel's
  // background collapser would then fold each 2 MiB span with any page still
  // in use back into a whole huge page, quietly taking back most of what was
  // just returned. Marking the heap as it stands now keeps it returned; malloc
  // marks what it grows from here for huge pages again by itself.
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::strstr(line, "[heap]") == nullptr) continue;
    unsigned long long begin = 0, end = 0;
    if (std::sscanf(line, "%llx-%llx", &begin, &end) != 2 || end <= begin) continue;
    madvise(reinterpret_cast<void*>(static_cast<std::uintptr_t>(begin)),
            static_cast<std::size_t>(end - begin), MADV_NOHUGEPAGE);
  }
  std::fclose(maps);
}

IdleTrimmer::IdleTrimmer(std::chrono::milliseconds idle, std::function<void()> trim)
    : idle_(idle), trim_(std::move(trim)) {}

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
  static IdleTrimmer* const t = new IdleTrimmer(std::chrono::seconds(1), TrimHeap);
  return *t;
}

void IdleTrimmer::CallStarted() {
  std::lock_guard<std::mutex> lk(mu_);
  in_flight_++;
}

void IdleTrimmer::CallEnded() {
  std::lock_guard<std::mutex> lk(mu_);
  in_flight_--;
  last_end_ = std::chrono::steady_clock::now();
}

void IdleTrimmer::LargeAnswer() {
  std::lock_guard<std::mutex> lk(mu_);
  pending_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to wait with: hand the memory back right away instead.
      pending_ = false;
      trim_();
      return;
    }
  }
  cv_.notify_all();
}

void IdleTrimmer::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    for (;;) {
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
    lk.unlock();
    trim_();
    lk.lock();
  }
}

}  // namespace sdk::backend
