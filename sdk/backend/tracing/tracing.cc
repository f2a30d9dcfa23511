#include "sdk/backend/tracing/tracing.h"

#include <atomic>
#include <mutex>

#include "sdk/backend/metadata.h"
#include "sdk/core/format.h"
#include "sdk/core/result.h"

namespace sdk::backend::tracing {
namespace {

const core::ContextKey<SpanContext> kSpanContext("tracing.spanContext");
const core::ContextKey<std::string> kBaggage("tracing.baggage");

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; i++) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

bool ParseHex(std::string_view s, std::uint8_t* out, std::size_t n) {
  if (s.size() != n * 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < n; i++) {
    int hi = val(s[2 * i]);
    int lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <std::size_t N>
bool AllZero(const std::array<std::uint8_t, N>& a) {
  for (auto b : a) {
    if (b != 0) return false;
  }
  return true;
}

class NoopSpan : public Span {
 public:
  explicit NoopSpan(SpanContext sc) : sc_(sc) {}
  void SetAttributes(const std::vector<Attribute>&) override {}
  void SetErrorStatus(const std::string&) override {}
  void RecordError(const core::Error&) override {}
  void End() override {}
  SpanContext Context() const override { return sc_; }
  bool IsRecording() const override { return false; }

 private:
  SpanContext sc_;
};

class NoopTracer : public Tracer {
 public:
  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx, const std::string&,
                                                        const std::vector<Attribute>&) override {
    return {ctx, std::make_shared<NoopSpan>(SpanContextFromContext(ctx))};
  }
};

class NoopProvider : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(const std::string&) override { return std::make_shared<NoopTracer>(); }
  core::Error Shutdown(const core::Context&) override { return core::Error(); }
  bool IsNoop() const override { return true; }
};

class W3CTraceContext : public TextMapPropagator {
 public:
  core::Context Extract(const core::Context& ctx, const Getter& get) const override {
    auto tp = get("traceparent");
    if (!tp) return ctx;
    auto sc = ParseTraceparent(*tp);
    if (!sc) return ctx;
    sc->remote = true;
    return ContextWithSpanContext(ctx, *sc);
  }
  void Inject(const core::Context& ctx, const Setter& set) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    if (sc.IsValid()) set("traceparent", FormatTraceparent(sc));
  }
};

class W3CBaggage : public TextMapPropagator {
 public:
  core::Context Extract(const core::Context& ctx, const Getter& get) const override {
    auto b = get("baggage");
    if (!b || b->empty()) return ctx;
    return ctx.WithValue(kBaggage, *b);
  }
  void Inject(const core::Context& ctx, const Setter& set) const override {
    if (const std::string* b = ctx.Value(kBaggage); b && !b->empty()) set("baggage", *b);
  }
};

// uber-trace-id: {trace-id}:{span-id}:{parent-span-id}:{flags}, hex ids that
// may be shorter than their full width.
class Jaeger : public TextMapPropagator {
 public:
  core::Context Extract(const core::Context& ctx, const Getter& get) const override {
    auto v = get("uber-trace-id");
    if (!v) return ctx;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      std::size_t p = v->find(':', start);
      parts.push_back(v->substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + 1;
    }
    if (parts.size() != 4) return ctx;
    SpanContext sc;
    std::string tid = parts[0];
    std::string sid = parts[1];
    if (tid.empty() || tid.size() > 32 || sid.empty() || sid.size() > 16) return ctx;
    tid.insert(0, 32 - tid.size(), '0');
    sid.insert(0, 16 - sid.size(), '0');
    if (!ParseHex(tid, sc.trace_id.data(), 16) || !ParseHex(sid, sc.span_id.data(), 8)) return ctx;
    sc.flags = (parts[3] == "1" || parts[3] == "3") ? 1 : 0;
    sc.remote = true;
    if (!sc.IsValid()) return ctx;
    return ContextWithSpanContext(ctx, sc);
  }
  void Inject(const core::Context& ctx, const Setter& set) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    set("uber-trace-id", sc.TraceIDHex() + ":" + sc.SpanIDHex() + ":0:" + (sc.IsSampled() ? "1" : "0"));
  }
};

class Composite : public TextMapPropagator {
 public:
  explicit Composite(std::vector<std::shared_ptr<TextMapPropagator>> parts) : parts_(std::move(parts)) {}
  core::Context Extract(const core::Context& ctx, const Getter& get) const override {
    core::Context c = ctx;
    for (const auto& p : parts_) c = p->Extract(c, get);
    return c;
  }
  void Inject(const core::Context& ctx, const Setter& set) const override {
    for (const auto& p : parts_) p->Inject(ctx, set);
  }

 private:
  std::vector<std::shared_ptr<TextMapPropagator>> parts_;
};

struct Globals {
  std::mutex mu;
  std::shared_ptr<TracerProvider> provider = NewNoopTracerProvider();
  std::shared_ptr<TextMapPropagator> propagator = std::make_shared<W3CTraceContext>();
  std::shared_ptr<Tracer> tracer;
};

Globals& G() {
  static auto* g = new Globals();
  return *g;
}

// Starts spans on the global provider's tracer and tags them with the
// call's tenant.
class ContextualTracer : public Tracer {
 public:
  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx, const std::string& name,
                                                        const std::vector<Attribute>& attrs) override {
    std::shared_ptr<Tracer> inner;
    {
      std::lock_guard<std::mutex> lock(G().mu);
      inner = G().tracer;
    }
    auto result = inner->Start(ctx, name, attrs);
    std::string tenant = TenantIDFromContext(ctx);
    if (!tenant.empty()) result.second->SetAttributes({{"tenant_id", tenant}});
    return result;
  }
};

}  // namespace

bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanContext::TraceIDHex() const { return Hex(trace_id.data(), 16); }
std::string SpanContext::SpanIDHex() const { return Hex(span_id.data(), 8); }

std::shared_ptr<TracerProvider> NewNoopTracerProvider() { return std::make_shared<NoopProvider>(); }

core::Result<std::shared_ptr<TextMapPropagator>> NewTextMapPropagator(std::string_view text) {
  std::vector<std::shared_ptr<TextMapPropagator>> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = text.find(',', start);
    std::string_view entry =
        text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    if (entry == "w3c") {
      parts.push_back(std::make_shared<W3CTraceContext>());
    } else if (entry == "jaeger") {
      parts.push_back(std::make_shared<Jaeger>());
    } else if (!entry.empty()) {
      return core::NewError("unsupported OpenTelemetry propagator: " + core::Quote(entry));
    }
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (parts.size() == 1) return parts[0];
  if (parts.empty()) {
    parts.push_back(std::make_shared<W3CTraceContext>());
    parts.push_back(std::make_shared<W3CBaggage>());
  }
  return std::shared_ptr<TextMapPropagator>(std::make_shared<Composite>(std::move(parts)));
}

void InitGlobalTracerProvider(std::shared_ptr<TracerProvider> provider,
                              std::shared_ptr<TextMapPropagator> prop) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().provider = std::move(provider);
  G().propagator = std::move(prop);
  G().tracer = G().provider->GetTracer("vistrel-plugin-sdk");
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
  static ContextualTracer* t = [] {
    std::lock_guard<std::mutex> lock(G().mu);
    if (!G().tracer) G().tracer = G().provider->GetTracer("vistrel-plugin-sdk");
    return new ContextualTracer();
  }();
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

std::optional<SpanContext> ParseTraceparent(std::string_view v) {
  // version "-" trace-id "-" parent-id "-" flags; future versions may append.
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  std::uint8_t version = 0;
  if (!ParseHex(v.substr(0, 2), &version, 1) || version == 0xff) return std::nullopt;
  if (version == 0 && v.size() != 55) return std::nullopt;
  if (version != 0 && v.size() > 55 && v[55] != '-') return std::nullopt;
  SpanContext sc;
  if (!ParseHex(v.substr(3, 32), sc.trace_id.data(), 16)) return std::nullopt;
  if (!ParseHex(v.substr(36, 16), sc.span_id.data(), 8)) return std::nullopt;
  if (!ParseHex(v.substr(53, 2), &sc.flags, 1)) return std::nullopt;
  if (!sc.IsValid()) return std::nullopt;
  return sc;
}

std::string FormatTraceparent(const SpanContext& sc) {
  std::uint8_t f = sc.flags & 1;
  return "00-" + sc.TraceIDHex() + "-" + sc.SpanIDHex() + "-" + Hex(&f, 1);
}

}  // namespace sdk::backend::tracing
