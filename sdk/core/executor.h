// The plugin's one set of worker threads, shared by everything that runs
// work beside the calling thread: the queries of a batch, the requests of a
// query, the reading of an answer while it arrives and the encoding of large
// answers. Threads are bounded for the whole process, whatever the number
// of calls at once, and live on between calls, so that what a thread keeps
// (the allocator's per-thread caches, parsers kept per thread) is reused.
//
// Work is only ever handed to a worker that is free to start it at once,
// never queued: when none is free and no more may be started, or the system
// refuses another thread, the caller is told so and runs the work itself.
// So nothing waits on work that waits behind it, however tasks nest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sdk::core {

class Executor {
 public:
  explicit Executor(std::size_t max_workers);
  // Lets the workers finish what they were handed, then joins them.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The process-wide executor, of DefaultWorkers() workers. It lives until
  // the process ends.
  static Executor& Process();
  // Most of the plugin's work waits on the network (requests, answers still
  // arriving), so twice the cores keep them busy, and at least 4 so that a
  // machine of one or two cores still reads a batch's answers side by side.
  static std::size_t DefaultWorkers();

  // Starts task on a free worker, or on a new one while there are fewer than
  // the bound; false, with task not run, when neither can be had.
  bool TryRun(std::function<void()> task);

 private:
  void Work();

  const std::size_t max_workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  // Workers not running a task; handed_ never holds more tasks than that,
  // so each one handed is started at once.
  std::size_t free_ = 0;
  std::deque<std::function<void()>> handed_;
  bool stopping_ = false;
};

// Tasks started together on an executor, waited for together.
class TaskGroup {
 public:
  explicit TaskGroup(Executor& executor = Executor::Process()) : executor_(executor) {}
  // Waits for the tasks still running: they may use what the caller owns.
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // As Executor::TryRun; on false the caller does the work itself.
  bool TryRun(std::function<void()> task);
  // Returns once every task started by TryRun has ended.
  void Wait();

 private:
  Executor& executor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

}  // namespace sdk::core
