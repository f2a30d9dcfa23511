// A sampling server's answer: any text gives a sampler that decides for
// every span or an error naming what is wrong; never a crash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/backend/tracing/remote_sampler.h"
#include "sdk/backend/tracing/sampler.h"
#include "sdk/backend/tracing/tracing.h"

namespace tracing = sdk::backend::tracing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sampler = tracing::SamplerFromStrategy(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!sampler.ok()) {
    if (sampler.error().message().empty()) std::abort();
    return 0;
  }
  if (*sampler == nullptr) std::abort();
  (void)(*sampler)->Description();
  // Operation names the strategy may list, and the IDs at both ends of the
  // ratio's range.
  tracing::SpanContext root;
  for (const std::string name : {"", "QueryData", "/api/v1/query_range", "op"}) {
    for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0x7f}, std::uint8_t{0xff}}) {
      std::array<std::uint8_t, 16> id;
      id.fill(fill);
      (void)(*sampler)->ShouldSample(tracing::SamplingParameters{root, id, name});
    }
  }
  (*sampler)->Shutdown();
  return 0;
}
