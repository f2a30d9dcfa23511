#include "promlib/converter/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace promlib::converter {
namespace {

TEST(ParseSampleValueTest, AcceptsGoFloatSyntax) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1.5", 1.5},        {"-2", -2},     {"0", 0},     {"+3.25", 3.25},
      {"1e3", 1000},       {"1E-2", 0.01}, {".5", 0.5},  {"5.", 5},
      {"+Inf", inf},       {"-Inf", -inf}, {"inf", inf}, {"Infinity", inf},
      {"-infinity", -inf}, {"1e-400", 0},  {"0.1", 0.1}, {"123456789.123456789", 123456789.123456789},
  };
  for (const auto& c : cases) {
    double got = -1;
    auto err = ParseSampleValue(c.text, &got);
    EXPECT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.text;
  }
  for (const char* nan : {"NaN", "nan", "NAN"}) {
    double got = 0;
    EXPECT_FALSE(ParseSampleValue(nan, &got)) << nan;
    EXPECT_TRUE(std::isnan(got)) << nan;
  }
}

TEST(ParseSampleValueTest, RejectsWithParserTexts) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"abc", "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"1.5x", "strconv.ParseFloat: parsing \"1.5x\": invalid syntax"},
      {" 1", "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1 ", "strconv.ParseFloat: parsing \"1 \": invalid syntax"},
      {"+-1", "strconv.ParseFloat: parsing \"+-1\": invalid syntax"},
      {"--1", "strconv.ParseFloat: parsing \"--1\": invalid syntax"},
      {"-NaN", "strconv.ParseFloat: parsing \"-NaN\": invalid syntax"},
      {"Infx", "strconv.ParseFloat: parsing \"Infx\": invalid syntax"},
      {"1e", "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {".", "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"-", "strconv.ParseFloat: parsing \"-\": invalid syntax"},
      {"1e400", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"-1e400", "strconv.ParseFloat: parsing \"-1e400\": value out of range"},
      {std::string("1\0", 2), "strconv.ParseFloat: parsing \"1\\x00\": invalid syntax"},
  };
  for (const auto& c : cases) {
    double got = 7;
    auto err = ParseSampleValue(c.text, &got);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(ParseTimestampMillisTest, TruncatesDecimalsExactly) {
  struct Case {
    const char* token;
    std::int64_t want;
  } cases[] = {
      {"1700000000.123", 1700000000123},
      {"1700000000.0009", 1700000000000},
      {"1700000000.9999", 1700000000999},
      {"1700000000", 1700000000000},
      {"1.005", 1005},  // 1.005 * 1000 is 1004.999... in binary floating point
      {"0", 0},
      {"0.0001", 0},
      {"-1.5", -1500},
      {"-1.5009", -1500},
      {"-0.0001", 0},
      {"1.7e9", 1700000000000},
      {"17E+8", 1700000000000},
      {"1700000000123e-3", 1700000000123},
      {"1700000000123456e-6", 1700000000123},
      {"0e99999999999", 0},
      {"9223372036.8549", 9223372036854},
      {"-9223372036.8549", -9223372036854},
  };
  for (const auto& c : cases) {
    std::int64_t got = 42;
    auto err = ParseTimestampMillis(c.token, &got);
    EXPECT_FALSE(err) << c.token << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.token;
  }
}

TEST(ParseTimestampMillisTest, RejectsWhatIsNotAJSONNumber) {
  for (const char* token : {"", "\"1\"", "01", "1.", ".5", "+1", "1e", "1e+", "--1", "1x", "null", "[1]",
                            "9223372036.855", "-9223372036.855", "1e300", "NaN"}) {
    std::int64_t got = 0;
    EXPECT_TRUE(ParseTimestampMillis(token, &got)) << token;
  }
}

TEST(ParseLodraTimeTest, ReadsNanosecondsOrSplitsSecondsAndNanos) {
  struct Case {
    const char* text;
    std::int64_t sec;
    std::int32_t nsec;
  } cases[] = {
      {"1700000000123456789", 1700000000, 123456789},   // 19 digits beginning with 1: nanoseconds
      {"123", 0, 123},                                  // short: nanoseconds
      {"17000000001234567890", 1700000001, 234567890},  // 20 digits: 10 + 10, carried into seconds
      {"2700000000123456789", 2700000000, 123456789},   // 19 digits not beginning with 1: split
      {"1700000000", 1, 700000000},                     // 10 digits: nanoseconds
      {"17000000x0123456789", 0, 123456789},            // unreadable seconds count as 0
      {"1700000000abc", 1700000000, 0},                 // unreadable nanoseconds count as 0
  };
  for (const auto& c : cases) {
    sdk::data::Time t;
    auto err = ParseLodraTime(c.text, &t);
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(t.sec, c.sec) << c.text;
    EXPECT_EQ(t.nsec, c.nsec) << c.text;
  }
}

TEST(ParseLodraTimeTest, RejectsShortNonNumbers) {
  for (const char* text : {"", "abc", "12:00", "1.5", "99999999990000000000"}) {
    sdk::data::Time t;
    auto err = ParseLodraTime(text, &t);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(), "unexpected time format '" + std::string(text) +
                                 "' in response. response may have been truncated");
  }
}

}  // namespace
}  // namespace promlib::converter
