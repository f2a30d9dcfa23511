/*
 * Checks query parsing from JSON to finished Query, mostly through tables of cases that run in a
 * loop. Q builds the host's query around a fixed start time, and RunParse calls Parse with a fresh
 * calculator and a logger that records its lines, then returns result, span attributes and log
 * together. InterpolateVariables, ReadQueryModel and AlignTimeRange are also called directly where
 * a case needs inputs that are hard to reach through Parse. Expected error texts are compared in
 * full, so rewording a message means changing the tables as well.
 */
#include "promlib/models/query.h"

#include <gtest/gtest.h>

#include <mutex>

#include "sdk/experimental/status/status.h"

namespace promlib::models {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 2023-11-14T22:13:20Z
const TimePoint kStart = sdk::backend::TimeFromMillis(1700000000000);

// The defaults of no point limit and no host interval let a case state only what it depends on.
sdk::backend::DataQuery Q(std::string json, Duration range = hours(1), std::int64_t max_points = 0,
                          Duration host_interval = seconds(0)) {
  sdk::backend::DataQuery q;
  q.RefID = "A";
  q.JSON = std::move(json);
  q.TimeRange = {kStart, kStart + range};
  q.MaxDataPoints = max_points;
  q.Interval = host_interval;
  return q;
}

// Everything one call of Parse leaves behind, so a test can check the result, the attributes and
// the log of the same run.
struct Parsed {
  sdk::core::Result<Query> query;
  SpanAttributes span;
  std::vector<std::string> logs;
};

Parsed RunParse(const sdk::backend::DataQuery& q, std::string_view scrape = "15s", bool from_alert = false) {
  // The log callback and this function share the lines; the callback keeps its own reference for
  // as long as the logger holds it.
  auto lines = std::make_shared<std::vector<std::string>>();
  // The debug level lets the info line about applied filters through, which one test counts.
  sdk::backend::log::Logger logger([lines](std::string_view l) { lines->emplace_back(l); },
                                   sdk::backend::log::Level::kDebug);
  SpanAttributes span;
  auto calc = intervalv2::NewCalculator();
  auto got = Parse(sdk::core::Context::Background(), logger, &span, q, scrape, *calc, from_alert);
  return Parsed{std::move(got), std::move(span), *lines};
}

TEST(Parse, Steps) {
  struct Case {
    const char* name;
    sdk::backend::DataQuery query;
    const char* scrape;
    Duration want;
  };
  // Each row gives the query, the scrape interval and the step. Over 30 days with 1500 points,
  // 2592000s / 1500 is 1728s, which is rounded to 30m; a factor of 2 doubles that to 1h. The rate
  // rows start from the 15s minimum and get max(15s + 15s, 4 * 15s). "intervalMs" takes precedence
  // over the scrape interval even when it is smaller, as the 2s rows show.
  const Case cases[] = {
      {"scrape interval is the minimum", Q(R"j({"expr":"up"})j"), "15s", seconds(15)},
      {"intervalMs is the minimum", Q(R"j({"expr":"up","intervalMs":2000})j"), "15s", seconds(2)},
      {"intervalMs truncated", Q(R"j({"expr":"up","intervalMs":2000.9})j"), "15s", seconds(2)},
      {"30 days", Q(R"j({"expr":"up"})j", hours(24 * 30), 1500), "15s", minutes(30)},
      {"interval factor", Q(R"j({"expr":"up","intervalFactor":2})j", hours(24 * 30), 1500), "15s", hours(1)},
      {"rate interval", Q(R"j({"expr":"up","interval":"$__rate_interval"})j", hours(1), 1500), "15s",
       seconds(60)},
      {"braced rate interval", Q(R"j({"expr":"up","interval":"${__rate_interval_ms}"})j", hours(1), 1500),
       "15s", seconds(60)},
      {"interval variable counts as empty", Q(R"j({"expr":"up","interval":"$__interval"})j"), "30s",
       seconds(30)},
      {"query interval beats scrape", Q(R"j({"expr":"up","interval":"1m"})j"), "15s", minutes(1)},
      {"bare seconds", Q(R"j({"expr":"up","interval":"<45>"})j"), "15s", seconds(45)},
      {"default minimum", Q(R"j({"expr":"up"})j"), "", seconds(15)},
      {"0s counts as empty", Q(R"j({"expr":"up","interval":"0s"})j"), "10s", seconds(10)},
  };
  for (const auto& c : cases) {
    auto p = RunParse(c.query, c.scrape);
    // ASSERT stops before the result is read, since a failed Result holds no Query.
    ASSERT_TRUE(p.query.ok()) << c.name << ": " << p.query.error().message();
    EXPECT_EQ(p.query->Step, c.want) << c.name;
  }
}

TEST(Parse, InterpolatesVariables) {
  struct Case {
    sdk::backend::DataQuery query;
    const char* want;
  };
  // The rows with a 30s host interval get max(30s + 15s, 4 * 15s), written "1m0s". The range rows
  // pin the rounding of seconds at its border, 1500 ms against 1499 ms, and the last row shows
  // that variables inside PromQL string literals are replaced too.
  const Case cases[] = {
      {Q(R"j({"expr":"rate(x[$__rate_interval])","interval":""})j", hours(1), 0, seconds(30)),
       "rate(x[1m0s])"},
      {Q(R"j({"expr":"rate(x[${__rate_interval}]) $__rate_interval_ms"})j", hours(1), 0, seconds(30)),
       "rate(x[1m0s]) 60000"},
      // The step itself was computed as a rate interval.
      {Q(R"j({"expr":"rate(x[$__rate_interval])","interval":"$__rate_interval"})j", hours(1), 1500),
       "rate(x[1m0s])"},
      {Q(R"j({"expr":"x[$__interval] $__interval_ms ${__interval}"})j"), "x[15s] 15000 15s"},
      {Q(R"j({"expr":"$__range_ms ${__range} $__range_s"})j", minutes(90)), "5400000 5400s 5400"},
      {Q(R"j({"expr":"$__range_s"})j", milliseconds(1500)), "2"},
      {Q(R"j({"expr":"$__range_s"})j", milliseconds(1499)), "1"},
      {Q(R"j({"expr":"label_replace(x, \"a\", \"$__interval\", \"b\", \"\")"})j"),
       "label_replace(x, \"a\", \"15s\", \"b\", \"\")"},
  };
  for (const auto& c : cases) {
    // Uses the default scrape interval of 15s, which the expected texts depend on.
    auto p = RunParse(c.query);
    ASSERT_TRUE(p.query.ok()) << c.query.JSON << ": " << p.query.error().message();
    EXPECT_EQ(p.query->Expr, c.want) << c.query.JSON;
  }
}

TEST(InterpolateVariables, Forms) {
  struct Case {
    const char* expr;
    Duration step;
    const char* min_step;
    Duration range;
    const char* want;
  };
  // The host interval is fixed at 30s and the scrape interval at 15s in the loop below. The first
  // row makes sure that the longer "$__interval_ms" is not broken by the shorter name, and that a
  // plain "_ms" in the text stays. The last row shows that the step's text form drops the half
  // second of 1500 ms.
  const Case cases[] = {
      {"x[$__interval] x_ms $__interval_ms", minutes(2), "", hours(1), "x[2m] x_ms 120000"},
      {"$__range_ms and $__range", minutes(1), "", minutes(90), "5400000 and 5400s"},
      {"$__range_s", minutes(1), "", milliseconds(2500), "3"},
      // $__interval as the minimum step: the step stands in for the scrape
      // interval, max(30s + 2m, 4 * 2m).
      {"$__rate_interval", minutes(2), "$__interval", hours(1), "8m0s"},
      // An unreadable minimum step gives a zero rate interval, not an error.
      {"$__rate_interval $__rate_interval_ms", minutes(2), "$__range", hours(1), "0s 0"},
      {"$__interval", milliseconds(1500), "", hours(1), "1s"},
  };
  for (const auto& c : cases) {
    auto got = InterpolateVariables(c.expr, seconds(30), c.step, c.min_step, "15s", c.range);
    ASSERT_TRUE(got.ok()) << c.expr;
    EXPECT_EQ(*got, c.want) << c.expr;
  }
  // 200 years still fit into 64-bit nanoseconds, which reach about 292 years, but four times that
  // does not, so the product fails and not the reading of the text.
  auto overflow = InterpolateVariables("$__rate_interval", hours(1), minutes(1), "", "200y", hours(1));
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message(), "rate interval for scrape interval \"200y\" is out of range");
}

TEST(Parse, RequestKindsAndFields) {
  struct Case {
    const char* json;
    bool from_alert;
    bool range, instant, exemplar;
    const char* type;
  };
  // The flags and the type are checked separately because they can differ: with instant and range
  // both set, both requests are sent while the type says "instant". The alert row drops the
  // exemplar flag, and the last row shows that keys match in any case and that the later of two
  // wins, which leaves a range query.
  const Case cases[] = {
      {R"j({"expr":"up"})j", false, true, false, false, "range"},
      {R"j({"expr":"up","instant":true})j", false, false, true, false, "instant"},
      {R"j({"expr":"up","instant":true,"range":true})j", false, true, true, false, "instant"},
      {R"j({"expr":"up","range":true,"exemplar":true})j", false, true, false, true, "range"},
      {R"j({"expr":"up","exemplar":true})j", true, true, false, false, "range"},
      {R"j({"EXPR":"up","Instant":true,"INSTANT":false})j", false, true, false, false, "range"},
  };
  for (const auto& c : cases) {
    auto p = RunParse(Q(c.json), "15s", c.from_alert);
    ASSERT_TRUE(p.query.ok()) << c.json;
    EXPECT_EQ(p.query->RangeQuery, c.range) << c.json;
    EXPECT_EQ(p.query->InstantQuery, c.instant) << c.json;
    EXPECT_EQ(p.query->ExemplarQuery, c.exemplar) << c.json;
    EXPECT_EQ(p.query->Type(), c.type) << c.json;
  }
  // A second query checks the plain fields that are copied over, with a negative offset to show
  // that the sign is kept.
  auto p = RunParse(Q(R"j({"expr":"up","legendFormat":"{{job}}","utcOffsetSec":-3600})j"));
  ASSERT_TRUE(p.query.ok());
  EXPECT_EQ(p.query->RefId, "A");
  EXPECT_EQ(p.query->LegendFormat, "{{job}}");
  EXPECT_EQ(p.query->UtcOffsetSec, -3600);
  // Parse must hand on the host's times unaligned; only TimeRange() moves them.
  EXPECT_EQ(p.query->Start, kStart);
  EXPECT_EQ(p.query->End, kStart + hours(1));
  EXPECT_TRUE(p.query->Scopes.empty());
  // Only a Query that did not come from Parse can be "unknown", since Parse sets at least the
  // range or the instant flag.
  Query none;
  EXPECT_EQ(none.Type(), "unknown");
}

TEST(ReadQueryModel, FormatIsNormalised) {
  struct Case {
    const char* format;
    const char* want;
  };
  // The first column is raw JSON, so strings carry their own quotes. 4294967298 is 2 to the power
  // of 32 plus 2 and must not wrap around to the table format. "2.0" and "1e400" are numbers but
  // not integer literals, and they fall back without an error.
  const Case cases[] = {
      {"3", "heatmap"},
      {"2", "table"},
      {"\"table\"", "table"},
      {"\"heatmap\"", "heatmap"},
      {"\"time_series\"", "time_series"},
      {"\"xyz\"", "time_series"},
      {"\"Table\"", "time_series"},
      {"\"\"", "time_series"},
      {"1", "time_series"},
      {"2.0", "time_series"},
      {"-2", "time_series"},
      {"4294967298", "time_series"},
      {"true", "time_series"},
      {"[2]", "time_series"},
      {"null", "time_series"},
      {"1e400", "time_series"},
  };
  for (const auto& c : cases) {
    // Calls the decoder directly, because Query has no format field to check.
    auto m = ReadQueryModel(std::string("{\"format\":") + c.format + "}");
    ASSERT_TRUE(m.ok()) << c.format << ": " << m.error().message();
    EXPECT_EQ(m->Format, c.want) << c.format;
  }
}

TEST(Parse, BadInputGivesClearErrors) {
  struct Case {
    const char* name;
    sdk::backend::DataQuery query;
    const char* scrape;
    const char* message;
    bool downstream;
  };
  // Rows follow the order in which Parse can fail: decoding, the range of "intervalMs", the step,
  // then the filters. 1e300 is a valid double but no 64-bit integer; 9e15 fits as milliseconds,
  // but not after the conversion to nanoseconds. Only the last row is not downstream, as the error
  // of the filter rewrite is passed on without that mark.
  const Case cases[] = {
      {"malformed", Q("{\"expr\":"), "15s", "error unmarshaling query: unexpected end of JSON input", true},
      {"empty", Q(""), "15s", "error unmarshaling query: unexpected end of JSON input", true},
      {"not an object", Q("[1]"), "15s",
       "error unmarshaling query: json: cannot unmarshal array into type object", true},
      {"expr kind", Q(R"j({"expr":5})j"), "15s",
       "error unmarshaling query: json: cannot unmarshal number 5 into field \"expr\" of type string", true},
      {"range kind", Q(R"j({"range":"yes"})j"), "15s",
       "error unmarshaling query: json: cannot unmarshal string into field \"range\" of type bool", true},
      {"factor fraction", Q(R"j({"intervalFactor":1.5})j"), "15s",
       "error unmarshaling query: json: cannot unmarshal number 1.5 into field \"intervalFactor\" of type "
       "int64",
       true},
      {"factor too big", Q(R"j({"intervalFactor":99999999999999999999})j"), "15s",
       "error unmarshaling query: json: cannot unmarshal number 99999999999999999999 into field "
       "\"intervalFactor\" "
       "of type int64",
       true},
      {"intervalMs beyond double", Q(R"j({"intervalMs":1e400})j"), "15s",
       "error unmarshaling query: json: cannot unmarshal number 1e400 into field \"intervalMs\" of type "
       "float64",
       true},
      {"scopes kind", Q(R"j({"scopes":{}})j"), "15s",
       "error unmarshaling query: json: cannot unmarshal object into field \"scopes\" of type []ScopeSpec",
       true},
      {"intervalMs beyond int64", Q(R"j({"intervalMs":1e300})j"), "15s", "intervalMs 1e+300 is out of range",
       true},
      {"intervalMs overflows as duration", Q(R"j({"intervalMs":9e15})j"), "15s",
       "interval of 9000000000000000ms is out of the duration range", true},
      {"interval overflows", Q(R"j({"interval":"300y"})j"), "15s", "time: invalid duration \"300y\"", true},
      {"interval unreadable", Q(R"j({"interval":"abc"})j"), "15s", "time: invalid duration \"abc\"", true},
      {"scrape unreadable", Q(R"j({"expr":"up"})j"), "fast", "time: invalid duration \"fast\"", true},
      {"factor overflows", Q(R"j({"intervalFactor":9223372036854775807})j"), "15s",
       "step of 15s times 9223372036854775807 is out of range", true},
      {"negative factor", Q(R"j({"intervalFactor":-1})j"), "15s",
       "invalid step -15s: the step must be positive", true},
      // The host's interval sets the minimum, so only the rate interval reads the scrape interval.
      {"zero step from unreadable scrape", Q(R"j({"interval":"$__rate_interval","intervalMs":1000})j"),
       "fast", "cannot calculate the rate interval: invalid scrape interval \"fast\"", true},
      {"rate interval overflows", Q(R"j({"interval":"$__rate_interval"})j"), "200y",
       "rate interval for scrape interval \"200y\" is out of range", true},
      {"unknown operator", Q(R"j({"expr":"up","adhocFilters":[{"key":"a","operator":"has","value":"b"}]})j"),
       "15s", "unknown operator \"has\"", false},
  };
  for (const auto& c : cases) {
    auto p = RunParse(c.query, c.scrape);
    ASSERT_FALSE(p.query.ok()) << c.name;
    EXPECT_EQ(p.query.error().message(), c.message) << c.name;
    // The mark is checked along with the text, because the two can change independently.
    EXPECT_EQ(sdk::experimental::status::IsDownstreamError(p.query.error()), c.downstream) << c.name;
  }
  // The decoder's error stays reachable behind the prefix.
  auto p = RunParse(Q("{"));
  ASSERT_FALSE(p.query.ok());
  bool found = false;
  // A std::function, as a lambda held in auto cannot refer to itself in its own initializer. It
  // visits the error and then, depth first, all its causes.
  std::function<void(const sdk::core::Error&)> walk = [&](const sdk::core::Error& e) {
    if (e.message() == "unexpected end of JSON input") found = true;
    for (const auto& cause : e.causes()) walk(cause);
  };
  walk(p.query.error());
  EXPECT_TRUE(found);
}

TEST(Parse, FiltersSpanAttributesAndLog) {
  // Two scopes with one filter each, an ad-hoc filter on a label the expression already has, and a
  // group-by key, so one query covers every input of the rewrite. The escaped quote in the ad-hoc
  // value checks the quoting in both the expression and the attribute.
  auto p = RunParse(Q(R"j({
    "expr": "sum(rate(http_requests_total{job=\"web\"}[$__rate_interval]))",
    "scopes": [{"title": "s1", "filters": [{"key": "env", "operator": "equals", "value": "prod"}]},
               {"title": "s2", "filters": [{"key": "env", "operator": "not-equals", "value": "dev"}]}],
    "adhocFilters": [{"key": "job", "operator": "equals", "value": "api\"x"}],
    "groupByKeys": ["pod"]
  })j",
                      hours(1), 0, seconds(30)));
  ASSERT_TRUE(p.query.ok()) << p.query.error().message();
  // The range reads "1m" and not the interpolated "1m0s", since the rewrite writes the expression
  // out anew.
  EXPECT_EQ(p.query->Expr,
            "sum by (pod) (rate(http_requests_total{env=~\"prod|dev\",job=\"api\\\"x\"}[1m]))");
  // Exactly one line, however many filters are applied.
  ASSERT_EQ(p.logs.size(), 1u);
  EXPECT_NE(p.logs[0].find("\"@message\":\"Applying scope filters\""), std::string::npos) << p.logs[0];
  // The scope count is 2 because it counts the filters of both scopes together.
  EXPECT_NE(p.logs[0].find("\"scopeFiltersCount\":2,\"adhocFiltersCount\":1,\"groupByKeysCount\":1"),
            std::string::npos)
      << p.logs[0];

  // A map, so that the checks do not depend on the order of the attributes. std::get throws if an
  // attribute has another type than expected, which fails the test.
  std::map<std::string, SpanAttributeValue> attrs;
  for (const auto& a : p.span) attrs[a.key] = a.value;
  // The raw expression is recorded before interpolation and still holds the variable, while "expr"
  // below must equal the final text.
  EXPECT_EQ(std::get<std::string>(attrs["rawExpr"]),
            "sum(rate(http_requests_total{job=\"web\"}[$__rate_interval]))");
  EXPECT_EQ(std::get<std::vector<std::string>>(attrs["scopeFilters"]),
            (std::vector<std::string>{R"("env" "equals" "prod")", R"("env" "not-equals" "dev")"}));
  EXPECT_EQ(std::get<std::vector<std::string>>(attrs["adhocFilters"]),
            (std::vector<std::string>{R"("job" "equals" "api\"x")"}));
  EXPECT_EQ(std::get<std::string>(attrs["expr"]), p.query->Expr);
  EXPECT_EQ(std::get<std::int64_t>(attrs["start_unixnano"]), kStart.time_since_epoch().count());
  EXPECT_EQ(std::get<std::int64_t>(attrs["stop_unixnano"]), (kStart + hours(1)).time_since_epoch().count());

  // Without filters or keys the expression is left as interpolated and nothing is logged.
  auto plain = RunParse(Q(R"j({"expr":"up{job = 'x'}"})j"));
  ASSERT_TRUE(plain.query.ok());
  // The spaces and single quotes would not have to survive a rewrite, so an exact match shows that
  // none took place.
  EXPECT_EQ(plain.query->Expr, "up{job = 'x'}");
  EXPECT_TRUE(plain.logs.empty());
}

TEST(AlignTimeRange, MovesDownToStepFromLocalMidnight) {
  const TimePoint ten_utc = sdk::backend::TimeFromMillis(1700042400000);  // 2023-11-15T10:00:00Z
  struct Case {
    TimePoint t;
    Duration step;
    std::int64_t offset;
    TimePoint want;
  };
  // With an offset of 3600, 10:00 UTC is 11:00 local time, and the local day began at 23:00 UTC
  // the day before; without an offset the same time drops to 00:00 UTC. A time already on a step
  // stays put, and a zero or negative step changes nothing.
  const Case cases[] = {
      {ten_utc, hours(24), 3600, sdk::backend::TimeFromMillis(1700002800000)},  // 2023-11-14T23:00:00Z
      {ten_utc, hours(24), 0, sdk::backend::TimeFromMillis(1700006400000)},     // 2023-11-15T00:00:00Z
      {ten_utc + seconds(7), seconds(15), 0, ten_utc},
      {ten_utc, seconds(15), 0, ten_utc},
      {ten_utc, Duration(0), 0, ten_utc},  // no step, no alignment
      {ten_utc, -hours(1), 0, ten_utc},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlignTimeRange(c.t, c.step, c.offset), c.want) << c.step.count() << "/" << c.offset;
  }
  // Checks that the member function aligns both ends and hands the step through: 10:00:07 drops to
  // 10:00:00 and 10:01:14 to 10:01:00.
  Query q;
  q.Start = ten_utc + seconds(7);
  q.End = ten_utc + minutes(1) + seconds(14);
  q.Step = seconds(15);
  TimeRange tr = q.TimeRange();
  EXPECT_EQ(tr.Start, ten_utc);
  EXPECT_EQ(tr.End, ten_utc + minutes(1));
  EXPECT_EQ(tr.Step, seconds(15));
}

}  // namespace
}  // namespace promlib::models
