/*
 * Runs JSON texts through ParsePromOptions and checks the resulting options, the error text, and
 * the warnings and counts left behind; one test covers the JSON form of a trace destination. Most
 * cases sit in tables walked by a loop. Where log lines are checked, a LogCapture is set up before
 * the parse and read after it, with a new one for each table case, so that the lines belong to
 * that case. Expected warnings are built by Warning and searched for inside the logged line.
 */
#include "promlib/models/options.h"

#include <gtest/gtest.h>

#include <functional>

#include "promlib/models/testing_test_util.h"

namespace promlib::models {
namespace {

using testing::LogCapture;

// Sets JSONData alone, as it is the only setting that ParsePromOptions reads.
sdk::backend::DataSourceInstanceSettings WithJSON(std::string json) {
  sdk::backend::DataSourceInstanceSettings s;
  s.JSONData = std::move(json);
  return s;
}

// The from/to/outcome/value part of a lenient warning.
std::string Warning(const std::string& from, const std::string& to, const std::string& outcome,
                    const std::string& value_json) {
  // The keys follow the order in which logLenient passes them, so reordering them there breaks
  // these matches. The value must already be encoded as a JSON string: the raw text "yes", quotes
  // included, is given as "\"yes\"".
  return "\"from\":\"" + from + "\",\"to\":\"" + to + "\",\"outcome\":\"" + outcome +
         "\",\"value\":" + value_json;
}

// An absent text, an empty object, null and a padded object must all behave alike: the method
// becomes POST, the rest stays at its initial value and nothing is logged.
TEST(ParsePromOptions, EmptyJSONGivesDefaultsSilently) {
  for (const char* json : {"", "{}", "null", " { } "}) {
    LogCapture logs;
    auto got = ParsePromOptions(WithJSON(json));
    ASSERT_TRUE(got.ok()) << json << ": " << got.error().message();
    EXPECT_EQ(got->HTTPMethod, "POST");
    EXPECT_EQ(got->TimeInterval, "");
    EXPECT_FALSE(got->QueryStatsEnabled.value);
    EXPECT_EQ(got->MaxSamplesProcessedErrorThreshold.value, 0);
    // The series limit must be absent, not zero, unlike the thresholds, which have no absent
    // state.
    EXPECT_FALSE(got->SeriesLimit.has_value());
    EXPECT_TRUE(got->KeepCookies.value.empty());
    EXPECT_TRUE(logs.lines().empty()) << json;
  }
}

// Covers trimming and case folding of the value, case folding of the key, and the refusal of other
// methods. The errors show "PUT" for "put" because the method is upper-cased before it is
// validated, and the case with an inner quote checks that the message escapes it.
TEST(ParsePromOptions, HTTPMethod) {
  struct Case {
    const char* json;
    const char* want;   // nullptr: an error
    const char* error;  // the error's text
  };
  const Case cases[] = {
      {R"({"httpMethod":" get "})", "GET", nullptr},
      {R"({"httpMethod":"post"})", "POST", nullptr},
      {R"({"httpMethod":""})", "POST", nullptr},
      {R"({"httpMethod":null})", "POST", nullptr},
      {R"({"HTTPMETHOD":"get"})", "GET", nullptr},
      {R"({"httpMethod":"get","httpmethod":"post"})", "POST", nullptr},  // the last duplicate wins
      {R"({"httpMethod":"put"})", nullptr, "invalid httpMethod \"PUT\": must be GET or POST"},
      {R"({"httpMethod":"g\"et"})", nullptr, "invalid httpMethod \"G\\\"ET\": must be GET or POST"},
  };
  for (const auto& c : cases) {
    auto got = ParsePromOptions(WithJSON(c.json));
    // A null want selects the error branch, so each case fills in either want or error.
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
      EXPECT_EQ(got->HTTPMethod, c.want) << c.json;
    } else {
      ASSERT_FALSE(got.ok()) << c.json;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Pins the full error texts. A single space fails although an empty text passes, since only the
// empty text is replaced by an empty object. A number is named with its digits ("number 1") but a
// bool by kind alone. "QueryTimeout" is reported as "queryTimeout", because the message uses the
// table's spelling and not the document's.
TEST(ParsePromOptions, FailsOnlyOnMalformedJSONAndPlainTypes) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"{", "error unmarshalling JSONData: unexpected end of JSON input"},
      {" ", "error unmarshalling JSONData: unexpected end of JSON input"},
      {R"({"a":1,})",
       "error unmarshalling JSONData: invalid character '}' looking for beginning of object key string"},
      {"[]", "error unmarshalling JSONData: json: cannot unmarshal array into the data source options"},
      {R"({"httpMethod":1})",
       "error unmarshalling JSONData: json: cannot unmarshal number 1 into field \"httpMethod\" of type "
       "string"},
      {R"({"timeInterval":true})",
       "error unmarshalling JSONData: json: cannot unmarshal bool into field \"timeInterval\" of type "
       "string"},
      {R"({"QueryTimeout":{"a":1}})",
       "error unmarshalling JSONData: json: cannot unmarshal object into field \"queryTimeout\" of type "
       "string"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto got = ParsePromOptions(WithJSON(c.json));
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Walks the conversions of each lenient kind. Two duplicate cases show the difference between
// outcomes: true then 0.0 ends false, since a coercion overwrites, while 30 then true stays 30,
// since a drop changes nothing. The number 1e400 is kept as text by a string field but dropped by
// a float field, from "unknown" when bare and from "string" when quoted.
TEST(ParsePromOptions, LenientValuesAreCoercedOrDroppedAndReported) {
  struct Case {
    const char* json;
    std::function<void(const PromOptions&)> check;
    // When not empty, it must appear within the one line logged for the case.
    std::string warning;  // empty: nothing logged
  };
  const Case cases[] = {
      {R"({"queryStatsEnabled":true})", [](const PromOptions& o) { EXPECT_TRUE(o.QueryStatsEnabled.value); },
       ""},
      {R"({"queryStatsEnabled":"yes"})",
       [](const PromOptions& o) { EXPECT_FALSE(o.QueryStatsEnabled.value); },
       Warning("string", "bool", "dropped", R"("\"yes\"")")},
      {R"({"queryStatsEnabled":" True "})",
       [](const PromOptions& o) { EXPECT_TRUE(o.QueryStatsEnabled.value); },
       Warning("string", "bool", "coerced", R"("\" True \"")")},
      {R"({"queryStatsEnabled":1})", [](const PromOptions& o) { EXPECT_TRUE(o.QueryStatsEnabled.value); },
       Warning("float64", "bool", "coerced", R"("1")")},
      {R"({"tlsSkipVerify":true,"tlsSkipVerify":0.0})",
       [](const PromOptions& o) { EXPECT_FALSE(o.TLSSkipVerify.value); },
       Warning("float64", "bool", "coerced", R"("0.0")")},
      {R"({"manageAlerts":[true]})", [](const PromOptions& o) { EXPECT_FALSE(o.ManageAlerts.value); },
       Warning("unknown", "bool", "dropped", R"("[true]")")},
      {R"({"customQueryParameters":1.50})",
       [](const PromOptions& o) { EXPECT_EQ(o.CustomQueryParameters.value, "1.50"); },
       Warning("float64", "string", "coerced", R"("1.50")")},
      {R"({"prometheusVersion":1e400})",
       [](const PromOptions& o) { EXPECT_EQ(o.PrometheusVersion.value, "1e400"); },
       Warning("float64", "string", "coerced", R"("1e400")")},
      {R"({"cacheLevel":false})", [](const PromOptions& o) { EXPECT_EQ(o.CacheLevel.value, "false"); },
       Warning("bool", "string", "coerced", R"("false")")},
      {R"({"serverName":{"x":1}})", [](const PromOptions& o) { EXPECT_EQ(o.ServerName.value, ""); },
       Warning("unknown", "string", "dropped", R"("{\"x\":1}")")},
      {R"({"serverName":"a\u00e9"})",
       [](const PromOptions& o) { EXPECT_EQ(o.ServerName.value, "a\xc3\xa9"); }, ""},
      {R"({"maxSamplesProcessedWarningThreshold":2.5e3})",
       [](const PromOptions& o) { EXPECT_EQ(o.MaxSamplesProcessedWarningThreshold.value, 2500); }, ""},
      {R"({"maxSamplesProcessedErrorThreshold":" 1e3 "})",
       [](const PromOptions& o) { EXPECT_EQ(o.MaxSamplesProcessedErrorThreshold.value, 1000); },
       Warning("string", "float64", "coerced", R"("\" 1e3 \"")")},
      {R"({"timeout":"ten"})", [](const PromOptions& o) { EXPECT_EQ(o.TimeOut.value, 0); },
       Warning("string", "float64", "dropped", R"("\"ten\"")")},
      {R"({"timeout":"Inf"})", [](const PromOptions& o) { EXPECT_EQ(o.TimeOut.value, 0); },
       Warning("string", "float64", "dropped", R"("\"Inf\"")")},
      {R"({"timeout":"1e400"})", [](const PromOptions& o) { EXPECT_EQ(o.TimeOut.value, 0); },
       Warning("string", "float64", "dropped", R"("\"1e400\"")")},
      {R"({"timeout":1e400})", [](const PromOptions& o) { EXPECT_EQ(o.TimeOut.value, 0); },
       Warning("unknown", "float64", "dropped", R"("1e400")")},
      {R"({"timeout":30,"timeout":true})", [](const PromOptions& o) { EXPECT_EQ(o.TimeOut.value, 30); },
       Warning("unknown", "float64", "dropped", R"("true")")},
      {R"({"keepCookies":["a",null,"b"]})",
       [](const PromOptions& o) {
         // The null element turns into an empty string without a warning, unlike the number in
         // ["a",1] further down, which drops the whole list.
         EXPECT_EQ(o.KeepCookies.value, (std::vector<std::string>{"a", "", "b"}));
       },
       ""},
      {R"({"keepCookies":"a"})", [](const PromOptions& o) { EXPECT_TRUE(o.KeepCookies.value.empty()); },
       Warning("unknown", "[]string", "dropped", R"("\"a\"")")},
      {R"({"keepCookies":["a",1]})", [](const PromOptions& o) { EXPECT_TRUE(o.KeepCookies.value.empty()); },
       Warning("unknown", "[]string", "dropped", R"("[\"a\",1]")")},
      {R"({"exemplarTraceIdDestinations":[{"Name":"trace","url":"http://x/${__value.raw}","extra":1},null]})",
       [](const PromOptions& o) {
         // The size is asserted first because the next lines index the vector. The null entry
         // accounts for the second destination; "Name" matches despite its capital and "extra" is
         // ignored. A failed assertion here leaves only this lambda, and the loop goes on to the
         // log checks.
         ASSERT_EQ(o.ExemplarTraceIDDestinations.value.size(), 2u);
         EXPECT_EQ(o.ExemplarTraceIDDestinations.value[0].Name, "trace");
         EXPECT_EQ(o.ExemplarTraceIDDestinations.value[0].URL, "http://x/${__value.raw}");
         EXPECT_EQ(o.ExemplarTraceIDDestinations.value[1].Name, "");
       },
       ""},
      {R"({"exemplarTraceIdDestinations":[{"name":5}]})",
       [](const PromOptions& o) { EXPECT_TRUE(o.ExemplarTraceIDDestinations.value.empty()); },
       Warning("unknown", "exemplarDestinations", "dropped", R"("[{\"name\":5}]")")},
      {R"({"exemplarTraceIdDestinations":{}})",
       [](const PromOptions& o) { EXPECT_TRUE(o.ExemplarTraceIDDestinations.value.empty()); },
       Warning("unknown", "exemplarDestinations", "dropped", R"("{}")")},
      {R"({"oauthPassThru":null,"enableSecureSocksProxy":null})",
       [](const PromOptions& o) { EXPECT_FALSE(o.OauthPassThru.value); }, ""},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto got = ParsePromOptions(WithJSON(c.json));
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
    c.check(*got);
    auto lines = logs.lines();
    // Silence is part of the contract for values of the right type and for null. The continue also
    // keeps such cases away from the indexing of the first line below.
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << c.json << ": " << (lines.empty() ? "" : lines[0]);
      continue;
    }
    // Exactly one line is required, so a value reported twice fails as surely as one not reported
    // at all. It also guards the indexing that follows.
    ASSERT_EQ(lines.size(), 1u) << c.json;
    // Level, message and fields are searched for separately, so other content of the line does not
    // matter.
    EXPECT_NE(lines[0].find("\"@level\":\"warn\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"@message\":\"datasource jsonData value does not match its declared type\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0] << "\nwanted " << c.warning;
  }
}

// Tells an absent limit from a limit of 0, which is a valid present value. A duplicate null after
// 5 resets the limit in the reader itself; a duplicate "x" is dropped by the reader and the 5 is
// then removed by clearDroppedPointers. In the last case the second key differs in case, so the
// exact lookup finds only the 5 and the limit survives.
TEST(ParsePromOptions, SeriesLimitStaysAbsentWhenDropped) {
  struct Case {
    const char* json;
    std::optional<double> want;
  };
  const Case cases[] = {
      {R"({"seriesLimit":"abc"})", std::nullopt},
      {R"({"seriesLimit":"100"})", 100},
      {R"({"seriesLimit":null})", std::nullopt},
      {R"({"seriesLimit":0})", 0},
      {R"({"seriesLimit":[1]})", std::nullopt},
      {R"({"seriesLimit":5,"seriesLimit":null})", std::nullopt},
      {R"({"seriesLimit":5,"seriesLimit":"x"})", std::nullopt},
      {R"({"seriesLimit":5,"SeriesLimit":"x"})", 5},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto got = ParsePromOptions(WithJSON(c.json));
    ASSERT_TRUE(got.ok()) << c.json;
    // Presence is compared before the values, so both sides hold a number when they are
    // dereferenced below.
    ASSERT_EQ(got->SeriesLimit.has_value(), c.want.has_value()) << c.json;
    if (c.want) {
      EXPECT_EQ(got->SeriesLimit->value, *c.want) << c.json;
    }
  }
}

// A text of x's is no bool, so it is dropped and logged. With its quotes the raw value is 102
// bytes long, of which 64 are kept.
TEST(ParsePromOptions, LongValuesAreCutInTheLog) {
  LogCapture logs;
  std::string long_text(100, 'x');
  auto got = ParsePromOptions(WithJSON(R"({"tlsAuth":")" + long_text + R"("})"));
  ASSERT_TRUE(got.ok());
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The raw JSON text: the opening quote and 63 letters, then the ellipsis.
  std::string want = "\"value\":\"\\\"" + std::string(63, 'x') + "\xe2\x80\xa6\"";
  EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
}

// Both members are strings read as floats, so they share one set of labels and the counter must
// rise by 2. The second look at "seriesLimit" in clearDroppedPointers must not count, or the rise
// would be 3.
TEST(ParsePromOptions, CountsLenientEvents) {
  const std::string name = "vistrel_prometheus_plugin_backend_jsondata_lenient_type_count";
  const std::map<std::string, std::string> coerced = {
      {"from", "string"}, {"to", "float64"}, {"outcome", "coerced"}};
  // The starting count is read first and only the difference is checked, as other tests in the
  // same process may already have raised this counter.
  double before = testing::CounterValue(name, coerced);
  LogCapture logs;
  auto got = ParsePromOptions(WithJSON(R"({"seriesLimit":"100","timeout":"5"})"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(testing::CounterValue(name, coerced), before + 2);
}

TEST(ExemplarTraceIDDestination, MarshalLeavesOutEmptyOptionalKeys) {
  ExemplarTraceIDDestination d;
  EXPECT_EQ(d.MarshalJSON(), R"({"name":""})");
  d.Name = "a<b";
  d.DatasourceUID = "uid";
  EXPECT_EQ(d.MarshalJSON(), R"({"name":"a\u003cb","datasourceUid":"uid"})");
}

}  // namespace
}  // namespace promlib::models
