/*
 * Checks the number readers against fixed tables of text and result, and against independent
 * references where a table would be too small. Random decimals are compared with the C library's
 * strtod, and the plain sample reader is compared with ParseTimestampMillis and ParseSampleValue,
 * so an error shared by both sides of that second comparison shows only in the tables for those
 * two. Outputs are filled beforehand with recognisable values, which reveals a reader that reports
 * success without storing, or one that declines after changing its output.
 */
#include "promlib/converter/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace promlib::converter {
namespace {

// The table reaches both halves of ParseSampleValue: "1.5", "-2" and ".5" take the plain number
// branch at once, while "+3.25" and the spellings of infinity first have their sign split off.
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
    // No case expects -1, so a success that stores nothing fails the comparison below.
    double got = -1;
    auto err = ParseSampleValue(c.text, &got);
    EXPECT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.text;
  }
  // NaN compares unequal even to itself, so these spellings cannot go through the EXPECT_EQ of the
  // table above.
  for (const char* nan : {"NaN", "nan", "NAN"}) {
    double got = 0;
    EXPECT_FALSE(ParseSampleValue(nan, &got)) << nan;
    EXPECT_TRUE(std::isnan(got)) << nan;
  }
}

// Plain decimals of every length around the short-decimal shortcut come out
// bit for bit as the C library's correctly rounded conversion gives them.
TEST(ParseSampleValueTest, PlainDecimalsAreCorrectlyRounded) {
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; i++) {
    std::string text;
    if (rng() % 4 == 0) text += '-';
    // From 1 to 18 digits: up to 15 are read by ShortDecimal, and 16 to 18 make it decline, so
    // fast_float reads those.
    const int digits = 1 + static_cast<int>(rng() % 18);
    // The range is -1 to digits. With three digits, 0 gives ".123", 2 gives "12.3" and 3 gives
    // "123.".
    const int dot = static_cast<int>(rng() % (digits + 2)) - 1;  // -1: none
    for (int d = 0; d < digits; d++) {
      if (d == dot) text += '.';
      text += static_cast<char>('0' + rng() % 10);
    }
    // The loop above ends at digits - 1, so a point after the last digit has to be added here.
    if (dot == digits) text += '.';
    double got = 0;
    ASSERT_FALSE(ParseSampleValue(text, &got)) << text;
    // strtod takes its decimal point from the current C locale, so this reference needs a locale
    // that uses '.'.
    const double want = std::strtod(text.c_str(), nullptr);
    // Comparing bytes tells -0 from 0, which == would treat as equal; a text such as "-0.0" must
    // keep its sign.
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text << ": " << got << " != " << want;
  }
}

TEST(ParseSampleValueTest, RejectsWithParserTexts) {
  struct Case {
    // A std::string, because the case with an embedded NUL needs its length: as a C string it
    // would end after "1" and be a valid number.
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

// The result is the first (integer digits + exponent + 3) digits. For "1700000000123e-3" that is
// 13 - 3 + 3 = 13 digits, hence 1700000000123; for "1.7e9" it is 1 + 9 + 3 = 13, the digits 1 and
// 7 padded with eleven zeros.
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

// Besides malformed tokens, this covers magnitude: 9223372036.855 would be 9223372036855 ms, one
// more than kMaxMillis, and the same bound holds for negative instants.
TEST(ParseTimestampMillisTest, RejectsWhatIsNotAJSONNumber) {
  for (const char* token : {"", "\"1\"", "01", "1.", ".5", "+1", "1e", "1e+", "--1", "1x", "null", "[1]",
                            "9223372036.855", "-9223372036.855", "1e300", "NaN"}) {
    std::int64_t got = 0;
    EXPECT_TRUE(ParseTimestampMillis(token, &got)) << token;
  }
}

// The text with an 'x' has 19 characters and begins with 1, so it is first tried as whole
// nanoseconds; only when that fails is it split after ten characters.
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
    EXPECT_EQ(t.sec(), c.sec) << c.text;
    EXPECT_EQ(t.nsec(), c.nsec) << c.text;
  }
}

// The first four texts are shorter than ten characters and so have no split to fall back on. The
// last splits into 9999999999 seconds and 0 nanoseconds, which is beyond int64 nanoseconds.
TEST(ParseLodraTimeTest, RejectsShortNonNumbers) {
  for (const char* text : {"", "abc", "12:00", "1.5", "99999999990000000000"}) {
    sdk::data::Time t;
    auto err = ParseLodraTime(text, &t);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(), "unexpected time format '" + std::string(text) +
                                 "' in response. response may have been truncated");
  }
}

// The plain-text sample reader either gives exactly what the token readers
// give, or declines and leaves its output alone.
TEST(ReadPlainFloatSamplesTest, ReadsPlainListsAndDeclinesTheRest) {
  // Samples with dozens of bytes after them take the one-pass route for
  // the common form, which must agree with the general one and hand it
  // everything else.
  std::string long_list = "[";
  // The samples lie on both sides of FastSample's limits: a value of 15 digits is taken there and
  // one of 16 is passed on, as are nine-digit seconds and a fraction of 16 digits.
  for (const char* sample : {
           R"([1700000000,"0"])",
           R"([1700000000.1,"-0"])",
           R"([1700000000.123,"1.5"])",
           R"([1700000000.1239,"-1.5"])",
           R"([1700000000.1234567890123456,"2"])",
           R"([9223372036.854,"1"])",
           R"([999999999,"3"])",
           R"([0,"4"])",
           R"([1700000000.000,"5."])",
           R"([1700000000,"123456789012345"])",
           R"([1700000000,"1234567890123456"])",
           R"([1700000000,"0.000000000000001"])",
           R"([1700000000,"-0.1234567890123456789"])",
           R"([1700000000,"007"])",
           R"([1700000000,"-.5"])",
           R"([1700000000,"1e-3"])",
           R"([1700000000,"12345678901234567890"])",
           R"([1700000000,"NaN"])",
           R"([1700000000,"+Inf"])",
       }) {
    long_list += sample;
    long_list += ',';
  }
  // Six more samples of 17 bytes each, 102 in all, keep at least kFastSampleRoom bytes ahead of
  // every sample above. The last four of the six have 68 bytes or fewer left and take the general
  // route.
  for (int i = 0; i < 6; i++) long_list += R"([1700000000,"1"],)";
  long_list.back() = ']';
  const std::vector<std::string> plain = {
      "[]",
      R"([[1700000000.123,"1.5"]])",
      R"([[1700000000,"NaN"],[1700000000.1,"+Inf"],[1700000000.1239,"-Inf"],[0,"-0"],[0.5,"1e-3"]])",
      R"([[9223372036.854,"1"]])",  // the last representable millisecond
      long_list,
  };
  for (const auto& raw : plain) {
    SCOPED_TRACE(raw);
    // The existing entry shows that the reader appends; the expected columns start with the same
    // one.
    std::vector<sdk::data::Time> times = {sdk::data::Time::FromUnixMilli(7)};
    std::vector<double> values = {7};
    ASSERT_TRUE(ReadPlainFloatSamples(raw, times, values));
    // Each sample as the token readers see it.
    std::vector<sdk::data::Time> want_times = {sdk::data::Time::FromUnixMilli(7)};
    std::vector<double> want_values = {7};
    // Starting at 1 skips the outer bracket, so "[]" yields no samples. Finding samples by their
    // brackets works because no value in these lists contains one.
    std::size_t at = 1;
    while ((at = raw.find('[', at)) != std::string::npos) {
      const std::size_t comma = raw.find(',', at), close = raw.find(']', at);
      std::int64_t ms = 0;
      double v = 0;
      ASSERT_FALSE(ParseTimestampMillis(raw.substr(at + 1, comma - at - 1), &ms));
      // The value lies between the quotes: in [0,"-0"] the comma is at 2 and the bracket at 7, so
      // 7 - 2 - 3 = 2 characters are taken from position 4.
      ASSERT_FALSE(ParseSampleValue(raw.substr(comma + 2, close - comma - 3), &v));
      want_times.push_back(sdk::data::Time::FromUnixMilli(ms));
      want_values.push_back(v);
      at = close;
    }
    EXPECT_EQ(times, want_times);
    // The loop below indexes both columns, so a difference in length must stop the test here.
    ASSERT_EQ(values.size(), want_values.size());
    for (std::size_t i = 0; i < values.size(); i++) {
      EXPECT_TRUE(values[i] == want_values[i] || (std::isnan(values[i]) && std::isnan(want_values[i])));
      // The sign is checked apart because -0 == 0 holds.
      EXPECT_EQ(std::signbit(values[i]), std::signbit(want_values[i]));
    }
  }
  // These lists are all shorter than kFastSampleRoom, so FastSample declines at its first check
  // and the general route has to refuse them.
  const std::vector<std::string> declined_short = {
      "",
      "[",
      "[ ]",
      R"([[1,"1"] ])",
      R"([[1, "1"]])",
      R"([[1e3,"1"]])",
      R"([[-1,"1"]])",
      R"([[01,"1"]])",
      R"([[1.,"1"]])",
      R"([[12345678901,"1"]])",     // eleven integer digits
      R"([[9223372036.855,"1"]])",  // beyond int64 nanoseconds
      R"([[1,"one"]])",
      "[[1,\"1\\t\"]]",  // an escape
      R"([[1,1]])",
      R"([[1,"1",2]])",
      R"([[1,"1"],])",
      R"([[1,"1"]]x)",
      R"([[1,"1"][2,"2"]])",
      R"([[1,"1"],[2,"2"])",
      R"([[1,"1"],[2,"bad"]])",  // a later sample undoes the earlier ones
  };
  std::vector<std::string> declined = declined_short;
  // The filler alone is 86 bytes, enough for the sample put before it to get past FastSample's
  // room check.
  const std::string filler =
      R"(,[1700000000,"1"],[1700000000,"1"],[1700000000,"1"],[1700000000,"1"],[1700000000,"1"]])";
  // 9999999999 has the ten digits FastSample wants but exceeds kMaxMillis once in milliseconds.
  // The sample followed by a space is itself readable; the list reader then finds neither a comma
  // nor a bracket and takes it back.
  for (const char* sample : {R"([9223372036.855,"1"])", R"([9999999999,"1"])", R"([1700000000,"1x"])",
                             R"([1700000000,"1.5"] )", R"([1700000000.,"1"])", R"([17000000000,"1"])"}) {
    declined.push_back("[" + std::string(sample) + filler);
  }
  for (const auto& raw : declined) {
    SCOPED_TRACE(raw);
    std::vector<sdk::data::Time> times = {sdk::data::Time::FromUnixMilli(7)};
    std::vector<double> values = {7};
    EXPECT_FALSE(ReadPlainFloatSamples(raw, times, values));
    // Only the entry from before the call may remain, even where earlier samples of the list had
    // already been appended.
    EXPECT_EQ(times, std::vector<sdk::data::Time>{sdk::data::Time::FromUnixMilli(7)});
    EXPECT_EQ(values, std::vector<double>{7});
  }
}

}  // namespace
}  // namespace promlib::converter
