// Cost of parsing one data query: the plain path (interpolation only) and
// the rewrite path (scope and ad-hoc filters, group-by keys).
#include <benchmark/benchmark.h>

#include "promlib/models/options.h"
#include "promlib/models/query.h"

namespace {

// Everything but the JSON is fixed, so the benchmarks differ only in the query text: a range of
// one hour, 1500 points and a host interval of 30s.
sdk::backend::DataQuery MakeQuery(std::string json) {
  sdk::backend::DataQuery q;
  q.RefID = "A";
  q.JSON = std::move(json);
  q.TimeRange.From = sdk::backend::TimeFromMillis(1700000000000);
  q.TimeRange.To = sdk::backend::TimeFromMillis(1700003600000);
  q.MaxDataPoints = 1500;
  q.Interval = std::chrono::seconds(30);
  return q;
}

// Calculator and logger are built before the loop, so their setup is not measured. The null span
// leaves the collecting of attributes out of the timing, and the error level with an empty writer
// drops the info line of the filter path.
void Run(benchmark::State& state, const sdk::backend::DataQuery& q) {
  auto calc = promlib::intervalv2::NewCalculator();
  sdk::backend::log::Logger logger([](std::string_view) {}, sdk::backend::log::Level::kError);
  for (auto _ : state) {
    auto got =
        promlib::models::Parse(sdk::core::Context::Background(), logger, nullptr, q, "15s", *calc, false);
    // Keeps the optimizer from removing a parse whose result is not used.
    benchmark::DoNotOptimize(got);
  }
}

// Has no filters or group-by keys, so Parse skips the rewrite. The rate interval is max(30s + 15s,
// 4 * 15s), one minute.
void BM_ParsePlain(benchmark::State& state) {
  Run(state,
      MakeQuery(R"j({"expr":"sum by (job) (rate(http_requests_total{code=~\"5..\"}[$__rate_interval]))",
    "range":true,"interval":"","intervalMs":30000,"maxDataPoints":1500,"format":"time_series",
    "legendFormat":"{{job}}","utcOffsetSec":3600,"refId":"A"})j"));
}
BENCHMARK(BM_ParsePlain);

// Two scope filters, one ad-hoc filter and a group-by key, on an expression with two selectors, so
// the rewrite has work on both sides of the division.
void BM_ParseWithFilters(benchmark::State& state) {
  Run(state,
      MakeQuery(
          R"j({"expr":"sum by (job) (rate(http_requests_total{code=~\"5..\"}[$__rate_interval])) / sum(rate(http_requests_total[$__rate_interval]))",
    "range":true,"intervalMs":30000,
    "scopes":[{"title":"prod","filters":[{"key":"env","operator":"equals","value":"prod"},
                                          {"key":"region","operator":"one-of","values":["eu","us"]}]}],
    "adhocFilters":[{"key":"namespace","operator":"not-equals","value":"kube-system"}],
    "groupByKeys":["pod"]})j"));
}
BENCHMARK(BM_ParseWithFilters);

// Measures the decoding of the data source options alone; the settings are built once, outside the
// loop.
void BM_ParsePromOptions(benchmark::State& state) {
  sdk::backend::DataSourceInstanceSettings settings;
  settings.JSONData =
      R"j({"httpMethod":"POST","timeInterval":"15s","queryTimeout":"60s","prometheusType":"Prometheus",
    "prometheusVersion":"2.42.0","cacheLevel":"Low","incrementalQuerying":false,"disableRecordingRules":false,
    "exemplarTraceIdDestinations":[{"name":"traceID","datasourceUid":"tempo"}],"keepCookies":[],
    "azureCredentials":{"authType":"msi"}})j";
  for (auto _ : state) {
    auto got = promlib::models::ParsePromOptions(settings);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ParsePromOptions);

}  // namespace
