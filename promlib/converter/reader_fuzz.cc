// Any body must give frames or an error, never a crash, and the frames must
// be encodable (equal column lengths). The reader also takes shortcuts for
// the compact form Prometheus writes; the same body with spaces after every
// ':' and ',' between tokens reads the general way, and must give the same
// frames, JSON and Arrow alike, or fail as well. So must the body handed over
// in small pieces to the reader that parses series while the rest is still
// arriving.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "promlib/converter/internal.h"
#include "promlib/converter/reader.h"
#include "promlib/converter/spaced_testing.h"
#include "sdk/data/frame.h"

using promlib::converter::test_support::Spaced;

bool SameFrames(const sdk::backend::DataResponse& a, const sdk::backend::DataResponse& b) {
  if (static_cast<bool>(a.Error) != static_cast<bool>(b.Error)) return false;
  if (a.Error) return true;
  auto x = sdk::data::MarshalJSON(a.Frames);
  auto y = sdk::data::MarshalJSON(b.Frames);
  if (x.ok() != y.ok() || (x.ok() && *x != *y)) return false;
  // Label sets read in the compact form are written to Arrow by a shortcut
  // of their own; the general way's sets are not.
  auto ax = sdk::data::MarshalArrow(a.Frames);
  auto ay = sdk::data::MarshalArrow(b.Frames);
  return ax.ok() == ay.ok() && (!ax.ok() || *ax == *ay);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  const std::string spaced = Spaced(body);
  const std::string copy = body;
  // Pieces of 1 to 8 bytes, their sizes drawn from the body itself.
  std::size_t pos = 0;
  promlib::converter::BodySource pieces = [&](char* p, std::size_t len) {
    promlib::converter::BodyRead r;
    const std::size_t n =
        std::min({len, copy.size() - pos, std::size_t{1} + (pos < copy.size() ? copy[pos] & 7 : 0)});
    std::memcpy(p, copy.data() + pos, n);
    pos += n;
    r.n = n;
    r.end = pos == copy.size();
    return r;
  };
  sdk::core::Error read_err;
  // With and without a known length, which decides how the body's pages are held.
  const std::size_t known = (size & 1) != 0 ? size : 0;
  sdk::backend::DataResponse arriving =
      promlib::converter::internal::ReadArriving(pieces, known, 0, &read_err);
  if (read_err) std::abort();
  sdk::backend::DataResponse r = promlib::converter::ReadPrometheusStyleResult(std::move(body));
  if (r.Error && r.Error.message().empty()) std::abort();
  for (const auto& frame : r.Frames) {
    if (!frame) std::abort();
    if (!frame->RowLen().ok()) std::abort();
    if (!frame->MarshalArrow().ok()) std::abort();
  }
  if (!SameFrames(r, promlib::converter::ReadPrometheusStyleResult(spaced))) std::abort();
  if (!SameFrames(r, arriving) || r.Error.message() != arriving.Error.message()) std::abort();
  return 0;
}
