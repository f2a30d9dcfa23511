// Starting a thread where the system may refuse one. std::thread throws
// std::system_error when no thread can be had (a pids or thread limit, no
// address space left for its stack). Left to escape from a call that has
// already started others, that exception ends the whole plugin: the started
// threads are destroyed unjoined, which terminates the process, and every
// data source goes down with one busy moment. TryStartThread says false
// instead, so that the caller does the work on a thread it already has.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace sdk::core {

namespace internal {
// Tests: the next n starts fail as if the system had refused them.
void RefuseThreadStartsForTesting(int n);
// Takes one refusal asked for by RefuseThreadStartsForTesting.
bool ThreadStartRefused();

// Runs start, which starts one thread; false when the system would not.
template <class Start>
bool TryStart(Start&& start) {
  if (ThreadStartRefused()) return false;
  try {
    start();
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;  // the thread's own state, or room to keep it
  }
  return true;
}
}  // namespace internal

// Each starts fn on a new thread, or returns false, with fn not run and
// nothing changed, when no thread could be started.
// The thread is added to threads.
template <class F>
bool TryStartThread(std::vector<std::thread>& threads, F&& fn) {
  return internal::TryStart([&] { threads.emplace_back(std::forward<F>(fn)); });
}
// The thread goes to thread, which must not hold one.
template <class F>
bool TryStartThread(std::thread& thread, F&& fn) {
  return internal::TryStart([&] { thread = std::thread(std::forward<F>(fn)); });
}
// The thread runs detached.
template <class F>
bool TryStartDetached(F&& fn) {
  return internal::TryStart([&] { std::thread(std::forward<F>(fn)).detach(); });
}

}  // namespace sdk::core
