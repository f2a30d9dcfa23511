// Decoding throughput of relayed answers, measured in decoded bytes.
#include <benchmark/benchmark.h>

#include "promlib/resource/decode.h"
#include "sdk/backend/httpclient/encode_test_util.h"

namespace promlib::resource {
namespace {

namespace httpclient = sdk::backend::httpclient;
namespace testing = httpclient::testing;

void BM_Decode(benchmark::State& state, const char* encoding) {
  const std::string text = testing::SampleText(8 << 20);
  // Encoding is done once, before the timed loop, so that only building a body over the shared
  // bytes and decoding it are measured.
  auto wire = std::make_shared<const std::string>(testing::Encode(encoding, text));
  sdk::backend::log::Logger logger([](std::string_view) {}, sdk::backend::log::Level::kError);
  for (auto _ : state) {
    httpclient::Body body = httpclient::NewBytesBody(wire);
    // The limit of 64 MiB is eight times the 8 MiB text: the capping reader is part of what is
    // measured but does not trip.
    auto out = Decode(encoding, *body, 64 << 20, logger);
    if (!out.ok() || out->size() != text.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  // Decoded size over encoded size, so higher means tighter compression: 4 would mean that the
  // wire form is a quarter of the text.
  state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(wire->size());
}
BENCHMARK_CAPTURE(BM_Decode, identity, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, gzip, "gzip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, deflate, "deflate")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, br, "br")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace promlib::resource
