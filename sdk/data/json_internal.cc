/*
 * Appends strings, numbers, timestamps and raw JSON to a buffer the caller owns, and reads
 * strings, raw values and timestamps back. Among the writers only AppendRawJSON can fail, and it
 * validates before its first append. Validation asks simdjson first and falls back to a
 * hand-written grammar walk when simdjson gives up on a number. The readers take on-demand values,
 * which are consumed as they are read, and set their output only once the input has passed.
 */
#include "sdk/data/json_internal.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "sdk/core/format.h"

namespace sdk::data::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Counts days from 1970-01-01 in the proleptic Gregorian calendar. Years are shifted to begin in
// March, so a leap day falls at the end and month lengths follow one formula. For 1970-01-01, y
// becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Integer division rounds toward zero, so negative years are moved down first: -1 gives era -1
  // and yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { sdk::core::AppendJSONString(out, s); }

void AppendFloat64(std::string& out, double v) { sdk::core::AppendJSONFloat(out, v); }

void AppendFloat32(std::string& out, float v) {
  char buf[64];
  float a = std::fabs(v);
  // Zero has to stay in fixed form, since it would otherwise count as smaller than 1e-6.
  bool exp = a != 0 && (a < 1e-6f || a >= 1e21f);
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = res.ptr - buf;
  // to_chars pads the exponent to two digits. The zero is dropped for small numbers, so "1e-07"
  // becomes "1e-7"; large ones such as "1e+21" already have two digits.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    n--;
  }
  out.append(buf, n);
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest results, INT64_MIN here and UINT64_MAX in AppendUint, take 20 characters, so
  // to_chars cannot run out of room and its error code is not checked.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr - buf);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr - buf);
}

void AppendConfFloat(std::string& out, double v) {
  if (std::isfinite(v)) {
    AppendFloat64(out, v);
  } else {
    // JSON has no spelling for NaN or infinity, and AppendFloat64 accepts finite values only.
    out += "null";
  }
}

namespace {

// A JSON grammar check for numbers the DOM parser cannot hold: integers
// beyond 64 bits or exponents beyond a double are valid JSON (and pass
// through raw messages untouched), but the DOM parser stops at them.
class SyntaxCheck {
 public:
  explicit SyntaxCheck(std::string_view s) : s_(s) {}
  // Accepts exactly one value with optional whitespace around it; anything left over fails.
  bool Document() {
    if (!Value(0)) return false;
    Space();
    return i_ == s_.size();
  }

 private:
  // Value recurses once per nesting level, so this bounds the stack that hostile or broken nesting
  // can use.
  static constexpr int kMaxDepth = 1024;
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }
  bool Eat(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool Digits() {
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
    return i_ > start;
  }
  bool Number() {
    if (i_ < s_.size() && s_[i_] == '-') i_++;
    // A leading zero stands alone. For "01" the number ends after the 0, and the caller then fails
    // on the 1 because it expects a comma, a closing bracket or the end.
    if (i_ < s_.size() && s_[i_] == '0') {
      i_++;
    } else if (!Digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (!Digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    // The caller has already seen the quote at i_, so it is skipped unchecked.
    i_++;  // the opening quote
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; k++, i_++) {
          if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool Value(int depth) {
    if (depth > kMaxDepth) return false;
    Space();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        i_++;
        if (Eat('}')) return true;
        do {
          Space();
          // A name is required after each comma, so a trailing comma as in {"a":1,} fails here. In
          // arrays the same mistake fails in Number, which finds no digit at the bracket.
          if (i_ >= s_.size() || s_[i_] != '"' || !String() || !Eat(':') || !Value(depth + 1)) return false;
        } while (Eat(','));
        return Eat('}');
      case '[':
        i_++;
        if (Eat(']')) return true;
        do {
          if (!Value(depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool ValidJSON(std::string_view raw) {
  // Kept per thread so that its buffers are reused between calls without locking.
  thread_local simdjson::dom::parser parser;
  // simdjson reads in blocks past the end of the text, so it needs a copy with padding.
  simdjson::padded_string padded(raw);
  simdjson::dom::element doc;
  const auto ec = parser.parse(padded).get(doc);
  if (ec == simdjson::SUCCESS) return true;
  if (ec != simdjson::NUMBER_ERROR) return false;
  // SyntaxCheck lets bytes from 0x80 up pass inside strings, so the encoding has to be checked
  // separately.
  return simdjson::validate_utf8(raw.data(), raw.size()) && SyntaxCheck(raw).Document();
}

sdk::core::Error AppendRawJSON(std::string& out, std::string_view raw) {
  if (!ValidJSON(raw)) return sdk::core::NewError("json: error calling MarshalJSON: invalid JSON value");
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (in_string) {
      // An escape is copied as a pair, so \" does not end the string. Reading one byte ahead stays
      // in range because valid JSON never ends on a backslash.
      if (c == '\\') {
        out += c;
        out += raw[++i];
        continue;
      }
      if (c == '"') in_string = false;
      if (c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[c & 15];
        continue;
      }
      out += c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return {};
}

void AppendTimeRFC3339(std::string& out, const Time& t) {
  out += '"';
  out += t.String();
  out += '"';
}

bool ParseTimeRFC3339(std::string_view s, Time* t) {
  auto num = [&](std::size_t pos, std::size_t len, int* v) {
    if (pos + len > s.size()) return false;
    *v = 0;
    for (std::size_t k = pos; k < pos + len; k++) {
      if (s[k] < '0' || s[k] > '9') return false;
      *v = *v * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The order matters: the size test comes before any direct index into s. The shortest valid
  // form, "2006-01-02T15:04:05Z", has 20 characters.
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' || !num(14, 2, &mi) || s[16] != ':' ||
      !num(17, 2, &se)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so nanos stays below one billion. Shorter
      // fractions are scaled up afterwards: ".5" reads as 5 and becomes 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      digits++;
      pos++;
    }
    if (digits == 0) return false;
    for (int k = digits; k < 9; k++) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, &om))
      return false;
    // The offset is how far local time runs ahead of UTC, so it is subtracted below: 10:00 at
    // +01:00 gives 3600 and the instant 09:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  std::int64_t sec = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  *t = Time::Unix(sec, nanos);
  return true;
}

sdk::core::Error JSONError(simdjson::error_code code, std::string_view what) {
  std::string text = "error reading ";
  text += what;
  text += ": ";
  text += simdjson::error_message(code);
  return sdk::core::NewError(std::move(text));
}

sdk::core::Error ReadString(value v, std::string* out) {
  std::string_view s;
  if (auto err = v.get_string().get(s)) return JSONError(err, "string");
  // The view points into memory of the parser, so the text is copied to outlast it.
  out->assign(s);
  return {};
}

sdk::core::Error ReadRaw(value v, std::string* out) {
  simdjson::ondemand::json_type t{};
  if (auto err = v.type().get(t)) return JSONError(err, "value");
  std::string_view raw;
  simdjson::error_code err;
  if (t == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object o;
    err = v.get_object().get(o);
    if (!err) err = o.raw_json().get(raw);
  } else if (t == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array a;
    err = v.get_array().get(a);
    if (!err) err = a.raw_json().get(raw);
  } else {
    // The token is taken before the value is consumed below, and it can carry the whitespace that
    // follows it, which is trimmed.
    raw = v.raw_json_token();
    while (!raw.empty() &&
           (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t')) {
      raw.remove_suffix(1);
    }
    // Scalars are not checked by the on-demand reader until consumed.
    if (t == simdjson::ondemand::json_type::number) {
      double d;
      err = v.get_double().get(d);
    } else if (t == simdjson::ondemand::json_type::string) {
      std::string_view s;
      err = v.get_string().get(s);
    } else if (t == simdjson::ondemand::json_type::boolean) {
      bool b;
      err = v.get_bool().get(b);
    } else {
      bool is_null = false;
      err = v.is_null().get(is_null);
      // A scalar that is neither number, string nor boolean must be null; is_null can report false
      // without an error, which has to fail too.
      if (!err && !is_null) err = simdjson::INCORRECT_TYPE;
    }
  }
  if (err) return JSONError(err, "raw JSON value");
  out->assign(raw);
  return {};
}

}  // namespace sdk::data::internal
