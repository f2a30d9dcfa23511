// Arbitrary query and options JSON: every input gives options, a query or
// an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "promlib/models/options.h"
#include "promlib/models/query.h"

// The same bytes are tried as options and as a query; the results are dropped, as only a crash or
// a hang counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A static initializer runs once per process, so the default log writer is silenced before the
  // first input is parsed.
  static const bool quiet = [] {
    sdk::backend::log::SetDefaultWriter([](std::string_view) {}, sdk::backend::log::Level::kError);
    return true;
  }();
  (void)quiet;
  static const auto calc = promlib::intervalv2::NewCalculator();
  static const sdk::backend::log::Logger logger([](std::string_view) {}, sdk::backend::log::Level::kError);

  // The length is passed explicitly because the input has no terminator and may hold zero bytes.
  std::string json(reinterpret_cast<const char*>(data), size);
  sdk::backend::DataSourceInstanceSettings settings;
  settings.JSONData = json;
  (void)promlib::models::ParsePromOptions(settings);

  sdk::backend::DataQuery q;
  q.RefID = "A";
  q.JSON = json;
  q.TimeRange.From = sdk::backend::TimeFromMillis(1700000000000);
  q.TimeRange.To = sdk::backend::TimeFromMillis(1700003600000);
  q.Interval = std::chrono::seconds(30);
  promlib::models::SpanAttributes span;
  auto parsed =
      promlib::models::Parse(sdk::core::Context::Background(), logger, &span, q, "15s", *calc, false);
  // Runs the alignment too, with a step and UTC offset that come from the input.
  if (parsed.ok()) (void)parsed->TimeRange();
  return 0;
}
