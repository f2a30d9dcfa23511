// Handing the memory of large answers back to the system once the plugin
// has gone quiet.
//
// A large answer leaves its memory in malloc's free lists, spread over the
// heap where trimming its top does not reach. Handing it back at once makes
// the next large answer fault every page in again, which on a virtual
// machine costs about as much as parsing the answer; keeping it forever
// holds the peak of the largest answer ever seen. So it goes back once no
// call has been in flight for a moment: a burst of dashboard refreshes reuses
// it, an idle plugin returns it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace sdk::backend {

// Hands malloc's free memory back to the system and keeps it handed back.
void TrimHeap();

class IdleTrimmer {
 public:
  // trim runs on the trimmer's own thread, once the plugin has been without
  // a call for idle after a large answer was noted.
  IdleTrimmer(std::chrono::milliseconds idle, std::function<void()> trim);
  ~IdleTrimmer();
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

  // The process-wide trimmer (TrimHeap after one idle second). It lives
  // until the process ends.
  static IdleTrimmer& Process();

  void CallStarted();
  void CallEnded();
  // An answer large enough to be worth handing back has been built.
  void LargeAnswer();

  // Marks one call for as long as it lives.
  class Call {
   public:
    explicit Call(IdleTrimmer& t) : t_(t) { t_.CallStarted(); }
    ~Call() { t_.CallEnded(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    IdleTrimmer& t_;
  };

 private:
  void Run();

  const std::chrono::milliseconds idle_;
  const std::function<void()> trim_;
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
  bool pending_ = false, stopping_ = false;
  std::chrono::steady_clock::time_point last_end_;
  std::thread thread_;  // started with the first large answer
};

}  // namespace sdk::backend
