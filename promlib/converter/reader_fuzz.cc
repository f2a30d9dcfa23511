// Any body must give frames or an error, never a crash, and the frames must
// be encodable (equal column lengths). The reader also takes shortcuts for
// the compact form Prometheus writes; the same body with spaces after every
// ':' and ',' between tokens reads the general way, and must give the same
// frames, or fail as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "promlib/converter/reader.h"
#include "sdk/data/frame.h"

namespace {

std::string Spaced(const std::string& body) {
  std::string out;
  out.reserve(body.size() * 2);
  bool in_string = false, escape = false;
  for (char c : body) {
    out += c;
    if (escape) {
      escape = false;
    } else if (in_string) {
      if (c == '\\') escape = true;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ':' || c == ',') {
      out += ' ';
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  const std::string spaced = Spaced(body);
  sdk::backend::DataResponse r = promlib::converter::ReadPrometheusStyleResult(std::move(body));
  if (r.Error && r.Error.message().empty()) std::abort();
  for (const auto& frame : r.Frames) {
    if (!frame) std::abort();
    if (!frame->RowLen().ok()) std::abort();
    if (!frame->MarshalArrow().ok()) std::abort();
  }
  sdk::backend::DataResponse g = promlib::converter::ReadPrometheusStyleResult(spaced);
  if (static_cast<bool>(r.Error) != static_cast<bool>(g.Error)) std::abort();
  if (!r.Error) {
    auto a = sdk::data::MarshalJSON(r.Frames);
    auto b = sdk::data::MarshalJSON(g.Frames);
    if (a.ok() != b.ok() || (a.ok() && *a != *b)) std::abort();
  }
  return 0;
}
