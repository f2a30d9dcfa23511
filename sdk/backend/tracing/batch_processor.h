// Collects ended spans and exports them in batches on a thread of its own,
// so that a slow or dead collector never holds up the call that ended a
// span.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/backend/tracing/span_data.h"
#include "sdk/core/context.h"
#include "sdk/core/error.h"

namespace sdk::backend::tracing {

struct BatchOptions {
  std::size_t max_queue = 2048;
  std::size_t max_batch = 512;
  std::chrono::milliseconds interval{5000};
  // Limit of one export while running; Shutdown's own deadline bounds the
  // final one.
  std::chrono::milliseconds export_timeout{30000};
};

class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts = {});
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues the span; a full queue drops it (counted) instead of waiting.
  void OnEnd(SpanData span);
  // Exports what is queued and stops, giving up when ctx ends: an export
  // still running then is cancelled. Later spans are dropped.
  core::Error Shutdown(const core::Context& ctx);
  // Spans dropped because the queue was full or the processor had stopped.
  std::uint64_t Dropped() const;

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& st);

  // Shared with the worker, which may outlive the processor when an
  // exporter ignores its cancellation.
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace sdk::backend::tracing
