/*
 * Turns interval texts into nanosecond durations and back into short labels. Text flows from
 * GetIntervalFrom, which picks the source, through ParseIntervalStringToTimeDuration, which
 * handles brackets and bare seconds, to ParseDuration for the long units and ParseStandardDuration
 * for the rest. Arithmetic on the way is range-checked, so that a value too large becomes an
 * error. The Downstream mark is added in the outer layers, while the standard parser returns plain
 * errors. RoundInterval and FormatInterval are independent table lookups that cannot fail.
 */
#include "sdk/backend/gtime/gtime.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "sdk/core/format.h"
#include "sdk/experimental/status/status.h"

namespace sdk::backend::gtime {
namespace {

using core::Error;
using core::NewError;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative duration

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text too, so callers rely on ParseDigits to reject that case.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Quotes a duration text for an error message: printable ASCII as is (with
// " and \ escaped), every other byte as \xNN, so broken UTF-8 stays visible.
std::string QuoteDurationText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Bytes are read as unsigned so that values from 0x80 up compare correctly and give valid
  // indexes into kHex.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return NewError("time: invalid duration " + QuoteDurationText(orig));
}

// The integer parser's messages, for texts known to hold only digits.
Error ParseIntError(std::string_view digits, bool out_of_range) {
  return NewError("strconv.ParseInt: parsing " + core::Quote(digits) +
                  (out_of_range ? ": value out of range" : ": invalid syntax"));
}

// Reads a non-negative decimal integer made only of digits.
core::Result<std::int64_t> ParseDigits(std::string_view digits) {
  if (digits.empty()) return ParseIntError(digits, false);
  std::int64_t v = 0;
  for (char c : digits) {
    // Both the multiplication and the addition are checked, so the loop stops at the first digit
    // that leaves the signed 64-bit range.
    auto m = core::CheckedMul(v, 10);
    auto a = m ? core::CheckedAdd(*m, c - '0') : std::nullopt;
    if (!a) return ParseIntError(digits, true);
    v = *a;
  }
  return v;
}

std::optional<std::uint64_t> UnitLength(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;  // micro sign and Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return std::nullopt;
}

Error Downstream(const Error& err) { return experimental::status::DownstreamError(err); }

}  // namespace

// Adds up an unsigned magnitude and applies the sign at the end. This lets the most negative
// duration, whose magnitude is one more than the largest positive one, be parsed without signed
// overflow.
core::Result<Duration> ParseStandardDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass as well; "00" does not match and fails
  // later for lack of a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);
    // Whole part; anything beyond the duration range is an error.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      // Checking before the multiplication keeps v * 10 plus a digit inside 64 unsigned bits; the
      // check after it then applies the exact limit.
      if (v > kLimit / 10) return InvalidDuration(orig);
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return InvalidDuration(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored rather than rejected.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); j++) {
        // Surplus digits are still consumed so that the unit is found after them, but f and scale
        // stay as they were and keep matching each other.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the dot may be empty, as in "1.s" or ".5s", but not both, as in ".s".
    if (!pre && !post) return InvalidDuration(orig);
    // The unit runs up to the next digit or dot, which is how "1h30m" splits into two parts. A
    // space counts as unit text, so "1 s" reports the unknown unit " s".
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) u++;
    if (u == 0) return NewError("time: missing unit in duration " + QuoteDurationText(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    auto unit = UnitLength(unit_text);
    if (!unit) {
      return NewError("time: unknown unit " + QuoteDurationText(unit_text) + " in duration " +
                      QuoteDurationText(orig));
    }
    // Dividing the limit avoids an overflowing product. For hours the quotient is 2562047, so
    // 2562048h is rejected here.
    if (v > kLimit / *unit) return InvalidDuration(orig);
    v *= *unit;
    // For "1.5h", v is already 3600000000000, f is 5 and scale is 10, so 5 * 360000000000 is added
    // and the total is 90 minutes in nanoseconds.
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return InvalidDuration(orig);
    }
    total += v;
    if (total > kLimit) return InvalidDuration(orig);
  }
  if (neg) {
    // 0 - total is exact modulo 2^64 and total <= 2^63 here.
    return Duration(static_cast<std::int64_t>(0 - total));
  }
  // A positive result must be at most 2^63 - 1, one less than the magnitude allowed with a minus
  // sign.
  if (total > kLimit - 1) return InvalidDuration(orig);
  return Duration(static_cast<std::int64_t>(total));
}

// The last byte selects a long unit. Case matters: 'M' is a month, while "1m" falls to the default
// and is parsed as minutes.
core::Result<Duration> ParseDuration(std::string_view s) {
  if (s.empty()) return Downstream(NewError("empty input"));
  Duration unit{0};
  switch (s.back()) {
    case 'd':
      unit = kDay;
      break;
    case 'w':
      unit = kWeek;
      break;
    case 'M':
      unit = kMonth;
      break;
    case 'y':
      unit = kYear;
      break;
    default:
      break;
  }
  std::string_view digits = s.substr(0, s.size() - 1);
  // A long unit counts only after plain digits. "-2d" and "1.5d" therefore go to the standard
  // parser, which reports "d" as an unknown unit.
  if (unit.count() == 0 || !AllDigits(digits)) {
    auto d = ParseStandardDuration(s);
    if (!d.ok()) return Downstream(d.error());
    return d;
  }
  auto n = ParseDigits(digits);
  if (!n.ok()) return Downstream(n.error());
  // 106751d still fits in signed 64-bit nanoseconds; 106752d does not and ends as an invalid
  // duration.
  auto product = core::CheckedMul(*n, unit.count());
  if (!product) return Downstream(InvalidDuration(s));
  return Duration(*product);
}

core::Result<Duration> ParseIntervalStringToTimeDuration(std::string_view s) {
  if (s.empty()) return Downstream(NewError("invalid interval"));
  // Each bracket is optional and removed once, so "<5" is accepted as 5 seconds while "<<5>" keeps
  // a '<' and fails.
  if (s.front() == '<') s.remove_prefix(1);
  if (!s.empty() && s.back() == '>') s.remove_suffix(1);
  // "<>" is empty by now and also takes this branch, where ParseDigits rejects it. Errors from
  // this branch are returned without the downstream mark, unlike those from ParseDuration.
  if (AllDigits(s)) {
    auto n = ParseDigits(s);
    if (!n.ok()) return n.error();
    // Seconds that do not fit as nanoseconds are as out of range as digits
    // that do not fit at all.
    auto ns = core::CheckedMul(*n, 1000000000);
    if (!ns) return ParseIntError(s, true);
    return Duration(*ns);
  }
  return ParseDuration(s);
}

core::Result<Duration> GetIntervalFrom(std::string_view ds_interval, std::string_view query_interval,
                                       std::int64_t query_interval_ms, Duration default_interval) {
  // Just the exact text "0s" counts as unset; other zero texts such as "0" are parsed and give a
  // zero interval.
  if (query_interval == "0s") query_interval = {};
  // Zero milliseconds means not given. When this branch decides, the data source text is not
  // parsed, so a malformed one causes no error.
  if (query_interval.empty() && query_interval_ms != 0) {
    auto ns = core::CheckedMul(query_interval_ms, 1000000);
    if (!ns) {
      return Downstream(
          NewError("interval of " + std::to_string(query_interval_ms) + "ms is out of the duration range"));
    }
    return Duration(*ns);
  }
  if (query_interval.empty()) query_interval = ds_interval;
  if (query_interval.empty()) return default_interval;
  auto d = ParseIntervalStringToTimeDuration(query_interval);
  if (!d.ok()) return d.error();
  return d;
}

Duration RoundInterval(Duration interval) {
  struct Step {
    Duration bound;
    Duration result;
  };
  // Each row applies up to and including its bound.
  static constexpr std::array<Step, 29> kSteps = {{
      {milliseconds(10), milliseconds(1)},
      {milliseconds(15), milliseconds(10)},
      {milliseconds(35), milliseconds(20)},
      {milliseconds(75), milliseconds(50)},
      {milliseconds(150), milliseconds(100)},
      {milliseconds(350), milliseconds(200)},
      {milliseconds(750), milliseconds(500)},
      {milliseconds(1500), seconds(1)},
      {milliseconds(3500), seconds(2)},
      {milliseconds(7500), seconds(5)},
      {milliseconds(12500), seconds(10)},
      {milliseconds(17500), seconds(15)},
      {seconds(25), seconds(20)},
      {seconds(45), seconds(30)},
      {seconds(90), minutes(1)},
      {seconds(210), minutes(2)},
      {seconds(450), minutes(5)},
      {seconds(750), minutes(10)},
      {seconds(1050), minutes(15)},
      {minutes(25), minutes(20)},
      {minutes(45), minutes(30)},
      {minutes(90), hours(1)},
      {minutes(150), hours(2)},
      {minutes(270), hours(3)},
      {hours(9), hours(6)},
      {hours(24), hours(12)},
      {hours(48), hours(24)},
      {hours(24 * 7), hours(24)},
      {hours(24 * 21), hours(24 * 7)},
  }};
  // The first row whose bound is not exceeded wins, so rows must stay in ascending order. 236s is
  // above 210s but within 450s and gives 5 minutes; zero and negative intervals match the first
  // row and give 1ms.
  for (const Step& step : kSteps) {
    if (interval <= step.bound) return step.result;
  }
  // The calendar here is 30-day months and 365-day years.
  if (interval < hours(24 * 730)) return hours(24 * 30);
  return hours(24 * 365);
}

std::string FormatInterval(Duration interval) {
  const std::int64_t ns = interval.count();
  struct Unit {
    Duration length;
    const char* suffix;
  };
  // Ordered from longest to shortest, since the first unit that fits is used. A year is 365 days
  // here, not kYear, and with no week or month row 14 days prints as "14d".
  static constexpr std::array<Unit, 5> kUnits = {{
      {hours(24 * 365), "y"},
      {hours(24), "d"},
      {hours(1), "h"},
      {minutes(1), "m"},
      {seconds(1), "s"},
  }};
  for (const Unit& u : kUnits) {
    if (interval >= u.length) return std::to_string(ns / u.length.count()) + u.suffix;
  }
  // Zero and negative intervals also end here, because they are below every unit above.
  if (interval < milliseconds(1)) return "1ms";
  return std::to_string(ns / 1000000) + "ms";
}

}  // namespace sdk::backend::gtime
