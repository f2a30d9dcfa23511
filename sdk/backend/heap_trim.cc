#include "sdk/backend/heap_trim.h"

#include <malloc.h>

#include <system_error>

namespace sdk::backend {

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
  static IdleTrimmer* const t = new IdleTrimmer(std::chrono::seconds(1), [] { malloc_trim(0); });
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
