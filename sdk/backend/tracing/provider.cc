/*
 * Builds spans and hands the sampled ones on for export. A tracer reads the parent from the
 * context, picks the IDs, asks the sampler, and returns a child context with either a recording or
 * a non-recording span. A recording span gathers its data under its own mutex until End moves that
 * data to the batch processor, which the provider shares among its tracers. NewTracerProvider
 * joins the exporter, sampler, processor and profiling wrapper into one provider.
 */
#include "sdk/backend/tracing/provider.h"

#include <chrono>
#include <mutex>
#include <random>

#include "sdk/backend/tracing/otlp_exporter.h"
#include "sdk/backend/tracing/profiling_span.h"

namespace sdk::backend::tracing {
namespace {

// Per-span limits, so one span cannot take the process's memory.
constexpr std::size_t kMaxAttributes = 128;
// An event past this count is not stored; it only raises dropped_events.
constexpr std::size_t kMaxEvents = 128;

std::uint64_t NowUnixNano() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// One generator per thread, so drawing IDs needs no lock. The lambda seeds it from four
// random_device values on the thread's first use.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return rng;
}

// Fills the ID from 64-bit draws, low byte first: an 8-byte span ID takes one draw, a 16-byte
// trace ID two.
template <std::size_t N>
void RandomID(std::array<std::uint8_t, N>& out) {
  // Draws again if every byte came out zero, because W3C Trace Context treats an all-zero ID as
  // invalid.
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t r = Rng()();
      for (std::size_t j = 0; j < 8 && i + j < N; j++) out[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
  } while ([&] {
    for (auto b : out) {
      if (b) return false;
    }
    return true;
  }());
}

// Sets a key, replacing the value in place if the key is already there. The limit applies to new
// keys alone: with 128 attributes held, an update to one of them still works, while a 129th key is
// discarded and counted in dropped.
void Upsert(std::vector<Attribute>& list, const Attribute& a, std::uint32_t& dropped) {
  for (auto& existing : list) {
    if (existing.key == a.key) {
      existing.value = a.value;
      return;
    }
  }
  if (list.size() >= kMaxAttributes) {
    dropped++;
    return;
  }
  list.push_back(a);
}

class RecordingSpan : public Span {
 public:
  RecordingSpan(SpanData data, std::shared_ptr<BatchSpanProcessor> processor)
      : data_(std::move(data)), processor_(std::move(processor)) {}

  void SetAttributes(const std::vector<Attribute>& attrs) override {
    std::lock_guard<std::mutex> lock(mu_);
    // End has moved data_ out by then, so a late write would land in a moved-from object. The
    // other setters check for the same reason.
    if (ended_) return;
    for (const auto& a : attrs) Upsert(data_.attributes, a, data_.dropped_attributes);
  }
  void AddEvent(const std::string& name, const std::vector<Attribute>& attrs) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    if (data_.events.size() >= kMaxEvents) {
      data_.dropped_events++;
      return;
    }
    data_.events.push_back({name, NowUnixNano(), attrs});
  }
  void SetErrorStatus(const std::string& description) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    data_.status = StatusCode::kError;
    data_.status_message = description;
  }
  // An empty error adds nothing. AddEvent takes mu_ itself, so this must not hold it: std::mutex
  // is not recursive. The span's status is left as it is.
  void RecordError(const core::Error& err) override {
    if (!err) return;
    AddEvent("exception", {{"exception.type", std::string("error")}, {"exception.message", err.message()}});
  }
  void End() override {
    // Declared outside the locked block so that the data outlives it and OnEnd runs with mu_
    // released.
    SpanData done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) return;
      // Checked and set under one lock, so of two concurrent calls to End only one hands the span
      // over.
      ended_ = true;
      data_.end_unix_nano = NowUnixNano();
      done = std::move(data_);
    }
    processor_->OnEnd(std::move(done));
  }
  // Reads sc_ without the lock, which relies on SetContext being called before the span is shared.
  // The copy in data_ is gone after End, but this one remains.
  SpanContext Context() const override { return sc_; }
  bool IsRecording() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return !ended_;
  }
  void SetContext(SpanContext sc) { sc_ = std::move(sc); }

 private:
  mutable std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
  SpanContext sc_;
  std::shared_ptr<BatchSpanProcessor> processor_;
};

class SDKTracer : public Tracer {
 public:
  SDKTracer(std::string name, std::shared_ptr<Sampler> sampler, std::shared_ptr<BatchSpanProcessor> processor)
      : name_(std::move(name)), sampler_(std::move(sampler)), processor_(std::move(processor)) {}

  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx, const std::string& name,
                                                        const std::vector<Attribute>& attrs) override {
    return StartWithKind(ctx, name, SpanKind::kInternal, attrs);
  }

  // Makes the IDs and the decision first, and builds SpanData only for a sampled span.
  std::pair<core::Context, std::shared_ptr<Span>> StartWithKind(
      const core::Context& ctx, const std::string& name, SpanKind kind,
      const std::vector<Attribute>& attrs) override {
    SpanContext parent = SpanContextFromContext(ctx);
    SpanContext sc;
    // A valid parent passes its trace ID on; without one the span is a root and starts a new
    // trace.
    if (parent.IsValid()) {
      sc.trace_id = parent.trace_id;
    } else {
      RandomID(sc.trace_id);
    }
    RandomID(sc.span_id);
    // The trace ID must be set by now, since the sampler receives it and may decide from it.
    SamplingResult decision = sampler_->ShouldSample({parent, sc.trace_id, name});
    // Bit 0 is the sampled flag of W3C Trace Context.
    sc.flags = decision.sample ? 1 : 0;
    sc.trace_state = std::move(decision.trace_state);
    core::Context child = ContextWithSpanContext(ctx, sc);
    // The unsampled span still has its IDs, and the child context carries them, so descendants
    // stay in the same trace and see the decision.
    if (!decision.sample) return {child, std::make_shared<NonRecordingSpan>(sc)};

    SpanData d;
    d.scope = name_;
    d.context = sc;
    if (parent.IsValid()) {
      d.parent_span_id = parent.span_id;
      d.parent_remote = parent.remote;
    }
    d.name = name;
    d.kind = kind;
    d.start_unix_nano = NowUnixNano();
    // Goes through Upsert so that initial attributes follow the same duplicate and limit rules as
    // later ones.
    for (const auto& a : attrs) Upsert(d.attributes, a, d.dropped_attributes);
    auto span = std::make_shared<RecordingSpan>(std::move(d), processor_);
    span->SetContext(sc);
    return {child, span};
  }

 private:
  std::string name_;
  std::shared_ptr<Sampler> sampler_;
  std::shared_ptr<BatchSpanProcessor> processor_;
};

// Clang is tested first because it defines __GNUC__ too.
std::string RuntimeVersion() {
#if defined(__clang__)
  return __clang_version__;
#elif defined(__GNUC__)
  return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

}  // namespace

SDKTracerProvider::SDKTracerProvider(std::shared_ptr<Sampler> sampler,
                                     std::shared_ptr<BatchSpanProcessor> processor)
    : sampler_(std::move(sampler)), processor_(std::move(processor)) {}

std::shared_ptr<Tracer> SDKTracerProvider::GetTracer(const std::string& name) {
  return std::make_shared<SDKTracer>(name, sampler_, processor_);
}

core::Error SDKTracerProvider::Shutdown(const core::Context& ctx) {
  // The processor's shutdown result is the one returned.
  sampler_->Shutdown();
  return processor_->Shutdown(ctx);
}

Resource NewResource(const std::vector<std::pair<std::string, std::string>>& attributes) {
  Resource r;
  auto set = [&r](const std::string& k, const std::string& v) {
    for (auto& [key, value] : r) {
      if (key == k) {
        value = v;
        return;
      }
    }
    r.emplace_back(k, v);
  };
  for (const auto& [k, v] : attributes) set(k, v);
#if defined(__clang__)
  const std::string compiler = "clang";
#else
  const std::string compiler = "gcc";
#endif
  set("process.runtime.name", "cpp");
  set("process.runtime.version", RuntimeVersion());
  set("process.runtime.description",
      "C++" + std::to_string(__cplusplus / 100 % 100) + " built with " + compiler + " " + RuntimeVersion());
  set("telemetry.sdk.name", "vistrel-plugin-sdk");
  set("telemetry.sdk.language", "cpp");
  set("telemetry.sdk.version", "1.0.0");
  return r;
}

core::Result<std::shared_ptr<TracerProvider>> NewTracerProvider(
    const std::string& address, const std::string& sampler_type, double sampler_param,
    const std::string& remote_url, const std::string& remote_service_name,
    const std::vector<std::pair<std::string, std::string>>& attributes) {
  // Returns before the sampler arguments are looked at, so bad ones cause no error when there is
  // no address.
  if (address.empty()) return NewNoopTracerProvider();
  OTLPExporterOptions eo;
  eo.address = address;
  eo.resource = NewResource(attributes);
  auto exporter = NewOTLPExporter(std::move(eo));
  if (!exporter.ok()) return core::Wrap(exporter.error(), "new otel exporter");
  auto sampler = NewOtelSampler(sampler_type, sampler_param, remote_url, remote_service_name);
  if (!sampler.ok()) return core::Wrap(sampler.error(), "new otel SamplerType");
  auto processor = std::make_shared<BatchSpanProcessor>(*exporter);
  // With the ParentBased wrapper the configured sampler decides for root spans, while children
  // follow their parent's flag.
  auto sdk = std::make_shared<SDKTracerProvider>(ParentBased(*sampler), std::move(processor));
  return NewProfilingTracerProvider(std::move(sdk));
}

}  // namespace sdk::backend::tracing
