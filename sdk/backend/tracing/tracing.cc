#include "sdk/backend/tracing/tracing.h"

#include <mutex>

#include "sdk/backend/metadata.h"

namespace sdk::backend::tracing {
namespace {

const core::ContextKey<SpanContext> kSpanContext("tracing.spanContext");
const core::ContextKey<std::string> kBaggage("tracing.baggage");

// The tracer of a process without tracing: named with the plugin SDK's
// module path.
constexpr const char* kSDKTracerName = "github.com/vistrel/vistrel-plugin-sdk-cpp/backend";

template <std::size_t N>
bool AllZero(const std::array<std::uint8_t, N>& a) {
  for (auto b : a) {
    if (b != 0) return false;
  }
  return true;
}

class NoopTracer : public Tracer {
 public:
  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx, const std::string&,
                                                        const std::vector<Attribute>&) override {
    return {ctx, std::make_shared<NonRecordingSpan>(SpanContextFromContext(ctx))};
  }
};

class NoopProvider : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(const std::string&) override { return std::make_shared<NoopTracer>(); }
  core::Error Shutdown(const core::Context&) override { return core::Error(); }
  bool IsNoop() const override { return true; }
};

struct Globals {
  std::mutex mu;
  std::shared_ptr<TracerProvider> provider = NewNoopTracerProvider();
  std::shared_ptr<TextMapPropagator> propagator = *NewTextMapPropagator("w3c");
  std::shared_ptr<Tracer> tracer;
};

Globals& G() {
  static auto* g = new Globals();
  return *g;
}

std::shared_ptr<Tracer> InnerTracer() {
  std::lock_guard<std::mutex> lock(G().mu);
  if (!G().tracer) G().tracer = G().provider->GetTracer(kSDKTracerName);
  return G().tracer;
}

// Starts spans on the installed tracer and tags them with the call's
// tenant.
class ContextualTracer : public Tracer {
 public:
  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx, const std::string& name,
                                                        const std::vector<Attribute>& attrs) override {
    return StartWithKind(ctx, name, SpanKind::kInternal, attrs);
  }
  std::pair<core::Context, std::shared_ptr<Span>> StartWithKind(
      const core::Context& ctx, const std::string& name, SpanKind kind,
      const std::vector<Attribute>& attrs) override {
    auto result = InnerTracer()->StartWithKind(ctx, name, kind, attrs);
    std::string tenant = TenantIDFromContext(ctx);
    if (!tenant.empty()) result.second->SetAttributes({{"tenant_id", tenant}});
    return result;
  }
};

}  // namespace

bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanContext::TraceIDHex() const { return HexBytes(trace_id.data(), 16); }
std::string SpanContext::SpanIDHex() const { return HexBytes(span_id.data(), 8); }

std::string HexBytes(const std::uint8_t* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; i++) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

std::shared_ptr<TracerProvider> NewNoopTracerProvider() { return std::make_shared<NoopProvider>(); }

void InitGlobalTracerProvider(std::shared_ptr<TracerProvider> provider,
                              std::shared_ptr<TextMapPropagator> prop) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().provider = std::move(provider);
  G().propagator = std::move(prop);
  G().tracer.reset();
}

void SetDefaultTracerInner(std::shared_ptr<Tracer> inner) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().tracer = std::move(inner);
}

std::shared_ptr<TracerProvider> GlobalTracerProvider() {
  std::lock_guard<std::mutex> lock(G().mu);
  return G().provider;
}

const TextMapPropagator& GlobalPropagator() {
  std::lock_guard<std::mutex> lock(G().mu);
  return *G().propagator;
}

Tracer& DefaultTracer() {
  static auto* t = new ContextualTracer();
  return *t;
}

core::Error Error(Span& span, const core::Error& err) {
  if (err) {
    span.SetErrorStatus(err.message());
    span.RecordError(err);
  }
  return err;
}

SpanContext SpanContextFromContext(const core::Context& ctx) {
  const SpanContext* sc = ctx.Value(kSpanContext);
  return sc ? *sc : SpanContext{};
}

core::Context ContextWithSpanContext(const core::Context& ctx, const SpanContext& sc) {
  return ctx.WithValue(kSpanContext, sc);
}

std::string BaggageFromContext(const core::Context& ctx) {
  const std::string* b = ctx.Value(kBaggage);
  return b ? *b : std::string();
}

core::Context ContextWithBaggage(const core::Context& ctx, std::string baggage) {
  return ctx.WithValue(kBaggage, std::move(baggage));
}

}  // namespace sdk::backend::tracing
