#include "promlib/converter/split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "promlib/converter/internal.h"
#include "promlib/converter/reader.h"
#include "promlib/converter/spaced_testing.h"
#include "sdk/core/thread.h"
#include "sdk/data/frame.h"
#include "sdk/experimental/status/status.h"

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
      {"list data",
       R"({"status":"success","data":[{"seriesLabels":{}} , {"a":"[b"}]})",
       {R"({"seriesLabels":{}})", R"({"a":"[b"})"}},
      // Elements other than objects are reported too (the reader decides):
      // strings walked through brackets, quotes and escapes at every piece
      // size, numbers and literals to their delimiter.
      {"list data of other values",
       R"({"status":"success","data":["a", "0123456789[{]}0123456789\"\\]" ,1.5e3,null,[true],{}]})",
       {R"("a")", R"("0123456789[{]}0123456789\"\\]")", "1.5e3", "null", "[true]", "{}"}},
      {"a number that runs into the end", R"({"data":[1,2)", {"<none>"}},
      {"an empty element", R"({"data":[1,,2]})", {"<none>"}},
      {"a number run into a bracket", R"({"data":[0{"a":1,"b"]})", {"<none>"}},
      {"list data twice", R"({"data":[{}],"data":[]})", {"<none>"}},
      {"empty result", R"({"status":"success","data":{"resultType":"matrix","result":[]}})", {}},
      {"result before its type", R"({"data":{"result":[{}],"resultType":"matrix"}})", {"<none>"}},
      {"scalar", R"({"data":{"resultType":"scalar","result":[1,"1"]}})", {"<none>"}},
      {"escaped key", R"({"d\u0061ta":{"resultType":"matrix","result":[{}]}})", {"<none>"}},
      {"escaped type", R"({"data":{"resultType":"m\u0061trix","result":[{}]}})", {"<none>"}},
      {"data twice", R"({"data":{"resultType":"matrix","result":[{}]},"data":{}})", {"<none>"}},
      {"result twice", R"({"data":{"resultType":"matrix","result":[{}],"result":[]}})", {"<none>"}},
      {"type twice", R"({"data":{"resultType":"matrix","resultType":"vector","result":[{}]}})", {"<none>"}},
      {"null result", R"({"data":{"resultType":"matrix","result":null}})", {"<none>"}},
      {"element not an object", R"({"data":{"resultType":"matrix","result":[{},[],7]}})", {"{}", "[]", "7"}},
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

// A caller that reads the element ahead itself skips it; the pass reports
// the next one from its end, and offers none where space or no comma lies
// before it.
TEST(SplitSeriesTest, AnElementReadByTheCallerIsSkipped) {
  const std::string body =
      R"({"data":{"resultType":"vector","result":[{"a":1},{"b":[2]},{"c":3}, {"d":4}]}})";
  SeriesSplitter splitter;
  std::pair<std::size_t, std::size_t> series;
  ASSERT_EQ(splitter.ElementAhead(body), std::string_view::npos);
  ASSERT_EQ(splitter.Next(body, true, &series), SeriesSplitter::Step::kSeries);
  EXPECT_EQ(body.substr(series.first, series.second - series.first), R"({"a":1})");
  const std::size_t b = splitter.ElementAhead(body);
  ASSERT_EQ(b, body.find(R"({"b")"));
  splitter.ElementRead(body.find(R"(,{"c")"));
  ASSERT_EQ(splitter.Next(body, true, &series), SeriesSplitter::Step::kSeries);
  EXPECT_EQ(body.substr(series.first, series.second - series.first), R"({"c":3})");
  EXPECT_EQ(splitter.ElementAhead(body), std::string_view::npos);
  ASSERT_EQ(splitter.Next(body, true, &series), SeriesSplitter::Step::kSeries);
  EXPECT_EQ(body.substr(series.first, series.second - series.first), R"({"d":4})");
  EXPECT_EQ(splitter.Next(body, true, &series), SeriesSplitter::Step::kDone);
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
  // repeated names (the last value wins), escapes, whitespace, null, empty,
  // more names than are stored in one go, a second "metric" that adds to the first.
  std::string many = "{", many_want;
  for (int i = 10; i < 50; i++) {
    many += (i > 10 ? ",\"" : "\"") + std::to_string(i) + "\":\"value-number-" + std::to_string(i) + "\"";
    many_want += (i > 10 ? ", " : "") + std::to_string(i) + "=value-number-" + std::to_string(i);
  }
  many += "}";
  const std::vector<std::pair<std::string, std::string>> label_forms = {
      {R"({"a":"1","b":"2"})", "a=1, b=2"},
      {R"({"instance":"host-0123456789.example:9100","job":"a<b>&c","zone":"0123456789abcdefg"})",
       "instance=host-0123456789.example:9100, job=a<b>&c, zone=0123456789abcdefg"},
      {R"({"a":"0123456789abcdef\"x"})", "a=0123456789abcdef\"x"},
      {R"({"b":"0123456789\nabcdefghij"})", "b=0123456789\nabcdefghij"},
      {R"({"c":"0123456789\\"})", "c=0123456789\\"},
      {many, many_want},
      {R"({"b":"2"},"metric":{"a":"1","c":"3"})", "a=1, b=2, c=3"},
      {R"({"b":"2","a":"1","b":"3"})", "a=1, b=3"},
      {R"({ "b" : "2", "a":"1","b":"3" })", "a=1, b=3"},
      {"{\"a\":\"\\u00e9\\\"\",\"\\u0062\":\"x\"}", "a=\u00e9\", b=x"},
      {"{\"a\":\"\u00e9\",\"c\":\"\"}", "a=\u00e9, c="},
      {"null", ""},
      {"{}", ""},
  };
  // Each form first in its own answer, where the plain reading is tried,
  // and all of them after each other in one.
  std::string body = R"({"status":"success","data":{"resultType":"vector","result":[)";
  for (std::size_t i = 0; i < label_forms.size(); i++) {
    const std::string series = R"({"metric":)" + label_forms[i].first + R"(,"value":[1,"1"]})";
    auto alone = ReadPrometheusStyleResult(R"({"status":"success","data":{"resultType":"vector","result":[)" +
                                           series + "]}}");
    ASSERT_FALSE(alone.Error) << alone.Error.message();
    ASSERT_EQ(alone.Frames.size(), 1u);
    const auto& l = alone.Frames[0]->Fields[1]->Labels;
    EXPECT_EQ(l ? l->String() : "", label_forms[i].second) << label_forms[i].first;
    body += (i ? "," : "") + series;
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

constexpr int kSeries = 7500;

// A matrix of more than 8 MB; the series at bad_at has a sample that is not
// a number. tail follows the result list inside "data".
std::string LargeAnswer(int bad_at, const std::string& tail = R"(]},"warnings":["w"]})") {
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
  b += tail;
  return b;
}

// A large answer hands back the pages of the series it has read; what comes
// out must not change, nor the error of a series broken before or after pages
// were handed back.
TEST(SplitSeriesTest, LargeAnswersReadTheSame) {
  const std::string good = LargeAnswer(-1);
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
    auto b = ReadPrometheusStyleResult(LargeAnswer(bad_at));
    ASSERT_TRUE(b.Error);
    EXPECT_EQ(b.Error.message(), want);
    EXPECT_TRUE(b.Frames.empty());
  }

  // A last element that is no series, met after pages were handed back:
  // the error a small answer of that shape gets.
  for (const std::string element : {"null", "7", R"("s")", "[1]", "tru"}) {
    SCOPED_TRACE(element);
    auto small = ReadPrometheusStyleResult(
        R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[]},)" +
        element + "]}}");
    ASSERT_TRUE(small.Error);
    auto b = ReadPrometheusStyleResult(LargeAnswer(-1, "," + element + R"(]},"warnings":["w"]})"));
    ASSERT_TRUE(b.Error);
    EXPECT_EQ(b.Error.message(), small.Error.message());
    EXPECT_TRUE(b.ErrorSource == sdk::experimental::status::Source::Downstream());
    EXPECT_TRUE(b.Frames.empty());
  }
}

// An exemplar answer of more than 8 MB, whose element at bad_at has an
// exemplar value that is not a number, with rows of a label table around.
std::string LargeExemplars(int bad_at, const std::string& last = R"({"job":"b","extra":[1]})") {
  std::string b = R"({"status":"success","data":[{"job":"a","n":1},)";
  for (int s = 0; s < 400; ++s) {
    b += R"({"seriesLabels":{"s":")" + std::to_string(s) + R"("},"exemplars":[)";
    for (int e = 0; e < 300; ++e) {
      if (e) b += ',';
      b += R"({"labels":{"trace_id":"t)" + std::to_string(s * 1000 + e) + R"("},"value":")" +
           (s == bad_at && e == 7 ? std::string("x") : std::to_string(e)) + R"(","timestamp":)" +
           std::to_string(1700000000 + e) + ".5}";
    }
    b += "]},";
  }
  b += last + R"(],"warnings":["w"]})";
  return b;
}

// An answer handed over in pieces of random size, as a connection does; the
// read fails at fail_at when that is set.
BodySource Pieces(const std::string& body, unsigned seed, std::size_t fail_at = std::string::npos) {
  auto pos = std::make_shared<std::size_t>(0);
  auto rng = std::make_shared<std::mt19937>(seed);
  return [&body, pos, rng, fail_at](char* p, std::size_t len) {
    BodyRead r;
    if (*pos >= fail_at) {
      r.err = sdk::core::NewError("connection reset by peer");
      return r;
    }
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, 70000)(*rng);
    n = std::min({n, len, body.size() - *pos, fail_at - *pos});
    std::memcpy(p, body.data() + *pos, n);
    *pos += n;
    r.n = n;
    r.end = *pos == body.size();
    return r;
  };
}

// Frames as the host gets them, with the error and whom it blames.
std::string Summary(const sdk::backend::DataResponse& r) {
  std::string out = r.Error ? r.Error.message() : "ok";
  out += r.ErrorSource == sdk::experimental::status::Source::Downstream() ? " (downstream)\n" : "\n";
  for (const auto& f : r.Frames) {
    auto arrow = f->MarshalArrow();
    out += arrow.ok() ? *arrow : arrow.error().message();
  }
  return out;
}

// A series in the exact form Prometheus writes is read from its text alone;
// any other form of it gives what the parser gives for the same series with
// spaces between its tokens.
TEST(SplitSeriesTest, PlainSeriesReadAsTheParserReadsThem) {
  struct Case {
    std::string series;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"metric":{"a":"1","b":"x"},"value":[1700000000.123,"2.5"]})", true},
      {R"({"metric":{},"value":[0,"NaN"]})", true},
      {R"({"metric":{"b":"1","a":"2"},"value":[1,"+Inf"]})", true},
      {R"({"metric":{"a":"1"},"values":[[1,"1"],[2.5,"2"]]})", true},
      {R"({"metric":{"a":"1"},"values":[]})", true},
      {R"({"metric":{"a":"1"}})", true},
      {R"({"value":[1.5,"2"],"metric":{"a":"1"}})", true},
      {R"({"metric":{"a":"1"},"value":[1.5,"2"],"extra":{"x":[1]}})", true},
      {R"({"metric":{"a":"1"},"value":[1,"1"],"value":[2,"2"]})", true},
      {R"({"metric":{"a":"1"},"value":[12345678901,"1"]})", false},
      {R"({"metric":{"a":"\u00e9"},"value":[1,"1"]})", true},
      {"{\"metric\":{\"a\":\"\xff\"},\"value\":[1,\"1\"]}", false},
      {"{\"metric\":{\"a\xc3\":\"1\"},\"value\":[1,\"1\"]}", false},
      {R"({"metric":{"a":"1"},"value":[1,"one"]})", false},
      {R"({"metric":{"a":"1"},"value":[1,"1",3]})", false},
      {R"({"metric":{"a":"1"},"value":[-1,1]})", false},
      {R"({"metric":{"a":1},"value":[1,"1"]})", false},
      {R"({"metric":{"a":"1"},"value":"1"})", false},
      {"{\"metric\":{\"a\":\"raw \x1f control\"},\"value\":[1,\"1\"]}", false},
      {R"({"metric":{"a":"an \"escaped\" quote","b":"Zürich, a long value"},"value":[1,"1"]})", true},
      {R"({"metric":{"a":"<b"},"value":[1,"1"]})", true},
      {R"({"metric":{"a":"b>"},"value":[1,"1"]})", true},
      {R"({"metric":{"a":"x","b":"a value longer than a block, then &"},"value":[1,"1"]})", true},
      // Native histograms: bucket lists in their plain form are read from
      // their text, the rest by the parser, a whole series again once one
      // list is not plain.
      {R"({"metric":{"a":"1"},"histograms":[[1,{"count":"3","sum":"2.5","buckets":[[0,"0","1","1"],)"
       R"([3,"-1.5","-0.5","2"]]}],[2,{"buckets":[]}]]})",
       true},
      {R"({"metric":{"a":"1"},"histogram":[1,{"buckets":[[-128,"0","1e-3","NaN"],[127,"1","+Inf","0"]]}]})",
       true},
      {R"({"metric":{"a":"1"},"histogram":[1,{"buckets":[[-0,"0","1","1"]],"buckets":null}]})", true},
      {R"({"metric":{"a":"1"},"histograms":[[1,{"buckets":[[0,"0","1","1"]]}],[2,{"buckets":[[1, "0","1","1"]]}]]})",
       true},
      {R"({"metric":{"a":"1"},"histogram":[1,{"buckets":[[128,"0","1","1"]]}]})", false},
      {R"({"metric":{"a":"1"},"histogram":[1,{"buckets":[[01,"0","1","1"]]}]})", false},
      {R"({"metric":{"a":"1"},"histogram":[1,{"buckets":[[1.0,"0","1","1"]]}]})", false},
      {R"({"metric":{"a":"1"},"histogram":[1,{"buckets":[[0,"0","1","x"]]}]})", false},
      {R"({"metric":{"a":"1"},"histogram":[1,{"buckets":[[0,"0","1","1"],]}]})", false},
      {R"({"metric":{"a":"1"},"histogram":[1,{"buckets":[[0,"0","1","1","2"]]}]})", false},
  };
  // Alone, and after a plain series: a series that follows one is read
  // where it stands, without the splitting pass walking it first.
  const std::string lead = R"({"metric":{"a":"0"},"value":[1,"0"]},)";
  for (const auto& c : cases) {
    for (const char* type : {"vector", "matrix"}) {
      for (const std::string& before : {std::string(), lead}) {
        const std::string body = std::string(R"({"status":"success","data":{"resultType":")") + type +
                                 R"(","result":[)" + before + c.series + "]}}";
        auto plain = ReadPrometheusStyleResult(body);
        auto general = ReadPrometheusStyleResult(test_support::Spaced(body));
        EXPECT_EQ(!plain.Error, c.ok) << c.series << ": " << plain.Error.message();
        EXPECT_EQ(!general.Error, c.ok) << c.series << ": " << general.Error.message();
        if (!plain.Error && !general.Error) {
          EXPECT_EQ(Summary(plain), Summary(general)) << c.series;
        }
      }
    }
  }
}

// Read while it arrives, an answer comes out as it does read whole: good,
// broken in a series before or after pages were handed back, not split at
// all, small, or with a rest the split pass does not take.
// List elements other than objects, after all of a large exemplar answer's.
const std::string kOtherValues = R"({"job":"b","extra":[1]},"up",1.5,[2,"x"],null)";

TEST(ArrivingAnswerTest, ComesOutAsWhenReadWhole) {
  const std::string vector_answer =
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"a":"b"},"value":[1,"1"]}]}})";
  std::string unsplit = LargeAnswer(-1, R"(],"resultType":"matrix"}})");
  unsplit.replace(unsplit.find(R"("resultType":"matrix",)"), 22, "");
  const struct {
    const char* name;
    std::string body;
    std::size_t frames;  // 0 for an error
  } cases[] = {
      {"large", LargeAnswer(-1), kSeries},
      {"broken first series", LargeAnswer(0), 0},
      {"broken last series", LargeAnswer(kSeries - 1), 0},
      {"escaped key after the list", LargeAnswer(-1, R"(]},"w\u0061rnings":["w"]})"), kSeries},
      {"second result list", LargeAnswer(-1, R"(],"result":[{"metric":{},"values":[[1,"1"]]}]}})"), 1},
      {"result before its type", unsplit, kSeries},
      {"exemplars", LargeExemplars(-1), 401},
      {"broken first exemplar series", LargeExemplars(0), 0},
      {"broken last exemplar series", LargeExemplars(399), 0},
      {"exemplars and other values", LargeExemplars(-1, kOtherValues), 402},
      {"small", vector_answer, 1},
      {"scalar", R"({"status":"success","data":{"resultType":"scalar","result":[1,"2"]}})", 1},
      {"error envelope", R"({"status":"error","errorType":"bad_data","error":"parse error"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = ReadPrometheusStyleResult(c.body);
    EXPECT_EQ(whole.Error ? 0 : whole.Frames.size(), c.frames) << whole.Error.message();
    const std::string want = Summary(whole);
    // Length unknown, known, and known as a compressed answer's, which the
    // text outgrows many times over while its series are read.
    for (std::size_t expected : {std::size_t{0}, c.body.size(), c.body.size() / 16}) {
      SCOPED_TRACE(expected);
      sdk::core::Error read_err;
      auto got = ReadPrometheusStyleResult(Pieces(c.body, 7), expected, &read_err);
      ASSERT_FALSE(read_err) << read_err.message();
      EXPECT_EQ(Summary(got), want);
      // Even a small answer, when read on the second thread from its start.
      got = ReadArriving(Pieces(c.body, 11), expected, 0, &read_err);
      ASSERT_FALSE(read_err) << read_err.message();
      EXPECT_EQ(Summary(got), want);
      // And with no worker to read it on: read whole first, then parsed.
      sdk::core::internal::RefuseThreadStartsForTesting(1);
      got = ReadArriving(Pieces(c.body, 13), expected, 0, &read_err);
      sdk::core::internal::RefuseThreadStartsForTesting(0);
      ASSERT_FALSE(read_err) << read_err.message();
      EXPECT_EQ(Summary(got), want);
    }
  }
}

TEST(ArrivingAnswerTest, OtherValuesOfALargeListReadAsInASmallOne) {
  auto small = ReadPrometheusStyleResult(R"({"status":"success","data":["up",1.5,[2,"x"],null]})");
  ASSERT_FALSE(small.Error) << small.Error.message();
  ASSERT_EQ(small.Frames.size(), 1u);
  auto large = ReadPrometheusStyleResult(LargeExemplars(-1, kOtherValues));
  ASSERT_FALSE(large.Error) << large.Error.message();
  ASSERT_EQ(large.Frames.size(), 402u);
  EXPECT_EQ(large.Frames.back()->Fields[0]->Values<std::string>(),
            small.Frames[0]->Fields[0]->Values<std::string>());
}

TEST(ArrivingAnswerTest, FailedReadsAndListsThatBreakOff) {
  const std::string body = LargeAnswer(-1);
  for (std::size_t fail_at : {std::size_t{100}, std::size_t{5} << 20, body.size() - 10}) {
    SCOPED_TRACE(fail_at);
    sdk::core::Error read_err;
    auto r = ReadPrometheusStyleResult(Pieces(body, 3, fail_at), 0, &read_err);
    ASSERT_TRUE(read_err);
    EXPECT_EQ(read_err.message(), "connection reset by peer");
    EXPECT_TRUE(r.Frames.empty());
  }
  // A complete transfer whose list breaks off after many series were read,
  // or goes on with something other than a series.
  for (const std::string& cut :
       {body.substr(0, body.size() / 2), body.substr(0, body.size() - 8) + ",7]}}"}) {
    sdk::core::Error read_err;
    auto r = ReadPrometheusStyleResult(Pieces(cut, 5), 0, &read_err);
    ASSERT_FALSE(read_err);
    ASSERT_TRUE(r.Error);
    EXPECT_TRUE(r.ErrorSource == sdk::experimental::status::Source::Downstream());
    EXPECT_TRUE(r.Frames.empty());
    EXPECT_TRUE(ReadPrometheusStyleResult(cut).Error);
  }
}

}  // namespace
}  // namespace promlib::converter::internal
