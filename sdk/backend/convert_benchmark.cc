// Encoding a whole answer for the host, frames released as they go, as the
// plugin sends it: many long series and an instant vector's one-row frames,
// each encoded on several threads when there are cores for them. The frames
// are built just before each encoding, so they are warmer in the caches than
// a real answer's. Linked with the plugin's allocator.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sdk/backend/convert.h"
#include "sdk/data/frame.h"

namespace sdk::backend {
namespace {

// series frames of points rows each, with 8 labels.
QueryDataResponse Answer(int series, int points) {
  DataResponse dr;
  for (int s = 0; s < series; s++) {
    std::vector<data::Time> times(static_cast<std::size_t>(points));
    std::vector<double> values(static_cast<std::size_t>(points));
    for (int p = 0; p < points; p++) {
      times[static_cast<std::size_t>(p)] = data::Time::FromUnixMilli(1700000000000 + p * 15000);
      values[static_cast<std::size_t>(p)] = s * 0.25 + p * 1.5;
    }
    data::Labels labels;
    for (int l = 0; l < 8; l++) {
      labels.emplace("label_" + std::to_string(l), "value-" + std::to_string(s) + "-" + std::to_string(l));
    }
    dr.Frames.push_back(data::NewFrame("", {data::NewField("Time", std::nullopt, std::move(times)),
                                            data::NewField("Value", labels, std::move(values))}));
  }
  QueryDataResponse resp;
  resp.Responses["A"] = std::move(dr);
  return resp;
}

void BM_EncodeAnswer(benchmark::State& state) {
  const int series = static_cast<int>(state.range(0)), points = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    QueryDataResponse resp = Answer(series, points);
    pluginv2::QueryDataResponse out;
    state.ResumeTiming();
    core::Error err = QueryDataResponseToProto(std::move(resp), DataFrameFormat::ARROW, &out);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    out = pluginv2::QueryDataResponse();
    state.ResumeTiming();
  }
  state.counters["frames"] = series;
}
BENCHMARK(BM_EncodeAnswer)
    ->ArgNames({"series", "points"})
    ->Args({2600, 720})
    ->Args({50000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace sdk::backend
