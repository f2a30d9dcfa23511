// Any body must give frames or an error, never a crash, and the frames must
// be encodable (equal column lengths).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "promlib/converter/reader.h"
#include "sdk/data/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  sdk::backend::DataResponse r = promlib::converter::ReadPrometheusStyleResult(std::move(body));
  if (r.Error && r.Error.message().empty()) std::abort();
  for (const auto& frame : r.Frames) {
    if (!frame) std::abort();
    if (!frame->RowLen().ok()) std::abort();
    if (!frame->MarshalArrow().ok()) std::abort();
  }
  return 0;
}
