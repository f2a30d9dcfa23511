// Sends span batches to an OpenTelemetry collector over OTLP/gRPC.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sdk/backend/tracing/span_data.h"
#include "sdk/core/result.h"

namespace sdk::backend::tracing {

struct OTLPExporterOptions {
  // host:port of the collector (an http:// prefix is accepted and dropped).
  std::string address;
  Resource resource;
  // Retries of an UNAVAILABLE answer start at this delay and double.
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::milliseconds max_backoff{5000};
  // Limit of one attempt (the batch's own deadline may cut it shorter).
  std::chrono::milliseconds attempt_timeout{10000};
};

// The connection is made lazily: an unreachable collector fails exports,
// never the construction. Exports go without transport security and gzip
// compressed; failures are logged at debug level and otherwise dropped.
core::Result<std::shared_ptr<SpanExporter>> NewOTLPExporter(OTLPExporterOptions opts);

}  // namespace sdk::backend::tracing
