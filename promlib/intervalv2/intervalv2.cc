#include "promlib/intervalv2/intervalv2.h"

#include <limits>

namespace promlib::intervalv2 {
namespace {

namespace gtime = sdk::backend::gtime;

// End minus start in nanoseconds. Time points far apart enough to overflow
// cannot come from a real request; they saturate so the result stays a
// sane (huge) interval instead of wrapping to a negative one.
std::int64_t Span(const sdk::backend::TimeRange& tr) {
  std::int64_t out;
  if (__builtin_sub_overflow(tr.To.time_since_epoch().count(), tr.From.time_since_epoch().count(), &out)) {
    return tr.To > tr.From ? std::numeric_limits<std::int64_t>::max()
                           : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Truncating division; the one quotient that does not fit (min / -1) saturates.
std::int64_t Divide(std::int64_t a, std::int64_t b) {
  if (b == -1 && a == std::numeric_limits<std::int64_t>::min())
    return std::numeric_limits<std::int64_t>::max();
  return a / b;
}

Interval Make(Duration d) { return Interval{gtime::FormatInterval(d), d}; }

class intervalCalculator final : public Calculator {
 public:
  Interval Calculate(const sdk::backend::TimeRange& time_range, Duration min_interval,
                     std::int64_t max_data_points) const override {
    std::int64_t resolution = max_data_points == 0 ? kDefaultRes : max_data_points;
    Duration raw(Divide(Span(time_range), resolution));
    // The minimum is compared before rounding only: rounding may land below it.
    if (raw < min_interval) return Make(min_interval);
    return Make(gtime::RoundInterval(raw));
  }

  Interval CalculateSafeInterval(const sdk::backend::TimeRange& time_range,
                                 std::int64_t safe_res) const override {
    if (safe_res <= 0) safe_res = kDefaultRes;
    return Make(gtime::RoundInterval(Duration(Divide(Span(time_range), safe_res))));
  }
};

}  // namespace

std::shared_ptr<const Calculator> NewCalculator() { return std::make_shared<intervalCalculator>(); }

}  // namespace promlib::intervalv2
