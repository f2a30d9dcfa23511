// The cost a call pays on its own thread for its spans: a handler span with
// a query span and an outgoing-request span below it, as a query batch of
// one query opens them, sampled and not. Export runs elsewhere (here into
// an exporter that drops everything).
#include <benchmark/benchmark.h>

#include "sdk/backend/tracing/profiling_span.h"
#include "sdk/backend/tracing/provider.h"

namespace sdk::backend::tracing {
namespace {

class Discard : public SpanExporter {
 public:
  void Export(const std::vector<SpanData>&, std::chrono::steady_clock::time_point) override {}
};

void CallSpans(benchmark::State& state, std::shared_ptr<Sampler> sampler) {
  auto provider = NewProfilingTracerProvider(std::make_shared<SDKTracerProvider>(
      ParentBased(std::move(sampler)), std::make_shared<BatchSpanProcessor>(std::make_shared<Discard>())));
  auto tracer = provider->GetTracer("bench");
  auto host = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  core::Context base;
  for (auto _ : state) {
    auto [c1, handler] = tracer->Start(base, "sdk.queryData",
                                       {{"plugin_id", std::string("vistrel-nimbral-datasource")},
                                        {"org_id", std::int64_t{1}},
                                        {"datasource_name", std::string("Workspace")},
                                        {"datasource_uid", std::string("abc123")}});
    auto [c2, query] = tracer->Start(c1, "datasource.prometheus");
    query->SetAttributes({{"expr", std::string("sum(rate(http_requests_total[5m]))")},
                          {"start_unixnano", std::int64_t{1700000000000000000}},
                          {"stop_unixnano", std::int64_t{1700003600000000000}}});
    auto [c3, request] = tracer->StartWithKind(c2, "HTTP Outgoing Request", SpanKind::kClient);
    request->SetAttributes(
        {{"http.url", std::string("https://example.prometheus.monitor.azure.com/api/v1/query")},
         {"http.method", std::string("POST")},
         {"http.status_code", std::int64_t{200}}});
    request->End();
    query->End();
    handler->SetAttributes({{"request_status", std::string("ok")}, {"status_source", std::string("plugin")}});
    handler->End();
    benchmark::DoNotOptimize(c3);
  }
  (void)host;
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(5));
  provider->Shutdown(ctx);
  cancel();
}

void BM_CallSpansSampled(benchmark::State& state) { CallSpans(state, AlwaysSample()); }
void BM_CallSpansNotSampled(benchmark::State& state) { CallSpans(state, NeverSample()); }
BENCHMARK(BM_CallSpansSampled);
BENCHMARK(BM_CallSpansNotSampled);

}  // namespace
}  // namespace sdk::backend::tracing
