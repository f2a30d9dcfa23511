/*
 * Runs the providers, the batch processor, the profiling wrapper and the default tracer against an
 * in-memory exporter. Most tests start and end spans, shut the provider or processor down so that
 * queued spans are flushed, and only then read what the exporter kept. The exporter can be held,
 * which lets the queue tests fix exactly what is in flight and what is still queued. The last
 * tests check resource attributes and the errors of NewTracerProvider.
 */
#include "sdk/backend/tracing/provider.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "sdk/backend/metadata.h"
#include "sdk/backend/tracing/profile_labels.h"
#include "sdk/backend/tracing/profiling_span.h"

namespace sdk::backend::tracing {
namespace {

// Keeps what it is given; can be made to hold every export until released
// or cancelled, like a collector that never answers.
class RecordingExporter : public SpanExporter {
 public:
  // Counts the call before it may block, so WaitExports can see an export that is still held. A
  // cancelled export returns without storing its batch.
  void Export(const std::vector<SpanData>& batch, std::chrono::steady_clock::time_point) override {
    std::unique_lock<std::mutex> lock(mu_);
    exports_++;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_ || cancelled_; });
    if (cancelled_) return;
    spans_.insert(spans_.end(), batch.begin(), batch.end());
  }
  // Nothing resets cancelled_, so exports after this one also return with nothing stored.
  void Cancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  // Waits until n exports have begun, not until they have finished; a test that holds the exporter
  // would otherwise wait forever.
  void WaitExports(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return exports_ >= n; });
  }
  // Returns a copy, as the processor may still be exporting on another thread.
  std::vector<SpanData> Spans() {
    std::lock_guard<std::mutex> lock(mu_);
    return spans_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool cancelled_ = false;
  int exports_ = 0;
  std::vector<SpanData> spans_;
};

// Returns null for a missing key, which the tests use to check absence. The pointer refers into
// attrs and is good only while that vector lives unchanged.
const AttrValue* Find(const std::vector<Attribute>& attrs, const std::string& key) {
  for (const auto& a : attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

// The context bounds the shutdown, so a flush that hangs fails the test rather than blocking it. A
// true core::Error means failure, hence the ASSERT_FALSE at the callers.
core::Error ShutdownWithin(TracerProvider& p, std::chrono::seconds s) {
  auto [ctx, cancel] = core::WithTimeout(core::Context(), s);
  core::Error e = p.Shutdown(ctx);
  cancel();
  return e;
}

// Builds a remote parent, a server span under it and an inner span under that, then a separate
// root, and compares the exported data with what was set.
TEST(Provider, SpansCarryIDsParentsAttributesEventsAndStatus) {
  auto exporter = std::make_shared<RecordingExporter>();
  auto processor = std::make_shared<BatchSpanProcessor>(exporter);
  SDKTracerProvider provider(ParentBased(AlwaysSample()), processor);
  auto tracer = provider.GetTracer("scope-a");

  auto host = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // Set by hand so that parent_remote can be checked: true for outer, whose parent is this
  // context, and false for inner, whose parent is local.
  host->remote = true;
  host->trace_state = "vendor=1";
  core::Context ctx = ContextWithSpanContext(core::Context(), *host);
  auto [c1, outer] = tracer->StartWithKind(ctx, "outer", SpanKind::kServer, {{"a", std::string("1")}});
  auto [c2, inner] = tracer->Start(c1, "inner");
  // The key n comes twice in one call, first 5 and then 6; the later value replaces the earlier
  // one, so 6 is expected below.
  inner->SetAttributes({{"n", std::int64_t{5}}, {"f", 1.5}, {"b", true}, {"n", std::int64_t{6}}});
  inner->AddEvent("checkpoint", {{"k", std::string("v")}});
  // Expected to leave two marks on the span: an exception event and an error status, both carrying
  // "boom".
  Error(*inner, core::NewError("boom"));
  // Spans are exported in the order they end, so inner becomes spans[0], outer spans[1] and root
  // spans[2].
  inner->End();
  inner->SetAttributes({{"late", true}});  // after End: ignored
  outer->End();
  outer->End();  // twice: exported once
  auto [c3, root] = tracer->Start(core::Context(), "root");
  root->End();
  ASSERT_FALSE(ShutdownWithin(provider, std::chrono::seconds(5)));

  auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 3u);
  const SpanData& in = spans[0];
  const SpanData& out = spans[1];
  EXPECT_EQ(out.name, "outer");
  EXPECT_EQ(out.scope, "scope-a");
  EXPECT_EQ(out.kind, SpanKind::kServer);
  EXPECT_EQ(out.context.TraceIDHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(out.parent_span_id, host->span_id);
  EXPECT_TRUE(out.parent_remote);
  EXPECT_EQ(out.context.trace_state, "vendor=1");
  EXPECT_EQ(in.context.trace_id, out.context.trace_id);
  EXPECT_EQ(in.parent_span_id, out.context.span_id);
  EXPECT_FALSE(in.parent_remote);
  EXPECT_NE(in.context.span_id, out.context.span_id);
  EXPECT_EQ(std::get<std::int64_t>(*Find(in.attributes, "n")), 6);
  EXPECT_EQ(std::get<double>(*Find(in.attributes, "f")), 1.5);
  EXPECT_EQ(Find(in.attributes, "late"), nullptr);
  // One event comes from AddEvent and one from the recorded error, in that order.
  ASSERT_EQ(in.events.size(), 2u);
  EXPECT_EQ(in.events[0].name, "checkpoint");
  EXPECT_EQ(in.events[1].name, "exception");
  EXPECT_EQ(std::get<std::string>(*Find(in.events[1].attributes, "exception.message")), "boom");
  EXPECT_EQ(in.status, StatusCode::kError);
  EXPECT_EQ(in.status_message, "boom");
  EXPECT_LE(in.start_unix_nano, in.end_unix_nano);
  EXPECT_EQ(SpanContextFromContext(c2).span_id, in.context.span_id);
  // A new root gets a trace of its own.
  EXPECT_NE(spans[2].context.trace_id, out.context.trace_id);
  // A root has no parent, so its parent ID stays all zeros.
  EXPECT_EQ(spans[2].parent_span_id, (std::array<std::uint8_t, 8>{}));
}

// Checks that an unsampled root still yields a valid context, that its child shares the trace ID,
// and that neither of them is exported.
TEST(Provider, UnsampledSpansPassTheirDecisionOn) {
  auto exporter = std::make_shared<RecordingExporter>();
  SDKTracerProvider provider(ParentBased(NeverSample()), std::make_shared<BatchSpanProcessor>(exporter));
  auto tracer = provider.GetTracer("t");
  auto [c1, root] = tracer->Start(core::Context(), "root");
  EXPECT_FALSE(root->IsRecording());
  SpanContext sc = root->Context();
  EXPECT_TRUE(sc.IsValid());
  EXPECT_FALSE(sc.IsSampled());
  auto [c2, child] = tracer->Start(c1, "child");
  EXPECT_EQ(child->Context().trace_id, sc.trace_id);
  child->End();
  root->End();
  // A sampled remote parent is followed even with a root sampler that
  // samples nothing.
  auto host = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // The trailing 01 of the traceparent is the sampled flag. ParentBased follows it and does not
  // ask NeverSample.
  auto [c3, followed] = tracer->Start(ContextWithSpanContext(core::Context(), *host), "followed");
  EXPECT_TRUE(followed->IsRecording());
  followed->End();
  ASSERT_FALSE(ShutdownWithin(provider, std::chrono::seconds(5)));
  // Only the followed span arrives; root and child ended too but were never recording.
  ASSERT_EQ(exporter->Spans().size(), 1u);
  EXPECT_EQ(exporter->Spans()[0].name, "followed");
}

// A span with just a name, enough to tell which ones got through the queue.
SpanData Named(const std::string& name) {
  SpanData d;
  d.name = name;
  return d;
}

// With batches of 2 and a queue of 4, the held exporter takes a and b, then c, d, e and f fill the
// queue, so g and h are dropped. Once released, the six accepted spans come out in order.
TEST(BatchProcessor, AFullQueueDropsAndCountsInsteadOfWaiting) {
  auto exporter = std::make_shared<RecordingExporter>();
  exporter->Hold(true);
  BatchOptions opts;
  opts.max_queue = 4;
  opts.max_batch = 2;
  opts.interval = std::chrono::hours(1);  // export on size only
  BatchSpanProcessor p(exporter, opts);
  p.OnEnd(Named("a"));
  p.OnEnd(Named("b"));
  exporter->WaitExports(1);  // a and b are with the (stuck) exporter
  // The wait above matters here: had a and b still been in the queue, they would take up room and
  // more than two of these would be dropped.
  for (const char* n : {"c", "d", "e", "f", "g", "h"}) p.OnEnd(Named(n));
  EXPECT_EQ(p.Dropped(), 2u);  // g and h found the queue full
  exporter->Hold(false);
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(5));
  EXPECT_FALSE(p.Shutdown(ctx));
  cancel();
  std::vector<std::string> names;
  for (const auto& s : exporter->Spans()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // A span that ends after Shutdown is counted as dropped, which takes the count from 2 to 3.
  p.OnEnd(Named("late"));
  EXPECT_EQ(p.Dropped(), 3u);
}

// Shuts down with a context that is already cancelled while one export is stuck and one span waits
// behind it. Shutdown must return the cancellation error instead of waiting.
TEST(BatchProcessor, ShutdownGivesUpOnAnExportThatNeverEnds) {
  auto exporter = std::make_shared<RecordingExporter>();
  exporter->Hold(true);
  BatchOptions opts;
  // A batch of one sends "stuck" by itself, so "queued" has to stay in the queue.
  opts.max_batch = 1;
  BatchSpanProcessor p(exporter, opts);
  p.OnEnd(Named("stuck"));
  exporter->WaitExports(1);
  p.OnEnd(Named("queued"));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();  // the deadline has come
  core::Error e = p.Shutdown(ctx);
  EXPECT_TRUE(core::Is(e, core::Canceled())) << e.message();
  // The hold is never lifted, so the stuck export can return only through Cancel, and that path
  // stores nothing.
  EXPECT_TRUE(exporter->Spans().empty());
  EXPECT_EQ(p.Dropped(), 1u);  // "queued" never went out
}

// Follows the calling thread's profile labels through a root and its child: set when the root
// starts, unchanged by the child's start and end, and cleared when the root ends.
TEST(ProfilingWrapper, RootSpansLabelTheThreadWhileTheyRun) {
  auto exporter = std::make_shared<RecordingExporter>();
  auto sdk = std::make_shared<SDKTracerProvider>(ParentBased(AlwaysSample()),
                                                 std::make_shared<BatchSpanProcessor>(exporter));
  auto provider = NewProfilingTracerProvider(sdk);
  auto tracer = provider->GetTracer("t");
  // Labels belong to the thread, so any left over from earlier work on it are cleared before the
  // first check.
  SetThreadProfileLabels({});

  auto [c1, root] = tracer->Start(core::Context(), "sdk.queryData");
  std::string root_id = root->Context().SpanIDHex();
  std::string trace_id = root->Context().TraceIDHex();
  EXPECT_EQ(ThreadProfileLabels(), (ProfileLabels{"sdk.queryData", root_id, trace_id}));
  EXPECT_EQ(std::string(ThreadProfileLabelText()),
            "span_name=sdk.queryData,span_id=" + root_id + ",trace_id=" + trace_id);

  auto [c2, child] = tracer->Start(c1, "datasource.prometheus");
  // Children run under their root's name and ID.
  EXPECT_EQ(ThreadProfileLabels(), (ProfileLabels{"sdk.queryData", root_id, trace_id}));
  child->End();
  EXPECT_EQ(ThreadProfileLabels(), (ProfileLabels{"sdk.queryData", root_id, trace_id}));
  root->End();
  EXPECT_EQ(ThreadProfileLabels(), ProfileLabels{});
  EXPECT_STREQ(ThreadProfileLabelText(), "");

  ASSERT_FALSE(ShutdownWithin(*provider, std::chrono::seconds(5)));
  auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  // The child ended first and so is spans[0]. The profile ID is put on the root span alone, with
  // the root's own span ID as its value.
  EXPECT_EQ(Find(spans[0].attributes, "kelvane.profile.id"), nullptr);  // the child
  ASSERT_NE(Find(spans[1].attributes, "kelvane.profile.id"), nullptr);
  EXPECT_EQ(std::get<std::string>(*Find(spans[1].attributes, "kelvane.profile.id")), root_id);
}

// An unsampled root still labels the thread with its name, but the span and trace IDs stay empty,
// as no exported span would match them.
TEST(ProfilingWrapper, UnsampledSpansLabelOnlyTheirName) {
  auto sdk = std::make_shared<SDKTracerProvider>(
      ParentBased(NeverSample()),
      std::make_shared<BatchSpanProcessor>(std::make_shared<RecordingExporter>()));
  auto tracer = NewProfilingTracerProvider(sdk)->GetTracer("t");
  SetThreadProfileLabels({});
  auto [c, span] = tracer->Start(core::Context(), "sdk.checkHealth");
  EXPECT_EQ(ThreadProfileLabels(), (ProfileLabels{"sdk.checkHealth", "", ""}));
  span->End();
  EXPECT_EQ(ThreadProfileLabels(), ProfileLabels{});
}

// Starts one span with a tenant in the context and one without; the tenant_id attribute must
// appear on the first and be missing from the second.
TEST(DefaultTracer, TagsTheCallsTenant) {
  auto exporter = std::make_shared<RecordingExporter>();
  auto provider = NewProfilingTracerProvider(std::make_shared<SDKTracerProvider>(
      ParentBased(AlwaysSample()), std::make_shared<BatchSpanProcessor>(exporter)));
  InitGlobalTracerProvider(provider, *NewTextMapPropagator("w3c"));
  SetDefaultTracerInner(provider->GetTracer("vistrel-nimbral-datasource"));
  auto [c1, with] = DefaultTracer().Start(WithTenantID(core::Context(), "tenant-7"), "with");
  with->End();
  auto [c2, without] = DefaultTracer().Start(core::Context(), "without");
  without->End();
  ASSERT_FALSE(ShutdownWithin(*provider, std::chrono::seconds(5)));
  // Puts a no-op provider back as the global one, so that later tests do not start spans on the
  // provider that was just shut down.
  InitGlobalTracerProvider(NewNoopTracerProvider(), *NewTextMapPropagator("w3c"));
  auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].scope, "vistrel-nimbral-datasource");
  ASSERT_NE(Find(spans[0].attributes, "tenant_id"), nullptr);
  EXPECT_EQ(std::get<std::string>(*Find(spans[0].attributes, "tenant_id")), "tenant-7");
  EXPECT_EQ(Find(spans[1].attributes, "tenant_id"), nullptr);
}

TEST(Provider, ResourceAttributes) {
  Resource r = NewResource({{"service.name", "p"}, {"service.version", "1.2.3"}, {"extra", "x"}});
  auto get = [&](const std::string& k) {
    for (const auto& [key, v] : r) {
      if (key == k) return v;
    }
    // A marker rather than an empty string, so that a missing attribute can be told from an empty
    // one.
    return std::string("<absent>");
  };
  EXPECT_EQ(get("service.name"), "p");
  EXPECT_EQ(get("service.version"), "1.2.3");
  EXPECT_EQ(get("extra"), "x");
  EXPECT_EQ(get("telemetry.sdk.language"), "cpp");
  EXPECT_NE(get("telemetry.sdk.name"), "<absent>");
  EXPECT_NE(get("telemetry.sdk.version"), "<absent>");
  EXPECT_NE(get("process.runtime.name"), "<absent>");
  EXPECT_NE(get("process.runtime.version"), "<absent>");
  EXPECT_NE(get("process.runtime.description"), "<absent>");
}

// The exporter is made before the sampler, so getting the sampler's error shows that making an
// exporter for this address succeeds. An empty type is handled as const, which takes 0 or 1 and so
// rejects 0.5.
TEST(Provider, NewTracerProviderErrors) {
  auto p = NewTracerProvider("127.0.0.1:1", "", 0.5, "", "", {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            "new otel SamplerType: invalid Param for const SamplerType - must be 0 or 1: 0.500000");
  auto t = NewTracerProvider("127.0.0.1:1", "sometimes", 1, "", "", {});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "new otel SamplerType: invalid SamplerType type: sometimes");
  auto noop = NewTracerProvider("", "", 1, "", "", {});
  ASSERT_TRUE(noop.ok());
  EXPECT_TRUE((*noop)->IsNoop());
}

}  // namespace
}  // namespace sdk::backend::tracing
