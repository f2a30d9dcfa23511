/*
 * Moves ended spans from the threads that finish them to an exporter on a worker thread, through a
 * bounded queue guarded by one mutex. OnEnd only appends or counts a drop, and the worker releases
 * the mutex for each export, so a slow export does not block callers. Shutdown sets the stop flag
 * and the final deadline, wakes the worker, waits for its last flush, then joins the thread or
 * leaves it behind. Worker and processor share the state by shared pointer, so it survives
 * whichever goes first.
 */
#include "sdk/backend/tracing/batch_processor.h"

#include <condition_variable>
#include <deque>

#include "sdk/backend/log/log.h"
#include "sdk/core/thread.h"

namespace sdk::backend::tracing {

// mu guards the queue, the counter, the flags and final_deadline; exporter and opts are set before
// the worker starts and are then read without it.
struct BatchSpanProcessor::State {
  std::shared_ptr<SpanExporter> exporter;
  BatchOptions opts;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable done_cv;
  std::deque<SpanData> queue;
  std::uint64_t dropped = 0;
  bool stopping = false;
  // Shutdown's deadline passed: whatever is still queued is dropped.
  bool abandoned = false;
  bool done = false;
  std::chrono::steady_clock::time_point final_deadline{};

  // The caller must hold mu.
  std::vector<SpanData> TakeBatch() {
    std::vector<SpanData> batch;
    std::size_t n = std::min(queue.size(), opts.max_batch);
    batch.reserve(n);
    for (std::size_t i = 0; i < n; i++) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    return batch;
  }
  // Locks mu itself, so it must be called with mu free. The exporter is cancelled only after mu is
  // released.
  void Abandon() {
    {
      std::lock_guard<std::mutex> lock(mu);
      abandoned = true;
      done_cv.notify_all();
    }
    exporter->Cancel();
  }
};

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : state_(std::make_shared<State>()) {
  state_->exporter = std::move(exporter);
  if (opts.max_queue == 0) opts.max_queue = 1;
  if (opts.max_batch == 0) opts.max_batch = 1;
  // The queue could never reach a batch size above its own limit, so the worker would wake only on
  // the interval.
  if (opts.max_batch > opts.max_queue) opts.max_batch = opts.max_queue;
  state_->opts = opts;
  if (!core::TryStartThread(worker_, [st = state_] { Run(st); })) {
    // Without its thread nothing could ever be exported: drop from the start
    // rather than let the queue stand full.
    log::DefaultLogger().Warn("Span export disabled: no thread for the batch span processor");
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    state_->done = true;
  }
}

BatchSpanProcessor::~BatchSpanProcessor() {
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(5));
  Shutdown(ctx);
  cancel();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  State& st = *state_;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.stopping || st.queue.size() >= st.opts.max_queue) {
      st.dropped++;
      return;
    }
    st.queue.push_back(std::move(span));
    // Equality gives one wake-up as the queue reaches a full batch, not one for each further span.
    wake = st.queue.size() == st.opts.max_batch;
  }
  if (wake) st.wake.notify_one();
}

std::uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->dropped;
}

void BatchSpanProcessor::Run(const std::shared_ptr<State>& sp) {
  State& st = *sp;
  std::unique_lock<std::mutex> lock(st.mu);
  for (;;) {
    st.wake.wait_for(lock, st.opts.interval,
                     [&] { return st.stopping || st.queue.size() >= st.opts.max_batch; });
    if (st.stopping) break;
    while (!st.queue.empty() && !st.stopping) {
      std::vector<SpanData> batch = st.TakeBatch();
      lock.unlock();
      st.exporter->Export(batch, std::chrono::steady_clock::now() + st.opts.export_timeout);
      lock.lock();
      // A remainder smaller than a batch waits for more spans or the next interval: 1200 queued
      // spans with a batch of 512 go out as 512 and 512, and 176 stay.
      if (st.queue.size() < st.opts.max_batch) break;
    }
  }
  // Final flush, bounded by the deadline Shutdown was given.
  while (!st.queue.empty() && !st.abandoned && std::chrono::steady_clock::now() < st.final_deadline) {
    std::vector<SpanData> batch = st.TakeBatch();
    auto deadline = st.final_deadline;
    lock.unlock();
    st.exporter->Export(batch, deadline);
    lock.lock();
  }
  st.dropped += st.queue.size();
  st.queue.clear();
  st.done = true;
  st.done_cv.notify_all();
}

core::Error BatchSpanProcessor::Shutdown(const core::Context& ctx) {
  State& st = *state_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (auto d = ctx.Deadline()) deadline = *d;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    // Only the first call fixes the flush deadline; a later one cannot extend it.
    if (!st.stopping) {
      st.stopping = true;
      st.final_deadline = deadline;
    }
  }
  st.wake.notify_all();
  st.exporter->StopRetrying();
  core::Error err;
  {
    // Ending ctx abandons the flush and cancels a running export.
    auto reg = ctx.OnDone([sp = state_] { sp->Abandon(); });
    // Locked after registering, because the callback takes mu too.
    std::unique_lock<std::mutex> lock(st.mu);
    if (!st.done_cv.wait_until(lock, deadline, [&] { return st.done || st.abandoned; })) {
      lock.unlock();
      st.Abandon();
      lock.lock();
    }
    if (st.abandoned) err = ctx.Err() ? ctx.Err() : core::DeadlineExceeded();
    // A cancelled export comes back promptly; a worker that does not is
    // left behind rather than hold the process past its deadline.
    st.done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return st.done; });
  }
  if (worker_.joinable()) {
    bool finished;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      finished = st.done;
    }
    if (finished) {
      worker_.join();
    } else {
      // A std::thread destroyed while joinable would terminate the process.
      worker_.detach();
    }
  }
  return err;
}

}  // namespace sdk::backend::tracing
