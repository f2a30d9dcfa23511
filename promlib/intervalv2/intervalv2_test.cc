/*
 * Checks the interval calculator with ordinary, reversed and extreme time ranges. Each case builds
 * a range, asks for an interval and compares the value, in most cases together with its printed
 * text. The expected values pin down the order of work: divide, compare with the minimum, then
 * round.
 */
#include "promlib/intervalv2/intervalv2.h"

#include <gtest/gtest.h>

#include <limits>

namespace promlib::intervalv2 {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The start is fixed, so only the length matters; a negative length gives a range that ends before
// it starts.
sdk::backend::TimeRange RangeOf(Duration length) {
  sdk::backend::TimePoint from = sdk::backend::TimeFromMillis(1700000000000);
  return {from, from + length};
}

TEST(Calculator, Calculate) {
  struct Case {
    Duration range;
    Duration min;
    std::int64_t points;
    Duration want;
    const char* text;
  };
  // Zero points means the default 1500. Thirty days are 2,592,000s, which over 1500 points is
  // 1728s, or 28.8 minutes, and rounds to 30m. For the reversed hour with a minimum of -10s, the
  // raw -2.4s passes the minimum and rounds up to 1ms. A zero interval is still printed as "1ms".
  const Case cases[] = {
      {hours(1), Duration(0), 0, seconds(2), "2s"},    // 2.4s rounded
      {hours(1), seconds(15), 0, seconds(15), "15s"},  // the minimum, unrounded
      {hours(1), seconds(17), 0, seconds(17), "17s"},
      {hours(1), seconds(40), 80, seconds(30), "30s"},  // raw 45s passes, rounds below the minimum
      {hours(1), seconds(2), 0, seconds(2), "2s"},
      {hours(24 * 30), seconds(15), 1500, minutes(30), "30m"},
      // A negative raw interval is below any non-negative minimum.
      {hours(1), Duration(0), -1, Duration(0), "1ms"},
      {-hours(1), Duration(0), 0, Duration(0), "1ms"},
      {-hours(1), seconds(-10), 0, milliseconds(1), "1ms"},
      {Duration(0), Duration(0), 0, milliseconds(1), "1ms"},
  };
  auto calc = NewCalculator();
  for (const auto& c : cases) {
    Interval got = calc->Calculate(RangeOf(c.range), c.min, c.points);
    EXPECT_EQ(got.Value.count(), c.want.count()) << c.range.count() << "/" << c.points;
    EXPECT_EQ(got.Text, c.text) << c.range.count() << "/" << c.points;
  }
}

TEST(Calculator, CalculateSafeInterval) {
  auto calc = NewCalculator();
  // 2,592,000s over 11000 points is about 236s, which rounds to 5m; one hour gives about 327ms,
  // which rounds to 200ms.
  Interval got = calc->CalculateSafeInterval(RangeOf(hours(24 * 30)), 11000);
  EXPECT_EQ(got.Value, minutes(5));
  EXPECT_EQ(got.Text, "5m");
  got = calc->CalculateSafeInterval(RangeOf(hours(1)), 11000);
  EXPECT_EQ(got.Value, milliseconds(200));
  EXPECT_EQ(got.Text, "200ms");
  // A zero resolution must not divide by zero.
  got = calc->CalculateSafeInterval(RangeOf(hours(1)), 0);
  EXPECT_EQ(got.Value, seconds(2));
}

TEST(Calculator, ExtremeRangesNeitherWrapNorTrap) {
  using sdk::backend::TimePoint;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  sdk::backend::TimeRange wide{TimePoint(Duration(kMin)), TimePoint(Duration(kMax))};
  auto calc = NewCalculator();
  // The span saturates at the 64-bit maximum, about 292 years, and rounding brings that down to
  // 365 days.
  EXPECT_EQ(calc->Calculate(wide, Duration(0), 1).Value, hours(24 * 365));
  EXPECT_EQ(calc->CalculateSafeInterval(wide, 11000).Value, hours(24 * 7));  // 9.7 days
  sdk::backend::TimeRange reversed{TimePoint(Duration(kMax)), TimePoint(Duration(kMin))};
  // The span saturates at the minimum, and dividing that by -1 does not fit either, so it
  // saturates to the maximum.
  EXPECT_EQ(calc->Calculate(reversed, Duration(0), -1).Value, hours(24 * 365));
  // The hugely negative raw value is below -1s, so the minimum comes back unrounded.
  EXPECT_EQ(calc->Calculate(reversed, seconds(-1), 1).Value, seconds(-1));
}

}  // namespace
}  // namespace promlib::intervalv2
