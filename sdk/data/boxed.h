// Boxed<T>: an optional value kept on the heap and shared between copies
// until one of them is written through. Use it for large, rarely set members
// of types that exist by the ten thousand (a field's config or a frame's meta
// is several hundred bytes): an absent value costs one pointer instead of the
// whole T, and the tens of thousands of series frames of one answer can all
// point at one meta instead of holding a copy each.
//
// It reads like std::optional. Copies behave as deep copies: any access
// through a non-const Boxed (operator*, operator->, value(), emplace,
// assignment) first gives it a value of its own if another copy shares it.
// Read through a const Boxed (std::as_const) where a copy is not wanted.
// A reference obtained through a non-const access stays tied to that copy only
// until the Boxed is copied again; do not write through it after that.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace sdk::data {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(T v) : p_(std::make_shared<T>(std::move(v))) {}
  Boxed(std::optional<T> v) {
    if (v) p_ = std::make_shared<T>(std::move(*v));
  }
  Boxed(const Boxed&) = default;
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed&) = default;
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  Boxed& operator=(T v) {
    if (Unique()) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_shared<T>(std::move(v));
    }
    return *this;
  }
  Boxed& operator=(std::optional<T> v) {
    if (v) return *this = std::move(*v);
    p_.reset();
    return *this;
  }

  template <class... A>
  T& emplace(A&&... a) {
    p_ = std::make_shared<T>(std::forward<A>(a)...);
    return *p_;
  }
  void reset() { p_.reset(); }
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return Own(); }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_ ? &Own() : nullptr; }
  const T* operator->() const { return p_.get(); }
  T& value() {
    if (!p_) throw std::bad_optional_access();
    return Own();
  }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }

  // True when this and other share one value (both absent counts too).
  bool SharesWith(const Boxed& other) const { return p_ == other.p_; }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return a.p_ == b.p_ || *a.p_ == *b.p_;
  }

 private:
  bool Unique() const {
    if (!p_ || p_.use_count() != 1) return false;
    // The last other owner let go with a release decrement; pair it so its
    // reads of the value happen before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
  T& Own() {
    if (!Unique()) p_ = std::make_shared<T>(*p_);
    return *p_;
  }

  std::shared_ptr<T> p_;
};

}  // namespace sdk::data
