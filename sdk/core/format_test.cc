/*
 * Pins the exact text the formatters produce, mostly through tables of inputs and wanted outputs,
 * and checks that overflow and unknown booleans yield no value. The tests share no state, so cases
 * can be added in any order.
 */
#include "sdk/core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sdk::core {
namespace {

TEST(Format, Durations) {
  using std::chrono::nanoseconds;
  // The last row is the lowest int64, whose magnitude does not fit the signed type.
  struct {
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {12000, "12µs"},
      {1500, "1.5µs"},
      {250000000, "250ms"},
      {1500000000, "1.5s"},
      {60000000000, "1m0s"},
      {123500000000, "2m3.5s"},
      {3600000000000, "1h0m0s"},
      {-1500000000, "-1.5s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
}

TEST(Format, Quote) {
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("line\nnext\t\x01"), R"("line\nnext\t\x01")");
  EXPECT_EQ(Quote("héllo ✓"), "\"héllo ✓\"");
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
  // The soft hyphen is valid UTF-8 but not printable, so it is escaped by code point, unlike the
  // lone byte above.
  EXPECT_EQ(Quote("\xc2\xad"), R"("\u00ad")");
}

// Each row has two wanted texts because the two writers switch to exponents at different sizes and
// pad them differently.
TEST(Format, Floats) {
  struct {
    double v;
    const char* g;
    const char* json;
  } cases[] = {
      {0, "0", "0"},
      {1, "1", "1"},
      {0.1, "0.1", "0.1"},
      {1.5e-7, "1.5e-07", "1.5e-7"},
      {1e21, "1e+21", "1e+21"},
      {123456789, "123456789", "123456789"},
      {0.00001, "1e-05", "0.00001"},
      {-2.5, "-2.5", "-2.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.g);
    std::string j;
    AppendJSONFloat(j, c.v);
    EXPECT_EQ(j, c.json);
  }
  // The exponent 6 reaches the threshold of 6; under the default of 21 this would print 1000000.
  EXPECT_EQ(FormatFloat(1e6, 6), "1e+06");
  EXPECT_EQ(FormatFloat(NAN), "NaN");
  EXPECT_EQ(FormatFloat(-INFINITY), "-Inf");
}

TEST(Format, CheckedArithmetic) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(CheckedAdd(kMax, 1).has_value());
  // kMax / 2 + 1 is 2^62, and doubling it gives 2^63, one above kMax.
  EXPECT_FALSE(CheckedMul(kMax / 2 + 1, 2).has_value());
  EXPECT_EQ(CheckedMul(3, -4).value(), -12);
  EXPECT_EQ(ParseBool("True"), true);
  EXPECT_FALSE(ParseBool("yes").has_value());
}

}  // namespace
}  // namespace sdk::core

namespace sdk::core {
namespace {
TEST(Format, JSONStrings) {
  struct {
    std::string in;
    bool html;
    const char* want;
  } cases[] = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},      {"a<b>&c", false, R"("a<b>&c")"},
      {"q\"\\\n\r\t\x01", true, R"("q\"\\\n\r\t\u0001")"}, {"bad\xff", true, R"("bad\ufffd")"},
      {"\xe2\x80\xa8 é", true, "\"\\u2028 é\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in, c.html);
    EXPECT_EQ(out, c.want);
  }
}
}  // namespace
}  // namespace sdk::core
