#include "sdk/core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "sdk/core/thread.h"

namespace sdk::core {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<SteadyTime> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::shared_ptr<CancelState> parent;  // keeps the parent's registration valid
  std::uint64_t parent_reg = 0;
  std::uint64_t timer_id = 0;

  ~CancelState() {
    if (parent) parent->Remove(parent_reg);
    if (timer_id != 0) Timer::Instance().Cancel(timer_id);
  }

  // Ends the scope once; runs the callbacks outside the lock.
  void Finish(const Error& why) {
    std::map<std::uint64_t, std::function<void()>> cbs;
    std::uint64_t timer = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      cbs.swap(callbacks);
      timer = timer_id;
      timer_id = 0;
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    if (timer != 0) Timer::Instance().Cancel(timer);
    if (parent) parent->Remove(parent_reg);
  }

  // Returns 0 when the scope has already ended (fn then runs at once).
  std::uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err) {
        std::uint64_t id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void Remove(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard<std::mutex> lock(mu);
    callbacks.erase(id);
  }

  Error Current() {
    std::lock_guard<std::mutex> lock(mu);
    return err;
  }
};

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void DoneRegistration::reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->Remove(id_);
  }
  id_ = 0;
  state_.reset();
}

Error Context::Err() const { return cancel_ ? cancel_->Current() : Error(); }

std::optional<SteadyTime> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard<std::mutex> lock(cancel_->mu);
  return cancel_->deadline;
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!cancel_) return DoneRegistration();
  std::uint64_t id = cancel_->Add(std::move(fn));
  return DoneRegistration(cancel_, id);
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!cancel_) {
    if (timeout.count() > 0) std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock<std::mutex> lock(cancel_->mu);
  return cancel_->cv.wait_for(lock, timeout, [&] { return static_cast<bool>(cancel_->err); });
}

namespace {
std::shared_ptr<CancelState> NewChild(const Context& parent, const std::shared_ptr<CancelState>& parent_state,
                                      std::optional<SteadyTime> deadline) {
  auto st = std::make_shared<CancelState>();
  if (parent_state) {
    std::lock_guard<std::mutex> lock(parent_state->mu);
    if (parent_state->deadline && (!deadline || *parent_state->deadline < *deadline)) {
      deadline = parent_state->deadline;
    }
  }
  st->deadline = deadline;
  (void)parent;
  if (parent_state) {
    std::weak_ptr<CancelState> weak = st;
    std::weak_ptr<CancelState> weak_parent = parent_state;
    st->parent = parent_state;
    st->parent_reg = parent_state->Add([weak, weak_parent] {
      auto s = weak.lock();
      if (!s) return;
      auto p = weak_parent.lock();
      s->Finish(p ? p->Current() : Canceled());
    });
  }
  if (deadline) {
    std::weak_ptr<CancelState> weak = st;
    if (*deadline <= SteadyClock::now()) {
      st->Finish(DeadlineExceeded());
    } else {
      std::uint64_t id = Timer::Instance().ScheduleAt(*deadline, [weak] {
        if (auto s = weak.lock()) s->Finish(DeadlineExceeded());
      });
      std::lock_guard<std::mutex> lock(st->mu);
      if (!st->err) st->timer_id = id;
    }
  }
  return st;
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context c = parent;
  c.cancel_ = NewChild(parent, parent.cancel_, std::nullopt);
  std::weak_ptr<CancelState> weak = c.cancel_;
  return {c, [weak] {
            if (auto s = weak.lock()) s->Finish(Canceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  Context c = parent;
  c.cancel_ = NewChild(parent, parent.cancel_, deadline);
  std::weak_ptr<CancelState> weak = c.cancel_;
  return {c, [weak] {
            if (auto s = weak.lock()) s->Finish(Canceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent,
                      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout));
}

Context WithoutCancel(const Context& parent) {
  Context c = parent;
  c.cancel_.reset();
  return c;
}

struct Timer::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<SteadyTime, std::pair<std::uint64_t, std::function<void()>>> queue;
  std::map<std::uint64_t, decltype(queue)::iterator> index;
  std::uint64_t next_id = 1;
  // When the thread will look at the queue next on its own. New entries
  // after that time need no wake-up, which keeps the usual pattern (a
  // deadline per request, cancelled when the request ends) free of
  // cross-thread signalling.
  SteadyTime wake_at = SteadyTime::max();
  bool running = false;  // the thread has started

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (queue.empty()) {
        wake_at = SteadyTime::max();
        cv.wait(lock);
        continue;
      }
      auto it = queue.begin();
      if (it->first > SteadyClock::now()) {
        // A copy: Cancel may erase the entry (and its key) while we wait.
        const SteadyTime until = it->first;
        wake_at = until;
        cv.wait_until(lock, until);
        continue;
      }
      wake_at = SteadyTime::min();  // running: the loop re-reads the queue
      auto fn = std::move(it->second.second);
      index.erase(it->second.first);
      queue.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }
};

// The thread starts with the first entry, and again with the next one if
// the system would not start it then: a timer that cannot start its thread
// fires late instead of ending the plugin from inside a call.
Timer::Timer() : impl_(new Impl) {}

Timer& Timer::Instance() {
  // Never destroyed: the thread outlives static destruction.
  static Timer* t = new Timer();
  return *t;
}

std::uint64_t Timer::ScheduleAt(SteadyTime when, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The thread waits for the lock this call holds before it looks at the queue.
  if (!impl_->running) impl_->running = TryStartDetached([impl = impl_] { impl->Run(); });
  std::uint64_t id = impl_->next_id++;
  auto it = impl_->queue.emplace(when, std::make_pair(id, std::move(fn)));
  impl_->index.emplace(id, it);
  if (when < impl_->wake_at) {
    impl_->wake_at = when;
    impl_->cv.notify_all();
  }
  return id;
}

void Timer::Cancel(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->index.find(id);
  if (it == impl_->index.end()) return;
  impl_->queue.erase(it->second);
  impl_->index.erase(it);
}

}  // namespace sdk::core
