/*
 * Holds the PromQL function signatures and finds them by name. BuildFunctions writes the table
 * out, AllFunctions builds it on first use and keeps it, and GetFunction searches an index of it.
 * The index stores pointers into that one vector, so the table must stay unchanged once built. No
 * call is evaluated or checked here; a caller reads the argument types, the variadic count and the
 * experimental flag from the entry.
 */
#include "promlib/promql/functions.h"

#include <unordered_map>

namespace promlib::promql {

namespace {

constexpr ValueType V = ValueType::kVector;
constexpr ValueType M = ValueType::kMatrix;
constexpr ValueType S = ValueType::kScalar;
constexpr ValueType Str = ValueType::kString;

std::vector<Function> BuildFunctions() {
  // Fields left out of a row take the defaults of Function: exact argument count, vector result,
  // stable. A row that sets a later field must spell out those before it, so pi gives 0 before its
  // scalar result. With 1, hour (one type) takes 0 or 1 arguments and round (two types) takes 1 or
  // 2; label_join has four types and -1, so it takes 3 or more.
  std::vector<Function> f = {
      {"abs", {V}},
      {"absent", {V}},
      {"absent_over_time", {M}},
      {"acos", {V}},
      {"acosh", {V}},
      {"asin", {V}},
      {"asinh", {V}},
      {"atan", {V}},
      {"atanh", {V}},
      {"avg_over_time", {M}},
      {"ceil", {V}},
      {"changes", {M}},
      {"clamp", {V, S, S}},
      {"clamp_max", {V, S}},
      {"clamp_min", {V, S}},
      {"cos", {V}},
      {"cosh", {V}},
      {"count_over_time", {M}},
      {"days_in_month", {V}, 1},
      {"day_of_month", {V}, 1},
      {"day_of_week", {V}, 1},
      {"day_of_year", {V}, 1},
      {"deg", {V}},
      {"delta", {M}},
      {"deriv", {M}},
      {"exp", {V}},
      {"floor", {V}},
      {"histogram_avg", {V}},
      {"histogram_count", {V}},
      {"histogram_fraction", {S, S, V}},
      {"histogram_quantile", {S, V}},
      {"histogram_stddev", {V}},
      {"histogram_stdvar", {V}},
      {"histogram_sum", {V}},
      // Removed from Prometheus 3 in favour of the experimental
      // double_exponential_smoothing, but still served by 2.x servers and
      // managed services, so dashboards keep using it.
      {"holt_winters", {M, S, S}},
      {"hour", {V}, 1},
      {"idelta", {M}},
      {"increase", {M}},
      {"irate", {M}},
      {"label_replace", {V, Str, Str, Str, Str}},
      {"label_join", {V, Str, Str, Str}, -1},
      {"last_over_time", {M}},
      {"ln", {V}},
      {"log10", {V}},
      {"log2", {V}},
      {"max_over_time", {M}},
      {"min_over_time", {M}},
      {"minute", {V}, 1},
      {"month", {V}, 1},
      {"pi", {}, 0, S},
      {"predict_linear", {M, S}},
      {"present_over_time", {M}},
      {"quantile_over_time", {S, M}},
      {"rad", {V}},
      {"rate", {M}},
      {"resets", {M}},
      {"round", {V, S}, 1},
      {"scalar", {V}, 0, S},
      {"sgn", {V}},
      {"sin", {V}},
      {"sinh", {V}},
      {"sort", {V}},
      {"sort_desc", {V}},
      {"sqrt", {V}},
      {"stddev_over_time", {M}},
      {"stdvar_over_time", {M}},
      {"sum_over_time", {M}},
      {"tan", {V}},
      {"tanh", {V}},
      {"time", {}, 0, S},
      {"timestamp", {V}},
      {"vector", {S}},
      {"year", {V}, 1},
      // Experimental in Prometheus: known, so that they are refused with
      // "function ... is not enabled" rather than as unknown.
      {"double_exponential_smoothing", {M, S, S}, 0, V, true},
      {"first_over_time", {M}, 0, V, true},
      {"info", {V, V}, 1, V, true},
      {"mad_over_time", {M}, 0, V, true},
      {"sort_by_label", {V, Str}, -1, V, true},
      {"sort_by_label_desc", {V, Str}, -1, V, true},
      {"ts_of_first_over_time", {M}, 0, V, true},
      {"ts_of_last_over_time", {M}, 0, V, true},
      {"ts_of_max_over_time", {M}, 0, V, true},
      {"ts_of_min_over_time", {M}, 0, V, true},
  };
  return f;
}

}  // namespace

const std::vector<Function>& AllFunctions() {
  // Built once, on the first call, even if several threads arrive together.
  static const std::vector<Function> all = BuildFunctions();
  return all;
}

const Function* GetFunction(std::string_view name) {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const Function*>();
    // Names must be unique: with two rows of one name the later would win here. The keys view the
    // string literals of the table.
    for (const Function& f : AllFunctions()) (*m)[f.name] = &f;
    return m;
  }();
  // The match is exact and case-sensitive. Experimental functions are returned too, so the caller
  // has to look at the flag.
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

}  // namespace promlib::promql
