// One data query of the host, parsed: the PromQL expression with the
// interval variables replaced and the filters applied, the step, and which
// of the range, instant and exemplar requests to send.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "promlib/intervalv2/intervalv2.h"
#include "promlib/models/filters.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/models.h"
#include "sdk/core/context.h"
#include "sdk/core/result.h"

namespace promlib::models {

using Duration = std::chrono::nanoseconds;
using TimePoint = sdk::backend::TimePoint;

// The result format the query editor asks for; read but not used here.
using PromQueryFormat = std::string;
inline constexpr std::string_view PromQueryFormatTimeSeries = "time_series";
inline constexpr std::string_view PromQueryFormatTable = "table";
inline constexpr std::string_view PromQueryFormatHeatmap = "heatmap";

// The kind of a Prometheus request.
using TimeSeriesQueryType = std::string;
inline constexpr std::string_view RangeQueryType = "range";
inline constexpr std::string_view InstantQueryType = "instant";
inline constexpr std::string_view ExemplarQueryType = "exemplar";

// The query JSON as the query editor writes it (the keys Parse reads).
struct QueryModel {
  std::string Expr;                       // "expr"
  bool Range = false;                     // "range"
  bool Instant = false;                   // "instant"
  bool Exemplar = false;                  // "exemplar"
  PromQueryFormat Format{"time_series"};  // "format", normalised
  std::string EditorMode;                 // "editorMode"
  std::int64_t IntervalFactor = 0;        // "intervalFactor"
  std::string LegendFormat;               // "legendFormat"
  std::vector<ScopeSpec> Scopes;          // "scopes"
  std::vector<ScopeFilter> AdhocFilters;  // "adhocFilters"
  std::vector<std::string> GroupByKeys;   // "groupByKeys"
  double IntervalMS = 0;                  // "intervalMs"
  std::int64_t UtcOffsetSec = 0;          // "utcOffsetSec"
  std::string Interval;                   // "interval"
};

// Decodes the query JSON: keys matched ignoring case, unknown keys ignored,
// strict types except for "format", which never fails.
sdk::core::Result<QueryModel> ReadQueryModel(std::string_view json);

struct TimeRange {
  TimePoint Start;
  TimePoint End;
  Duration Step{0};
};

struct Query {
  std::string Expr;
  Duration Step{0};
  std::string LegendFormat;
  TimePoint Start;  // as given, not aligned
  TimePoint End;
  std::string RefId;
  bool InstantQuery = false;
  bool RangeQuery = false;
  bool ExemplarQuery = false;
  std::int64_t UtcOffsetSec = 0;
  std::vector<ScopeSpec> Scopes;  // not filled by Parse

  // "instant", "range", "exemplar" (the first flag set, in that order) or "unknown".
  TimeSeriesQueryType Type() const;
  // Start and end aligned to the step in the user's time zone.
  models::TimeRange TimeRange() const;
};

// Span attributes collected while parsing, for the caller to put on its
// span: "rawExpr", "scopeFilters", "adhocFilters", "expr",
// "start_unixnano", "stop_unixnano".
using SpanAttributeValue = std::variant<std::string, std::int64_t, std::vector<std::string>>;
struct SpanAttribute {
  std::string key;
  SpanAttributeValue value;
};
using SpanAttributes = std::vector<SpanAttribute>;

// Parses one data query. scrape_interval is the data source's
// "timeInterval"; from_alert suppresses the exemplar request. span may be
// null. Errors: "error unmarshaling query: ..." (downstream), interval
// errors, filter and expression errors.
sdk::core::Result<Query> Parse(const sdk::core::Context& ctx, const sdk::backend::log::Logger& logger,
                               SpanAttributes* span, const sdk::backend::DataQuery& query,
                               std::string_view scrape_interval, const intervalv2::Calculator& calc,
                               bool from_alert);

// The step of a query. A step that is not positive (for example a rate
// interval over a scrape interval that cannot be read) or does not fit 64
// bits is an error, marked downstream.
sdk::core::Result<Duration> CalculatePrometheusInterval(
    std::string_view query_interval, std::string_view scrape_interval, std::int64_t interval_ms,
    std::int64_t interval_factor, const intervalv2::Calculator& calc, const sdk::backend::DataQuery& query);

// Replaces $__interval, $__interval_ms, $__range, $__range_s, $__range_ms,
// $__rate_interval, $__rate_interval_ms and their braced forms. interval is
// the host's interval of the query, time_range the range's length. Fails
// only when the rate interval leaves the duration range.
sdk::core::Result<std::string> InterpolateVariables(std::string_view expr, Duration interval,
                                                    Duration calculated_step,
                                                    std::string_view requested_min_step,
                                                    std::string_view scrape_interval, Duration time_range);

// t moved down to a multiple of step counted from midnight at the given
// UTC offset. A step that is not positive leaves t as it is.
TimePoint AlignTimeRange(TimePoint t, Duration step, std::int64_t offset_sec);

}  // namespace promlib::models
