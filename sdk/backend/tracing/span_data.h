// What an ended, sampled span hands to the export pipeline.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sdk/backend/tracing/tracing.h"

namespace sdk::backend::tracing {

struct SpanEvent {
  std::string name;
  std::uint64_t time_unix_nano = 0;
  std::vector<Attribute> attributes;
};

enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

struct SpanData {
  std::string scope;  // the tracer's name
  SpanContext context;
  std::array<std::uint8_t, 8> parent_span_id{};  // all zero for a root span
  bool parent_remote = false;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::uint32_t dropped_attributes = 0;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events = 0;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};

// Key/value pairs that describe the process producing the spans.
using Resource = std::vector<std::pair<std::string, std::string>>;

// Sends batches of ended spans somewhere. Export is called from one thread
// at a time; Cancel may come from any thread and ends a running Export
// (and its retries) as soon as it can.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Gives up by the deadline; errors are the exporter's own business.
  virtual void Export(const std::vector<SpanData>& batch, std::chrono::steady_clock::time_point deadline) = 0;
  virtual void Cancel() {}
  // From now on each export makes one attempt: the process is on its way
  // out and a collector that refused once gets no more of its time.
  virtual void StopRetrying() {}
};

}  // namespace sdk::backend::tracing
