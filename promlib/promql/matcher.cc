/*
 * Builds label matchers, tests values against them and prints them as PromQL text. New compiles
 * the pattern of a regex matcher and returns an error if it is bad, so Matches can use the pattern
 * of a matcher made by New without checking it. String puts quotes around a label name only where
 * the legacy name test fails.
 */
#include "promlib/promql/matcher.h"

#include <re2/re2.h>

#include "sdk/core/format.h"

namespace promlib::promql {

namespace {

// Go's regexp messages for the RE2 error codes, so patterns fail with the
// texts that PromQL users know from Prometheus.
std::string_view GoRegexpError(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass:
      return "invalid character class";
    case re2::RE2::ErrorBadCharRange:
      return "invalid character class range";
    case re2::RE2::ErrorMissingBracket:
      return "missing closing ]";
    case re2::RE2::ErrorMissingParen:
      return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "invalid regular expression";
  }
}

bool IsAlpha(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view MatchTypeString(MatchType t) {
  switch (t) {
    case MatchType::kEqual:
      return "=";
    case MatchType::kNotEqual:
      return "!=";
    case MatchType::kRegexMatch:
      return "=~";
    case MatchType::kRegexNoMatch:
      return "!~";
  }
  return "=";
}

bool IsLegacyLabelName(std::string_view name) {
  // The empty test comes first because name[0] is read right after it. A digit is allowed later in
  // the name but not at its start.
  if (name.empty() || !IsAlpha(name[0])) return false;
  for (char c : name) {
    if (!IsAlpha(c) && !IsDigit(c)) return false;
  }
  return true;
}

bool IsLegacyMetricName(std::string_view name) {
  // Metric names may also hold colons, even at the start: job:rate passes here and fails as a
  // label name.
  if (name.empty() || !(IsAlpha(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!IsAlpha(c) && !IsDigit(c) && c != ':') return false;
  }
  return true;
}

sdk::core::Result<Matcher> Matcher::New(MatchType type, std::string name, std::string value) {
  Matcher m(type, std::move(name), std::move(value));
  if (type == MatchType::kRegexMatch || type == MatchType::kRegexNoMatch) {
    re2::RE2::Options opts;
    // A bad pattern is reported through the result, so RE2 need not log it as well.
    opts.set_log_errors(false);
    // Label values are arbitrary bytes; RE2 reads the pattern as UTF-8.
    opts.set_encoding(re2::RE2::Options::EncodingUTF8);
    // The group makes both anchors apply to the whole pattern: a|b becomes ^(?:a|b)$. The text is
    // read from m.value_ because value was moved from above.
    std::string anchored = "^(?:" + m.value_ + ")$";
    auto re = std::make_shared<const re2::RE2>(anchored, opts);
    if (!re->ok()) {
      std::string text = "error parsing regexp: ";
      text += GoRegexpError(re->error_code());
      text += ": `";
      text += re->error_arg();
      text += '`';
      return sdk::core::NewError(std::move(text));
    }
    m.re_ = std::move(re);
  }
  return m;
}

bool Matcher::Matches(std::string_view value) const {
  switch (type_) {
    case MatchType::kEqual:
      return value == value_;
    case MatchType::kNotEqual:
      return value != value_;
    case MatchType::kRegexMatch:
      // The whole value has to match: the pattern ab does not match xab. re_ is dereferenced only
      // for the two regex types, the ones for which New sets it.
      return re2::RE2::FullMatch(value, *re_);
    case MatchType::kRegexNoMatch:
      return !re2::RE2::FullMatch(value, *re_);
  }
  return false;
}

std::string Matcher::String() const {
  // A name such as a.b comes out quoted, giving "a.b"="c", while job stays bare.
  std::string out = IsLegacyLabelName(name_) ? name_ : QuoteString(name_);
  out += MatchTypeString(type_);
  out += QuoteString(value_);
  return out;
}

std::string QuoteString(std::string_view s) {
  std::string q = sdk::core::Quote(s);
  // %q writes invalid bytes as \x escapes, so these three bytes are a real U+FFFD.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (std::size_t p = 0; (p = q.find(kReplacement, p)) != std::string::npos; p += 6) {
    q.replace(p, kReplacement.size(), "\\ufffd");
  }
  return q;
}

}  // namespace promlib::promql
