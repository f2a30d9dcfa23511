// Spans and trace-context propagation. With tracing off the default tracer
// records nothing but still carries the caller's trace context, so the
// host's trace id reaches log lines and outgoing requests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace sdk::backend::tracing {

struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::uint8_t flags = 0;
  bool remote = false;
  // W3C tracestate, passed on unchanged to children and outgoing requests.
  std::string trace_state;
  bool IsValid() const;
  bool IsSampled() const { return (flags & 1) != 0; }
  std::string TraceIDHex() const;
  std::string SpanIDHex() const;
};

using AttrValue = std::variant<std::string, std::int64_t, double, bool>;
struct Attribute {
  std::string key;
  AttrValue value;
};

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };

class Span {
 public:
  virtual ~Span() = default;
  virtual void SetAttributes(const std::vector<Attribute>& attrs) = 0;
  virtual void AddEvent(const std::string& name, const std::vector<Attribute>& attrs = {}) {
    (void)name;
    (void)attrs;
  }
  virtual void SetErrorStatus(const std::string& description) = 0;
  virtual void RecordError(const core::Error& err) = 0;
  virtual void End() = 0;
  virtual SpanContext Context() const = 0;
  virtual bool IsRecording() const = 0;
};

// A span that records nothing but carries its context: the no-op tracer's,
// and a sampled-out span's, whose own ID still takes the unsampled decision
// on to children and downstream services.
class NonRecordingSpan : public Span {
 public:
  explicit NonRecordingSpan(SpanContext sc) : sc_(std::move(sc)) {}
  void SetAttributes(const std::vector<Attribute>&) override {}
  void SetErrorStatus(const std::string&) override {}
  void RecordError(const core::Error&) override {}
  void End() override {}
  SpanContext Context() const override { return sc_; }
  bool IsRecording() const override { return false; }

 private:
  SpanContext sc_;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // The returned context carries the new span.
  virtual std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx,
                                                                const std::string& name,
                                                                const std::vector<Attribute>& attrs = {}) = 0;
  // Tracers that record spans keep the kind; the others ignore it.
  virtual std::pair<core::Context, std::shared_ptr<Span>> StartWithKind(
      const core::Context& ctx, const std::string& name, SpanKind kind,
      const std::vector<Attribute>& attrs = {}) {
    (void)kind;
    return Start(ctx, name, attrs);
  }
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(const std::string& name) = 0;
  virtual core::Error Shutdown(const core::Context& ctx) = 0;
  virtual bool IsNoop() const { return false; }
};

// A provider whose spans record nothing and pass the parent context on.
std::shared_ptr<TracerProvider> NewNoopTracerProvider();

// Makes the default tracer start its spans on inner (SetupTracer: the
// provider's tracer named with the plugin ID).
void SetDefaultTracerInner(std::shared_ptr<Tracer> inner);

// Text-map propagation over a header-like carrier.
using Getter = std::function<std::optional<std::string>(std::string_view key)>;
using Setter = std::function<void(std::string_view key, std::string value)>;

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual core::Context Extract(const core::Context& ctx, const Getter& get) const = 0;
  virtual void Inject(const core::Context& ctx, const Setter& set) const = 0;
};

// "w3c", "jaeger" or a comma-separated list; empty gives W3C trace context
// plus baggage.
core::Result<std::shared_ptr<TextMapPropagator>> NewTextMapPropagator(std::string_view text);

// Process-wide state.
void InitGlobalTracerProvider(std::shared_ptr<TracerProvider> provider,
                              std::shared_ptr<TextMapPropagator> prop);
std::shared_ptr<TracerProvider> GlobalTracerProvider();
const TextMapPropagator& GlobalPropagator();
Tracer& DefaultTracer();

// Sets the span's status to error, records the error and returns it.
core::Error Error(Span& span, const core::Error& err);

SpanContext SpanContextFromContext(const core::Context& ctx);
core::Context ContextWithSpanContext(const core::Context& ctx, const SpanContext& sc);

// W3C traceparent: 00-<32 hex>-<16 hex>-<2 hex>.
std::optional<SpanContext> ParseTraceparent(std::string_view value);
std::string FormatTraceparent(const SpanContext& sc);

// The W3C baggage list of a context ("k1=v1,k2=v2;prop"), empty when none.
std::string BaggageFromContext(const core::Context& ctx);
core::Context ContextWithBaggage(const core::Context& ctx, std::string baggage);

// Lower-case hexadecimal of n bytes.
std::string HexBytes(const std::uint8_t* p, std::size_t n);

}  // namespace sdk::backend::tracing
