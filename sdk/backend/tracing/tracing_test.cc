#include "sdk/backend/tracing/tracing.h"

#include <gtest/gtest.h>

#include <map>

#include "sdk/backend/metadata.h"

namespace sdk::backend::tracing {
namespace {

Getter MapGetter(const std::map<std::string, std::string>& m) {
  return [&m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Tracing, TraceparentRoundTrip) {
  const std::string tp = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  auto sc = ParseTraceparent(tp);
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->TraceIDHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_TRUE(sc->IsSampled());
  EXPECT_EQ(FormatTraceparent(*sc), tp);
  for (const char* bad : {"", "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra",
                          "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                          "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"}) {
    EXPECT_FALSE(ParseTraceparent(bad).has_value()) << bad;
  }
}

TEST(Tracing, PropagatorsByText) {
  std::map<std::string, std::string> carrier = {
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
      {"uber-trace-id", "abc:def:0:1"}};
  auto w3c = NewTextMapPropagator("w3c,,");
  ASSERT_TRUE(w3c.ok());
  EXPECT_EQ(SpanContextFromContext((*w3c)->Extract(core::Context(), MapGetter(carrier))).TraceIDHex(),
            "4bf92f3577b34da6a3ce929d0e0e4736");
  auto jaeger_first = NewTextMapPropagator("w3c,jaeger");
  ASSERT_TRUE(jaeger_first.ok());
  // The later propagator wins when both carry a context.
  EXPECT_EQ(
      SpanContextFromContext((*jaeger_first)->Extract(core::Context(), MapGetter(carrier))).TraceIDHex(),
      "00000000000000000000000000000abc");
  EXPECT_EQ(NewTextMapPropagator("b3").error().message(), "unsupported OpenTelemetry propagator: \"b3\"");
  std::map<std::string, std::string> out;
  auto ctx = (*w3c)->Extract(core::Context(), MapGetter(carrier));
  (*w3c)->Inject(ctx, [&](std::string_view k, std::string v) { out[std::string(k)] = v; });
  EXPECT_EQ(out["traceparent"], carrier["traceparent"]);
}

TEST(Tracing, NoopSpansCarryTheCallersContext) {
  auto sc = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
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
