/*
 * Reads filters from JSON, turns them into label matchers and writes those into a PromQL
 * expression. ApplyFiltersAndGroupBy parses the expression, has FiltersToMatchers reduce both
 * filter lists to one matcher per label, then edits the syntax tree in place and prints it. Each
 * step stops at the first error, so a caller gets either a complete result or that error.
 */
#include "promlib/models/filters.h"

#include <algorithm>
#include <map>
#include <optional>

#include "promlib/models/json_fields.h"
#include "promlib/promql/ast.h"
#include "promlib/promql/parser.h"
#include "sdk/core/format.h"

namespace promlib::models {
namespace {

using sdk::core::Error;
using sdk::core::NewError;
using sdk::core::Result;
using utils::JSONKind;
using utils::RawJSON;

std::string JoinValues(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); i++) {
    if (i > 0) out += '|';
    out += values[i];
  }
  return out;
}

Error ReadScopeFilter(const RawJSON& v, ScopeFilter& out) {
  return ReadObjectFields(v, {
                                 {"key", StringField(out.Key)},
                                 {"value", StringField(out.Value)},
                                 {"values", StringListField(out.Values)},
                                 {"operator", StringField(out.Operator)},
                             });
}

// The readers bind to fields of out by reference, so out must outlive the call.
Error ReadScopeSpec(const RawJSON& v, ScopeSpec& out) {
  return ReadObjectFields(v, {
                                 {"title", StringField(out.Title)},
                                 {"defaultPath", StringListField(out.DefaultPath)},
                                 {"filters",
                                  [&out](const RawJSON& f, std::string_view field) -> Error {
                                    // Checked here so that the error names the field and its list
                                    // type; ReadList knows neither and would report a plain
                                    // "array".
                                    if (f.kind != JSONKind::kNull && f.kind != JSONKind::kArray)
                                      return TypeError(f, field, "[]ScopeFilter");
                                    auto filters = ReadScopeFilters(f);
                                    if (!filters.ok()) return filters.error();
                                    out.Filters = std::move(*filters);
                                    return Error();
                                  }},
                             });
}

// T follows from the reader passed in. A null gives an empty list, and a failing element discards
// those read before it.
template <typename T>
Result<std::vector<T>> ReadList(const RawJSON& value, Error (*read)(const RawJSON&, T&)) {
  std::vector<T> out;
  if (value.kind == JSONKind::kNull) return out;
  if (value.kind != JSONKind::kArray) return TypeError(value, "", "array");
  auto elems = utils::ArrayElements(value);
  if (!elems.ok()) return elems.error();
  // Elements start out default-constructed and are filled in place, so fields absent from the JSON
  // stay empty.
  out.resize(elems->size());
  for (std::size_t i = 0; i < elems->size(); i++) {
    if (Error e = read((*elems)[i], out[i]); e) return e;
  }
  return out;
}

}  // namespace

Result<std::vector<ScopeFilter>> ReadScopeFilters(const RawJSON& value) {
  return ReadList(value, ReadScopeFilter);
}

Result<std::vector<ScopeSpec>> ReadScopeSpecs(const RawJSON& value) { return ReadList(value, ReadScopeSpec); }

Result<promql::Matcher> filterToMatcher(const ScopeFilter& filter) {
  promql::MatchType type;
  // The default for each operator, and the fallback for one-of and not-one-of when Values is
  // empty.
  std::string value = filter.Value;
  const std::string& op = filter.Operator;
  if (op == FilterOperatorEquals) {
    type = promql::MatchType::kEqual;
  } else if (op == FilterOperatorNotEquals) {
    type = promql::MatchType::kNotEqual;
  } else if (op == FilterOperatorRegexMatch) {
    type = promql::MatchType::kRegexMatch;
  } else if (op == FilterOperatorRegexNotMatch) {
    type = promql::MatchType::kRegexNoMatch;
  } else if (op == FilterOperatorOneOf || op == FilterOperatorNotOneOf) {
    // Both list operators become a pattern: {"prod", "staging"} gives "prod|staging", negated for
    // not-one-of.
    type = op == FilterOperatorOneOf ? promql::MatchType::kRegexMatch : promql::MatchType::kRegexNoMatch;
    // Values join unescaped: a value with pattern characters acts as a pattern.
    if (!filter.Values.empty()) value = JoinValues(filter.Values);
  } else {
    return NewError("unknown operator " + sdk::core::Quote(op));
  }
  // Patterns are compiled here, so a bad one fails now; the literal types accept any text, even
  // "(".
  return promql::NewMatcher(type, filter.Key, std::move(value));
}

Result<std::vector<promql::Matcher>> FiltersToMatchers(const std::vector<ScopeFilter>& scope_filters,
                                                       const std::vector<ScopeFilter>& adhoc_filters) {
  std::vector<promql::Matcher> out;
  // Holds positions rather than pointers because push_back may move the elements of out.
  std::map<std::string, std::size_t> index;  // label name -> position in out
  for (const ScopeFilter& f : scope_filters) {
    auto m = filterToMatcher(f);
    if (!m.ok()) return m.error();
    auto it = index.find(m->name());
    if (it == index.end()) {
      // The position is taken before the push, while out.size() is still the index the new matcher
      // will get, and the name is read before m is moved from.
      index.emplace(m->name(), out.size());
      out.push_back(std::move(*m));
      continue;
    }
    // Two scopes on one label: either value may match, whatever their types.
    promql::Matcher& old = out[it->second];
    // Building a new matcher compiles the joined pattern. Values "a", "b.*" and "c|d" on one label
    // grow to "a|b.*" and then "a|b.*|c|d". A literal "(" that passed alone can fail here.
    auto merged =
        promql::NewMatcher(promql::MatchType::kRegexMatch, old.name(), old.value() + "|" + m->value());
    if (!merged.ok()) return merged.error();
    old = std::move(*merged);
  }
  for (const ScopeFilter& f : adhoc_filters) {
    auto m = filterToMatcher(f);
    if (!m.ok()) return m.error();
    auto it = index.find(m->name());
    if (it == index.end()) {
      index.emplace(m->name(), out.size());
      out.push_back(std::move(*m));
    } else {
      // Keeps the slot of the label, so order is unchanged; among ad-hoc filters on one label the
      // last wins.
      out[it->second] = std::move(*m);
    }
  }
  return out;
}

Result<std::string> ApplyFiltersAndGroupBy(std::string_view expr,
                                           const std::vector<ScopeFilter>& scope_filters,
                                           const std::vector<ScopeFilter>& adhoc_filters,
                                           const std::vector<std::string>& group_by_keys) {
  promql::ParseOptions opts;
  // Lets range selectors such as "x[5m] anchored" parse.
  opts.enable_extended_range_selectors = true;
  auto tree = promql::ParseExpr(expr, opts);
  if (!tree.ok()) return tree.error();
  // Runs after the parse, so an expression error is reported ahead of a filter error.
  auto filters = FiltersToMatchers(scope_filters, adhoc_filters);
  if (!filters.ok()) return filters.error();
  const std::vector<promql::Matcher>& matchers = *filters;
  std::map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < matchers.size(); i++) position.emplace(matchers[i].name(), i);

  promql::Inspect(**tree, [&](promql::Expr& node) {
    if (auto* agg = node.As<promql::AggregateExpr>()) {
      // Keys are compared with this copy of the original grouping, not with those just added: keys
      // "b", "b" on "by (a)" give "by (a, b, b)".
      const std::vector<std::string> before = agg->grouping;
      for (const std::string& key : group_by_keys) {
        if (std::find(before.begin(), before.end(), key) == before.end()) agg->grouping.push_back(key);
      }
    } else if (auto* sel = node.As<promql::VectorSelector>()) {
      // Starts afresh for each selector and marks the filters that took over one of its
      // conditions.
      std::vector<bool> used(matchers.size(), false);
      for (promql::Matcher& own : sel->matchers) {
        // A condition on the metric name is left in place, so a filter on that label is appended
        // below.
        if (own.name() == promql::kMetricNameLabel) continue;
        auto it = position.find(own.name());
        if (it == position.end()) continue;
        // Copies the matcher, since other selectors may need it too. Two conditions on the same
        // label both become this one.
        own = matchers[it->second];
        used[it->second] = true;
      }
      // Runs after the loop above because appending there would invalidate its iterators.
      for (std::size_t i = 0; i < matchers.size(); i++) {
        if (!used[i]) sel->matchers.push_back(matchers[i]);
      }
    }
    // Continues into child nodes, so selectors and aggregations nested inside this one are also
    // reached.
    return true;
  });
  return (*tree)->String();
}

}  // namespace promlib::models
