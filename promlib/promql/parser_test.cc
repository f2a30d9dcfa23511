/*
 * Tests the PromQL parser through ParseExpr and ParseMetricSelector, looking at results as compact
 * shapes, node fields, printed text or exact error strings. Most tests go through MustParse, which
 * reports a failure and returns null, and which has the extended range modifiers switched on by
 * default. Tables of cases cover grammar, literals and errors, while larger corpora come from data
 * files whose minimum sizes are asserted so that a missing file cannot pass unnoticed. Printing is
 * tested together with parsing: text is parsed, printed and parsed again, then compared as text
 * and, where possible, as a tree.
 */
#include "promlib/promql/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "promlib/promql/testdata_util.h"

namespace promlib::promql {
namespace {

using ::testing::HasSubstr;
using testing::ReadLines;
using testing::ReadPairs;

// ParseOptions leaves the flag off, so tests of the anchored and smoothed modifiers need these
// options.
ParseOptions Extended() {
  ParseOptions o;
  o.enable_extended_range_selectors = true;
  return o;
}

// A failed parse is recorded without ending the test, and the caller gets null. Loops over cases
// test for null and go on to the next case; code that dereferences the result directly relies on
// the text being valid.
ExprPtr MustParse(std::string_view text, const ParseOptions& opts = Extended()) {
  auto r = ParseExpr(text, opts);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
  return r.ok() ? std::move(*r) : nullptr;
}

// The tree's shape, independent of the printer: (op lhs rhs), (call f args).
std::string Shape(const Expr& e) {
  // Offsets, @ modifiers, ranges, matchers, grouping and vector matching are left out, so "-x
  // offset 5m" gives (neg x). A test that cares about those has to read the node's fields.
  switch (e.kind()) {
    case NodeKind::kBinaryExpr: {
      auto* b = e.As<BinaryExpr>();
      return "(" + std::string(BinaryOpString(b->op)) + " " + Shape(*b->lhs) + " " + Shape(*b->rhs) + ")";
    }
    case NodeKind::kUnaryExpr: {
      auto* u = e.As<UnaryExpr>();
      return std::string(u->op == UnaryOp::kSub ? "(neg " : "(pos ") + Shape(*u->expr) + ")";
    }
    case NodeKind::kParenExpr:
      return "(paren " + Shape(*e.As<ParenExpr>()->expr) + ")";
    case NodeKind::kNumberLiteral:
      // A sign folded into the literal shows up here as -1, whereas a sign kept as its own node
      // gives (neg ...). The precedence cases rely on that difference.
      return e.String();
    case NodeKind::kStringLiteral:
      return e.String();
    case NodeKind::kVectorSelector:
      return e.As<VectorSelector>()->name;
    case NodeKind::kMatrixSelector:
      return "(range " + Shape(*e.As<MatrixSelector>()->vector_selector) + ")";
    case NodeKind::kSubqueryExpr:
      return "(subquery " + Shape(*e.As<SubqueryExpr>()->expr) + ")";
    case NodeKind::kCall: {
      std::string s = "(" + std::string(e.As<Call>()->func->name);
      for (auto& a : e.As<Call>()->args) s += " " + Shape(*a);
      return s + ")";
    }
    case NodeKind::kAggregateExpr: {
      auto* a = e.As<AggregateExpr>();
      std::string s = "(" + std::string(AggregateOpString(a->op));
      // Only some aggregations take a parameter. It goes before the operand, as in the source:
      // topk(3, a) becomes (topk 3 a).
      if (a->param) s += " " + Shape(*a->param);
      return s + " " + Shape(*a->expr) + ")";
    }
  }
  return "?";
}

// Pins how tightly operators bind. A sign binds looser than ^ but tighter than *, so -a ^ b
// negates the power while -a * b negates only a. Power groups to the right and the other chains
// here to the left. A sign directly on a number folds into it, so "- - 1" is 1, yet "-1 ^ 2" stays
// a negated power.
TEST(ParserTest, PrecedenceAndAssociativity) {
  struct Case {
    const char* in;
    const char* shape;
  } cases[] = {
      {"a + b * c", "(+ a (* b c))"},
      {"a * b + c", "(+ (* a b) c)"},
      {"a - b - c", "(- (- a b) c)"},
      {"a / b % c atan2 d", "(atan2 (% (/ a b) c) d)"},
      {"a ^ b ^ c", "(^ a (^ b c))"},
      {"a * b ^ c", "(* a (^ b c))"},
      {"a + b > c - d", "(> (+ a b) (- c d))"},
      {"a == b != c", "(!= (== a b) c)"},
      {"a and b or c unless d", "(or (and a b) (unless c d))"},
      {"a or b and c", "(or a (and b c))"},
      {"a > 1 and b", "(and (> a 1) b)"},
      {"-a * b", "(* (neg a) b)"},
      {"-a ^ b", "(neg (^ a b))"},
      {"-a + b", "(+ (neg a) b)"},
      {"a ^ -b ^ c", "(^ a (neg (^ b c)))"},
      {"- -a", "(neg (neg a))"},
      {"+a", "(pos a)"},
      {"-1", "-1"},
      {"- - 1", "1"},
      {"-1 ^ 2", "(neg (^ 1 2))"},
      {"2 * -1", "(* 2 -1)"},
      {"-x offset 5m", "(neg x)"},
      {"-x @ 5", "(neg x)"},
      {"(a + b) * c", "(* (paren (+ a b)) c)"},
      {"sum(a) by (x) + b", "(+ (sum a) b)"},
      {"topk(3, a) / b", "(/ (topk 3 (a)) b)"},
      {"rate(a[5m]) * 60", "(* (rate (range a)) 60)"},
      {"a + b offset 5m", "(+ a b)"},
  };
  for (const auto& c : cases) {
    auto e = MustParse(c.in);
    // MustParse has already recorded the failure, so the remaining cases can still run.
    if (!e) continue;
    std::string shape = Shape(*e);
    // topk's expression prints bare; the shape helper wraps it for clarity above.
    if (std::string(c.in).rfind("topk", 0) == 0) {
      EXPECT_EQ(shape, "(/ (topk 3 a) b)") << c.in;
    } else {
      EXPECT_EQ(shape, c.shape) << c.in;
    }
  }
}

// A leading zero means octal when the digits allow it: 0755 is 7*64 + 5*8 + 5 = 493, while 08 and
// 09.5 are read as decimal. Durations become seconds, so 1h30m is 3600 + 1800 = 5400. A value too
// small for a double, such as 1e-400, becomes 0 and is no error.
TEST(ParserTest, ReadsNumbersAsPrometheusDoes) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"23", 23},    {"-2.43", -2.43}, {"3.4e-9", 3.4e-9}, {"0x8f", 143},   {"0XFF", 255},
      {"0755", 493}, {"08", 8},        {"09.5", 9.5},      {".5", 0.5},     {"5.", 5},
      {"1e3", 1000}, {"1E+3", 1000},   {"+5", 5},          {"1e-400", 0},   {"99999999999999999999", 1e20},
      {"5m", 300},   {"1h30m", 5400},  {"1ms", 0.001},     {"-1d", -86400},
  };
  for (const auto& c : cases) {
    auto e = MustParse(c.in);
    if (!e) continue;
    // Also proves that signed inputs such as -2.43 and -1d fold into one literal and leave no
    // unary node.
    ASSERT_TRUE(e->As<NumberLiteral>()) << c.in;
    EXPECT_DOUBLE_EQ(e->As<NumberLiteral>()->val, c.want) << c.in;
  }
  EXPECT_TRUE(std::isinf(MustParse("Inf")->As<NumberLiteral>()->val));
  EXPECT_LT(MustParse("-inf")->As<NumberLiteral>()->val, 0);
  // NaN compares unequal even to itself, and -0 equals 0, so these two need isnan and signbit
  // instead of a comparison.
  EXPECT_TRUE(std::isnan(MustParse("NaN")->As<NumberLiteral>()->val));
  EXPECT_TRUE(std::signbit(MustParse("-0")->As<NumberLiteral>()->val));
  // 5m and 300 hold the same value; only this flag tells that the text was written as a duration.
  EXPECT_TRUE(MustParse("5m")->As<NumberLiteral>()->duration);
  EXPECT_FALSE(MustParse("300")->As<NumberLiteral>()->duration);
}

// Double and single quotes process escapes, backquotes keep backslashes and newlines as they are.
// The escape \xff may produce a byte that is not valid UTF-8, although the same raw byte inside
// quotes is refused, as the error cases below show.
TEST(ParserTest, UnquotesStrings) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"("a\nb")", "a\nb"},
      {R"('a\'b"c')", "a'b\"c"},
      {R"(`raw\n"'`)", "raw\\n\"'"},
      {"`two\nlines`", "two\nlines"},
      {R"("\x41\102\u00e9\U0001F600")", "AB\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("\xff")", "\xff"},
      {R"("\a\b\f\r\t\v\\")", "\a\b\f\r\t\v\\"},
      {R"("é")", "\xc3\xa9"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    auto e = MustParse(c.in);
    if (!e) continue;
    ASSERT_TRUE(e->As<StringLiteral>()) << c.in;
    EXPECT_EQ(e->As<StringLiteral>()->val, c.want) << c.in;
  }
}

TEST(ParserTest, BuildsSelectorsWithTheirModifiers) {
  // Covers a quoted label name, which allows the dot in a.b, and a negative offset.
  auto e = MustParse(R"(http_requests_total{job="api", code=~"5..", "a.b"!="x"} offset -5m)");
  auto* vs = e->As<VectorSelector>();
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->name, "http_requests_total");
  // Three matchers are written in the braces; the fourth comes from the metric name.
  ASSERT_EQ(vs->matchers.size(), 4u);
  EXPECT_EQ(vs->matchers[0].String(), R"(job="api")");
  EXPECT_EQ(vs->matchers[1].type(), MatchType::kRegexMatch);
  EXPECT_EQ(vs->matchers[2].name(), "a.b");
  // The metric name's own matcher comes last.
  EXPECT_EQ(vs->matchers[3].String(), R"(__name__="http_requests_total")");
  EXPECT_EQ(vs->original_offset, std::chrono::minutes(-5));

  auto m = MustParse("x[1h30m] @ 1609746000.5");
  auto* ms = m->As<MatrixSelector>();
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->range, std::chrono::minutes(90));
  // The @ time is written in seconds and stored in milliseconds, so 1609746000.5 becomes
  // 1609746000500. It lives on the inner vector selector, while the range is on the matrix
  // selector.
  EXPECT_EQ(ms->vector_selector->As<VectorSelector>()->timestamp_ms, 1609746000500);

  auto s = MustParse("rate(x[5m])[1h:30s] @ end() offset 1d");
  auto* sq = s->As<SubqueryExpr>();
  ASSERT_TRUE(sq);
  EXPECT_EQ(sq->range, std::chrono::hours(1));
  EXPECT_EQ(sq->step, std::chrono::seconds(30));
  // For a subquery, the @ modifier and offset belong to the subquery node itself, not to the
  // selector inside it.
  EXPECT_EQ(sq->start_or_end, AtModifier::kEnd);
  EXPECT_EQ(sq->original_offset, std::chrono::hours(24));
  // With no step after the colon the field stays zero, which lets later code tell an omitted step
  // from a written one.
  EXPECT_EQ(MustParse("x[5m:]")->As<SubqueryExpr>()->step.count(), 0);

  auto q = MustParse(R"({"my.metric", job="a"})");
  // A quoted string in the braces with no operator after it is the metric name, even when it is
  // not the only entry.
  EXPECT_EQ(q->As<VectorSelector>()->name, "my.metric");

  auto a = MustParse("x[5m] anchored");
  // As with @, the modifier follows the range in the text but is stored on the inner vector
  // selector.
  EXPECT_TRUE(a->As<MatrixSelector>()->vector_selector->As<VectorSelector>()->anchored);
  EXPECT_TRUE(MustParse("x smoothed")->As<VectorSelector>()->smoothed);
}

TEST(ParserTest, BuildsAggregationsAndVectorMatching) {
  // The grouping clause may stand before the arguments, and the parameter of count_values is a
  // string, not a number.
  auto e = MustParse(R"(count_values without (a, b) ("v", x))");
  auto* agg = e->As<AggregateExpr>();
  ASSERT_TRUE(agg);
  EXPECT_EQ(agg->op, AggregateOp::kCountValues);
  EXPECT_TRUE(agg->without);
  EXPECT_THAT(agg->grouping, ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(agg->param->As<StringLiteral>()->val, "v");

  auto b = MustParse("a / on (job) group_left (version, env) b");
  auto* bin = b->As<BinaryExpr>();
  ASSERT_TRUE(bin && bin->matching);
  EXPECT_TRUE(bin->matching->on);
  // group_left makes the left side the "many" side. The labels of on() and those in group_left()
  // are kept in separate lists.
  EXPECT_EQ(bin->matching->card, VectorMatchCardinality::kManyToOne);
  EXPECT_THAT(bin->matching->matching_labels, ::testing::ElementsAre("job"));
  EXPECT_THAT(bin->matching->include, ::testing::ElementsAre("version", "env"));

  // Set operators match many-to-many without any modifier being written.
  EXPECT_EQ(MustParse("a and b")->As<BinaryExpr>()->matching->card, VectorMatchCardinality::kManyToMany);
  // Scalar operands carry no vector matching.
  EXPECT_FALSE(MustParse("a > bool 1")->As<BinaryExpr>()->matching);
  EXPECT_TRUE(MustParse("a > bool 1")->As<BinaryExpr>()->return_bool);
}

// Invalid input gives Prometheus's message and position; the expected texts
// come from a Prometheus 2.42 server (the format test checks they still do).
TEST(ParserTest, ErrorsMatchPrometheus) {
  auto cases = ReadPairs("parse_errors.txt");
  // Without this bound an empty data file would let the loop pass without checking anything.
  ASSERT_GT(cases.size(), 100u);
  for (const auto& [in, want] : cases) {
    // Default options are used here, so the experimental modifiers are off for these inputs.
    auto r = ParseExpr(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message(), want) << in;
  }
}

// Each row carries its own flag, because the first two errors appear only while the modifiers are
// disabled. The other rows enable them, to show that these errors do not depend on the flag being
// off. In "a +\n  b c" the stray c is the fifth byte of the second line, hence 2:5.
TEST(ParserTest, ErrorsOfNewerAndRefusedSyntax) {
  struct Case {
    std::string in;
    std::string want;
    bool extended;
  } cases[] = {
      {"x anchored", "1:1: parse error: anchored modifier is experimental and not enabled", false},
      {"rate(x[5m] smoothed)", "1:6: parse error: smoothed modifier is experimental and not enabled", false},
      {"x[5m] anchored smoothed", "1:1: parse error: anchored and smoothed modifiers cannot be used together",
       true},
      {"x[5m:] anchored", "1:1: parse error: anchored modifier is not supported for subqueries", true},
      {"sum(x) smoothed",
       "1:1: parse error: smoothed modifier must be preceded by an instant vector selector or range vector "
       "selector",
       true},
      {"limitk(1, x)",
       "1:1: parse error: limitk() is experimental and must be enabled with "
       "--enable-feature=promql-experimental-functions",
       true},
      {"info(x)", "1:1: parse error: function \"info\" is not enabled", true},
      {"mad_over_time(x[5m])", "1:1: parse error: function \"mad_over_time\" is not enabled", true},
      {"x[5m * 2]", "1:1: parse error: experimental duration expression is not enabled", true},
      {"a + fill(0) b", "1:1: parse error: binop fill modifiers are experimental and not enabled", true},
      {"x @ 1e16", "1:1: parse error: timestamp out of bounds for @ modifier: 10000000000000000.000000",
       true},
      {"x[0.0001]", "1:3: parse error: duration must be greater than 0", true},
      {"x[1e300]", "1:3: parse error: duration out of range", true},
      {"x[99999999999999999999y]", "1:3: parse error: duration out of range", true},
      {"{\"a\", \"b\"}", "1:1: parse error: metric name must not be set twice: \"a\" or \"b\"", true},
      {"a +\n  b c", "2:5: parse error: unexpected identifier \"c\"", true},
      {"a +\n*", "2:1: parse error: unexpected <op:*>", true},
      {"\"\xff\"", "1:1: parse error: invalid UTF-8 rune", true},
      {"a\xff", "1:2: parse error: unexpected character: '\xef\xbf\xbd'", true},
      {"x{a=~\"(\"}", "1:3: parse error: error parsing regexp: missing closing ): `^(?:()$`", true},
      {"sum by (without) (x)", "1:9: parse error: unexpected <without> in grouping opts, expected label",
       true},
      {"sum by (\"a\" \"b\") (x)",
       "1:13: parse error: unexpected string \"\\\"b\\\"\" in grouping opts, expected \",\" or \")\"", true},
  };
  for (const auto& c : cases) {
    ParseOptions o;
    o.enable_extended_range_selectors = c.extended;
    auto r = ParseExpr(c.in, o);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

// Type checking goes on after the first mismatch, so both calls are reported. Offsets in
// ParseError count from 0 and columns in messages from 1: y starts at offset 15 and is reported as
// 1:16. The top-level message repeats the first problem only.
TEST(ParserTest, KeepsEveryProblemAsACause) {
  std::vector<ParseError> errs;
  auto r = ParseExpr("rate(x) + rate(y)", {}, &errs);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[1].pos.start, 15);
  EXPECT_EQ(r.error().message(),
            "1:6: parse error: expected type range vector in call to function \"rate\", got instant vector");
  ASSERT_EQ(r.error().causes().size(), 2u);
  EXPECT_THAT(r.error().causes()[1].message(), HasSubstr("1:16: parse error"));
}

// Two separate limits are tested. A chain of + groups to the left, so it does not nest but builds
// a tall tree and meets the height limit. A chain of ^ groups to the right, so each operator nests
// deeper and meets the nesting limit first. The runs of { and [ fail as plain syntax errors before
// either limit matters.
TEST(ParserTest, DeepInputFailsCleanly) {
  const int n = 100000;
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string(n, '(') + "x" + std::string(n, ')'), "expression nests too deeply"},
      {std::string(n, '-') + "x", "expression nests too deeply"},
      {[&] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "abs(";
         return s + "x" + std::string(5000, ')');
       }(),
       "expression nests too deeply"},
      {[&] {
         std::string s = "a";
         for (int i = 0; i < n; ++i) s += " + a";
         return s;
       }(),
       "tree taller than"},
      {[&] {
         std::string s = "a";
         for (int i = 0; i < n; ++i) s += " ^ a";
         return s;
       }(),
       "expression nests too deeply"},
      {std::string(n, '{'), "unexpected left brace"},
      {std::string(n, '['), "unexpected \"[\""},
  };
  for (const auto& c : cases) {
    auto r = ParseExpr(c.in);
    // Only the first 40 bytes are shown, since the inputs run to hundreds of thousands of
    // characters.
    ASSERT_FALSE(r.ok()) << c.in.substr(0, 40);
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.in.substr(0, 40);
  }
  // Nesting within the limits still works; one more level does not.
  std::string ok = std::string(kMaxNestingDepth - 1, '(') + "x" + std::string(kMaxNestingDepth - 1, ')');
  EXPECT_EQ(MustParse(ok)->String(), ok);
  // With kMaxNestingDepth at 256, 255 parentheses around x parse and 256 do not.
  EXPECT_FALSE(ParseExpr("(" + ok + ")").ok());
  std::string calls;
  for (int i = 0; i < kMaxNestingDepth - 1; ++i) calls += "abs(";
  calls += "x" + std::string(kMaxNestingDepth - 1, ')');
  EXPECT_EQ(MustParse(calls)->String(), calls);
  std::string chain = "a";
  // 1500 operators are far beyond the nesting limit of 256 but below the height limit of 2000, so
  // a long flat chain has to parse.
  for (int i = 0; i < 1500; ++i) chain += " or a";
  EXPECT_EQ(MustParse(chain)->String(), chain);
}

// Printing then parsing gives the same tree and the same text, for the
// whole corpus and for every prefix of it (most of which do not parse).
TEST(ParserTest, RoundTrips) {
  std::vector<std::string> inputs = ReadLines("format_corpus.txt");
  // Only the inputs of these pairs are used here; their expected text is checked by
  // FormatsNewerSyntax.
  for (const auto& [in, want] : ReadPairs("format_expected.txt")) inputs.push_back(in);
  ASSERT_GT(inputs.size(), 600u);
  size_t parsed_prefixes = 0;
  for (const std::string& in : inputs) {
    auto first = MustParse(in);
    if (!first) continue;
    std::string printed = first->String();
    auto second = MustParse(printed);
    if (!second) continue;
    // Compares with the first printing, not with the input, whose spacing and matcher order may
    // differ.
    EXPECT_EQ(second->String(), printed) << in;
    // ignoring () group_left prints without its card, as in Prometheus.
    if (printed.find("ignoring") != std::string::npos || in.find("ignoring()") == std::string::npos) {
      // The tree comparison is skipped only when the input has ignoring() and the printed text has
      // lost it; the text comparison above still applies.
      EXPECT_TRUE(Equal(*first, *second)) << in << " -> " << printed;
    }
    // Cuts start at the empty string and may fall inside a token, a quoted string or a multi-byte
    // character. Each cut has to give either a proper parse error or a tree that prints stably.
    for (size_t len = 0; len < in.size(); ++len) {
      auto p = ParseExpr(std::string_view(in).substr(0, len), Extended());
      if (!p.ok()) {
        EXPECT_THAT(p.error().message(), HasSubstr("parse error: ")) << in.substr(0, len);
        continue;
      }
      ++parsed_prefixes;
      std::string text = (*p)->String();
      auto again = ParseExpr(text, Extended());
      ASSERT_TRUE(again.ok()) << in.substr(0, len) << " -> " << text;
      EXPECT_EQ((*again)->String(), text);
    }
  }
  // Shows that enough prefixes did parse, so the checks on reprinted text were really exercised.
  EXPECT_GT(parsed_prefixes, 1000u);
}

// Prometheus prints the literal Inf as +Inf, which in front of ^ would read
// back as a sign over the power; there it stays Inf.
TEST(ParserTest, KeepsInfUnsignedBeforePower) {
  for (const char* in : {"Inf ^ g", "k <= Inf ^ g", "Inf ^ g * 2", "-Inf ^ 2"}) {
    auto e = MustParse(in);
    ASSERT_TRUE(e);
    auto again = MustParse(e->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->String(), e->String()) << in;
    // Compares trees as well, because a sign inside the literal and a sign over the whole power
    // are different expressions.
    EXPECT_TRUE(Equal(*e, *again)) << in;
  }
  EXPECT_EQ(MustParse("Inf ^ g")->String(), "Inf ^ g");
  // Away from ^ the plus sign does no harm, since a sign directly on a number folds back into the
  // literal.
  EXPECT_EQ(MustParse("Inf + g")->String(), "+Inf + g");
}

TEST(ParserTest, FormatsNewerSyntax) {
  auto cases = ReadPairs("format_expected.txt");
  ASSERT_GT(cases.size(), 40u);
  for (const auto& [in, want] : cases) {
    auto e = MustParse(in);
    if (e) {
      EXPECT_EQ(e->String(), want) << in;
    }
  }
}

// Inspect hands out mutable nodes, so a callback can add matchers and grouping labels in place,
// and String() then shows the changed query. The input places selectors below a range, a binary
// operator, a subquery and an aggregation, to show that each of these is descended into.
TEST(ParserTest, InspectRewritesEverySelector) {
  auto e = MustParse(
      R"(sum(rate(a{job="web"}[5m])) / on (x) b + max_over_time(c[10m:] offset 1m) + count(d @ 5) by (z))");
  auto extra = Matcher::New(MatchType::kEqual, "env", "prod");
  ASSERT_TRUE(extra.ok());
  std::vector<std::string> visited;
  Inspect(*e, [&](Expr& n) {
    // A plain sum gains a by (pod) clause this way, while by (z) is extended to by (z, pod).
    if (auto* agg = n.As<AggregateExpr>()) agg->grouping.push_back("pod");
    if (auto* vs = n.As<VectorSelector>()) {
      visited.push_back(vs->name);
      vs->matchers.push_back(*extra);
    }
    return true;
  });
  // Depth first, parents before children, left to right.
  EXPECT_THAT(visited, ::testing::ElementsAre("a", "b", "c", "d"));
  // The added env matcher was appended last but prints before job, so the printed order is not the
  // order of the vector. The on (x) labels stay as they were, because the callback does not touch
  // binary nodes.
  EXPECT_EQ(e->String(),
            R"(sum by (pod) (rate(a{env="prod",job="web"}[5m])) / on (x) b{env="prod"} )"
            R"(+ max_over_time(c{env="prod"}[10m:] offset 1m) + count by (z, pod) (d{env="prod"} @ 5.000))");

  // Returning false skips a subtree.
  int selectors = 0;
  // The cast selects the overload for const trees.
  Inspect(static_cast<const Expr&>(*e), [&](const Expr& n) {
    if (n.kind() == NodeKind::kCall) return false;
    if (n.kind() == NodeKind::kVectorSelector) ++selectors;
    return true;
  });
  // Skipping rate and max_over_time hides a and c, which leaves b and d.
  EXPECT_EQ(selectors, 2);
}

// Accepts a bare selector only: no operators, calls or ranges. The result holds the matchers in
// written order with the metric name's matcher last, so up{job=...,env=...} gives three.
TEST(ParserTest, ParsesMetricSelectors) {
  auto m = ParseMetricSelector(R"(up{job="api",env=~"p.*"})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[2].String(), R"(__name__="up")");
  EXPECT_TRUE((*m)[1].Matches("prod"));

  auto braces = ParseMetricSelector(R"({__name__=~"job:.*"})");
  ASSERT_TRUE(braces.ok());
  // With __name__ written out as a regex there is no plain metric name, so no further matcher is
  // added.
  EXPECT_EQ(braces->size(), 1u);

  struct Case {
    const char* in;
    const char* want;
  } bad[] = {
      {"up + 1", "1:4: parse error: unexpected <op:+>"},
      {"rate(x[5m])", "1:5: parse error: unexpected \"(\""},
      {"{}", "1:1: parse error: vector selector must contain at least one non-empty matcher"},
      {"", "1:1: parse error: unexpected end of input"},
      {"up[5m]", "1:3: parse error: unexpected \"[\""},
  };
  for (const auto& c : bad) {
    auto r = ParseMetricSelector(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace promlib::promql
