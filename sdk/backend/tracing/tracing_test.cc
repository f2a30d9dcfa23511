#include "sdk/backend/tracing/tracing.h"

#include <gtest/gtest.h>

#include <map>

#include "sdk/backend/metadata.h"

namespace sdk::backend::tracing {
namespace {

using Carrier = std::map<std::string, std::string>;

Getter MapGetter(const Carrier& m) {
  return [&m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

Carrier InjectAll(const TextMapPropagator& p, const core::Context& ctx) {
  Carrier out;
  p.Inject(ctx, [&](std::string_view k, std::string v) { out[std::string(k)] = std::move(v); });
  return out;
}

std::shared_ptr<TextMapPropagator> Prop(std::string_view text) {
  auto p = NewTextMapPropagator(text);
  EXPECT_TRUE(p.ok()) << text;
  return p.ok() ? *p : nullptr;
}

const char* kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(Tracing, TraceparentRoundTrip) {
  auto sc = ParseTraceparent(kTraceparent);
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->TraceIDHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_TRUE(sc->IsSampled());
  EXPECT_EQ(FormatTraceparent(*sc), kTraceparent);
  // A later version may append fields; version 00 may not.
  EXPECT_TRUE(ParseTraceparent("01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra").has_value());
  for (const char* bad : {"", "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra",
                          "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                          "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0g"}) {
    EXPECT_FALSE(ParseTraceparent(bad).has_value()) << bad;
  }
}

TEST(Tracing, PropagatorTexts) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {{"", ""},
               {"w3c", ""},
               {"jaeger", ""},
               {"jaeger,w3c", ""},
               {"w3c,,", ""},
               {",", ""},
               {"b3", "unsupported OpenTelemetry propagator: \"b3\""},
               {"w3c,b3", "unsupported OpenTelemetry propagator: \"b3\""},
               {"w3c, jaeger", "unsupported OpenTelemetry propagator: \" jaeger\""},
               {"W3C", "unsupported OpenTelemetry propagator: \"W3C\""}};
  for (const auto& c : cases) {
    auto p = NewTextMapPropagator(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(p.ok()) << c.text;
    } else {
      ASSERT_FALSE(p.ok()) << c.text;
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
}

TEST(Tracing, CompositesRunInTheGivenOrder) {
  Carrier both = {{"traceparent", kTraceparent}, {"uber-trace-id", "abc:def:0:1"}};
  // Each propagator extracts over what the previous one found: the last
  // listed wins when both carry a context.
  EXPECT_EQ(SpanContextFromContext(Prop("jaeger,w3c")->Extract({}, MapGetter(both))).TraceIDHex(),
            "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(SpanContextFromContext(Prop("w3c,jaeger")->Extract({}, MapGetter(both))).TraceIDHex(),
            "00000000000000000000000000000abc");
  // Both inject, Jaeger's header first.
  core::Context ctx = Prop("w3c")->Extract({}, MapGetter(both));
  Carrier out = InjectAll(*Prop("jaeger,w3c"), ctx);
  EXPECT_EQ(out["traceparent"], kTraceparent);
  EXPECT_EQ(out["uber-trace-id"], "4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1");
  // "w3c,," is W3C trace context alone: no baggage.
  Carrier bag = {{"traceparent", kTraceparent}, {"baggage", "user=alice"}};
  Carrier w3c_only = InjectAll(*Prop("w3c,,"), Prop("w3c,,")->Extract({}, MapGetter(bag)));
  EXPECT_EQ(w3c_only.count("baggage"), 0u);
  EXPECT_EQ(w3c_only["traceparent"], kTraceparent);
}

TEST(Tracing, W3CTraceContextAndBaggage) {
  auto p = Prop("");  // trace context plus baggage
  Carrier in = {{"traceparent", kTraceparent},
                {"tracestate", "vendor=abc, other=x"},
                {"baggage", "user=alice;p=1, =bad,noeq, tenant=t%201"}};
  core::Context ctx = p->Extract({}, MapGetter(in));
  SpanContext sc = SpanContextFromContext(ctx);
  EXPECT_TRUE(sc.remote);
  EXPECT_EQ(sc.trace_state, "vendor=abc,other=x");
  EXPECT_EQ(BaggageFromContext(ctx), "user=alice;p=1,tenant=t%201");
  Carrier out = InjectAll(*p, ctx);
  EXPECT_EQ(out["traceparent"], kTraceparent);
  EXPECT_EQ(out["tracestate"], "vendor=abc,other=x");
  EXPECT_EQ(out["baggage"], "user=alice;p=1,tenant=t%201");
  // A malformed tracestate is dropped whole, a bad traceparent leaves the
  // context as it was.
  Carrier bad = {{"traceparent", kTraceparent}, {"tracestate", "vendor=abc,broken"}};
  EXPECT_EQ(SpanContextFromContext(p->Extract({}, MapGetter(bad))).trace_state, "");
  Carrier invalid = {{"traceparent", "00-xyz"}};
  EXPECT_FALSE(SpanContextFromContext(p->Extract({}, MapGetter(invalid))).IsValid());
  // Nothing to carry: nothing injected.
  EXPECT_TRUE(InjectAll(*p, core::Context()).empty());
}

TEST(Tracing, JaegerUberTraceID) {
  auto p = Prop("jaeger");
  struct Case {
    const char* header;
    const char* trace_id;  // empty: not extracted
    const char* span_id;
    bool sampled;
  } cases[] = {
      {"abc:def:0:1", "00000000000000000000000000000abc", "0000000000000def", true},
      {"4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:0", "4bf92f3577b34da6a3ce929d0e0e4736",
       "00f067aa0ba902b7", false},
      {"abc%3Adef%3A0%3A3", "00000000000000000000000000000abc", "0000000000000def", true},  // debug flag
      {"abc:def:0:2", "00000000000000000000000000000abc", "0000000000000def", true},
      {"abc:def:0", "", "", false},
      {"0:def:0:1", "", "", false},
      {"abc:0:0:1", "", "", false},
      {"xyz:def:0:1", "", "", false},
      {"abc:def:0:zz", "", "", false},
      {"111111111111111111111111111111111:def:0:1", "", "", false},
  };
  for (const auto& c : cases) {
    Carrier in = {{"uber-trace-id", c.header}};
    SpanContext sc = SpanContextFromContext(p->Extract({}, MapGetter(in)));
    if (*c.trace_id == '\0') {
      EXPECT_FALSE(sc.IsValid()) << c.header;
      continue;
    }
    EXPECT_EQ(sc.TraceIDHex(), c.trace_id) << c.header;
    EXPECT_EQ(sc.SpanIDHex(), c.span_id) << c.header;
    EXPECT_EQ(sc.IsSampled(), c.sampled) << c.header;
  }
  Carrier in = {{"uber-trace-id", "abc:def:0:1"}};
  EXPECT_EQ(InjectAll(*p, p->Extract({}, MapGetter(in)))["uber-trace-id"],
            "00000000000000000000000000000abc:0000000000000def:0:1");
}

TEST(Tracing, NoopSpansCarryTheCallersContext) {
  InitGlobalTracerProvider(NewNoopTracerProvider(), Prop("w3c"));
  auto sc = ParseTraceparent(kTraceparent);
  core::Context ctx = ContextWithSpanContext(core::Context(), *sc);
  auto [child, span] = DefaultTracer().Start(WithTenantID(ctx, "t1"), "sdk.queryData");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_EQ(span->Context().TraceIDHex(), sc->TraceIDHex());
  EXPECT_EQ(SpanContextFromContext(child).TraceIDHex(), sc->TraceIDHex());
  core::Error e = core::NewError("x");
  EXPECT_TRUE(Error(*span, e).same(e));
  span->End();
}

}  // namespace
}  // namespace sdk::backend::tracing
