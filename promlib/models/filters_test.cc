/*
 * Tests the filter code from single matchers up to rewritten expressions and JSON input. Most
 * tests are tables whose expected results are printed text, so they fix the printer's form along
 * with the logic. F builds the filters for these tables, and Texts turns matcher lists into
 * strings that can be compared. Error cases compare messages exactly where the text is part of the
 * behavior.
 */
#include "promlib/models/filters.h"

#include <gtest/gtest.h>

namespace promlib::models {
namespace {

// Takes the operator before the value so that a call reads like a condition; the initializer
// follows the field order of ScopeFilter instead, where Operator comes last.
ScopeFilter F(std::string key, std::string op, std::string value, std::vector<std::string> values = {}) {
  return ScopeFilter{std::move(key), std::move(value), std::move(values), std::move(op)};
}

// Covers each operator, then names that must be refused because matching is exact: "Equals" with a
// capital and the empty string both fail.
TEST(FilterToMatcher, Operators) {
  struct Case {
    ScopeFilter filter;
    const char* want;  // the matcher's text, or the error's
    bool ok;
  };
  // "ignored" shows that Value has no effect once Values is filled, and the next row shows it
  // being used when the list is empty. The value "a.b" stays unescaped, so its dot matches any
  // character.
  const Case cases[] = {
      {F("job", "equals", "api"), "job=\"api\"", true},
      {F("job", "not-equals", "api"), "job!=\"api\"", true},
      {F("job", "regex-match", "a.*"), "job=~\"a.*\"", true},
      {F("job", "regex-not-match", "a.*"), "job!~\"a.*\"", true},
      {F("env", "one-of", "ignored", {"prod", "staging"}), "env=~\"prod|staging\"", true},
      {F("env", "one-of", "prod", {}), "env=~\"prod\"", true},
      {F("env", "not-one-of", "", {"a.b", "c"}), "env!~\"a.b|c\"", true},
      // Literal operators do not compile their values.
      {F("job", "equals", "("), "job=\"(\"", true},
      {F("job", "contains", "x"), "unknown operator \"contains\"", false},
      {F("job", "Equals", "x"), "unknown operator \"Equals\"", false},
      {F("job", "", "x"), "unknown operator \"\"", false},
      {F("job", "regex-match", "("), "error parsing regexp: missing closing ): `^(?:()$`", false},
      {F("job", "one-of", "", {"(", "x"}), "error parsing regexp: missing closing ): `^(?:(|x)$`", false},
  };
  for (const auto& c : cases) {
    auto got = filterToMatcher(c.filter);
    // Fatal on a mismatch, because the next line reads either the value or the error according to
    // c.ok.
    ASSERT_EQ(got.ok(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? got->String() : got.error().message(), c.want);
  }
}

// Keeps the order of the matchers, so comparing the result also checks their positions.
std::vector<std::string> Texts(const std::vector<promql::Matcher>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.String());
  return out;
}

TEST(FiltersToMatchers, ScopesMergeAdhocReplaces) {
  struct Case {
    std::vector<ScopeFilter> scope;
    std::vector<ScopeFilter> adhoc;
    std::vector<std::string> want;
  };
  // In the third row env keeps the first place although its later values arrive after job. In the
  // fourth, the ad-hoc filter discards the merged "prod|dev" and brings its own type. In the
  // fifth, the second ad-hoc filter replaces the first.
  const Case cases[] = {
      {{}, {}, {}},
      {{F("env", "equals", "prod"), F("env", "not-equals", "dev")}, {}, {"env=~\"prod|dev\""}},
      {{F("env", "equals", "a"), F("job", "equals", "j"), F("env", "regex-match", "b.*"),
        F("env", "one-of", "", {"c", "d"})},
       {},
       {"env=~\"a|b.*|c|d\"", "job=\"j\""}},
      {{F("env", "equals", "prod"), F("env", "equals", "dev")},
       {F("env", "not-equals", "x")},
       {"env!=\"x\""}},
      {{}, {F("job", "equals", "a"), F("job", "equals", "b")}, {"job=\"b\""}},
      {{F("a", "equals", "1")}, {F("b", "equals", "2")}, {"a=\"1\"", "b=\"2\""}},
  };
  for (const auto& c : cases) {
    auto got = FiltersToMatchers(c.scope, c.adhoc);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Texts(*got), c.want);
  }
  // A merge that yields a pattern that does not compile is an error, and so
  // is any bad filter on either side.
  EXPECT_EQ(FiltersToMatchers({F("a", "equals", "("), F("a", "equals", "x")}, {}).error().message(),
            "error parsing regexp: missing closing ): `^(?:(|x)$`");
  // The same unknown operator is tried in each list, since the two are converted by separate
  // loops.
  EXPECT_EQ(FiltersToMatchers({}, {F("a", "like", "x")}).error().message(), "unknown operator \"like\"");
  EXPECT_EQ(FiltersToMatchers({F("a", "like", "x")}, {}).error().message(), "unknown operator \"like\"");
}

// Each row rewrites an expression and compares the printed result, so spacing and the order of
// labels count.
TEST(ApplyFiltersAndGroupBy, Rewrites) {
  struct Case {
    const char* expr;
    std::vector<ScopeFilter> scope;
    std::vector<ScopeFilter> adhoc;
    std::vector<std::string> keys;
    const char* want;
  };
  // The rows cover a filter added, a filter replacing a condition of another type, and selectors
  // inside binary operations, subqueries and nested aggregations. Group-by keys extend a "without"
  // list just as they do a "by" list, and an aggregation with neither gains "by". "1 + 2" has no
  // selector or aggregation, so filters and keys leave it alone. In the third row job precedes
  // instance in the input but follows it in the output.
  const Case cases[] = {
      {"up", {}, {F("job", "equals", "api")}, {}, "up{job=\"api\"}"},
      {"up{job=\"web\"}", {}, {F("job", "equals", "api")}, {}, "up{job=\"api\"}"},
      {"up{job=~\"w.*\",instance=\"i\"}",
       {},
       {F("job", "not-equals", "api")},
       {},
       "up{instance=\"i\",job!=\"api\"}"},
      {"sum(rate(x[5m]))", {}, {}, {"pod"}, "sum by (pod) (rate(x[5m]))"},
      {"sum by (pod) (rate(x[5m]))", {}, {}, {"pod"}, "sum by (pod) (rate(x[5m]))"},
      {"sum without (a) (x)", {}, {}, {"b"}, "sum without (a, b) (x)"},
      {"sum by (a) (x)", {}, {}, {"b", "b"}, "sum by (a, b, b) (x)"},
      {"a + b", {}, {F("job", "equals", "api")}, {}, "a{job=\"api\"} + b{job=\"api\"}"},
      {"rate(x[5m:1m])",
       {F("env", "one-of", "", {"prod", "staging"})},
       {},
       {},
       "rate(x{env=~\"prod|staging\"}[5m:1m])"},
      {"up", {F("env", "equals", "prod")}, {F("env", "equals", "dev")}, {}, "up{env=\"dev\"}"},
      {"up", {}, {F("__name__", "equals", "down")}, {}, "up{__name__=\"down\"}"},
      {"topk(3, sum(x) by (a))",
       {},
       {F("b", "equals", "1")},
       {"c"},
       "topk by (c) (3, sum by (a, c) (x{b=\"1\"}))"},
      {"x", {}, {}, {}, "x"},
      {"1 + 2", {}, {F("a", "equals", "1")}, {"k"}, "1 + 2"},
      {"rate(x[5m] anchored)", {}, {F("a", "equals", "1")}, {}, "rate(x{a=\"1\"}[5m] anchored)"},
      // Replacement is plain: no escaping of values that came from the user.
      {"up", {}, {F("path", "equals", "a\"b")}, {}, "up{path=\"a\\\"b\"}"},
  };
  for (const auto& c : cases) {
    auto got = ApplyFiltersAndGroupBy(c.expr, c.scope, c.adhoc, c.keys);
    // Stops at the first failing row, since reading the string of a failed result would not be
    // valid.
    ASSERT_TRUE(got.ok()) << c.expr << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.expr;
  }
}

// One failure for each stage: parsing the expression, looking up the operator and compiling the
// pattern.
TEST(ApplyFiltersAndGroupBy, Errors) {
  auto bad_expr = ApplyFiltersAndGroupBy("sum(", {}, {F("a", "equals", "1")}, {});
  ASSERT_FALSE(bad_expr.ok());
  // Looks for a fragment only, so the parser's position and wording can change without breaking
  // the test.
  EXPECT_NE(bad_expr.error().message().find("parse error"), std::string::npos) << bad_expr.error().message();
  auto bad_op = ApplyFiltersAndGroupBy("up", {F("a", "contains", "1")}, {}, {});
  ASSERT_FALSE(bad_op.ok());
  EXPECT_EQ(bad_op.error().message(), "unknown operator \"contains\"");
  auto bad_re = ApplyFiltersAndGroupBy("up", {}, {F("a", "regex-match", "(")}, {});
  ASSERT_FALSE(bad_re.ok());
  EXPECT_EQ(bad_re.error().message(), "error parsing regexp: missing closing ): `^(?:()$`");
  // Other experimental syntax stays refused.
  EXPECT_FALSE(ApplyFiltersAndGroupBy("limitk(1, x)", {}, {}, {"a"}).ok());
}

// Mixes input that is accepted with input that is refused, to show where the readers are lenient.
TEST(ReadScopeFilters, StrictTypes) {
  // "VALUE" must reach the Value field despite its case, "extra" is ignored, and the null element
  // still takes a place in the list.
  auto doc = utils::ReadJSON(
      R"([{"key":"env","operator":"one-of","values":["a","b"],"VALUE":"v","extra":{}},null])");
  ASSERT_TRUE(doc.ok());
  auto got = ReadScopeFilters(*doc);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Key, "env");
  EXPECT_EQ((*got)[0].Operator, "one-of");
  EXPECT_EQ((*got)[0].Value, "v");
  EXPECT_EQ((*got)[0].Values, (std::vector<std::string>{"a", "b"}));
  // The null element leaves a default filter, so its key is empty.
  EXPECT_EQ((*got)[1].Key, "");

  struct Bad {
    const char* json;
    const char* message;
  };
  // The first two errors arise inside a field and name it; the last two concern an element and the
  // document itself, so they name only the type. Numbers are quoted in the message, while the
  // string is not.
  const Bad bad[] = {
      {R"([{"key":5}])", "json: cannot unmarshal number 5 into field \"key\" of type string"},
      {R"([{"values":"a"}])", "json: cannot unmarshal string into field \"values\" of type []string"},
      {R"([1])", "json: cannot unmarshal number 1 into type object"},
      {R"({})", "json: cannot unmarshal object into type array"},
  };
  for (const auto& c : bad) {
    auto d = utils::ReadJSON(c.json);
    // The JSON itself is valid in each row, so the failure must come from the types.
    ASSERT_TRUE(d.ok());
    auto r = ReadScopeFilters(*d);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // "defaultPath" is left out to show that a missing key is no error; the nested filter goes
  // through the same reader as a top-level list.
  auto specs_doc =
      utils::ReadJSON(R"([{"title":"t","filters":[{"key":"a","operator":"equals","value":"1"}]}])");
  ASSERT_TRUE(specs_doc.ok());
  auto specs = ReadScopeSpecs(*specs_doc);
  ASSERT_TRUE(specs.ok()) << specs.error().message();
  ASSERT_EQ(specs->size(), 1u);
  EXPECT_EQ((*specs)[0].Title, "t");
  // Fatal, because the next line indexes the first filter.
  ASSERT_EQ((*specs)[0].Filters.size(), 1u);
  EXPECT_EQ((*specs)[0].Filters[0].Value, "1");
}

}  // namespace
}  // namespace promlib::models
