/*
 * Converts span batches to OTLP requests and sends them over gRPC, retrying while the collector is
 * unavailable. Export builds one request, then alternates between Attempt and WaitBackoff until
 * the batch is accepted, fails for good or runs out of time. It blocks its calling thread, while
 * StopRetrying and Cancel are meant to come from other threads and reach it through the mutex, the
 * condition variable and the pointer to the running call. Failures end in a debug log entry and
 * are not reported to the caller.
 */
#include "sdk/backend/tracing/otlp_exporter.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "otlp_trace_service.grpc.pb.h"
#include "sdk/backend/log/log.h"
#include "sdk/core/format.h"

namespace sdk::backend::tracing {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace otrace = opentelemetry::proto::trace::v1;
namespace common = opentelemetry::proto::common::v1;

// The last branch takes whatever is not a string, integer or double as a bool, so a new AttrValue
// alternative needs a branch of its own before it.
void SetValue(common::AnyValue* out, const AttrValue& v) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out->set_int_value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out->set_double_value(x);
        } else {
          out->set_bool_value(x);
        }
      },
      v);
}

template <class Repeated>
void AddAttributes(Repeated* out, const std::vector<Attribute>& attrs) {
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    SetValue(kv->mutable_value(), a.value);
  }
}

void Fill(otrace::Span* out, const SpanData& s) {
  out->set_trace_id(s.context.trace_id.data(), s.context.trace_id.size());
  out->set_span_id(s.context.span_id.data(), s.context.span_id.size());
  if (!s.context.trace_state.empty()) out->set_trace_state(s.context.trace_state);
  bool has_parent = false;
  // An all-zero parent ID marks a root span, whose parent field is left unset.
  for (auto b : s.parent_span_id) has_parent |= b != 0;
  if (has_parent) out->set_parent_span_id(s.parent_span_id.data(), s.parent_span_id.size());
  // Trace flags in the low byte; bits 8 and 9 say whether the parent was
  // known and remote.
  std::uint32_t flags = s.context.flags | 0x100u;
  // A sampled span with a remote parent gets 0x1 + 0x100 + 0x200 = 0x301; with a local parent, or
  // none, it gets 0x101.
  if (has_parent && s.parent_remote) flags |= 0x200u;
  out->set_flags(flags);
  out->set_name(s.name);
  // The number is carried over unchanged, so SpanKind has to keep the numbering of the protobuf
  // enum. The same holds for the status code below.
  out->set_kind(static_cast<otrace::Span::SpanKind>(static_cast<int>(s.kind)));
  out->set_start_time_unix_nano(s.start_unix_nano);
  out->set_end_time_unix_nano(s.end_unix_nano);
  AddAttributes(out->mutable_attributes(), s.attributes);
  out->set_dropped_attributes_count(s.dropped_attributes);
  for (const auto& e : s.events) {
    auto* ev = out->add_events();
    ev->set_name(e.name);
    ev->set_time_unix_nano(e.time_unix_nano);
    AddAttributes(ev->mutable_attributes(), e.attributes);
  }
  out->set_dropped_events_count(s.dropped_events);
  if (s.status != StatusCode::kUnset) {
    auto* st = out->mutable_status();
    st->set_code(static_cast<otrace::Status::StatusCode>(static_cast<int>(s.status)));
    if (s.status == StatusCode::kError) st->set_message(s.status_message);
  }
}

// Export must not run twice at once on one exporter, since call_ has room for a single running
// call. The batch processor keeps to this by exporting from its one worker thread.
class OTLPExporter : public SpanExporter {
 public:
  // Members initialise in declaration order, so stub_ takes its copy of the channel before
  // channel_ moves from it.
  OTLPExporter(OTLPExporterOptions opts, std::shared_ptr<grpc::Channel> channel)
      : opts_(std::move(opts)),
        stub_(collector::TraceService::NewStub(channel)),
        channel_(std::move(channel)) {}

  void Export(const std::vector<SpanData>& batch, std::chrono::steady_clock::time_point deadline) override {
    if (batch.empty()) return;
    collector::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    for (const auto& [k, v] : opts_.resource) {
      auto* kv = rs->mutable_resource()->add_attributes();
      kv->set_key(k);
      kv->mutable_value()->set_string_value(v);
    }
    // Groups the spans by scope: spans from scopes a, b, a give two ScopeSpans, the first holding
    // two spans. The stored pointers stay valid as more are added, because protobuf allocates the
    // elements of a repeated message field separately.
    std::map<std::string, otrace::ScopeSpans*> scopes;
    for (const auto& s : batch) {
      auto& ss = scopes[s.scope];
      // operator[] inserts a null pointer for a scope not met before.
      if (ss == nullptr) {
        ss = rs->add_scope_spans();
        ss->mutable_scope()->set_name(s.scope);
      }
      Fill(ss->add_spans(), s);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = false;
    }
    auto backoff = opts_.initial_backoff;
    int attempts = 0;
    for (;;) {
      attempts++;
      grpc::Status st = Attempt(req, deadline);
      if (st.ok()) return;
      // Other codes end the batch at once, including the DEADLINE_EXCEEDED of an attempt that hit
      // its own time limit.
      bool retry = st.error_code() == grpc::StatusCode::UNAVAILABLE;
      auto now = std::chrono::steady_clock::now();
      // WaitBackoff comes last because it sleeps. A pause that would reach the deadline is not
      // begun: with 3 s left and a 4 s backoff the batch is dropped now.
      if (!retry || stop_retrying_ || now + backoff >= deadline || !WaitBackoff(backoff)) {
        log::DefaultLogger().Debug(
            "Dropped spans the collector did not take",
            {"spans", static_cast<std::int64_t>(batch.size()), "attempts", attempts, "code",
             static_cast<std::int64_t>(st.error_code()), "error", st.error_message()});
        return;
      }
      // With the default options the pauses are 0.5, 1, 2, 4 and then 5 seconds each.
      backoff = std::min(backoff * 2, opts_.max_backoff);
    }
  }

  // Leaves a running attempt alone and ends only the pauses and further attempts. The flag is set
  // under mu_ so that WaitBackoff cannot miss the notification between testing it and going to
  // sleep.
  void StopRetrying() override {
    std::lock_guard<std::mutex> lock(mu_);
    stop_retrying_ = true;
    cv_.notify_all();
  }

  void Cancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    // The context lives on Attempt's stack; holding mu_ keeps it alive here, as Attempt must take
    // mu_ to clear call_ before returning.
    if (call_) call_->TryCancel();
    cv_.notify_all();
  }

 private:
  grpc::Status Attempt(const collector::ExportTraceServiceRequest& req,
                       std::chrono::steady_clock::time_point deadline) {
    // gRPC does not allow a ClientContext to be reused, so each attempt makes its own.
    grpc::ClientContext cc;
    auto limit = std::min(deadline, std::chrono::steady_clock::now() + opts_.attempt_timeout);
    // The remaining steady-clock time is moved onto the system clock, which gRPC deadlines use.
    // With 4 s left for the batch and a 10 s attempt limit, the call gets 4 s.
    cc.set_deadline(std::chrono::system_clock::now() + (limit - std::chrono::steady_clock::now()));
    cc.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Testing the flag and publishing call_ under one lock leaves no gap between them: a
      // concurrent Cancel is either seen here or finds the call to cancel.
      if (cancelled_) return grpc::Status(grpc::StatusCode::CANCELLED, "export cancelled");
      call_ = &cc;
    }
    collector::ExportTraceServiceResponse resp;
    grpc::Status st = stub_->Export(&cc, req, &resp);
    {
      std::lock_guard<std::mutex> lock(mu_);
      call_ = nullptr;
    }
    // A partial success arrives with an OK status, so the rejected spans are logged and not sent
    // again.
    if (st.ok() && resp.has_partial_success() && resp.partial_success().rejected_spans() > 0) {
      log::DefaultLogger().Debug("Collector rejected spans",
                                 {"rejected", resp.partial_success().rejected_spans(), "error",
                                  resp.partial_success().error_message()});
    }
    return st;
  }

  // False when cancelled while waiting.
  bool WaitBackoff(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for returns the predicate's value, so the negation gives true only when the full delay
    // passed undisturbed.
    return !cv_.wait_for(lock, d, [this] { return cancelled_ || stop_retrying_; });
  }

  OTLPExporterOptions opts_;
  std::unique_ptr<collector::TraceService::Stub> stub_;
  std::shared_ptr<grpc::Channel> channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  grpc::ClientContext* call_ = nullptr;
  bool cancelled_ = false;
  // Atomic because Export reads it without mu_. It is never reset, so later batches get a single
  // attempt each.
  std::atomic<bool> stop_retrying_{false};
};

}  // namespace

core::Result<std::shared_ptr<SpanExporter>> NewOTLPExporter(OTLPExporterOptions opts) {
  std::string target = opts.address;
  if (target.rfind("http://", 0) == 0) target = target.substr(7);
  while (!target.empty() && target.back() == '/') target.pop_back();
  // Tested after the trimming, so an address made only of the prefix or of slashes is refused too.
  if (target.empty()) return core::NewError("empty collector address");
  if (target.rfind("https://", 0) == 0) {
    return core::NewError("collector address " + core::Quote(opts.address) +
                          ": only plaintext gRPC is supported");
  }
  grpc::ChannelArguments args;
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  // Reconnect attempts to a dead collector stay cheap and bounded.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10000);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) return core::NewError("cannot create a channel to " + core::Quote(opts.address));
  return std::shared_ptr<SpanExporter>(std::make_shared<OTLPExporter>(std::move(opts), std::move(channel)));
}

}  // namespace sdk::backend::tracing
