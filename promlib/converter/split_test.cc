#include "promlib/converter/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "promlib/converter/reader.h"
#include "sdk/data/frame.h"

namespace promlib::converter::internal {
namespace {

std::vector<std::string> Series(const std::string& body) {
  auto split = SplitSeries(body);
  if (!split) return {"<none>"};
  std::vector<std::string> out;
  for (auto [b, e] : split->series) out.push_back(body.substr(b, e - b));
  EXPECT_EQ(body[split->open], '[');
  EXPECT_EQ(body[split->close], ']');
  return out;
}

// The same pass fed the body a few bytes at a time, as it arrives.
std::vector<std::string> SeriesAsTheyArrive(const std::string& body, std::size_t chunk) {
  SeriesSplitter splitter;
  std::vector<std::string> out;
  std::size_t have = 0;
  for (;;) {
    std::pair<std::size_t, std::size_t> series;
    const std::string_view so_far(body.data(), have);
    switch (splitter.Next(so_far, have == body.size(), &series)) {
      case SeriesSplitter::Step::kSeries:
        EXPECT_LE(series.second, have);
        out.push_back(body.substr(series.first, series.second - series.first));
        continue;
      case SeriesSplitter::Step::kMore:
        if (have == body.size()) {
          ADD_FAILURE() << "wants more after the end";
          return {"<stuck>"};
        }
        have = std::min(body.size(), have + chunk);
        continue;
      case SeriesSplitter::Step::kGiveUp:
        return {"<none>"};
      case SeriesSplitter::Step::kDone:
        EXPECT_EQ(have, body.size());
        EXPECT_EQ(body[splitter.open()], '[');
        EXPECT_EQ(body[splitter.close()], ']');
        return out;
    }
  }
}

void ExpectSeries(const std::string& body, const std::vector<std::string>& want) {
  EXPECT_EQ(Series(body), want);
  for (std::size_t chunk : {1, 5, 16, 33, 1000}) EXPECT_EQ(SeriesAsTheyArrive(body, chunk), want) << chunk;
}

TEST(SplitSeriesTest, FindsEachSeriesOrGivesUp) {
  // Strings that hold brackets, quotes and backslashes, at every alignment
  // against the 16-byte blocks the scan works in.
  for (int pad = 0; pad < 20; pad++) {
    SCOPED_TRACE(pad);
    const std::string tricky =
        R"({"metric":{"a":")" + std::string(pad, 'x') + R"(]}\"[{\\","b\\":"\u005d"},"values":[[1,"2"]]})";
    const std::string plain = R"({"metric":{},"value":[1,"NaN"]})";
    const std::string body = R"( {"status":"success","data":{"resultType":"matrix","result":[ )" + tricky +
                             " ,\n" + plain + R"( ]},"warnings":["w]"]} )";
    ExpectSeries(body, {tricky, plain});
  }

  const struct {
    const char* name;
    const char* body;
    std::vector<std::string> want;
  } cases[] = {
      {"vector",
       R"({"data":{"resultType":"vector","result":[{"value":[1,"1"]}]},"status":"success"})",
       {R"({"value":[1,"1"]})"}},
      {"numbers around the list",
       R"({"n":12345,"data":{"x":-1.5e3,"resultType":"vector","result":[{}],"stats":{"a":[1,22]}},"m":true})",
       {"{}"}},
      {"empty result", R"({"status":"success","data":{"resultType":"matrix","result":[]}})", {}},
      {"result before its type", R"({"data":{"result":[{}],"resultType":"matrix"}})", {"<none>"}},
      {"scalar", R"({"data":{"resultType":"scalar","result":[1,"1"]}})", {"<none>"}},
      {"escaped key", R"({"d\u0061ta":{"resultType":"matrix","result":[{}]}})", {"<none>"}},
      {"escaped type", R"({"data":{"resultType":"m\u0061trix","result":[{}]}})", {"<none>"}},
      {"data twice", R"({"data":{"resultType":"matrix","result":[{}]},"data":{}})", {"<none>"}},
      {"result twice", R"({"data":{"resultType":"matrix","result":[{}],"result":[]}})", {"<none>"}},
      {"type twice", R"({"data":{"resultType":"matrix","resultType":"vector","result":[{}]}})", {"<none>"}},
      {"null result", R"({"data":{"resultType":"matrix","result":null}})", {"<none>"}},
      {"element not an object", R"({"data":{"resultType":"matrix","result":[{},[]]}})", {"<none>"}},
      {"no data", R"({"status":"error","error":"x"})", {"<none>"}},
      {"cut off", R"({"data":{"resultType":"matrix","result":[{"values":[[1,"2"])", {"<none>"}},
      {"unclosed string", R"({"data":{"resultType":"matrix","result":[{"a":"]}]}})", {"<none>"}},
      {"trailing content", R"({"data":{"resultType":"matrix","result":[{}]}} x)", {"<none>"}},
      {"missing comma", R"({"data":{"resultType":"matrix","result":[{} {}]}})", {"<none>"}},
      {"not an object", R"(["data"])", {"<none>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSeries(c.body, c.want);
  }
}

// Series read in place give what the whole reader gives, and a broken series
// still gets the whole reader's error, with nothing of the other series kept.
TEST(SplitSeriesTest, ReaderResultsAreTheWholeReaders) {
  const std::string good =
      R"({"status":"success","data":{"resultType":"matrix","result":[)"
      R"({"metric":{"b":"2","a":"x]\"["},"values":[[1.5,"1"],[3,"+Inf"]]},{"metric":{},"values":[]}],)"
      R"("stats":{"samples":{"totalQueryableSamples":4}}},"warnings":["careful"]})";
  auto r = ReadPrometheusStyleResult(good);
  ASSERT_FALSE(r.Error) << r.Error.message();
  ASSERT_EQ(r.Frames.size(), 2u);
  const auto& value = *r.Frames[0]->Fields[1];
  EXPECT_EQ(value.Labels->String(), "a=x]\"[, b=2");
  EXPECT_EQ(value.Values<double>().size(), 2u);
  EXPECT_EQ(r.Frames[1]->Rows(), 0u);
  ASSERT_TRUE(r.Frames[0]->Meta);
  EXPECT_EQ(r.Frames[0]->Meta->Stats.size(), 1u);
  EXPECT_EQ(r.Frames[1]->Meta->Notices.size(), 1u);

  // Samples in plain and in other forms, before and after each other.
  auto mixed = ReadPrometheusStyleResult(
      R"({"status":"success","data":{"resultType":"matrix","result":[)"
      R"({"metric":{},"values":[[1.5,"1"]]},{"metric":{},"values":[ [ 2e0 , "2" ] ]},)"
      R"({"metric":{},"values":[[3.25,"3"],[4,"4"]]}]}})");
  ASSERT_FALSE(mixed.Error) << mixed.Error.message();
  ASSERT_EQ(mixed.Frames.size(), 3u);
  const std::vector<std::vector<std::int64_t>> want_ms = {{1500}, {2000}, {3250, 4000}};
  const std::vector<std::vector<double>> want_values = {{1}, {2}, {3, 4}};
  for (std::size_t i = 0; i < 3; i++) {
    std::vector<std::int64_t> ms;
    for (const auto& t : mixed.Frames[i]->Fields[0]->Values<sdk::data::Time>()) ms.push_back(t.UnixMilli());
    EXPECT_EQ(ms, want_ms[i]);
    EXPECT_EQ(mixed.Frames[i]->Fields[1]->Values<double>(), want_values[i]);
  }

  // Label objects in plain and other forms give the same sets: unsorted and
  // repeated names (the last value wins), escapes, whitespace, null, empty.
  const std::vector<std::pair<std::string, std::string>> label_forms = {
      {R"({"b":"2","a":"1","b":"3"})", "a=1, b=3"},
      {R"({ "b" : "2", "a":"1","b":"3" })", "a=1, b=3"},
      {"{\"a\":\"\\u00e9\\\"\",\"\\u0062\":\"x\"}", "a=\u00e9\", b=x"},
      {"{\"a\":\"\u00e9\",\"c\":\"\"}", "a=\u00e9, c="},
      {"null", ""},
      {"{}", ""},
  };
  std::string body = R"({"status":"success","data":{"resultType":"vector","result":[)";
  for (std::size_t i = 0; i < label_forms.size(); i++) {
    if (i) body += ',';
    body += R"({"metric":)" + label_forms[i].first + R"(,"value":[1,"1"]})";
  }
  body += "]}}";
  auto labelled = ReadPrometheusStyleResult(body);
  ASSERT_FALSE(labelled.Error) << labelled.Error.message();
  ASSERT_EQ(labelled.Frames.size(), label_forms.size());
  for (std::size_t i = 0; i < label_forms.size(); i++) {
    const auto& l = labelled.Frames[i]->Fields[1]->Labels;
    EXPECT_EQ(l ? l->String() : "", label_forms[i].second) << label_forms[i].first;
  }

  // The second series is broken: the whole reader's error, no frames.
  const std::string bad = R"({"status":"success","data":{"resultType":"vector","result":[)"
                          R"({"metric":{},"value":[1,"1"]},{"metric":{},"value":[1,"one"]}]}})";
  auto b = ReadPrometheusStyleResult(bad);
  ASSERT_TRUE(b.Error);
  EXPECT_TRUE(b.Frames.empty());
  std::string whole_error;
  {
    // The same series alone, first in its list, fails the same way.
    auto alone = ReadPrometheusStyleResult(
        R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"one"]}]}})");
    ASSERT_TRUE(alone.Error);
    whole_error = alone.Error.message();
  }
  EXPECT_EQ(b.Error.message(), whole_error);
}

// A large answer hands back the pages of the series it has read; what comes
// out must not change, nor the error of a series broken before or after pages
// were handed back.
TEST(SplitSeriesTest, LargeAnswersReadTheSame) {
  constexpr int kSeries = 7500;
  auto body_with = [](int bad_at) {
    std::string b = R"({"status":"success","data":{"resultType":"matrix","result":[)";
    for (int s = 0; s < kSeries; ++s) {
      if (s) b += ',';
      b += R"({"metric":{"s":")" + std::to_string(s) + R"("},"values":[)";
      for (int p = 0; p < 60; ++p) {
        if (p) b += ',';
        b += "[" + std::to_string(1700000000 + 15 * p) + ",\"" +
             (s == bad_at && p == 30 ? std::string("one") : std::to_string(s + p)) + "\"]";
      }
      b += "]}";
    }
    b += R"(]},"warnings":["w"]})";
    return b;
  };
  const std::string good = body_with(-1);
  ASSERT_GT(good.size(), 8u << 20);
  auto r = ReadPrometheusStyleResult(good);
  ASSERT_FALSE(r.Error) << r.Error.message();
  ASSERT_EQ(r.Frames.size(), std::size_t{kSeries});
  for (int s : {0, 3749, 3750, kSeries - 1}) {
    const auto& v = r.Frames[s]->Fields[1]->Values<double>();
    ASSERT_EQ(v.size(), 60u);
    EXPECT_EQ(v[59], s + 59);
    EXPECT_EQ(r.Frames[s]->Fields[1]->Labels->at("s"), std::to_string(s));
    EXPECT_EQ(r.Frames[s]->Meta->Notices.size(), 1u);
  }

  const std::string want =
      ReadPrometheusStyleResult(
          R"({"status":"success","data":{"resultType":"matrix","result":[{"values":[[1,"one"]]}]}})")
          .Error.message();
  ASSERT_FALSE(want.empty());
  for (int bad_at : {0, 3600, 3800, kSeries - 1}) {
    SCOPED_TRACE(bad_at);
    auto b = ReadPrometheusStyleResult(body_with(bad_at));
    ASSERT_TRUE(b.Error);
    EXPECT_EQ(b.Error.message(), want);
    EXPECT_TRUE(b.Frames.empty());
  }
}

}  // namespace
}  // namespace promlib::converter::internal
