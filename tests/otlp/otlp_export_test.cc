// The tracer provider's export path against a real OTLP/gRPC receiver: what
// arrives, and that a collector that refuses, is gone or never answers
// costs the span-ending code nothing and lets Shutdown end by its deadline.
#include <gtest/gtest.h>

#include "sdk/backend/tracing/provider.h"
#include "tests/otlp/receiver.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace sdk::backend::tracing;
using testsupport::OTLPReceiver;
using testsupport::ReceivedSpan;

// ASSERT macros need a void function, so a failure is recorded with EXPECT and reported as null,
// which the tests then assert on.
std::unique_ptr<OTLPReceiver> StartReceiver(const std::string& mode) {
  auto r = OTLPReceiver::Start(mode);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

std::shared_ptr<TracerProvider> Provider(const std::string& address) {
  auto p = NewTracerProvider(address, "const", 1, "", "",
                             {{"service.name", "otlp-test"}, {"service.version", "9.9.9"}});
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? *p : nullptr;
}

// Returns what Shutdown returned; cancel() then releases the timeout context, whether or not the
// limit was reached.
sdk::core::Error ShutdownWithin(TracerProvider& p, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = sdk::core::WithTimeout(sdk::core::Context(), limit);
  sdk::core::Error e = p.Shutdown(ctx);
  cancel();
  return e;
}

// The result points into spans, so the caller must keep that vector alive and unchanged. With
// duplicate names the first one wins.
const ReceivedSpan* ByName(const std::vector<ReceivedSpan>& spans, const std::string& name) {
  for (const auto& s : spans) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

TEST(OTLPExport, SpansArriveDecodedWithTheirResource) {
  auto receiver = StartReceiver("ok");
  ASSERT_NE(receiver, nullptr);
  auto provider = Provider(receiver->address());
  ASSERT_NE(provider, nullptr);
  auto tracer = provider->GetTracer("otlp-test-scope");
  // The traceparent fields are version, trace id, parent span id and flags; the trailing 01 means
  // sampled. Both ids are expected again on the received "handler" span.
  auto host = ParseTraceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  host->remote = true;
  host->trace_state = "congo=t61rcWkgMzE";
  auto [c1, server] = tracer->StartWithKind(ContextWithSpanContext({}, *host), "handler", SpanKind::kServer,
                                            {{"plugin_id", std::string("p")}, {"org_id", std::int64_t{1}}});
  // Starting from c1, the context that carries the server span, is what makes this span its child.
  auto [c2, client] = tracer->StartWithKind(c1, "HTTP Outgoing Request", SpanKind::kClient);
  client->SetAttributes({{"http.status_code", std::int64_t{503}}, {"ratio", 0.25}, {"cached", false}});
  client->AddEvent("retry", {{"attempt", std::int64_t{2}}});
  // Expected below as two effects: an "exception" event after "retry", and an error status with
  // this message.
  Error(*client, sdk::core::NewError("error with HTTP status code 503"));
  client->End();
  server->End();
  // An Error tests true when it is set, so this demands a shutdown without error. It comes before
  // the checks so that they need not wait for a periodic export.
  ASSERT_FALSE(ShutdownWithin(*provider, std::chrono::seconds(5)));

  ASSERT_TRUE(receiver->WaitSpans([](const auto& s) { return s.size() >= 2; }));
  auto spans = receiver->Spans();
  const ReceivedSpan* h = ByName(spans, "handler");
  const ReceivedSpan* c = ByName(spans, "HTTP Outgoing Request");
  // Fatal checks, because both pointers are dereferenced from here on.
  ASSERT_NE(h, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(h->trace_id, "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(h->parent_span_id, "b7ad6b7169203331");
  EXPECT_EQ(h->trace_state, "congo=t61rcWkgMzE");
  // OTLP numbers the span kinds with 2 for server and 3 for client, the value checked further
  // down.
  EXPECT_EQ(h->kind, 2);
  // Attr renders a string with its quotes and a number without, so the text "1" and the integer 1
  // stay distinguishable.
  EXPECT_EQ(h->Attr("plugin_id"), "\"p\"");
  EXPECT_EQ(h->Attr("org_id"), "1");
  EXPECT_EQ(h->Attr("kelvane.profile.id"), "\"" + h->span_id + "\"");
  // 0x301 is 0x001 (sampled) + 0x100 (remoteness is known) + 0x200 (parent is remote). The mask
  // ignores other bits.
  EXPECT_EQ(h->flags & 0x301u, 0x301u);  // sampled, parent known and remote
  EXPECT_EQ(c->trace_id, h->trace_id);
  EXPECT_EQ(c->parent_span_id, h->span_id);
  EXPECT_EQ(c->kind, 3);
  EXPECT_EQ(c->Attr("http.status_code"), "503");
  EXPECT_EQ(c->Attr("ratio"), "0.25");
  EXPECT_EQ(c->Attr("cached"), "false");
  // Status code 2 is OTLP's error status.
  EXPECT_EQ(c->status_code, 2);
  EXPECT_EQ(c->status_message, "error with HTTP status code 503");
  EXPECT_EQ(c->events, (std::vector<std::string>{"retry", "exception"}));
  EXPECT_EQ(c->ResourceAttr("service.name"), "\"otlp-test\"");
  EXPECT_EQ(c->ResourceAttr("service.version"), "\"9.9.9\"");
  EXPECT_EQ(c->ResourceAttr("telemetry.sdk.language"), "\"cpp\"");
  EXPECT_NE(c->ResourceAttr("process.runtime.name"), "");
  // Sent gzip-compressed.
  for (const auto& enc : receiver->Encodings()) EXPECT_EQ(enc, "gzip");
}

// Many spans end while the collector misbehaves: none of them waits for it.
void EndManySpans(TracerProvider& provider) {
  auto tracer = provider.GetTracer("load");
  for (int i = 0; i < 5000; i++) {
    // The empty context gives the span no parent, so these are 5000 separate traces.
    auto [c, s] = tracer->Start({}, "span");
    s->End();
  }
}

TEST(OTLPExport, AnUnavailableCollectorIsRetriedThenGivenUp) {
  auto receiver = StartReceiver("unavailable");
  ASSERT_NE(receiver, nullptr);
  auto provider = Provider(receiver->address());
  ASSERT_NE(provider, nullptr);
  // One full batch goes out at once, and again after a backoff.
  auto tracer = provider->GetTracer("load");
  for (int i = 0; i < 512; i++) tracer->Start({}, "span").second->End();
  // The 512 spans form a single batch, so a second request shows that the first was sent again.
  EXPECT_TRUE(receiver->WaitRequests(2));
  // Shutdown ends the retrying instead of waiting out its deadline.
  EndManySpans(*provider);
  // Giving up on undelivered spans is not reported as an error, even with 5000 more just ended.
  EXPECT_FALSE(ShutdownWithin(*provider, std::chrono::seconds(5)));
  EXPECT_TRUE(receiver->Spans().empty());
}

// Uses a cancel in place of a timed deadline, so the test does not depend on how fast the export
// reaches the collector.
TEST(OTLPExport, AHangingCollectorEndsWithTheShutdownDeadline) {
  auto receiver = StartReceiver("hang");
  ASSERT_NE(receiver, nullptr);
  auto provider = Provider(receiver->address());
  ASSERT_NE(provider, nullptr);
  EndManySpans(*provider);
  auto [ctx, cancel] = sdk::core::WithCancel(sdk::core::Context());
  // cancel is a structured binding, which C++17 lambdas cannot capture by plain reference; the
  // init-capture copies it instead.
  std::thread deadline([&, cancel = cancel] {
    // The deadline comes once the collector holds an export.
    receiver->WaitRequests(1);
    cancel();
  });
  sdk::core::Error e = provider->Shutdown(ctx);
  // Must be joined before the locals it refers to go away; destroying a joinable thread would also
  // terminate the process.
  deadline.join();
  // The error has to be the cancellation itself, which shows that Shutdown ended because of the
  // context.
  EXPECT_TRUE(sdk::core::Is(e, sdk::core::Canceled())) << e.message();
  EXPECT_GE(receiver->Requests(), 1);
}

TEST(OTLPExport, ANonexistentCollectorCostsNothing) {
  // Only the port number is used and the test starts no receiver on it, so the provider has
  // nothing to connect to.
  int port = testsupport::FreePort();
  auto provider = Provider("127.0.0.1:" + std::to_string(port));
  ASSERT_NE(provider, nullptr);
  EndManySpans(*provider);
  EXPECT_FALSE(ShutdownWithin(*provider, std::chrono::seconds(5)));
}

}  // namespace
