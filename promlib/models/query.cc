/*
 * Turns the host's data query into a Query ready to send. Parse drives the rest: it decodes the
 * JSON into a QueryModel, derives the step, puts step, range and rate interval into the expression
 * text, and only then applies scope filters, ad-hoc filters and group-by keys. The order matters,
 * because interpolation needs the finished step and the rewrite works on text whose variables are
 * already replaced. Failures travel back as Result values, and the step and interpolation helpers
 * mark their own range errors as downstream. Start and end stay as the host gave them; alignment
 * to the step happens later, when Query::TimeRange is called.
 */
#include "promlib/models/query.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "promlib/models/json_fields.h"
#include "sdk/backend/gtime/gtime.h"
#include "sdk/core/format.h"
#include "sdk/experimental/status/status.h"

namespace promlib::models {
namespace {

namespace gtime = sdk::backend::gtime;
namespace status = sdk::experimental::status;
using sdk::core::Error;
using sdk::core::NewError;
using sdk::core::Result;
using utils::JSONKind;
using utils::RawJSON;

// Used when neither the query nor the data source gives an interval. calculateRateInterval has its
// own "15s" text for an empty scrape interval, so change both together.
constexpr Duration kDefaultMinInterval = std::chrono::seconds(15);
// Passed to CalculateSafeInterval, whose result is a lower bound for the step before any rate
// interval or factor is applied.
constexpr std::int64_t kSafeResolution = 11000;

// Order matters: the four rate forms must stay at the end, starting at index 4, because
// IsRateIntervalVariable searches from there.
constexpr std::array<std::string_view, 8> kIntervalVariables = {
    "$__interval",      "${__interval}",      "$__interval_ms",      "${__interval_ms}",
    "$__rate_interval", "${__rate_interval}", "$__rate_interval_ms", "${__rate_interval_ms}",
};

// Matches the whole text only, so a duration such as "1m" or a variable with text around it is not
// an interval variable.
bool IsIntervalVariable(std::string_view s) {
  return std::find(kIntervalVariables.begin(), kIntervalVariables.end(), s) != kIntervalVariables.end();
}

// Skips the four plain forms at the front of the array.
bool IsRateIntervalVariable(std::string_view s) {
  return std::find(kIntervalVariables.begin() + 4, kIntervalVariables.end(), s) != kIntervalVariables.end();
}

// "format" never fails: anything unknown is a time series.
FieldReader FormatField(PromQueryFormat& out) {
  // The reader holds a reference to the model's field, so the model must outlive it.
  return [&out](const RawJSON& v, std::string_view) -> Error {
    // Setting the default first covers every kind not handled below (null, bool, array, object)
    // and also discards the value of an earlier duplicate key.
    out = std::string(PromQueryFormatTimeSeries);
    if (v.kind == JSONKind::kString) {
      auto s = utils::StringValue(v);
      // The comparison is case-sensitive: "Table" stays a time series.
      if (s.ok() && (*s == PromQueryFormatTable || *s == PromQueryFormatHeatmap)) out = *s;
    } else if (v.kind == JSONKind::kNumber) {
      // Only an unsigned 32-bit integer literal counts as a number here.
      std::int64_t n = 0;
      // An Error converts to true on failure, so the negation means the literal was read. The
      // upper bound rejects 4294967298, which would turn into 2 if cut to 32 bits.
      if (!Int64Field(n)(v, "") && n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) {
        if (n == 2) out = std::string(PromQueryFormatTable);
        if (n == 3) out = std::string(PromQueryFormatHeatmap);
      }
    }
    return Error();
  };
}

FieldReader ScopesField(std::vector<ScopeSpec>& out) {
  return [&out](const RawJSON& v, std::string_view field) -> Error {
    // Checking the kind here gives an error that names the field and the expected list type. Null
    // is let through to the reader along with arrays.
    if (v.kind != JSONKind::kNull && v.kind != JSONKind::kArray) return TypeError(v, field, "[]ScopeSpec");
    auto specs = ReadScopeSpecs(v);
    if (!specs.ok()) return specs.error();
    // The field is replaced only after the whole list was read without error.
    out = std::move(*specs);
    return Error();
  };
}

FieldReader FiltersField(std::vector<ScopeFilter>& out) {
  return [&out](const RawJSON& v, std::string_view field) -> Error {
    // Same kind check as for scopes, with the filter list's type name in the error.
    if (v.kind != JSONKind::kNull && v.kind != JSONKind::kArray) return TypeError(v, field, "[]ScopeFilter");
    auto filters = ReadScopeFilters(v);
    if (!filters.ok()) return filters.error();
    out = std::move(*filters);
    return Error();
  };
}

// max(interval + scrape, 4 * scrape). An unreadable scrape interval gives
// zero; only a result outside the duration range is an error.
Result<Duration> calculateRateInterval(Duration interval, std::string_view scrape_interval_text) {
  // An empty scrape interval means 15 seconds, not an unreadable one, so it does not end in the
  // zero result below.
  if (scrape_interval_text.empty()) scrape_interval_text = "15s";
  auto scrape = gtime::ParseIntervalStringToTimeDuration(scrape_interval_text);
  // Callers must handle this zero themselves: CalculatePrometheusInterval turns it into an error,
  // while InterpolateVariables writes it out as "0s".
  if (!scrape.ok()) return Duration(0);
  // With an interval of 30s and a scrape interval of 15s the sum is 45s and the product 60s, so
  // the result is one minute.
  auto sum = sdk::core::CheckedAdd(interval.count(), scrape->count());
  auto four = sdk::core::CheckedMul(scrape->count(), 4);
  // Either overflow is an error, even if the other value fits. "200y" can be read as 64-bit
  // nanoseconds, but four times that cannot be held.
  if (!sum || !four) {
    return status::DownstreamError(NewError("rate interval for scrape interval " +
                                            sdk::core::Quote(scrape_interval_text) + " is out of range"));
  }
  return Duration(std::max(*sum, *four));
}

// Replaces from left to right in place. The search text must not be empty, since an empty one
// matches at every position and the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continuing after the inserted text keeps a replacement from being searched again in the same
    // pass.
    pos += to.size();
  }
}

// Text form of a filter for the span attributes. Quoting each part keeps the borders clear when a
// value holds spaces or quotes.
std::string FilterTexts(const ScopeFilter& f) {
  return sdk::core::Quote(f.Key) + " " + sdk::core::Quote(f.Operator) + " " + sdk::core::Quote(f.Value);
}

}  // namespace

// Keys that are absent leave the defaults of QueryModel in place, which Parse relies on: a missing
// "intervalFactor" stays 0 and later counts as 1.
Result<QueryModel> ReadQueryModel(std::string_view json) {
  auto top = utils::ReadJSON(json);
  if (!top.ok()) return top.error();
  QueryModel m;
  // Each reader writes straight into m through a reference. When a key occurs twice, also in
  // different case, the later one wins.
  Error e = ReadObjectFields(*top, {
                                       {"expr", StringField(m.Expr)},
                                       {"range", BoolField(m.Range)},
                                       {"instant", BoolField(m.Instant)},
                                       {"exemplar", BoolField(m.Exemplar)},
                                       {"format", FormatField(m.Format)},
                                       {"editorMode", StringField(m.EditorMode)},
                                       {"intervalFactor", Int64Field(m.IntervalFactor)},
                                       {"legendFormat", StringField(m.LegendFormat)},
                                       {"scopes", ScopesField(m.Scopes)},
                                       {"adhocFilters", FiltersField(m.AdhocFilters)},
                                       {"groupByKeys", StringListField(m.GroupByKeys)},
                                       {"intervalMs", Float64Field(m.IntervalMS)},
                                       {"utcOffsetSec", Int64Field(m.UtcOffsetSec)},
                                       {"interval", StringField(m.Interval)},
                                   });
  if (e) return e;
  return m;
}

// Instant is tested first, so a query that asks for both instant and range reports "instant"
// although both flags are set.
TimeSeriesQueryType Query::Type() const {
  if (InstantQuery) return std::string(InstantQueryType);
  if (RangeQuery) return std::string(RangeQueryType);
  if (ExemplarQuery) return std::string(ExemplarQueryType);
  return "unknown";
}

TimeRange Query::TimeRange() const {
  // Both ends use the same step and offset, so the aligned range is a whole number of steps long.
  return models::TimeRange{AlignTimeRange(Start, Step, UtcOffsetSec), AlignTimeRange(End, Step, UtcOffsetSec),
                           Step};
}

TimePoint AlignTimeRange(TimePoint t, Duration step, std::int64_t offset_sec) {
  // Also keeps the division below from dividing by zero.
  if (step.count() <= 0) return t;
  // Float arithmetic, as the aligned times are compared with those of
  // other components computed the same way.
  double o = static_cast<double>(offset_sec) * 1e9;
  double s = static_cast<double>(step.count());
  // Shifts to local time, rounds down to a step and shifts back. For 10:00 UTC, a step of 24h and
  // an offset of 3600, local time is 11:00, which drops to local midnight, 23:00 UTC of the day
  // before. Using floor rather than truncation moves times before 1970 down as well.
  double v = std::floor((static_cast<double>(t.time_since_epoch().count()) + o) / s) * s - o;
  // Beyond the representable times the range stays as given.
  if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) return t;
  return TimePoint(Duration(static_cast<std::int64_t>(v)));
}

Result<Duration> CalculatePrometheusInterval(std::string_view query_interval,
                                             std::string_view scrape_interval, std::int64_t interval_ms,
                                             std::int64_t interval_factor, const intervalv2::Calculator& calc,
                                             const sdk::backend::DataQuery& query) {
  // A variable such as "$__interval" is no readable duration, so it counts as an empty query
  // interval and the minimum comes from the other sources.
  std::string_view min_text = IsIntervalVariable(query_interval) ? std::string_view() : query_interval;
  auto min_interval = gtime::GetIntervalFrom(scrape_interval, min_text, interval_ms, kDefaultMinInterval);
  if (!min_interval.ok()) return min_interval.error();
  intervalv2::Interval calculated = calc.Calculate(query.TimeRange, *min_interval, query.MaxDataPoints);
  intervalv2::Interval safe = calc.CalculateSafeInterval(query.TimeRange, kSafeResolution);
  // The larger value wins, so a fine resolution cannot push the step below the safe one. For 30
  // days and 1500 points the raw interval is 1728s, which the calculator rounds to 30m.
  Duration adjusted = std::max(calculated.Value, safe.Value);

  Duration step{0};
  // For a rate variable the rate interval itself becomes the step, and the interval factor is not
  // applied. An adjusted interval of 15s with a 15s scrape interval gives max(30s, 60s), one
  // minute.
  if (IsRateIntervalVariable(query_interval)) {
    auto rate = calculateRateInterval(adjusted, scrape_interval);
    if (!rate.ok()) return rate.error();
    // Parsing the text a second time tells an unreadable scrape interval from a zero that was
    // computed, so that the message can name the cause. Any other zero is refused by the check for
    // a positive step.
    if (rate->count() == 0 && !gtime::ParseIntervalStringToTimeDuration(
                                   scrape_interval.empty() ? std::string_view("15s") : scrape_interval)
                                   .ok()) {
      return status::DownstreamError(NewError("cannot calculate the rate interval: invalid scrape interval " +
                                              sdk::core::Quote(scrape_interval)));
    }
    step = *rate;
  } else {
    // A factor of 0 stands for a missing one. A negative factor passes the multiplication and is
    // stopped by the check below: 15s times -1 gives a step of -15s.
    auto product = sdk::core::CheckedMul(adjusted.count(), interval_factor == 0 ? 1 : interval_factor);
    if (!product) {
      return status::DownstreamError(NewError("step of " + sdk::core::FormatDuration(adjusted) + " times " +
                                              std::to_string(interval_factor) + " is out of range"));
    }
    step = Duration(*product);
  }
  // Every request divides by the step; a zero or negative one is refused here.
  if (step.count() <= 0) {
    return status::DownstreamError(
        NewError("invalid step " + sdk::core::FormatDuration(step) + ": the step must be positive"));
  }
  return step;
}

Result<std::string> InterpolateVariables(std::string_view expr, Duration interval, Duration calculated_step,
                                         std::string_view requested_min_step,
                                         std::string_view scrape_interval, Duration time_range) {
  // Nanoseconds to whole milliseconds, dropping the rest; the seconds are then rounded from this
  // value.
  const std::int64_t range_ms = time_range.count() / 1000000;
  // Halves round away from zero: 1500 ms gives 2 and 1499 ms gives 1.
  const auto range_s = static_cast<std::int64_t>(std::round(static_cast<double>(range_ms) / 1000));

  Duration rate_interval{0};
  if (requested_min_step == "$__rate_interval" || requested_min_step == "${__rate_interval}") {
    rate_interval = calculated_step;  // already a rate interval
  } else {
    // The text chosen here takes the place of the scrape interval in the rate formula.
    // "$__interval" becomes the computed step, an empty minimum step falls back to the data
    // source's scrape interval, and anything else is used as it stands.
    std::string min_step(requested_min_step);
    if (min_step == "$__interval" || min_step == "${__interval}")
      min_step = sdk::core::FormatDuration(calculated_step);
    if (min_step.empty()) min_step = std::string(scrape_interval);
    // Uses the host's interval, not the computed step. 30s with a 15s scrape interval gives one
    // minute.
    auto rate = calculateRateInterval(interval, min_step);
    if (!rate.ok()) return rate.error();
    rate_interval = *rate;
  }

  std::string out(expr);
  const std::string step_ms = std::to_string(calculated_step.count() / 1000000);
  // The two formatters differ: two minutes is "2m" here, while the rate interval below is written
  // in the style of "8m0s".
  const std::string step_text = gtime::FormatInterval(calculated_step);
  const std::string range_ms_text = std::to_string(range_ms);
  const std::string range_s_text = std::to_string(range_s);
  const std::string range_text = range_s_text + "s";
  const std::string rate_ms = std::to_string(rate_interval.count() / 1000000);
  const std::string rate_text = sdk::core::FormatDuration(rate_interval);
  // Longer names that begin like shorter ones go first.
  const std::pair<std::string_view, std::string_view> replacements[] = {
      {"$__interval_ms", step_ms},     {"${__interval_ms}", step_ms},     {"$__interval", step_text},
      {"${__interval}", step_text},    {"$__range_ms", range_ms_text},    {"${__range_ms}", range_ms_text},
      {"$__range_s", range_s_text},    {"${__range_s}", range_s_text},    {"$__range", range_text},
      {"${__range}", range_text},      {"$__rate_interval_ms", rate_ms},  {"${__rate_interval_ms}", rate_ms},
      {"$__rate_interval", rate_text}, {"${__rate_interval}", rate_text},
  };
  // Each pair runs over the whole text, string literals included. If "$__interval" came first,
  // "$__interval_ms" would end up as "15s_ms".
  for (const auto& [from, to] : replacements) ReplaceAll(out, from, to);
  return out;
}

Result<Query> Parse(const sdk::core::Context& ctx, const sdk::backend::log::Logger& logger,
                    SpanAttributes* span, const sdk::backend::DataQuery& query,
                    std::string_view scrape_interval, const intervalv2::Calculator& calc, bool from_alert) {
  // Collects a span attribute, or does nothing when the caller passed no span.
  auto set = [span](std::string key, SpanAttributeValue value) {
    if (span != nullptr) span->push_back(SpanAttribute{std::move(key), std::move(value)});
  };
  auto model = ReadQueryModel(query.JSON);
  if (!model.ok()) {
    // Wrapping adds the prefix and keeps the decoder's error reachable as a cause.
    return status::DownstreamError(sdk::core::Wrap(model.error(), "error unmarshaling query"));
  }
  set("rawExpr", model->Expr);

  // A float that does not fit 64 bits cannot be truncated to an integer.
  if (!(model->IntervalMS > -9.2e18 && model->IntervalMS < 9.2e18)) {
    return status::DownstreamError(
        NewError("intervalMs " + sdk::core::FormatFloat(model->IntervalMS) + " is out of range"));
  }
  // The cast drops the fraction: 2000.9 ms counts as 2000. The range check above must come first,
  // as the cast is undefined for values that do not fit.
  auto step = CalculatePrometheusInterval(model->Interval, scrape_interval,
                                          static_cast<std::int64_t>(model->IntervalMS), model->IntervalFactor,
                                          calc, query);
  if (!step.ok()) return step.error();

  std::int64_t range_ns;
  // Two distant times can differ by more than 64-bit nanoseconds hold. The builtin returns true in
  // that case instead of overflowing.
  if (__builtin_sub_overflow(query.TimeRange.To.time_since_epoch().count(),
                             query.TimeRange.From.time_since_epoch().count(), &range_ns)) {
    return status::DownstreamError(NewError("time range is out of range"));
  }
  // The raw interval text of the model is passed on, as the function must see whether the step
  // already is a rate interval.
  auto expr = InterpolateVariables(model->Expr, query.Interval, *step, model->Interval, scrape_interval,
                                   Duration(range_ns));
  if (!expr.ok()) return expr.error();

  std::vector<ScopeFilter> scope_filters;
  // Filters of all scopes are joined into one list, in the order of the scopes.
  for (const ScopeSpec& s : model->Scopes)
    scope_filters.insert(scope_filters.end(), s.Filters.begin(), s.Filters.end());
  if (!scope_filters.empty()) {
    std::vector<std::string> texts;
    for (const auto& f : scope_filters) texts.push_back(FilterTexts(f));
    set("scopeFilters", std::move(texts));
  }
  if (!model->AdhocFilters.empty()) {
    std::vector<std::string> texts;
    for (const auto& f : model->AdhocFilters) texts.push_back(FilterTexts(f));
    set("adhocFilters", std::move(texts));
  }
  // With nothing to apply, the expression skips the rewrite and keeps the spacing and quotes the
  // user typed.
  if (!scope_filters.empty() || !model->AdhocFilters.empty() || !model->GroupByKeys.empty()) {
    logger.FromContext(ctx).Info("Applying scope filters",
                                 {"scopeFiltersCount", scope_filters.size(), "adhocFiltersCount",
                                  model->AdhocFilters.size(), "groupByKeysCount", model->GroupByKeys.size()});
    auto rewritten = ApplyFiltersAndGroupBy(*expr, scope_filters, model->AdhocFilters, model->GroupByKeys);
    if (!rewritten.ok()) return rewritten.error();
    expr = std::move(rewritten);
  }

  Query q;
  q.Expr = std::move(*expr);
  q.Step = *step;
  q.LegendFormat = model->LegendFormat;
  q.Start = query.TimeRange.From;
  q.End = query.TimeRange.To;
  q.RefId = query.RefID;
  q.InstantQuery = model->Instant;
  // A query that sets neither flag becomes a range query, so range or instant is set on every
  // parsed query.
  q.RangeQuery = model->Range || !model->Instant;
  // Alert queries get no exemplar request, even if the model asks for one.
  q.ExemplarQuery = model->Exemplar && !from_alert;
  q.UtcOffsetSec = model->UtcOffsetSec;
  set("expr", q.Expr);
  set("start_unixnano", static_cast<std::int64_t>(q.Start.time_since_epoch().count()));
  set("stop_unixnano", static_cast<std::int64_t>(q.End.time_since_epoch().count()));
  return q;
}

}  // namespace promlib::models
