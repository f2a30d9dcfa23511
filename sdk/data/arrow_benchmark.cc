// Arrow encoding speed. The large frame is compared with a plain memcpy of the
// same column bytes into a fresh buffer in the same run: report
// bytes_per_second of BM_MarshalArrowLarge divided by that of BM_MemcpyColumns.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "sdk/data/frame.h"

namespace sdk::data {
namespace {

// Shared by the memcpy baseline, the large Arrow benchmark and the JSON benchmark, so their rates
// describe the same number of rows.
constexpr std::size_t kLargeRows = 1000000;

// Creates both fields with length 0 and fills them through references to their own value vectors.
// One loop appends to both, which keeps the lengths equal; MarshalArrow rejects a frame whose
// fields differ in length.
std::shared_ptr<Frame> LargeFrame() {
  auto time = NewFieldFromFieldType(FieldType::kTime, 0);
  auto value = NewFieldFromFieldType(FieldType::kFloat64, 0);
  auto& t = time->Values<Time>();
  auto& v = value->Values<double>();
  t.reserve(kLargeRows);
  v.reserve(kLargeRows);
  for (std::size_t i = 0; i < kLargeRows; i++) {
    // Row 1 is 1700000015000, 15 s after row 0. The offset of the last row, 999999 * 15000 =
    // 14999985000 ms, does not fit 32 bits, so the product is taken in 64.
    t.push_back(Time::FromUnixMilli(1700000000000 + static_cast<std::int64_t>(i) * 15000));
    v.push_back(static_cast<double>(i) * 0.5);
  }
  time->Name = "Time";
  value->Name = "Value";
  value->Labels = Labels{{"__name__", "up"}, {"job", "node"}};
  return NewFrame("", {time, value});
}

// The output bytes of the columns: 8 bytes of time and 8 of value per row.
constexpr std::size_t kLargeColumnBytes = kLargeRows * 16;

void BM_MemcpyColumns(benchmark::State& state) {
  // The sources are filled before the timed loop, so an iteration pays for the destination buffer
  // and the two copies, not for this setup.
  std::vector<std::int64_t> t(kLargeRows, 1);
  std::vector<double> v(kLargeRows, 2.0);
  for (auto _ : state) {
    // Plain new[] leaves the chars uninitialized; std::make_unique would zero them first and add a
    // second pass over the buffer to the baseline.
    std::unique_ptr<char[]> out(new char[kLargeColumnBytes]);
    std::memcpy(out.get(), t.data(), kLargeRows * 8);
    std::memcpy(out.get() + kLargeRows * 8, v.data(), kLargeRows * 8);
    // The buffer is never read, so the compiler could drop the copies. Passing the pointer here
    // and clobbering memory afterwards forces the writes to happen.
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeColumnBytes));
}
BENCHMARK(BM_MemcpyColumns)->Unit(benchmark::kMillisecond);

// The frame is built once, outside the timed loop. The bytes reported are the 16 per row of column
// data, not the size of the encoded file, so that dividing by the baseline's rate compares equal
// amounts.
void BM_MarshalArrowLarge(benchmark::State& state) {
  auto frame = LargeFrame();
  for (auto _ : state) {
    auto bytes = frame->MarshalArrow();
    if (!bytes.ok()) state.SkipWithError(bytes.error().message().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeColumnBytes));
}
BENCHMARK(BM_MarshalArrowLarge)->Unit(benchmark::kMillisecond);

// A typical wide answer: many small series frames, each with 8 labels.
void BM_MarshalArrowManySmall(benchmark::State& state) {
  constexpr int kFrames = 5000;
  constexpr int kRows = 100;
  Frames frames;
  for (int f = 0; f < kFrames; f++) {
    auto time = NewFieldFromFieldType(FieldType::kTime, 0);
    auto value = NewFieldFromFieldType(FieldType::kFloat64, 0);
    for (int r = 0; r < kRows; r++) {
      time->Values<Time>().push_back(Time::FromUnixMilli(1700000000000 + r * 15000));
      // Values differ between frames: row 2 of frame 3 is 2.003.
      value->Values<double>().push_back(r + f * 0.001);
    }
    time->Name = "Time";
    FieldConfig tc;
    tc.Interval = 15000;
    time->SetConfig(tc);
    value->Name = "Value";
    Labels labels;
    // Label texts carry the frame number, for example label_0 is "value-3-0" in frame 3, so no two
    // frames have equal label sets.
    for (int l = 0; l < 8; l++)
      labels["label_" + std::to_string(l)] = "value-" + std::to_string(f) + "-" + std::to_string(l);
    value->Labels = labels;
    FieldConfig vc;
    vc.DisplayNameFromDS = "series " + std::to_string(f);
    value->SetConfig(vc);
    auto frame = NewFrame("", {time, value});
    frame->RefID = "A";
    frame->Meta =
        FrameMeta{.Type = "timeseries-multi", .TypeVersion = {0, 1}, .ExecutedQueryString = "Expr: up"};
    frames.push_back(frame);
  }
  for (auto _ : state) {
    // Uses the overload for a list of frames, so one iteration encodes the whole batch of 5000.
    auto out = MarshalArrow(frames);
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  // kIsRate divides the frame count by the elapsed time and kInvert turns that into seconds per
  // frame. An iteration of 10 ms over 5000 frames gives 2e-6, printed with a scaled unit.
  state.counters["us_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFrames),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_MarshalArrowManySmall)->Unit(benchmark::kMillisecond);

// An instant vector answer: one frame per series, each of one row with 8
// labels, every frame carrying its own copy of the same meta.
void BM_MarshalArrowInstantVector(benchmark::State& state) {
  constexpr int kFrames = 50000;
  FrameMeta meta;
  meta.Type = "numeric-multi";
  meta.TypeVersion = {0, 1};
  meta.Custom = RawMessage{R"({"resultType":"vector"})"};
  Frames frames;
  frames.reserve(kFrames);
  for (int f = 0; f < kFrames; f++) {
    auto time = NewField<Time>("Time", std::nullopt, {Time::FromUnixMilli(1700000000000)});
    Labels labels;
    labels["__name__"] = "node_cpu_seconds_total";
    // The cpu and instance labels together identify a series: frame 130 is cpu "2" on
    // "host-2:9100", and frame 131 is cpu "3" on the same host.
    labels["cpu"] = std::to_string(f % 64);
    labels["instance"] = "host-" + std::to_string(f / 64) + ":9100";
    labels["job"] = "node";
    labels["mode"] = "idle";
    labels["region"] = "westeurope";
    labels["cluster"] = "aks-prod-" + std::to_string(f % 7);
    labels["namespace"] = "monitoring";
    auto value = NewField<double>("Value", std::move(labels), {f * 0.25});
    auto frame = NewFrame("", {time, value});
    frame->RefID = "A";
    frame->Meta = meta;
    frames.push_back(frame);
  }
  for (auto _ : state) {
    // Encodes frame by frame on one thread instead of through the list overload, so the fixed cost
    // of a file is paid 50000 times per iteration, with a single row to spread it over.
    for (const auto& frame : frames) {
      auto bytes = frame->MarshalArrow();
      if (!bytes.ok()) state.SkipWithError(bytes.error().message().c_str());
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFrames),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_MarshalArrowInstantVector)->Unit(benchmark::kMillisecond);

// Encodes the same frame as the large Arrow benchmark, but counts rows as items, so its result is
// rows per second and not a byte rate.
void BM_FrameJSONLarge(benchmark::State& state) {
  auto frame = LargeFrame();
  for (auto _ : state) {
    auto json = frame->MarshalJSON();
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLargeRows));
}
BENCHMARK(BM_FrameJSONLarge)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sdk::data
