#include "promlib/converter/number.h"

#include <fast_float/fast_float.h>

#include <cmath>
#include <limits>
#include <string>

#include "promlib/converter/internal.h"
#include "sdk/core/format.h"

namespace promlib::converter {
namespace {

using sdk::core::Error;
using sdk::core::NewError;

// The JSON reader's texts for a token of the wrong kind or a bad number.
constexpr char kWrongType[] = "The JSON element does not have the requested type.";
constexpr char kBadNumber[] = "Problem while parsing a number";
constexpr char kOutOfRange[] = "The JSON number is too large or too small to fit within the requested type.";

Error FloatSyntaxError(std::string_view s) {
  return NewError("strconv.ParseFloat: parsing " + sdk::core::Quote(s) + ": invalid syntax");
}
Error FloatRangeError(std::string_view s) {
  return NewError("strconv.ParseFloat: parsing " + sdk::core::Quote(s) + ": value out of range");
}

constexpr std::uint64_t kMaxMillis = 9223372036854;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Case-insensitive comparison against a lower-case ASCII word.
bool EqualFold(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// strconv.ParseInt(s, 10, 64).
bool ParseInt64(std::string_view s, std::int64_t* out) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  std::uint64_t v = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < s.size(); i++) {
    if (!IsDigit(s[i])) return false;
    unsigned d = static_cast<unsigned>(s[i] - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// digits / 10^frac, negated with neg, for at most 15 digits: the digits as
// an integer are exact in a double, and so is the power of ten, so one
// correctly rounded division gives the correctly rounded value, the one
// fast_float gives too.
[[gnu::always_inline]] inline double ExactDecimal(std::uint64_t digits, int frac, bool neg) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  double v = static_cast<double>(digits);
  if (frac > 0) v /= kPow10[frac];
  return neg ? -v : v;
}

// Short plain decimals ([-]digits[.digits], at most 15 digits), read
// exactly (ExactDecimal) at a fraction of fast_float's cost. Anything else
// declines.
bool ShortDecimal(const char* p, const char* end, double* out) {
  const bool neg = *p == '-';
  if (neg) p++;
  if (end - p > 16) return false;
  std::uint64_t m = 0;
  int digits = 0, frac = -1;
  for (; p < end; p++) {
    const char c = *p;
    if (IsDigit(c)) {
      m = m * 10 + static_cast<unsigned>(c - '0');
      digits++;
      if (frac >= 0) frac++;
    } else if (c == '.' && frac < 0) {
      frac = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || digits > 15) return false;
  *out = ExactDecimal(m, frac, neg);
  return true;
}

}  // namespace

Error ParseSampleValue(std::string_view s, double* out) {
  const char* p = s.data();
  const char* end = p + s.size();
  if (p == end) return FloatSyntaxError(s);
  // Plain numbers are by far the common case: let fast_float take them
  // whole and check only what it might accept beyond Go's syntax.
  if (IsDigit(*p) || ((*p == '-' || *p == '.') && end - p > 1 && (IsDigit(p[1]) || p[1] == '.'))) {
    if (ShortDecimal(p, end, out)) return {};
    double v;
    auto r = fast_float::from_chars(p, end, v);
    if (r.ptr != end) return FloatSyntaxError(s);
    if (r.ec == std::errc::result_out_of_range || std::isinf(v)) return FloatRangeError(s);
    if (r.ec != std::errc()) return FloatSyntaxError(s);
    *out = v;
    return {};
  }
  bool neg = false, sign = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    sign = true;
    p++;
  }
  std::string_view rest(p, static_cast<std::size_t>(end - p));
  if (EqualFold(rest, "inf") || EqualFold(rest, "infinity")) {
    *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return {};
  }
  if (!sign && EqualFold(rest, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  if (rest.empty() || !(IsDigit(rest[0]) || rest[0] == '.')) return FloatSyntaxError(s);
  double v;
  auto r = fast_float::from_chars(p, end, v);
  if (r.ptr != end) return FloatSyntaxError(s);
  if (r.ec == std::errc::result_out_of_range || std::isinf(v)) return FloatRangeError(s);
  if (r.ec != std::errc()) return FloatSyntaxError(s);
  *out = neg ? -v : v;
  return {};
}

Error ParseTimestampMillis(std::string_view t, std::int64_t* out_ms) {
  std::size_t i = 0, n = t.size();
  if (n == 0) return NewError(kBadNumber);
  if (!(t[0] == '-' || IsDigit(t[0]))) return NewError(kWrongType);
  bool neg = false;
  if (t[0] == '-') {
    neg = true;
    i++;
  }
  // Integer part: 0 or a digit string without a leading zero.
  std::size_t int_begin = i;
  if (i < n && t[i] == '0') {
    i++;
  } else {
    while (i < n && IsDigit(t[i])) i++;
  }
  std::size_t int_end = i;
  if (int_end == int_begin) return NewError(kBadNumber);
  std::size_t frac_begin = i, frac_end = i;
  if (i < n && t[i] == '.') {
    frac_begin = ++i;
    while (i < n && IsDigit(t[i])) i++;
    frac_end = i;
    if (frac_end == frac_begin) return NewError(kBadNumber);
  }
  std::int64_t exp = 0;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    bool eneg = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    std::size_t eb = i;
    while (i < n && IsDigit(t[i])) {
      // Beyond a few thousand the answer no longer changes: zero or overflow.
      if (exp < 100000) exp = exp * 10 + (t[i] - '0');
      i++;
    }
    if (i == eb) return NewError(kBadNumber);
    if (eneg) exp = -exp;
  }
  if (i != n) return NewError(kBadNumber);

  // value * 1000 truncated: the first (integer digits + exp + 3) digits of
  // the digit sequence, padded with zeros when it is shorter.
  const std::int64_t int_digits = static_cast<std::int64_t>(int_end - int_begin);
  const std::int64_t frac_digits = static_cast<std::int64_t>(frac_end - frac_begin);
  const std::int64_t take = int_digits + exp + 3;
  std::uint64_t v = 0;
  // Frames carry instants as int64 nanoseconds (years 1678 to 2262).
  const std::uint64_t limit = kMaxMillis;
  for (std::int64_t k = 0; k < take; k++) {
    unsigned d = 0;
    if (k < int_digits) {
      d = static_cast<unsigned>(t[int_begin + static_cast<std::size_t>(k)] - '0');
    } else if (k < int_digits + frac_digits) {
      d = static_cast<unsigned>(t[frac_begin + static_cast<std::size_t>(k - int_digits)] - '0');
    } else if (v == 0) {
      break;  // only zeros left to append to zero
    }
    if (v > (limit - d) / 10) return NewError(kOutOfRange);
    v = v * 10 + d;
  }
  *out_ms = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return {};
}

bool ValidJSONNumber(std::string_view t) {
  std::size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') i++;
  if (i < n && t[i] == '0') {
    i++;
  } else {
    std::size_t b = i;
    while (i < n && IsDigit(t[i])) i++;
    if (i == b) return false;
  }
  if (i < n && t[i] == '.') {
    std::size_t b = ++i;
    while (i < n && IsDigit(t[i])) i++;
    if (i == b) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < n && (t[i] == '+' || t[i] == '-')) i++;
    std::size_t b = i;
    while (i < n && IsDigit(t[i])) i++;
    if (i == b) return false;
  }
  return i == n;
}

Error ParseLodraTime(std::string_view text, sdk::data::Time* out) {
  std::int64_t ns;
  if ((text.size() < 19 || (text.size() == 19 && text[0] == '1')) && ParseInt64(text, &ns)) {
    *out = sdk::data::Time::FromUnixNano(ns);
    return {};
  }
  if (text.size() >= 10) {
    std::int64_t sec = 0, nsec = 0;
    if (!ParseInt64(text.substr(0, 10), &sec)) sec = 0;
    if (!ParseInt64(text.substr(10), &nsec)) nsec = 0;
    sdk::data::Time t = sdk::data::Time::Unix(sec, nsec);
    if (t.UnixNano()) {
      *out = t;
      return {};
    }
  }
  return NewError("unexpected time format '" + std::string(text) +
                  "' in response. response may have been truncated");
}

namespace {

// Room FastSample may look at without checking for the end: a sample of
// ten-digit seconds, a fraction of up to 16 digits and a value of up to 34
// characters, with its brackets, comma and quotes.
constexpr std::ptrdiff_t kFastSampleRoom = 72;

// Up to 16 digits at q appended to m; q is left past them. The caller
// refuses more than 15 in all, so m wrapping around on longer runs is never
// used.
[[gnu::always_inline]] inline void TakeDigits(const char*& q, std::uint64_t& m) {
  for (const char* const from = q; q - from < 16; q++) {
    const unsigned d = static_cast<unsigned char>(*q) - unsigned{'0'};
    if (d > 9) break;
    m = m * 10 + d;
  }
}

// [seconds,"value"] at p in the form nearly every sample of a large answer
// takes: seconds of ten digits (from 2001 on), an optional fraction, and a
// value of at most 15 digits with an optional sign and point. One pass with
// no end checks, where PlainSample takes three (seconds, the string's end,
// its number). False, with p and the outputs untouched, for anything else,
// which PlainSample then reads or refuses; the value is what ShortDecimal
// and ParseSampleValue give.
[[gnu::always_inline]] inline bool FastSample(const char*& p, const char* end, std::int64_t* ms,
                                              double* value) {
  if (end - p < kFastSampleRoom || *p != '[' || p[1] < '1' || p[1] > '9') return false;
  const char* q = p + 1;
  std::uint64_t sec = 0;
  for (int i = 0; i < 10; i++) {
    const unsigned d = static_cast<unsigned char>(q[i]) - unsigned{'0'};
    if (d > 9) return false;
    sec = sec * 10 + d;
  }
  q += 10;
  std::uint64_t frac = 0;
  if (*q == '.') {
    const char* f = ++q;
    for (unsigned d; q - f < 16 && (d = static_cast<unsigned char>(*q) - unsigned{'0'}) <= 9; q++) {
      if (q - f < 3) frac = frac * 10 + d;
    }
    if (q == f || q - f == 16) return false;
    for (auto n = q - f; n < 3; n++) frac *= 10;
  }
  if (q[0] != ',' || q[1] != '"') return false;
  q += 2;
  const bool neg = *q == '-';
  q += neg;
  const char* const digits = q;
  std::uint64_t m = 0;
  TakeDigits(q, m);
  std::ptrdiff_t n = q - digits, frac_digits = 0;
  if (n == 0) return false;
  if (*q == '.') {
    const char* const f = ++q;
    TakeDigits(q, m);
    frac_digits = q - f;
    n += frac_digits;
  }
  if (n > 15 || q[0] != '"' || q[1] != ']' || sec * 1000 + frac > kMaxMillis) return false;
  *ms = static_cast<std::int64_t>(sec * 1000 + frac);
  *value = ExactDecimal(m, static_cast<int>(frac_digits), neg);
  p = q + 2;
  return true;
}

// [seconds,"value"] at p; on success p is just past the closing bracket.
bool PlainSample(const char*& p, const char* end, std::int64_t* ms, double* value) {
  if (FastSample(p, end, ms, value)) return true;
  if (end - p < 6 || *p != '[') return false;
  p++;
  // Seconds: 0 or up to ten digits without a leading zero, then optionally
  // a fraction of which the first three digits count (truncation).
  const char* q = p;
  std::int64_t sec = 0;
  if (q < end && *q == '0') {
    q++;
  } else {
    while (q < end && IsDigit(*q) && q - p < 10) sec = sec * 10 + (*q++ - '0');
  }
  if (q == p || (q < end && IsDigit(*q))) return false;
  std::int64_t frac = 0;
  if (q < end && *q == '.') {
    const char* f = ++q;
    while (q < end && IsDigit(*q)) {
      if (q - f < 3) frac = frac * 10 + (*q - '0');
      q++;
    }
    if (q == f) return false;
    for (auto n = q - f; n < 3; n++) frac *= 10;
  }
  if (q == end || *q++ != ',') return false;
  std::string_view text;
  if (!internal::PlainString(q, end, &text) || q == end || *q != ']') return false;
  if (static_cast<std::uint64_t>(sec) * 1000 + static_cast<std::uint64_t>(frac) > kMaxMillis) return false;
  if (ParseSampleValue(text, value)) return false;
  *ms = sec * 1000 + frac;
  p = q + 1;
  return true;
}

}  // namespace

bool ReadPlainFloatSamples(const char*& p, const char* end, std::vector<sdk::data::Time>& times,
                           std::vector<double>& values) {
  const char* q = p;
  if (end - q < 2 || *q != '[') return false;
  q++;
  if (*q == ']') {
    p = q + 1;
    return true;
  }
  const std::size_t kept = times.size();
  auto undo = [&] {
    times.resize(kept);
    values.resize(kept);
    return false;
  };
  for (;;) {
    std::int64_t ms = 0;
    double v = 0;
    if (!PlainSample(q, end, &ms, &v)) return undo();
    times.push_back(sdk::data::Time::FromUnixMilli(ms));
    values.push_back(v);
    if (q == end) return undo();
    if (*q == ']') {
      p = q + 1;
      return true;
    }
    if (*q != ',') return undo();
    q++;
  }
}

bool ReadPlainFloatSample(const char*& p, const char* end, std::vector<sdk::data::Time>& times,
                          std::vector<double>& values) {
  std::int64_t ms = 0;
  double v = 0;
  if (!PlainSample(p, end, &ms, &v)) return false;
  times.push_back(sdk::data::Time::FromUnixMilli(ms));
  values.push_back(v);
  return true;
}

namespace {

// What read takes from all of raw and nothing else; times and values as
// they were otherwise.
template <class Read>
bool ReadAll(std::string_view raw, std::vector<sdk::data::Time>& times, std::vector<double>& values,
             Read read) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  const std::size_t kept = times.size();
  if (read(p, end, times, values) && p == end) return true;
  times.resize(kept);
  values.resize(kept);
  return false;
}

}  // namespace

bool ReadPlainFloatSamples(std::string_view raw, std::vector<sdk::data::Time>& times,
                           std::vector<double>& values) {
  return ReadAll(raw, times, values, [](const char*& p, const char* end, auto& t, auto& v) {
    return ReadPlainFloatSamples(p, end, t, v);
  });
}

bool ReadPlainFloatSample(std::string_view raw, std::vector<sdk::data::Time>& times,
                          std::vector<double>& values) {
  return ReadAll(raw, times, values, [](const char*& p, const char* end, auto& t, auto& v) {
    return ReadPlainFloatSample(p, end, t, v);
  });
}

}  // namespace promlib::converter
