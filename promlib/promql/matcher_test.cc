/*
 * Table-driven tests for Matcher: what it matches, how a bad pattern is reported, and how it
 * prints. Each test builds its matchers through Matcher::New and checks that the Result holds what
 * it expects before reading it. One more kind of matching or quoting needs only a new table row.
 */
#include "promlib/promql/matcher.h"

#include <gtest/gtest.h>

namespace promlib::promql {
namespace {

// The row "a|b" on "ab" shows that the anchors hold the whole alternation: with ^a|b$ either
// branch alone would match "ab".
TEST(MatcherTest, MatchesLikePrometheus) {
  struct Case {
    MatchType type;
    const char* pattern;
    const char* value;
    bool want;
  } cases[] = {
      {MatchType::kEqual, "api", "api", true},
      {MatchType::kEqual, "api", "api2", false},
      {MatchType::kEqual, "", "", true},
      {MatchType::kNotEqual, "api", "web", true},
      {MatchType::kNotEqual, "api", "api", false},
      // Regular expressions are anchored at both ends.
      {MatchType::kRegexMatch, "foo", "foo", true},
      {MatchType::kRegexMatch, "foo", "foobar", false},
      {MatchType::kRegexMatch, "foo", "xfoo", false},
      {MatchType::kRegexMatch, "a|b", "ab", false},
      {MatchType::kRegexMatch, "a|b", "b", true},
      {MatchType::kRegexMatch, "prod|staging", "staging", true},
      {MatchType::kRegexMatch, ".*", "", true},
      {MatchType::kRegexMatch, ".+", "", false},
      {MatchType::kRegexMatch, "5..", "503", true},
      {MatchType::kRegexMatch, "(?i)API", "api", true},
      {MatchType::kRegexMatch, "\\d+\\.\\d+", "1.25", true},
      {MatchType::kRegexMatch, "é.", "éa", true},
      {MatchType::kRegexMatch, "a.c", "a\nc", false},
      {MatchType::kRegexNoMatch, "a|b", "ab", true},
      {MatchType::kRegexNoMatch, "a|b", "a", false},
      {MatchType::kRegexNoMatch, "", "", false},
  };
  for (const auto& c : cases) {
    auto m = Matcher::New(c.type, "l", c.pattern);
    // ASSERT ends the test here, so the lines below do not use m when it holds an error.
    ASSERT_TRUE(m.ok()) << c.pattern << ": " << m.error().message();
    EXPECT_EQ(m->Matches(c.value), c.want)
        << MatchTypeString(c.type) << " " << c.pattern << " on " << c.value;
  }
}

// The expected texts show the wrapped form ^(?:...)$ because that is what gets compiled. An
// unclosed bracket swallows the added tail, so "[a" is reported as `[a)$`.
TEST(MatcherTest, BadPatternsFailWithGoWording) {
  struct Case {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"(", "error parsing regexp: missing closing ): `^(?:()$`"},
      {"[a", "error parsing regexp: missing closing ]: `[a)$`"},
      {"a)", "error parsing regexp: unexpected ): `^(?:a))$`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a{2,1}", "error parsing regexp: invalid repeat count: `{2,1}`"},
      {"\\q", "error parsing regexp: invalid escape sequence: `\\q`"},
  };
  for (const auto& c : cases) {
    // Both regular-expression types must fail alike, since each needs a compiled pattern.
    for (MatchType t : {MatchType::kRegexMatch, MatchType::kRegexNoMatch}) {
      auto m = Matcher::New(t, "l", c.pattern);
      ASSERT_FALSE(m.ok()) << c.pattern;
      EXPECT_EQ(m.error().message(), c.want);
    }
  }
  // Equality matchers take any text.
  EXPECT_TRUE(Matcher::New(MatchType::kEqual, "l", "(").ok());
}

// Names need quotes when they are empty, start with a digit or hold a dot. The want column uses
// raw literals, so \n there is a backslash and an n, while the value column holds a real line
// break.
TEST(MatcherTest, PrintsWithQuotesWhereNeeded) {
  struct Case {
    MatchType type;
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {MatchType::kEqual, "job", "api", R"(job="api")"},
      {MatchType::kNotEqual, "_x9", "", R"(_x9!="")"},
      {MatchType::kRegexMatch, "code", "5..", R"(code=~"5..")"},
      {MatchType::kRegexNoMatch, "a.b", "x", R"("a.b"!~"x")"},
      {MatchType::kEqual, "0", "1", R"("0"="1")"},
      {MatchType::kEqual, "", "v", R"(""="v")"},
      {MatchType::kEqual, "p", "a\"b\\c\nd\xff", R"(p="a\"b\\c\nd\xff")"},
      // A raw U+FFFD would not read back; a label value may hold one.
      {MatchType::kEqual, "p", "x\xEF\xBF\xBDy", R"(p="x\ufffdy")"},
      {MatchType::kEqual, "a\xEF\xBF\xBD", "v", R"("a\ufffd"="v")"},
  };
  for (const auto& c : cases) {
    auto m = Matcher::New(c.type, c.name, c.value);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->String(), c.want);
  }
}

}  // namespace
}  // namespace promlib::promql
