// HTTP archive capture: a query call whose headers ask for it gets, next to
// its own results, an HTTP archive (HAR 1.2) of every outgoing exchange made
// with its context, credentials redacted and memory bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/backend/handler.h"
#include "sdk/backend/harcapture/archive.h"
#include "sdk/backend/harcapture/body.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace sdk::backend::harcapture {

// Capture is on only for this exact key with the exact value "true".
inline constexpr char kCaptureHeader[] = "X-Vistrel-HAR-Capture";
inline constexpr char kMiddlewareName[] = "sdk-har-capture";
inline constexpr char kReservedRefIDPrefix[] = "__har__";
inline constexpr std::int64_t kDefaultMaxBodyBytes = std::int64_t{64} << 20;
inline constexpr std::int64_t kDefaultMaxTotalBytes = std::int64_t{256} << 20;

// "__har__" followed by the data source's UID, when there is one.
std::string ReservedRefID(const PluginContext& pc);

// The exchanges of one captured call. Requests of a call run in parallel,
// so every operation may be called from several threads at once.
class Buffer : public std::enable_shared_from_this<Buffer> {
 public:
  // 0 means the default bound.
  explicit Buffer(std::int64_t max_body_bytes = 0, std::int64_t max_total_bytes = 0);

  // The request's body, up to the per-body bound. Request bodies are
  // immutable and shared, so the request is sent unchanged.
  Captured DrainRequestBody(const httpclient::Request& req) const;

  // Records one exchange. A response body is captured while its reader
  // consumes it: the response's body is replaced by one that yields the same
  // bytes as they arrive, and the entry joins the archive when that body
  // ends or is closed. Without a body, or without a response (transport
  // error), the entry joins at once. Needs the buffer to be owned by a
  // shared_ptr.
  void AddEntry(const httpclient::Request& req, Captured request_body, httpclient::Response* resp,
                const core::Error& transport_error, core::TimePoint start, std::chrono::nanoseconds duration);

  std::size_t Len() const;
  core::Result<std::string> ToHARString() const;

 private:
  void appendEntry(sdkHAREntry entry);
  std::int64_t maxBody() const { return maxBodyBytes_ > 0 ? maxBodyBytes_ : kDefaultMaxBodyBytes; }

  mutable std::mutex mu_;
  std::vector<EntryPtr> entries_;
  std::int64_t retained_ = 0;
  std::int64_t maxBodyBytes_;
  std::int64_t maxTotalBytes_;
};

// The outgoing middleware "sdk-har-capture": records every exchange that
// passes it into buffer and hands request and response on unchanged.
httpclient::Middleware RecordingMiddleware(std::shared_ptr<Buffer> buffer);

// The handler middleware: for QueryData calls with the capture header, adds
// the recorder to the call's context and the archive to its response under
// the reserved reference ID. Every other call passes untouched.
HandlerMiddleware NewHARCaptureMiddleware();

}  // namespace sdk::backend::harcapture
