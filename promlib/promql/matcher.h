// Label matchers of PromQL selectors: =, !=, =~ and !~. Regular expressions
// use RE2 syntax and are anchored at both ends, so "foo" matches only "foo".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sdk/core/result.h"

namespace re2 {
class RE2;
}

namespace promlib::promql {

enum class MatchType { kEqual, kNotEqual, kRegexMatch, kRegexNoMatch };

// "=", "!=", "=~", "!~".
std::string_view MatchTypeString(MatchType t);

// The reserved label that carries the metric name.
inline constexpr std::string_view kMetricNameLabel = "__name__";

class Matcher {
 public:
  // An equality matcher on the empty name and value, so that matchers can
  // live in maps; real ones come from New.
  Matcher() = default;

  // Builds a matcher; a regular-expression type compiles its pattern and
  // fails with "error parsing regexp: ..." when it does not compile.
  static sdk::core::Result<Matcher> New(MatchType type, std::string name, std::string value);

  MatchType type() const { return type_; }
  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }

  // Whether a label value (empty for an absent label) satisfies the matcher.
  bool Matches(std::string_view value) const;

  // name, operator and quoted value: job="api", "a.b"=~"x|y". Names that are
  // not plain label names are quoted.
  std::string String() const;

  friend bool operator==(const Matcher& a, const Matcher& b) {
    return a.type_ == b.type_ && a.name_ == b.name_ && a.value_ == b.value_;
  }

 private:
  Matcher(MatchType type, std::string name, std::string value)
      : type_(type), name_(std::move(name)), value_(std::move(value)) {}

  MatchType type_ = MatchType::kEqual;
  std::string name_;
  std::string value_;
  std::shared_ptr<const re2::RE2> re_;  // shared: matchers are copied into many selectors
};

inline sdk::core::Result<Matcher> NewMatcher(MatchType type, std::string name, std::string value) {
  return Matcher::New(type, std::move(name), std::move(value));
}

// [a-zA-Z_][a-zA-Z0-9_]*: label names that need no quotes.
bool IsLegacyLabelName(std::string_view name);
// [a-zA-Z_:][a-zA-Z0-9_:]*: metric names that need no quotes.
bool IsLegacyMetricName(std::string_view name);

// A double-quoted string literal that reads back as s: Go's %q, except that
// U+FFFD is written as an escape, since a raw one reads as invalid UTF-8
// here and in Prometheus (a label value may well hold one).
std::string QuoteString(std::string_view s);

}  // namespace promlib::promql
