// Text-map propagators: W3C trace context and baggage, Jaeger's
// uber-trace-id, and their composites.
#include <string>
#include <vector>

#include "sdk/backend/tracing/tracing.h"
#include "sdk/core/format.h"

namespace sdk::backend::tracing {
namespace {

// Accepts exactly 2n lowercase digits, so 4f becomes 4 * 16 + 15 = 79. On failure out may already
// be partly written, and callers discard it.
bool ParseHexInto(std::string_view s, std::uint8_t* out, std::size_t n) {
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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps empty parts: "a,,b" gives three, and an empty text gives one empty part. The parts are
// views into s, whose storage must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return parts;
}

// A tracestate worth passing on: at most 32 well-formed list members.
// Anything else is dropped whole, as a malformed header must not leak
// half-parsed vendor data downstream.
std::string CleanTraceState(std::string_view v) {
  std::string out;
  int members = 0;
  for (std::string_view m : Split(v, ',')) {
    m = Trim(m);
    if (m.empty()) continue;
    std::size_t eq = m.find('=');
    // eq is also the key's length, so this refuses an empty key, an empty value and a key over 256
    // characters.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == m.size() || eq > 256) return "";
    for (char c : m) {
      // Bytes above 0x7f are refused whether char is signed or not: they are either negative or
      // greater than 0x7e.
      if (c < 0x20 || c > 0x7e) return "";
    }
    // Empty members were skipped before this count; a 33rd real one voids the whole list.
    if (++members > 32) return "";
    if (!out.empty()) out += ',';
    out.append(m);
  }
  return out;
}

class W3CTraceContext : public TextMapPropagator {
 public:
  // A missing or malformed traceparent leaves ctx as it was, and tracestate is then not even read,
  // since it has no meaning without its parent.
  core::Context Extract(const core::Context& ctx, const Getter& get) const override {
    auto tp = get("traceparent");
    if (!tp) return ctx;
    auto sc = ParseTraceparent(Trim(*tp));
    if (!sc) return ctx;
    sc->remote = true;
    if (auto ts = get("tracestate")) sc->trace_state = CleanTraceState(*ts);
    return ContextWithSpanContext(ctx, *sc);
  }
  void Inject(const core::Context& ctx, const Setter& set) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    set("traceparent", FormatTraceparent(sc));
    if (!sc.trace_state.empty()) set("tracestate", sc.trace_state);
  }
};

// Members with an empty key or no "=" are dropped; the rest, with their
// properties, pass on unchanged.
std::string CleanBaggage(std::string_view v) {
  // For example, "a=1, =2,b,c=3;p" becomes "a=1,c=3;p".
  std::string out;
  for (std::string_view m : Split(v, ',')) {
    m = Trim(m);
    std::size_t eq = m.find('=');
    if (eq == std::string_view::npos || Trim(m.substr(0, eq)).empty()) continue;
    if (!out.empty()) out += ',';
    out.append(m);
  }
  return out;
}

class W3CBaggage : public TextMapPropagator {
 public:
  core::Context Extract(const core::Context& ctx, const Getter& get) const override {
    auto b = get("baggage");
    if (!b) return ctx;
    std::string clean = CleanBaggage(*b);
    // With nothing usable in the header, baggage already in ctx stays in place.
    if (clean.empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(clean));
  }
  void Inject(const core::Context& ctx, const Setter& set) const override {
    std::string b = BaggageFromContext(ctx);
    if (!b.empty()) set("baggage", std::move(b));
  }
};

// uber-trace-id: {trace-id}:{span-id}:{parent-span-id}:{flags}, hex ids that
// may be shorter than their full width; flag bit 1 is "sampled", bit 2
// "debug" (which implies sampled).
class Jaeger : public TextMapPropagator {
 public:
  core::Context Extract(const core::Context& ctx, const Getter& get) const override {
    auto v = get("uber-trace-id");
    if (!v) return ctx;
    // Kept in a named variable because the parts below are views into it.
    std::string decoded = UnescapeColons(*v);
    auto parts = Split(decoded, ':');
    // All four fields must be present, though the third, the parent span ID, is not used.
    if (parts.size() != 4) return ctx;
    std::string tid(parts[0]);
    std::string sid(parts[1]);
    if (tid.empty() || tid.size() > 32 || sid.empty() || sid.size() > 16) return ctx;
    // Left-padding restores the full width without changing the value: the trace ID abc becomes 29
    // zeros followed by abc.
    tid.insert(0, 32 - tid.size(), '0');
    sid.insert(0, 16 - sid.size(), '0');
    SpanContext sc;
    if (!ParseHexInto(tid, sc.trace_id.data(), 16) || !ParseHexInto(sid, sc.span_id.data(), 8)) return ctx;
    std::string_view flags = parts[3];
    if (flags.empty() || flags.size() > 2) return ctx;
    int f = 0;
    for (char c : flags) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return ctx;
      f = f * 16 + d;
    }
    // Both sampled and debug map to the one sampled flag: 1, 2 and 3 give 1, while 4 gives 0.
    sc.flags = (f & 0x3) != 0 ? 1 : 0;
    sc.remote = true;
    if (!sc.IsValid()) return ctx;
    return ContextWithSpanContext(ctx, sc);
  }
  // The parent field is sent as 0 and the debug bit is not passed on, so a debug trace continues
  // as merely sampled.
  void Inject(const core::Context& ctx, const Setter& set) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    set("uber-trace-id", sc.TraceIDHex() + ":" + sc.SpanIDHex() + ":0:" + (sc.IsSampled() ? "1" : "0"));
  }

 private:
  // Some clients URL-encode the header value.
  static std::string UnescapeColons(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); i++) {
      // Only the escaped colon is decoded, in either case, so "a%3Ab" becomes "a:b". Other
      // escapes, and a sequence cut off at the end, are copied as they are.
      if (v[i] == '%' && i + 2 < v.size() && v[i + 1] == '3' && (v[i + 2] == 'A' || v[i + 2] == 'a')) {
        out += ':';
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
};

class Composite : public TextMapPropagator {
 public:
  explicit Composite(std::vector<std::shared_ptr<TextMapPropagator>> parts) : parts_(std::move(parts)) {}
  core::Context Extract(const core::Context& ctx, const Getter& get) const override {
    core::Context c = ctx;
    // Each part starts from the context the one before it returned, so when several trace headers
    // are valid, the last part listed sets the span context.
    for (const auto& p : parts_) c = p->Extract(c, get);
    return c;
  }
  void Inject(const core::Context& ctx, const Setter& set) const override {
    for (const auto& p : parts_) p->Inject(ctx, set);
  }

 private:
  std::vector<std::shared_ptr<TextMapPropagator>> parts_;
};

}  // namespace

// Entries must match exactly, without surrounding spaces; empty ones are skipped and an unknown
// one fails the whole list. Naming w3c selects trace context alone, whereas an empty list gives
// trace context and baggage together.
core::Result<std::shared_ptr<TextMapPropagator>> NewTextMapPropagator(std::string_view text) {
  std::vector<std::shared_ptr<TextMapPropagator>> parts;
  for (std::string_view entry : Split(text, ',')) {
    if (entry == "w3c") {
      parts.push_back(std::make_shared<W3CTraceContext>());
    } else if (entry == "jaeger") {
      parts.push_back(std::make_shared<Jaeger>());
    } else if (!entry.empty()) {
      return core::NewError("unsupported OpenTelemetry propagator: " + core::Quote(entry));
    }
  }
  if (parts.size() == 1) return parts[0];
  if (parts.empty()) {
    parts.push_back(std::make_shared<W3CTraceContext>());
    parts.push_back(std::make_shared<W3CBaggage>());
  }
  return std::shared_ptr<TextMapPropagator>(std::make_shared<Composite>(std::move(parts)));
}

// Returns nothing for malformed input and leaves remote for the caller to set. The minimum of 55
// characters is 2 + 32 + 16 + 2 digits and three dashes; testing it first keeps the fixed offsets
// below within the text.
std::optional<SpanContext> ParseTraceparent(std::string_view v) {
  // version "-" trace-id "-" parent-id "-" flags; future versions may append.
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  std::uint8_t version = 0;
  if (!ParseHexInto(v.substr(0, 2), &version, 1) || version == 0xff) return std::nullopt;
  // Version 0 allows no extra text, while a later version may continue after another dash. Version
  // ff is invalid in the W3C format.
  if (version == 0 && v.size() != 55) return std::nullopt;
  if (version != 0 && v.size() > 55 && v[55] != '-') return std::nullopt;
  SpanContext sc;
  if (!ParseHexInto(v.substr(3, 32), sc.trace_id.data(), 16)) return std::nullopt;
  if (!ParseHexInto(v.substr(36, 16), sc.span_id.data(), 8)) return std::nullopt;
  if (!ParseHexInto(v.substr(53, 2), &sc.flags, 1)) return std::nullopt;
  if (!sc.IsValid()) return std::nullopt;
  return sc;
}

std::string FormatTraceparent(const SpanContext& sc) {
  // Only the sampled bit is sent on, so flags parsed as 03 go out as 01, and the version is
  // written as 00 whatever version came in.
  std::uint8_t f = sc.flags & 1;
  return "00-" + sc.TraceIDHex() + "-" + sc.SpanIDHex() + "-" + HexBytes(&f, 1);
}

}  // namespace sdk::backend::tracing
