/*
 * Builds Go-compatible text for durations, strings and floats, and holds a boolean parser and
 * overflow-checked int64 arithmetic. The functions share no state, and the Append ones only add to
 * the end of the caller's string. The Go-style quoter and the JSON writer both read multi-byte
 * text through DecodeRune, then differ in what they escape and in how they treat bad bytes. Both
 * float writers go through AppendFloat, which takes its digits from ShortestDigits, so a change to
 * a shared helper shows in both outputs.
 */
#include "sdk/core/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace sdk::core {
namespace {

// Appends the fraction v / 10^prec trimmed of trailing zeros, Go's fmtFrac.
void AppendUnit(std::string& out, std::uint64_t v, int prec, const char* unit) {
  std::uint64_t whole = v;
  std::string frac;
  bool print = false;
  // Digits come off the low end, so print stays false through the trailing zeros and turns true at
  // the first other digit. With v = 1500 and prec = 3, two zeros are dropped, 5 is kept and whole
  // ends as 1, giving 1.5.
  for (int i = 0; i < prec; i++) {
    unsigned digit = whole % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    whole /= 10;
  }
  out += std::to_string(whole);
  if (print) {
    out += '.';
    out += frac;
  }
  out += unit;
}

// Decodes the UTF-8 sequence at s[i], which must exist. Malformed input gives -1 with a length of
// 1, so a caller can step over one byte and try again from the next.
int DecodeRune(std::string_view s, std::size_t i, std::size_t* len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  int need = 0;
  int cp = 0;
  // The least code point that needs this many bytes. It exposes overlong forms: the bytes C0 80
  // decode to 0, which is below 0x80.
  int min = 0;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    *len = 1;
    return -1;
  }
  // i + need is the index of the last continuation byte, so this catches a sequence cut off by the
  // end of s before it is read.
  if (i + need >= s.size()) {
    *len = 1;
    return -1;
  }
  for (int k = 1; k <= need; k++) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      *len = 1;
      return -1;
    }
    // Each continuation byte adds six bits: for C3 A9, cp starts as 3 and becomes 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Besides overlong forms, this turns away values past the end of Unicode and the surrogates,
  // which UTF-8 may not carry.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *len = 1;
    return -1;
  }
  *len = need + 1;
  return cp;
}

// An approximation of Go's unicode.IsPrint for runes outside ASCII: the
// format characters and separators that Go escapes.
bool IsPrintRune(int r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return r < 0x200B;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the plane, so the last two code points of each plane match, such as 0xFFFF
  // and 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string FormatDuration(std::int64_t d) {
  std::string out;
  bool neg = d < 0;
  // Negated as unsigned because the lowest int64 has no positive counterpart: here it becomes
  // 2^63, where -d would overflow.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (neg) out += '-';
    if (u < 1000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000ULL) {
      // The precision is the power of ten between a nanosecond and the unit, hence 3 here, 6 for
      // milliseconds and 9 for seconds.
      AppendUnit(out, u, 3, "µs");
    } else {
      AppendUnit(out, u, 6, "ms");
    }
    return out;
  }
  if (neg) out += '-';
  std::uint64_t secs_total = u / 1000000000ULL;
  std::uint64_t nanos = u % 1000000000ULL;
  std::uint64_t hours = secs_total / 3600;
  std::uint64_t mins = (secs_total / 60) % 60;
  std::uint64_t secs = secs_total % 60;
  if (hours > 0) {
    out += std::to_string(hours) + "h";
  }
  // Once hours are written, minutes follow even when zero, as in 1h0m0s.
  if (hours > 0 || mins > 0) {
    out += std::to_string(mins) + "m";
  }
  // Seconds and remainder are joined again so that AppendUnit can place the point: 123.5 s has
  // left 2m, secs = 3 and nanos = 500000000, which prints as 3.5s.
  AppendUnit(out, secs * 1000000000ULL + nanos, 9, "s");
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  return FormatDuration(static_cast<std::int64_t>(d.count()));
}

void AppendRuneEscape(std::string& out, std::uint32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      // The longest escape is \U with eight digits, 10 characters and the terminator, so 16 bytes
      // hold any r.
      char buf[16];
      if (r < 0x80) {
        std::snprintf(buf, sizeof buf, "\\x%02x", r);
      } else if (r < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", r);
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", r);
      }
      out += buf;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

void AppendQuote(std::string& out, std::string_view s) {
  out += '"';
  // Label values and the like are nearly always printable ASCII with
  // nothing to escape, and are then copied whole.
  if (std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
      })) {
    out.append(s);
    out += '"';
    return;
  }
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    int r = DecodeRune(s, i, &len);
    // A byte outside valid UTF-8 keeps its value as \x and two digits, and only that byte is
    // consumed. The JSON writer puts U+FFFD there instead, which loses the value.
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, len));
    } else {
      AppendRuneEscape(out, static_cast<std::uint32_t>(r));
    }
    i += len;
  }
  out += '"';
}

namespace {
// Shortest digits and decimal exponent of a finite, non-zero |v|:
// v = 0.d1d2d3... * 10^dp.
void ShortestDigits(double v, std::string& digits, int& dp) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // scientific form has an exponent for every finite value, so the search for 'e' below succeeds.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sv(buf, res.ptr - buf);
  auto e = sv.find('e');
  std::string_view mant = sv.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sv.data() + e + 1 + (sv[e + 1] == '+' ? 1 : 0), sv.data() + sv.size(), exp);
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Moving the point in front of the first digit raises the exponent by one: 1.5e-07 is 0.15 *
  // 10^-6, so dp is -6.
  dp = exp + 1;
}

// form: 0 = choose by exponent threshold, 1 = always 'f', 2 = always 'e'.
void AppendFloat(std::string& out, double v, int exp_threshold, int form) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Zero has no leading non-zero digit for ShortestDigits to scale by, so it is written here,
  // keeping its sign.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  std::string digits;
  int dp = 0;
  ShortestDigits(v, digits, dp);
  if (v < 0) out += '-';
  int exp = dp - 1;
  bool use_exp = form == 2 || (form == 0 && (exp < -4 || exp >= exp_threshold));
  if (use_exp) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  // Plain form, by where the point falls. For 0.00001, dp = -4 puts four zeros before the 1; for
  // 1e6, dp = 7 adds six zeros after it; for 2.5, dp = 1 splits the digits 25.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<std::size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(dp) - digits.size(), '0');
  } else {
    out.append(digits, 0, dp);
    out += '.';
    out.append(digits, dp, std::string::npos);
  }
}
}  // namespace

std::string FormatFloat(double v, int exp_threshold) {
  std::string out;
  AppendFloat(out, v, exp_threshold, 0);
  return out;
}

void AppendJSONFloat(std::string& out, double v) {
  // Go's encoding/json: 'f' form for 1e-6 <= |v| < 1e21, else 'e' form
  // with a negative exponent's leading zero dropped (1e-7, 1e+21).
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // out may already hold other text, so the number's length is measured from here and the look
    // back below stays inside it.
    std::size_t start = out.size();
    AppendFloat(out, v, 0, 2);
    std::size_t n = out.size() - start;
    // Only a one-digit negative exponent matches: 1e-07 becomes 1e-7, while 1e-10 and 1e-100 stay
    // as they are.
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' && out[out.size() - 2] == '0') {
      out.erase(out.size() - 2, 1);
    }
  } else {
    AppendFloat(out, v, 0, 1);
  }
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  // Matching is exact, so tRUE, a padded value and the empty string all end here.
  return std::nullopt;
}

std::optional<std::int64_t> CheckedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // The builtin returns true when the exact sum does not fit, leaving the wrapped value in r,
  // which is dropped.
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> CheckedMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace sdk::core

namespace sdk::core {

namespace {

// The HTML choice is made once per string, not per byte: every label set of
// a large answer goes through here, and with the test in the loop label text
// took 15 to 35 per cent longer.
template <bool kEscapeHTML>
void AppendJSONStringAs(std::string& out, std::string_view s) {
  out += '"';
  // The first byte not yet copied. Text needing no change is appended in whole runs, so each
  // escape must flush up to i first and then set start past the bytes it replaces; otherwise text
  // is lost or written twice.
  std::size_t start = 0;
  auto flush = [&](std::size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool safe = c >= 0x20 && c != '"' && c != '\\' && (!kEscapeHTML || (c != '<' && c != '>' && c != '&'));
      if (safe) {
        i++;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      i++;
      start = i;
      continue;
    }
    std::size_t len = 1;
    int r = DecodeRune(s, i, &len);
    if (r < 0) {
      flush(i);
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    // A valid multi-byte character stays in the pending run and is copied with it.
    i += len;
  }
  flush(s.size());
  out += '"';
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  if (escape_html) {
    AppendJSONStringAs<true>(out, s);
  } else {
    AppendJSONStringAs<false>(out, s);
  }
}

void AppendUTF8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // The lead byte takes the top bits and each later byte six more: U+2713 becomes E2 9C 93.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace sdk::core
