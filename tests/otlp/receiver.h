// Runs receiver.js (the OTLP/gRPC trace receiver built on the OpenTelemetry
// project's own decoder) for a test and collects what it prints.
#pragma once

#include <simdjson.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/result.h"

namespace testsupport {

// One decoded span as the receiver printed it.
struct ReceivedSpan {
  std::string json;  // the whole line
  std::string name, trace_id, span_id, parent_span_id, trace_state;
  int kind = 0;
  int status_code = 0;
  std::string status_message;
  std::uint32_t flags = 0;
  std::vector<std::pair<std::string, std::string>> attributes;  // values as JSON text
  std::vector<std::pair<std::string, std::string>> resource;
  std::vector<std::string> events;
  // The attribute's value as JSON text ("\"x\"", "5", "true"), empty if absent.
  std::string Attr(const std::string& key) const;
  std::string ResourceAttr(const std::string& key) const;
};

class OTLPReceiver {
 public:
  // mode: "ok", "unavailable" or "hang". A quiet receiver decodes every
  // request but reports no spans (for benchmarks).
  static sdk::core::Result<std::unique_ptr<OTLPReceiver>> Start(const std::string& mode, bool quiet = false);
  ~OTLPReceiver();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits (bounded) until pred holds over the spans received so far.
  bool WaitSpans(const std::function<bool(const std::vector<ReceivedSpan>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits (bounded) until at least n export calls have arrived.
  bool WaitRequests(int n, std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::vector<ReceivedSpan> Spans();
  int Requests();
  // The grpc-encoding of every export call, in order.
  std::vector<std::string> Encodings();

 private:
  OTLPReceiver() = default;
  void ReadLoop();
  void OnLine(const std::string& line);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedSpan> spans_;
  std::vector<std::string> encodings_;
  bool closed_ = false;
};

}  // namespace testsupport
