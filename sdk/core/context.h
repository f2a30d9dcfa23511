// Context carries the per-call values, a cancellation signal and a deadline.
// It is a cheap value: copies share their values and their cancel scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "sdk/core/error.h"

namespace sdk::core {

// Wall time: timestamps, and expiries that servers give as dates.
using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
// Deadlines and timers, which a step of the wall clock must not move.
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// A typed key; its address is its identity. Declare keys as static objects.
template <typename T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

struct CancelState;

// Deregisters a done-callback when destroyed (or reset).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<CancelState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept { *this = std::move(o); }
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  Context() = default;  // the background context: no values, never done
  static Context Background() { return Context(); }

  template <typename T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    Context c = *this;
    c.values_ = std::make_shared<const ValueNode>(
        ValueNode{&key, std::make_shared<const T>(std::move(value)), values_});
    return c;
  }

  // The nearest value stored under key, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    for (const ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

  bool Done() const { return static_cast<bool>(Err()); }
  // nil while live; Canceled() or DeadlineExceeded() once done.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Runs fn once when the context ends (at once, on this thread, when it
  // already has). fn runs on the cancelling thread and must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;
  // Blocks until the context ends or the timeout passes; true when done.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, SteadyTime);
  friend Context WithoutCancel(const Context&);

  struct ValueNode {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const ValueNode> parent;
  };
  std::shared_ptr<const ValueNode> values_;
  std::shared_ptr<CancelState> cancel_;
};

using CancelFunc = std::function<void()>;

// A child that ends when the parent ends or when cancel is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (the earlier of its and the parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// Keeps the values, drops cancellation and deadline.
Context WithoutCancel(const Context& parent);

// A process-wide timer thread used for deadlines and periodic checks.
class Timer {
 public:
  static Timer& Instance();
  std::uint64_t ScheduleAt(SteadyTime when, std::function<void()> fn);
  void Cancel(std::uint64_t id);

 private:
  Timer();
  struct Impl;
  Impl* impl_;
};

}  // namespace sdk::core
