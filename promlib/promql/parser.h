// Parsing PromQL text into a syntax tree (ast.h). Errors read as
// Prometheus words them: "1:14: parse error: unexpected <op:*>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "promlib/promql/ast.h"
#include "promlib/promql/matcher.h"
#include "sdk/core/result.h"

namespace promlib::promql {

struct ParseOptions {
  // The experimental "anchored" and "smoothed" modifiers of selectors.
  // Every other experimental syntax (functions, duration expressions,
  // binary-operator fill modifiers) is always refused.
  bool enable_extended_range_selectors = false;
};

// One problem found in the text.
struct ParseError {
  PositionRange pos;
  std::string message;
};

// "line:column: parse error: message"; the column counts bytes from 1.
std::string FormatParseError(std::string_view input, const ParseError& err);

// How deep expressions may nest (each parenthesis, call, aggregation or
// sign opens a level) and how tall the resulting tree may be (long operator
// chains count too). Deeper input fails instead of exhausting the stack.
inline constexpr int kMaxNestingDepth = 256;
inline constexpr int kMaxTreeHeight = 2000;

// Parses and type-checks a whole expression. As in Prometheus the error's
// text is the first problem found; all problems are its causes.
sdk::core::Result<ExprPtr> ParseExpr(std::string_view input, const ParseOptions& opts = {});
// The same, also handing out each problem with its position.
sdk::core::Result<ExprPtr> ParseExpr(std::string_view input, const ParseOptions& opts,
                                     std::vector<ParseError>* errors);

// Parses a series selector such as the "match[]" parameters of the
// Prometheus API take (up{job="api"}, {__name__=~"x.*"}) into its
// matchers, the metric name's matcher last.
sdk::core::Result<std::vector<Matcher>> ParseMetricSelector(std::string_view input);

}  // namespace promlib::promql
