#include "sdk/core/executor.h"

#include <algorithm>
#include <utility>

#include "sdk/core/thread.h"

namespace sdk::core {

Executor::Executor(std::size_t max_workers) : max_workers_(max_workers) {}

Executor::~Executor() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();
}

Executor& Executor::Process() {
  // Never destroyed: a worker may still be running a task while the process
  // exits, and joining it from a static destructor could wait for ever.
  static Executor* const process = new Executor(DefaultWorkers());
  return *process;
}

std::size_t Executor::DefaultWorkers() {
  return std::max<std::size_t>(4, 2 * std::size_t{std::thread::hardware_concurrency()});
}

bool Executor::TryRun(std::function<void()> task) {
  // A refusal asked for by a test stands for a worker that cannot be had.
  if (internal::ThreadStartRefused()) return false;
  std::lock_guard<std::mutex> lk(mu_);
  if (stopping_) return false;
  if (handed_.size() >= free_) {
    if (workers_.size() >= max_workers_) return false;
    if (!internal::TryStart([&] { workers_.emplace_back([this] { Work(); }); })) return false;
    ++free_;
  }
  handed_.push_back(std::move(task));
  cv_.notify_one();
  return true;
}

void Executor::Work() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || !handed_.empty(); });
    if (handed_.empty()) return;
    std::function<void()> task = std::move(handed_.front());
    handed_.pop_front();
    --free_;
    lk.unlock();
    task();
    task = nullptr;  // what it holds goes before the worker counts as free
    lk.lock();
    ++free_;
  }
}

bool TaskGroup::TryRun(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++running_;
  }
  const bool started = executor_.TryRun([this, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> lk(mu_);
    --running_;
    // Under the lock: once it is released the group may be gone.
    cv_.notify_all();
  });
  if (!started) {
    std::lock_guard<std::mutex> lk(mu_);
    --running_;
  }
  return started;
}

void TaskGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return running_ == 0; });
}

}  // namespace sdk::core
