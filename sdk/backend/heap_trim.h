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
//
// The next large answer after a trim would fault the pages back in one by
// one, and those faults cost several times what one batched request to the
// kernel does. So a query that starts after a trim has the heap refilled in
// the background while it waits for its answer; if the answer turns out
// small, the refilled memory is handed back again after the next quiet spell,
// and later queries no longer refill until another large answer is built.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace sdk::backend {

// Hands malloc's free memory back to the system and keeps it handed back.
void TrimHeap();
// Faults the heap back in from its start, up to max_bytes of it, in one
// request to the kernel per mapping, with huge pages where they fit.
void RefillHeap(std::size_t max_bytes);

class IdleTrimmer {
 public:
  // trim runs on the trimmer's own thread, once the plugin has been without
  // a call for idle after a large answer was noted; refill runs there too,
  // when a call that may build a large answer starts after a trim, and is
  // given twice the largest answer that trim handed back (an answer's frames
  // and its encoding are both in memory at its peak): a heap once grown by
  // a much larger answer is not refilled whole for every query.
  IdleTrimmer(std::chrono::milliseconds idle, std::function<void()> trim,
              std::function<void(std::size_t)> refill = {});
  ~IdleTrimmer();
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

  // The process-wide trimmer (TrimHeap after one idle second, RefillHeap
  // for a query after that). It lives until the process ends.
  static IdleTrimmer& Process();

  // may_be_large: a call whose answer may be large (a query).
  void CallStarted(bool may_be_large = false);
  void CallEnded();
  // An answer large enough to be worth handing back has been built; bytes is
  // its encoded size (0: a burst of calls, handed back without a refill).
  void LargeAnswer(std::size_t bytes);
  // Calls in flight at once from which the heap is handed back afterwards.
  static constexpr int kBurstCalls = 8;

  // Marks one call for as long as it lives.
  class Call {
   public:
    explicit Call(IdleTrimmer& t, bool may_be_large = false) : t_(t) { t_.CallStarted(may_be_large); }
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
  const std::function<void(std::size_t)> refill_;
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
  // A trim is due once quiet.
  bool pending_ = false, stopping_ = false;
  // Byte counts, 0 for none. large_bytes_: the largest answer since the last
  // trim. trimmed_bytes_: the largest answer the last trim handed back, until
  // a query has it refilled; after a refill whose query stayed small it stays
  // 0, so queries stop refilling until large answers come back.
  // refill_bytes_: a refill due now, and how much it covers.
  std::size_t large_bytes_ = 0, trimmed_bytes_ = 0, refill_bytes_ = 0;
  std::chrono::steady_clock::time_point last_end_;
  std::thread thread_;  // started with the first large answer
};

}  // namespace sdk::backend
