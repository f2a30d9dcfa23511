// Execute over an in-memory transport: a matrix answer of many series, so
// the figure is the client, reading, decoration and merging without a network.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "promlib/querydata/querydata.h"

namespace {

using namespace std::chrono_literals;
namespace httpclient = sdk::backend::httpclient;

// Joins the points into one matrix body, built a single time and shared by all round trips. Point
// p of series s is stamped 1700000000 + 15 * p with the value s * 0.25 + p, so 240 points end at
// 1700003585, inside the range that RunQuery asks for.
std::shared_ptr<const std::string> MatrixBody(int series, int points) {
  std::string b = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  for (int s = 0; s < series; ++s) {
    if (s > 0) b += ",";
    b += R"({"metric":{"__name__":"http_requests_total","instance":"host-)" + std::to_string(s) +
         R"(:9090","job":"api"},"values":[)";
    for (int p = 0; p < points; ++p) {
      if (p > 0) b += ",";
      b += "[" + std::to_string(1700000000 + 15 * p) + ",\"" + std::to_string(s * 0.25 + p) + "\"]";
    }
    b += "]}";
  }
  b += "]}}";
  return std::make_shared<const std::string>(std::move(b));
}

// An instant vector of many series with 8 labels each: the per-frame
// decoration (display name, value field name) weighs most here.
std::shared_ptr<const std::string> VectorBody(int series) {
  std::string b = R"({"status":"success","data":{"resultType":"vector","result":[)";
  for (int s = 0; s < series; ++s) {
    if (s > 0) b += ",";
    // The pod label holds s itself, so no two series share a label set, while instance starts
    // again after 97 values.
    b +=
        R"({"metric":{"__name__":"http_requests_total","code":"200","handler":"/api/v1/query","instance":"host-)" +
        std::to_string(s % 97) + R"(:9090","job":"api","method":"get","namespace":"default","pod":"api-)" +
        std::to_string(s) + R"("},"value":[1700000000.5,")" + std::to_string(s * 0.25) + "\"]}";
  }
  b += "]}}";
  return std::make_shared<const std::string>(std::move(b));
}

// The transport captures the body by value, which keeps the string alive as long as the executor
// does. Each round trip builds a fresh response around the same bytes.
std::shared_ptr<promlib::querydata::QueryData> OverBody(std::shared_ptr<const std::string> body) {
  auto transport = httpclient::RoundTripperFunc([body](const sdk::core::Context&, httpclient::Request) {
    httpclient::Response r;
    r.StatusCode = 200;
    r.ContentLength = static_cast<std::int64_t>(body->size());
    r.Body = httpclient::NewBytesBody(body);
    return sdk::core::Result<httpclient::Response>(std::move(r));
  });
  auto http = std::make_shared<httpclient::Client>(transport, 0ns);
  sdk::backend::DataSourceInstanceSettings settings;
  settings.URL = "http://prometheus:9090";
  // An error-level logger whose sink drops its lines keeps log output out of the figure.
  sdk::backend::log::Logger quiet([](std::string_view) {}, sdk::backend::log::Level::kError);
  return *promlib::querydata::New(http, "POST", "", "15s", quiet, settings, {});
}

// Runs one query of the given JSON over body, again and again.
void RunQuery(benchmark::State& state, const std::shared_ptr<const std::string>& body, std::string json) {
  auto qd = OverBody(body);
  sdk::backend::QueryDataRequest req;
  sdk::backend::DataQuery q;
  q.RefID = "A";
  q.JSON = std::move(json);
  q.Interval = 15s;
  q.MaxDataPoints = 100000;
  q.TimeRange = {sdk::backend::TimePoint(1700000000s), sdk::backend::TimePoint(1700003600s)};
  req.Queries.push_back(q);
  // The request is built before the loop and Execute takes it by const reference, so every
  // iteration runs the same input.
  for (auto _ : state) {
    auto resp = qd->Execute({}, req);
    benchmark::DoNotOptimize(resp);
  }
  // Counting body bytes per iteration turns the throughput figure into answer bytes handled per
  // second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body->size()));
}

void BM_ExecuteRange(benchmark::State& state) {
  RunQuery(state, MatrixBody(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))),
           R"j({"expr":"rate(http_requests_total[5m])","range":true,"legendFormat":"{{instance}}"})j");
}
// The arguments are series and points per series: 2,400 samples in the first run, 240,000 in the
// second.
BENCHMARK(BM_ExecuteRange)->Args({10, 240})->Args({1000, 240})->Unit(benchmark::kMillisecond);

void BM_ExecuteInstant(benchmark::State& state) {
  RunQuery(state, VectorBody(static_cast<int>(state.range(0))),
           R"j({"expr":"sum by (pod) (http_requests_total)","instant":true})j");
}
// One sample per series, so the cost per series outweighs the cost per sample.
BENCHMARK(BM_ExecuteInstant)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
