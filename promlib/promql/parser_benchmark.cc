// Parsing and printing cost against input size: both should grow about
// linearly (wide selectors, long operator chains, many arguments).
#include <benchmark/benchmark.h>

#include <string>

#include "promlib/promql/parser.h"

namespace promlib::promql {
namespace {

// For n = 2 this gives metric{l0=~"v0|w.*",l1=~"v1|w.*",}. The comma left before the brace is
// valid PromQL, so the loop needs no special last step.
std::string WideSelector(int n) {
  std::string s = "metric{";
  for (int i = 0; i < n; ++i) s += "l" + std::to_string(i) + "=~\"v" + std::to_string(i) + "|w.*\",";
  return s + "}";
}

// Joins n aggregations with n - 1 left-associative "or" operators, so the tree gets one level
// taller with each term.
std::string LongChain(int n) {
  std::string s = "sum by (job) (rate(a0{job=\"x\"}[5m]))";
  for (int i = 1; i < n; ++i) s += " or sum by (job) (rate(a" + std::to_string(i) + "{job=\"x\"}[5m]))";
  return s;
}

// The three fixed arguments come first, then n source labels as strings, which widens one call
// without nesting it.
std::string ManyArgs(int n) {
  std::string s = "label_join(x, \"d\", \",\"";
  for (int i = 0; i < n; ++i) s += ", \"l" + std::to_string(i) + "\"";
  return s + ")";
}

template <std::string (*Make)(int)>
void BM_Parse(benchmark::State& state) {
  // Built before the loop so that only parsing is timed.
  std::string input = Make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = ParseExpr(input);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.SetComplexityN(state.range(0));
}

template <std::string (*Make)(int)>
void BM_Print(benchmark::State& state) {
  // Parsing happens once, outside the timed loop, which then measures String() alone.
  auto r = ParseExpr(Make(static_cast<int>(state.range(0))));
  if (!r.ok()) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*r)->String());
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_Parse<WideSelector>)->RangeMultiplier(4)->Range(16, 4096)->Complexity();
// The range ends at 1024 terms because the next step, 4096, would exceed kMaxTreeHeight (2000) and
// fail to parse.
BENCHMARK(BM_Parse<LongChain>)->RangeMultiplier(4)->Range(16, 1024)->Complexity();
BENCHMARK(BM_Parse<ManyArgs>)->RangeMultiplier(4)->Range(16, 16384)->Complexity();
BENCHMARK(BM_Print<WideSelector>)->RangeMultiplier(4)->Range(16, 4096)->Complexity();
BENCHMARK(BM_Print<LongChain>)->RangeMultiplier(4)->Range(16, 1024)->Complexity();

}  // namespace
}  // namespace promlib::promql
