/*
 * Pins the results and exact error texts of the interval helpers with tables of inputs. The
 * parsing tests follow the layers of the code, from duration texts through bracketed intervals to
 * the choice between sources, and also check which errors carry the downstream mark. The rounding
 * and formatting tests probe values at and just past the limits. Loops name the failing input in
 * their messages, since many cases share one assertion.
 */
#include "sdk/backend/gtime/gtime.h"

#include <gtest/gtest.h>

#include <limits>

#include "sdk/experimental/status/status.h"

namespace sdk::backend::gtime {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Separates errors blamed on a downstream source from plain ones, which the message text alone
// does not show.
bool IsDownstream(const core::Error& err) { return experimental::status::IsDownstreamError(err); }

struct OkCase {
  const char* text;
  Duration want;
};

// Covers both routes through ParseDuration: digits followed by d, w, M or y, and everything handed
// on to the standard parser.
TEST(ParseDuration, AcceptsStandardAndLongUnits) {
  // The extremes matter most. The positive limit ends in 807 and the negative one in 808, because
  // the signed range reaches one further below zero, and 106751 is the largest whole number of
  // days that fits.
  const OkCase cases[] = {
      {"2w", hours(24 * 14)},
      {"1M", seconds(2629800)},   // 30.4375 days
      {"1y", seconds(31557600)},  // 365.25 days
      {"10d", hours(240)},
      {"0d", Duration(0)},
      {"007d", hours(24 * 7)},
      {"1h30m", minutes(90)},
      {"1m", minutes(1)},  // minutes, not months
      {"300ms", milliseconds(300)},
      {"1.5h", minutes(90)},
      {"2h45m", minutes(165)},
      {"-1.5s", milliseconds(-1500)},
      {"+5s", seconds(5)},
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"12us", microseconds(12)},
      {"12\xc2\xb5s", microseconds(12)},
      {"12\xce\xbcs", microseconds(12)},
      {"7ns", nanoseconds(7)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"0.000000001s", nanoseconds(1)},
      // Fraction digits beyond what fits are ignored, not an error.
      {"1.00000000000000000000000000001s", seconds(1)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
      {"106751d", hours(24LL * 106751)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // A fatal assertion, because the next line reads the value, which is there just on success.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    // Comparing raw counts makes a failure print both durations as plain nanosecond numbers.
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// The message is the complete expected text, so a change of wording in the parser shows up as a
// failure here.
struct ErrCase {
  const char* text;
  const char* message;
};

TEST(ParseDuration, RejectsWithMessagesMarkedDownstream) {
  // The inputs stop at different stages. "d" has a long unit but no digits, so the integer parser
  // complains; "5" has digits but no unit; 293y parses as a number and overflows when multiplied
  // by the year length. In "5000000h5000000h" the first number alone is already above the 2562047
  // hours that fit.
  const ErrCase cases[] = {
      {"", "empty input"},
      {"5", "time: missing unit in duration \"5\""},
      {"d", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"99999999999999999999d", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      // Signs and fractions never combine with the long units.
      {"-2d", "time: unknown unit \"d\" in duration \"-2d\""},
      {"1.5d", "time: unknown unit \"d\" in duration \"1.5d\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"1s1", "time: missing unit in duration \"1s1\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      // Results outside the signed 64-bit nanosecond range are errors.
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"106752d", "time: invalid duration \"106752d\""},
      {"293y", "time: invalid duration \"293y\""},
      {"5000000h5000000h", "time: invalid duration \"5000000h5000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    // An exact match also proves that adding the downstream mark leaves the message unchanged.
    EXPECT_EQ(got.error().message(), c.message) << c.text;
    EXPECT_TRUE(IsDownstream(got.error())) << c.text;
  }
}

// Calls the inner parser directly: "1d" is valid for ParseDuration but unknown here, and the error
// must come back unmarked because marking is left to the callers.
TEST(ParseStandardDuration, KeepsErrorsWithoutSource) {
  auto got = ParseStandardDuration("1d");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "time: unknown unit \"d\" in duration \"1d\"");
  EXPECT_FALSE(IsDownstream(got.error()));
}

TEST(ParseIntervalStringToTimeDuration, Table) {
  // Brackets may be missing on either side. 9223372036 is the largest bare number of seconds whose
  // nanosecond count still fits in 64 bits.
  const OkCase ok[] = {
      {"30", seconds(30)}, {"<30>", seconds(30)},        {"<1m>", minutes(1)},
      {"<5", seconds(5)},  {"10s>", seconds(10)},        {"0", Duration(0)},
      {"2d", hours(48)},   {"1.5s", milliseconds(1500)}, {"9223372036", seconds(9223372036)},
  };
  for (const auto& c : ok) {
    auto got = ParseIntervalStringToTimeDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
  // The flag records which layer failed: errors from bare digits are plain, while the empty input
  // and anything passed to ParseDuration are marked.
  struct Bad {
    const char* text;
    const char* message;
    bool downstream;
  };
  // "<>" and "<" become empty after stripping and fail as digits. "-5" is not all digits, so it
  // takes the duration route and lacks a unit there.
  const Bad bad[] = {
      {"", "invalid interval", true},
      {"<>", "strconv.ParseInt: parsing \"\": invalid syntax", false},
      {"<", "strconv.ParseInt: parsing \"\": invalid syntax", false},
      {"99999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range",
       false},
      // Fits 64 bits as seconds but not as nanoseconds.
      {"9223372037", "strconv.ParseInt: parsing \"9223372037\": value out of range", false},
      {"<<5>", "time: invalid duration \"<5\"", true},
      {"-5", "time: missing unit in duration \"-5\"", true},
      {"$__interval", "time: invalid duration \"$__interval\"", true},
  };
  for (const auto& c : bad) {
    auto got = ParseIntervalStringToTimeDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.message) << c.text;
    EXPECT_EQ(IsDownstream(got.error()), c.downstream) << c.text;
  }
}

// Each source in a case has a different value, and the default is always 15 seconds, so the result
// shows which source was chosen.
TEST(GetIntervalFrom, Precedence) {
  struct Case {
    const char* ds;
    const char* query;
    std::int64_t ms;
    Duration want;
  };
  const Case cases[] = {
      {"30s", "0s", 0, seconds(30)},    // 0s counts as no query interval
      {"30s", "", 2000, seconds(2)},    // milliseconds beat the data source
      {"", "", 0, seconds(15)},         // default
      {"30s", "1m", 2000, minutes(1)},  // query text beats milliseconds
      {"30s", "", 0, seconds(30)},
      {"", "10", 0, seconds(10)},
      {"bad", "", 500, milliseconds(500)},  // nothing is parsed when milliseconds decide
  };
  for (const auto& c : cases) {
    auto got = GetIntervalFrom(c.ds, c.query, c.ms, seconds(15));
    ASSERT_TRUE(got.ok()) << c.ds << "/" << c.query << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.ds << "/" << c.query << "/" << c.ms;
  }
  // The same malformed data source text that was harmless in the table is an error once nothing
  // else supplies the interval.
  auto bad = GetIntervalFrom("bad", "", 0, seconds(15));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "time: invalid duration \"bad\"");
  // The largest millisecond count overflows when multiplied by 1000000, which must give a marked
  // error and not a wrapped value.
  auto huge = GetIntervalFrom("", "", std::numeric_limits<std::int64_t>::max(), seconds(15));
  ASSERT_FALSE(huge.ok());
  EXPECT_TRUE(IsDownstream(huge.error()));
}

TEST(RoundInterval, BoundsAreInclusiveExceptTheLastTwo) {
  // One nanosecond is the smallest step a Duration can take, so adding it to a bound gives the
  // first value of the next row.
  const Duration ns = nanoseconds(1);
  const Duration day = hours(24);
  struct Case {
    Duration in;
    Duration want;
  };
  // The pairs around 45s, 9h and 7 days show that a table bound belongs to its own row. The pair
  // around 730 days shows the opposite: one nanosecond less gives 30 days, the exact value gives
  // 365. The negative and the largest value check that both ends are covered.
  const Case cases[] = {
      {Duration(-5), milliseconds(1)},
      {Duration(0), milliseconds(1)},
      {milliseconds(10), milliseconds(1)},
      {milliseconds(10) + ns, milliseconds(10)},
      {milliseconds(15) + ns, milliseconds(20)},
      {milliseconds(200), milliseconds(200)},
      {milliseconds(1500), seconds(1)},
      {milliseconds(2400), seconds(2)},
      {seconds(45), seconds(30)},
      {seconds(45) + ns, minutes(1)},
      {seconds(236), minutes(5)},
      {minutes(28) + seconds(48), minutes(30)},
      {hours(9), hours(6)},
      {hours(9) + ns, hours(12)},
      {hours(48) + ns, day},
      {3 * day, day},
      {7 * day, day},
      {7 * day + ns, 7 * day},
      {21 * day + ns, 30 * day},
      {730 * day - ns, 30 * day},
      {730 * day, 365 * day},
      {Duration(std::numeric_limits<std::int64_t>::max()), 365 * day},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundInterval(c.in).count(), c.want.count()) << c.in.count();
  }
}

TEST(FormatInterval, OneTruncatedUnit) {
  struct Case {
    Duration in;
    const char* want;
  };
  // Values are cut, never rounded up: 999999ns stays below 1ms, 1500ms prints as 1s, and 400 days
  // print as one year of 365 days. The largest duration is a little over 292 such years.
  const Case cases[] = {
      {Duration(0), "1ms"},
      {Duration(-seconds(5)), "1ms"},
      {nanoseconds(999999), "1ms"},
      {milliseconds(1), "1ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1s"},
      {seconds(59), "59s"},
      {seconds(90), "1m"},
      {minutes(90), "1h"},
      {hours(36), "1d"},
      {hours(24 * 364), "364d"},
      {hours(24 * 400), "1y"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "292y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatInterval(c.in), c.want) << c.in.count();
  }
}

}  // namespace
}  // namespace sdk::backend::gtime
