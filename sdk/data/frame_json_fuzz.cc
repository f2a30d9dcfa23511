// Feeds arbitrary bytes to the frame JSON reader; whatever it accepts must
// encode again, to JSON and to Arrow, without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/data/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = sdk::data::FrameFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame.ok()) return 0;
  auto json = (*frame)->MarshalJSON();
  auto arrow = (*frame)->MarshalArrow();
  if (json.ok()) {
    auto again = sdk::data::FrameFromJSON(*json);
    if (!again.ok()) __builtin_trap();  // what we write we must read
  }
  (void)arrow;
  return 0;
}
