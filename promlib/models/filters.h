// Scope filters, ad-hoc filters and group-by keys: label conditions the
// user did not type, merged into every selector of a PromQL expression.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "promlib/promql/matcher.h"
#include "promlib/utils/json.h"
#include "sdk/core/result.h"

namespace promlib::models {

// The operators of a filter, compared exactly.
using FilterOperator = std::string;
inline constexpr std::string_view FilterOperatorEquals = "equals";
inline constexpr std::string_view FilterOperatorNotEquals = "not-equals";
inline constexpr std::string_view FilterOperatorRegexMatch = "regex-match";
inline constexpr std::string_view FilterOperatorRegexNotMatch = "regex-not-match";
inline constexpr std::string_view FilterOperatorOneOf = "one-of";
inline constexpr std::string_view FilterOperatorNotOneOf = "not-one-of";

struct ScopeFilter {
  std::string Key;                  // "key": the label name
  std::string Value;                // "value"
  std::vector<std::string> Values;  // "values": for one-of and not-one-of
  FilterOperator Operator;          // "operator"
};

struct ScopeSpec {
  std::string Title;                     // "title"
  std::vector<std::string> DefaultPath;  // "defaultPath"
  std::vector<ScopeFilter> Filters;      // "filters"
};

// JSON readers for the shapes above (keys matched ignoring case, unknown
// keys ignored, null leaving a field as it is). value must be an array of
// objects (or null, giving an empty list); a wrong type is an error such as
// "json: cannot unmarshal number into field \"key\" of type string".
sdk::core::Result<std::vector<ScopeFilter>> ReadScopeFilters(const utils::RawJSON& value);
sdk::core::Result<std::vector<ScopeSpec>> ReadScopeSpecs(const utils::RawJSON& value);

// One filter as a label matcher. Unknown operators fail with
// "unknown operator %q"; a pattern that does not compile fails with the
// regular-expression library's error.
sdk::core::Result<promql::Matcher> filterToMatcher(const ScopeFilter& filter);

// One matcher per label: scope filters on the same label merge into one
// regular-expression match of both values; an ad-hoc filter replaces any
// earlier matcher of its label. Matchers come in the order their labels
// first appear.
sdk::core::Result<std::vector<promql::Matcher>> FiltersToMatchers(
    const std::vector<ScopeFilter>& scope_filters, const std::vector<ScopeFilter>& adhoc_filters);

// Parses expr, puts the filter matchers into every vector selector (taking
// over a selector's own condition on the same label), adds the group-by
// keys to every aggregation and prints the expression again.
sdk::core::Result<std::string> ApplyFiltersAndGroupBy(std::string_view expr,
                                                      const std::vector<ScopeFilter>& scope_filters,
                                                      const std::vector<ScopeFilter>& adhoc_filters,
                                                      const std::vector<std::string>& group_by_keys);

}  // namespace promlib::models
