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
}  // namespace internal

// Starts fn on a new thread appended to threads; false, with fn not run and
// threads as it was, when no thread could be started.
template <class F>
bool TryStartThread(std::vector<std::thread>& threads, F&& fn) {
  if (internal::ThreadStartRefused()) return false;
  try {
    threads.emplace_back(std::forward<F>(fn));
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;  // the thread's own state, or room in threads
  }
  return true;
}

// Starts fn on a thread of its own that runs detached; false, with fn not
// run, when no thread could be started.
template <class F>
bool TryStartDetached(F&& fn) {
  if (internal::ThreadStartRefused()) return false;
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace sdk::core
