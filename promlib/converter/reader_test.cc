/*
 * Feeds literal JSON answers to the reader and checks the frames, metas, notices, errors and error
 * sources that come back. Apart from the buffer reservation and SetCustomValue tests, answers go
 * in through Read; results are then compared by column with Col and Ms, and by layout with Shape
 * and Custom. The good result shapes come first, then malformed and cut-off answers, then buffers,
 * Arrow encoding and the helper for custom metadata. Tests share no state, so their order does not
 * matter.
 */
#include "promlib/converter/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sdk/data/frame.h"
#include "sdk/experimental/status/status.h"

namespace promlib::converter {
namespace {

using sdk::backend::DataResponse;
using sdk::data::FieldType;
using sdk::data::Frame;
using sdk::data::Labels;
using sdk::data::NoticeSeverity;
using sdk::data::Time;

// The reader takes ownership of its body, so each call gets a string of its own and the literal
// can be reused by the caller.
DataResponse Read(std::string_view body) { return ReadPrometheusStyleResult(std::string(body)); }

// T must be the element type of the column: Time, double, std::int8_t, std::string or RawMessage
// in these tests. A missing column throws from at() and fails the test. The reference is good only
// while the field lives, so the response has to be kept in a variable.
template <class T>
const std::vector<T>& Col(const Frame& f, std::size_t i) {
  return f.Fields.at(i)->Values<T>();
}

std::int64_t Ms(const Time& t) { return t.UnixMilli(); }
std::string Custom(const Frame& f) { return f.Meta && f.Meta->Custom ? f.Meta->Custom->bytes : "<none>"; }
bool Downstream(const DataResponse& r) {
  return r.ErrorSource == sdk::experimental::status::Source::Downstream();
}

// Field names, types and labels ("-" for absent labels) in one line.
std::string Shape(const Frame& f) {
  // An empty label set prints as {} and an absent one as "-", and the tests rely on that
  // difference: a value field without labels has an empty set, while a plain time field has none.
  std::string s;
  for (const auto& field : f.Fields) {
    if (!s.empty()) s += " | ";
    s += field->Name + ":" + std::string(sdk::data::ItemTypeString(field->Type())) + ":" +
         (field->Labels ? field->Labels->MarshalJSON() : "-");
  }
  return s;
}

TEST(ReaderTest, MatrixSeries) {
  // Covers a fraction in the timestamp, the three special values, a series whose values come
  // before its metric, and a series without points.
  auto r = Read(R"({"status":"success","data":{"resultType":"matrix","result":[
    {"metric":{"__name__":"up","job":"node","instance":"a:9100"},
     "values":[[1700000000.123,"1"],[1700000015,"NaN"],[1700000030.5,"+Inf"],[1700000045,"-Inf"]]},
    {"values":[[1.0009,"-2.5e-3"]],"metric":{}},
    {"metric":{"job":"empty"},"values":[]}]}})");
  ASSERT_FALSE(r.Error) << r.Error.message();
  EXPECT_EQ(r.Status, 0);
  ASSERT_EQ(r.Frames.size(), 3u);
  const Frame& a = *r.Frames[0];
  EXPECT_EQ(a.Name, "");
  // Labels come out sorted by name: instance precedes job although the body has them the other way
  // round.
  EXPECT_EQ(Shape(a),
            R"(Time:time.Time:- | Value:float64:{"__name__":"up","instance":"a:9100","job":"node"})");
  ASSERT_TRUE(a.Meta);
  EXPECT_EQ(a.Meta->Type, "timeseries-multi");
  EXPECT_EQ(a.Meta->TypeVersion, (sdk::data::FrameTypeVersion{0, 1}));
  EXPECT_EQ(Custom(a), R"({"resultType":"matrix"})");
  EXPECT_EQ(Col<Time>(a, 0).size(), 4u);
  EXPECT_EQ(Ms(Col<Time>(a, 0)[0]), 1700000000123);
  // The nanoseconds are exact because the time is cut to whole milliseconds. A double near 1.7e9
  // has steps of about 240 ns, so converting straight to nanoseconds would leave stray digits
  // after 123.
  EXPECT_EQ(Col<Time>(a, 0)[0].nsec(), 123000000);
  EXPECT_EQ(Ms(Col<Time>(a, 0)[2]), 1700000030500);
  const auto& v = Col<double>(a, 1);
  EXPECT_EQ(v[0], 1);
  // NaN is unequal to itself, so it needs isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[2], std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[3], -std::numeric_limits<double>::infinity());

  const Frame& b = *r.Frames[1];
  EXPECT_EQ(Shape(b), "Time:time.Time:- | Value:float64:{}");
  // 1.0009 s is 1000.9 ms and must give 1000: the part below a millisecond is dropped, not rounded
  // to 1001.
  EXPECT_EQ(Ms(Col<Time>(b, 0)[0]), 1000);
  EXPECT_EQ(Col<double>(b, 1)[0], -0.0025);

  // A series with an empty list of values is not left out: it gives a frame with its labels and
  // meta and zero rows.
  const Frame& c = *r.Frames[2];
  EXPECT_EQ(Shape(c), R"(Time:time.Time:- | Value:float64:{"job":"empty"})");
  EXPECT_EQ(c.Rows(), 0u);
  EXPECT_EQ(Custom(c), R"({"resultType":"matrix"})");
}

TEST(ReaderTest, VectorScalarAndString) {
  auto vec = Read(R"({"status":"success","data":{"resultType":"vector","result":[
    {"metric":{"job":"x"},"value":[1700000000.123,"NaN"]}]}})");
  ASSERT_FALSE(vec.Error) << vec.Error.message();
  ASSERT_EQ(vec.Frames.size(), 1u);
  EXPECT_EQ(Shape(*vec.Frames[0]), R"(Time:time.Time:- | Value:float64:{"job":"x"})");
  // One instant per series makes the frame numeric-multi, where a matrix gives timeseries-multi.
  EXPECT_EQ(vec.Frames[0]->Meta->Type, "numeric-multi");
  EXPECT_EQ(vec.Frames[0]->Meta->TypeVersion, (sdk::data::FrameTypeVersion{0, 1}));
  EXPECT_EQ(Custom(*vec.Frames[0]), R"({"resultType":"vector"})");
  EXPECT_EQ(Ms(Col<Time>(*vec.Frames[0], 0)[0]), 1700000000123);
  EXPECT_TRUE(std::isnan(Col<double>(*vec.Frames[0], 1)[0]));

  // A scalar's result is the pair itself, not a list of series. The value field gets an empty
  // label set, not an absent one, and the same type and version as a vector's.
  auto scalar =
      Read(R"({"status":"success","data":{"resultType":"scalar","result":[1700000000.5,"42.25"]}})");
  ASSERT_FALSE(scalar.Error) << scalar.Error.message();
  ASSERT_EQ(scalar.Frames.size(), 1u);
  EXPECT_EQ(Shape(*scalar.Frames[0]), "Time:time.Time:- | Value:float64:{}");
  EXPECT_EQ(scalar.Frames[0]->Meta->Type, "numeric-multi");
  EXPECT_EQ(scalar.Frames[0]->Meta->TypeVersion, (sdk::data::FrameTypeVersion{0, 1}));
  EXPECT_EQ(Custom(*scalar.Frames[0]), R"({"resultType":"scalar"})");
  EXPECT_EQ(Ms(Col<Time>(*scalar.Frames[0], 0)[0]), 1700000000500);
  EXPECT_EQ(Col<double>(*scalar.Frames[0], 1)[0], 42.25);

  auto str = Read(R"({"status":"success","data":{"resultType":"string","result":[1.25,"hello \"x\""]}})");
  ASSERT_FALSE(str.Error) << str.Error.message();
  ASSERT_EQ(str.Frames.size(), 1u);
  EXPECT_EQ(Shape(*str.Frames[0]), "Time:time.Time:- | Value:string:{}");
  EXPECT_EQ(str.Frames[0]->Meta->Type, "timeseries-multi");
  // A string answer has the type of a matrix frame but version 0.0 instead of 0.1, and its value
  // column holds text with the JSON escapes resolved.
  EXPECT_EQ(str.Frames[0]->Meta->TypeVersion, (sdk::data::FrameTypeVersion{0, 0}));
  EXPECT_EQ(Custom(*str.Frames[0]), R"({"resultType":"string"})");
  EXPECT_EQ(Col<std::string>(*str.Frames[0], 1)[0], "hello \"x\"");
}

// Label sets read in their plain form are written to JSON without a second
// look for characters to escape: HTML characters and bytes outside ASCII,
// wherever they fall in the scanner's blocks and its byte-by-byte tail, must
// still come out escaped as for any other set.
TEST(ReaderTest, PlainLabelsStillEscapeHTMLAndNonASCII) {
  // The empty entry is the control. The others are the three HTML characters, a two-byte UTF-8
  // sequence and the three bytes of U+2028.
  for (const std::string special : {"", "<", ">", "&", "\xc3\xa9", "\xe2\x80\xa8"}) {
    // Each added x moves the special bytes on by one, so over 40 lengths they start at every
    // offset from 0 to 39.
    for (int pad = 0; pad < 40; pad++) {
      const std::string value = std::string(pad, 'x') + special + "z";
      for (const char* type : {"vector", "matrix"}) {
        const bool vector = std::string_view(type) == "vector";
        const std::string series = std::string(R"({"metric":{"a":")") + value + R"(","b":"q"},)" +
                                   (vector ? R"("value":[1,"1"]})" : R"("values":[[1,"1"]]})");
        // The same series appears twice, so both the first reading of a label set and its
        // repetition right after are checked.
        auto r = Read(std::string(R"({"status":"success","data":{"resultType":")") + type +
                      R"(","result":[)" + series + "," + series + "]}}");
        ASSERT_FALSE(r.Error) << r.Error.message();
        ASSERT_EQ(r.Frames.size(), 2u);
        // The expected text comes from a label set built by hand, which has not gone through the
        // reader and so takes the ordinary way of escaping.
        const std::string want = sdk::data::Labels{{"a", value}, {"b", "q"}}.MarshalJSON();
        for (const auto& f : r.Frames) {
          ASSERT_TRUE(f->Fields.at(1)->Labels);
          EXPECT_EQ(f->Fields[1]->Labels->MarshalJSON(), want) << type << " pad " << pad;
        }
      }
    }
  }
}

// Series frames share blocks, metas and (an instant vector's, sampled at one
// instant) time fields; none of that may keep a frame or field alive once the
// answer is dropped, tie one frame's meta to another, or give a series
// another's time.
TEST(ReaderTest, SeriesFramesAreFreedWithTheAnswerAndOwnTheirMeta) {
  // Weak pointers watch the frames and fields without keeping them alive, so expired() at the end
  // tells whether something else still holds them.
  std::vector<std::weak_ptr<sdk::data::Frame>> frames;
  std::vector<std::weak_ptr<sdk::data::Field>> fields;
  {
    // The third sample has another instant and the fourth returns to the first. A reader that
    // shares time fields carelessly would give the third 1000 or the fourth 2000.
    auto r = Read(R"({"status":"success","data":{"resultType":"vector","result":[
      {"metric":{"a":"0"},"value":[1,"0"]},{"metric":{"a":"1"},"value":[1,"1"]},
      {"metric":{"a":"2"},"value":[2,"2"]},{"metric":{"a":"3"},"value":[1,"3"]}]}})");
    ASSERT_FALSE(r.Error) << r.Error.message();
    ASSERT_EQ(r.Frames.size(), 4u);
    std::vector<std::int64_t> times;
    for (const auto& f : r.Frames) times.push_back(Ms(Col<Time>(*f, 0).at(0)));
    EXPECT_EQ(times, (std::vector<std::int64_t>{1000, 1000, 2000, 1000}));
    // This compares pointers: the two frames hold the same time field object, not equal copies.
    EXPECT_EQ(r.Frames[0]->Fields[0], r.Frames[1]->Fields[0]);
    // Metas may be allocated together but must be separate objects, because callers write to them;
    // a query string set on one frame must not show on the next.
    r.Frames[0]->Meta->ExecutedQueryString = "up";
    EXPECT_EQ(r.Frames[1]->Meta->ExecutedQueryString, "");
    for (const auto& f : r.Frames) {
      frames.push_back(f);
      for (const auto& field : f->Fields) fields.push_back(field);
    }
    // A field taken out of its frame outlives the frame.
    auto kept = r.Frames[2]->Fields[1];
    // Dropping the answer frees everything except the kept field, whose values and labels must not
    // depend on the frame or on its neighbours.
    r = {};
    EXPECT_EQ(kept->Values<double>(), std::vector<double>{2});
    EXPECT_EQ(kept->Labels->at("a"), "2");
  }
  // Checked after the block, where the kept field is gone too; shared storage that referred back
  // to itself would leave some of these unexpired.
  for (const auto& f : frames) EXPECT_TRUE(f.expired());
  for (const auto& f : fields) EXPECT_TRUE(f.expired());
}

TEST(ReaderTest, NativeHistogramsBecomeHeatmapCells) {
  // The first series has both values and histograms, and the plain point [1,"5"] does not appear
  // among the rows. The second uses the singular key histogram, which holds one sample instead of
  // a list.
  auto r = Read(R"({"status":"success","data":{"resultType":"matrix","result":[
    {"metric":{"__name__":"rpc"},"values":[[1,"5"]],"histograms":[
      [10.5,{"count":"3","sum":"1.5","buckets":[[0,"-1","0","1"],[3,"0.5","1e2","2"]]}],
      [11,{"buckets":[[1,"1","2","0.5"]],"extra":{"a":[1]}}]]},
    {"metric":{"__name__":"rpc2"},"histogram":[12,{"count":"0","sum":"0"}]}]}})");
  ASSERT_FALSE(r.Error) << r.Error.message();
  ASSERT_EQ(r.Frames.size(), 2u);
  const Frame& h = *r.Frames[0];
  const std::string labels = R"({"__name__":"rpc"})";
  // In a heatmap each column carries the series labels, the time column included, unlike the Time
  // field of a plain series.
  EXPECT_EQ(Shape(h), "xMax:time.Time:" + labels + " | yMin:float64:" + labels + " | yMax:float64:" + labels +
                          " | count:float64:" + labels + " | yLayout:int8:" + labels);
  ASSERT_TRUE(h.Meta);
  EXPECT_EQ(h.Meta->Type, "heatmap-cells");
  EXPECT_TRUE(h.Meta->TypeVersion.IsZero());
  EXPECT_FALSE(h.Meta->Custom);
  // There is one row per bucket, not per sample: two from the first sample and one from the
  // second. The sample's time is repeated, so 10500 appears twice.
  ASSERT_EQ(h.Rows(), 3u);
  EXPECT_EQ(Ms(Col<Time>(h, 0)[0]), 10500);
  EXPECT_EQ(Ms(Col<Time>(h, 0)[1]), 10500);
  EXPECT_EQ(Ms(Col<Time>(h, 0)[2]), 11000);
  EXPECT_EQ(Col<double>(h, 1), (std::vector<double>{-1, 0.5, 1}));
  // The bucket [3,"0.5","1e2","2"] is row 1 in each column: layout 3, yMin 0.5, yMax 100 and count
  // 2. The boundaries are parsed as floats, so 1e2 is accepted.
  EXPECT_EQ(Col<double>(h, 2), (std::vector<double>{0, 100, 2}));
  EXPECT_EQ(Col<double>(h, 3), (std::vector<double>{1, 2, 0.5}));
  EXPECT_EQ(Col<std::int8_t>(h, 4), (std::vector<std::int8_t>{0, 3, 1}));
  // A histogram sample without buckets still makes the series a heatmap.
  EXPECT_EQ(r.Frames[1]->Meta->Type, "heatmap-cells");
  EXPECT_EQ(r.Frames[1]->Rows(), 0u);
}

TEST(ReaderTest, ExemplarAnswers) {
  // The first series gives its labels after its exemplars, and they must still reach the Value
  // field.
  auto r = Read(R"({"status":"success","data":[
    {"exemplars":[
       {"labels":{"trace_id":"t1"},"value":"1.5","timestamp":1700000000.001},
       {"labels":{"span_id":"s2","trace_id":"t2"},"value":"NaN","timestamp":1700000001,"odd":true},
       {"labels":{},"value":"3","timestamp":1700000002}],
     "seriesLabels":{"job":"api"}},
    {"seriesLabels":{"job":"db"},"exemplars":[]}]})");
  ASSERT_FALSE(r.Error) << r.Error.message();
  ASSERT_EQ(r.Frames.size(), 2u);
  const Frame& a = *r.Frames[0];
  // Each exemplar label name becomes a string column after Time and Value, in the order in which
  // the names first appear: trace_id from the first exemplar, span_id from the second.
  EXPECT_EQ(Shape(a),
            R"(Time:time.Time:- | Value:float64:{"job":"api"} | trace_id:string:- | span_id:string:-)");
  ASSERT_TRUE(a.Meta);
  EXPECT_EQ(a.Meta->Type, "");
  EXPECT_EQ(Custom(a), R"({"resultType":"exemplar"})");
  ASSERT_EQ(a.RowLen().value(), 3u);
  EXPECT_EQ(Ms(Col<Time>(a, 0)[0]), 1700000000001);
  EXPECT_EQ(Col<double>(a, 1)[0], 1.5);
  EXPECT_TRUE(std::isnan(Col<double>(a, 1)[1]));
  // Columns are filled with empty text where an exemplar lacks the label. span_id first appears in
  // row 1, so row 0 has to be filled afterwards; the third exemplar has no labels and leaves both
  // columns empty.
  EXPECT_EQ(Col<std::string>(a, 2), (std::vector<std::string>{"t1", "t2", ""}));
  EXPECT_EQ(Col<std::string>(a, 3), (std::vector<std::string>{"", "s2", ""}));
  // An unknown key inside an exemplar is not fatal: the row is kept and the frame gets one notice
  // of error severity that names the key.
  ASSERT_EQ(a.Meta->Notices.size(), 1u);
  EXPECT_EQ(a.Meta->Notices[0].Severity, NoticeSeverity::kError);
  EXPECT_EQ(a.Meta->Notices[0].Text, "unable to parse key: odd in response body");
  EXPECT_EQ(Shape(*r.Frames[1]), R"(Time:time.Time:- | Value:float64:{"job":"db"})");
  EXPECT_EQ(r.Frames[1]->Rows(), 0u);
}

TEST(ReaderTest, ListDataStringsOtherValuesAndLabelTable) {
  auto r = Read(
      R"({"status":"success","data":["up", 1.5, {"a":"x"}, null, true, {"b":[1,"s"],"a":{"k":2}}, [1e21]]})");
  ASSERT_FALSE(r.Error) << r.Error.message();
  // Objects in the list go to a table of labels and everything else to a column of values. The
  // table comes first even though the list begins with a plain string.
  ASSERT_EQ(r.Frames.size(), 2u);
  const Frame& table = *r.Frames[0];
  EXPECT_EQ(Shape(table), "a:string:- | b:string:-");
  // Values that are not strings are printed the way Go's fmt prints them, so {"k":2} becomes
  // map[k:2] and [1,"s"] becomes [1 s]. The first object has no b, which leaves an empty cell.
  EXPECT_EQ(Col<std::string>(table, 0), (std::vector<std::string>{"x", "map[k:2]"}));
  EXPECT_EQ(Col<std::string>(table, 1), (std::vector<std::string>{"", "[1 s]"}));
  const Frame& values = *r.Frames[1];
  EXPECT_EQ(Shape(values), "Value:string:-");
  // Five of the seven entries are left once the two objects are taken out, still in list order.
  // null prints as <nil> and 1e21 as 1e+21.
  EXPECT_EQ(Col<std::string>(values, 0), (std::vector<std::string>{"up", "1.5", "<nil>", "true", "[1e+21]"}));
}

TEST(ReaderTest, QueryStatisticsAreAttachedToTheFirstFrame) {
  auto r = Read(R"({"status":"success","data":{"resultType":"vector","result":[
      {"metric":{},"value":[1,"1"]},{"metric":{},"value":[2,"2"]}],
    "stats":{"timings":{"evalTotalTime":0.5},"samples":{"totalQueryableSamples":12,"peak":3e-7}}}})");
  ASSERT_FALSE(r.Error) << r.Error.message();
  ASSERT_EQ(r.Frames.size(), 2u);
  // The keys of the statistics are sorted at each level, so samples precedes timings and peak
  // precedes totalQueryableSamples, the reverse of the body.
  EXPECT_EQ(Custom(*r.Frames[0]),
            R"({"resultType":"vector","stats":{"samples":{"peak":3e-7,"totalQueryableSamples":12},)"
            R"("timings":{"evalTotalTime":0.5}}})");
  // Only totalQueryableSamples becomes a QueryStat; the other figures are found in the custom
  // metadata alone.
  ASSERT_EQ(r.Frames[0]->Meta->Stats.size(), 1u);
  EXPECT_EQ(r.Frames[0]->Meta->Stats[0].DisplayName, "Total queryable samples");
  EXPECT_EQ(r.Frames[0]->Meta->Stats[0].Value, 12);
  EXPECT_EQ(Custom(*r.Frames[1]), R"({"resultType":"vector"})");
  EXPECT_TRUE(r.Frames[1]->Meta->Stats.empty());

  // Without frames the statistics get a frame of their own; a stats value
  // of another shape is kept but gives no QueryStat.
  auto empty =
      Read(R"({"status":"success","data":{"resultType":"matrix","result":[],"stats":{"samples":5}}})");
  ASSERT_FALSE(empty.Error) << empty.Error.message();
  ASSERT_EQ(empty.Frames.size(), 1u);
  EXPECT_EQ(empty.Frames[0]->Name, "Query statistics");
  EXPECT_TRUE(empty.Frames[0]->Fields.empty());
  // This frame stands for no series, so its custom metadata has the statistics but no resultType.
  EXPECT_EQ(Custom(*empty.Frames[0]), R"({"stats":{"samples":5}})");
  EXPECT_TRUE(empty.Frames[0]->Meta->Stats.empty());
}

TEST(ReaderTest, WarningsAndInfosGoToEveryFrame) {
  // The warnings come before the data, so they have to be held until it is known whether there is
  // a frame to carry them. Here there is none, and one named Warnings is made.
  auto none = Read(R"({"status":"success","warnings":["w1"],"data":{"resultType":"matrix","result":[]}})");
  ASSERT_FALSE(none.Error);
  ASSERT_EQ(none.Frames.size(), 1u);
  EXPECT_EQ(none.Frames[0]->Name, "Warnings");
  EXPECT_TRUE(none.Frames[0]->Fields.empty());
  ASSERT_EQ(none.Frames[0]->Meta->Notices.size(), 1u);
  EXPECT_EQ(none.Frames[0]->Meta->Notices[0].Severity, NoticeSeverity::kWarning);
  EXPECT_EQ(none.Frames[0]->Meta->Notices[0].Text, "w1");

  auto both = Read(R"({"infos":["i1",3,"i2"],"status":"success","data":{"resultType":"vector","result":[
      {"metric":{},"value":[1,"1"]},{"metric":{},"value":[2,"2"]}]},"warnings":["w1",{"x":1}]})");
  ASSERT_FALSE(both.Error);
  ASSERT_EQ(both.Frames.size(), 2u);
  for (const auto& f : both.Frames) {
    // Of the five entries, the number and the object are dropped and the three strings remain.
    // Warnings go before infos whatever the order in the body, where the infos come first and the
    // warnings last.
    ASSERT_EQ(f->Meta->Notices.size(), 3u);
    EXPECT_EQ(f->Meta->Notices[0].Text, "w1");
    EXPECT_EQ(f->Meta->Notices[0].Severity, NoticeSeverity::kWarning);
    EXPECT_EQ(f->Meta->Notices[1].Text, "i1");
    EXPECT_EQ(f->Meta->Notices[1].Severity, NoticeSeverity::kInfo);
    EXPECT_EQ(f->Meta->Notices[2].Text, "i2");
  }
  // Notices of other shapes are passed over.
  auto odd = Read(
      R"({"status":"success","warnings":null,"infos":{"a":"b"},"data":{"resultType":"matrix","result":[]}})");
  ASSERT_FALSE(odd.Error);
  // Neither null nor an object gives a notice, so no frame is made just to carry notices.
  EXPECT_TRUE(odd.Frames.empty());
}

TEST(ReaderTest, ResultBeforeResultTypeGivesTheSameFrames) {
  // How the result is to be read depends on resultType, so when result comes first the reader has
  // to settle the type before it can use it. A plain series pair and a histogram cover both kinds
  // of matrix frame.
  const char* results[] = {
      R"([{"metric":{"a":"b"},"values":[[1,"1"],[2,"2"]]},{"metric":{},"values":[[3,"3"]]}])",
      R"([{"metric":{"a":"b"},"histograms":[[1,{"buckets":[[0,"0","1","2"]]}]]}])",
  };
  for (const char* result : results) {
    const std::string usual =
        std::string(R"({"status":"success","data":{"resultType":"matrix","result":)") + result + "}}";
    const std::string reversed =
        std::string(R"({"status":"success","data":{"result":)") + result + R"(,"resultType":"matrix"}})";
    auto a = Read(usual), b = Read(reversed);
    ASSERT_FALSE(a.Error) << a.Error.message();
    ASSERT_FALSE(b.Error) << b.Error.message();
    ASSERT_EQ(a.Frames.size(), b.Frames.size());
    for (std::size_t i = 0; i < a.Frames.size(); i++) {
      // Comparing the whole JSON covers names, labels, metas and values at once, so a difference
      // in any of them shows.
      EXPECT_EQ(a.Frames[i]->MarshalJSON().value(), b.Frames[i]->MarshalJSON().value());
    }
  }
}

TEST(ReaderTest, LodraStreams) {
  auto plain = Read(R"({"status":"success","data":{"resultType":"streams","result":[
    {"stream":{"job":"a","level":"warn"},"values":[["1700000000123456789","line 1"],["17000000001234567890","line 2"]]},
    {"values":[["5","line 3"]],"stream":{"job":"b"}}]}})");
  ASSERT_FALSE(plain.Error) << plain.Error.message();
  // Streams are not split into a frame each: their lines are rows of one frame, and each row
  // repeats its stream's labels as JSON.
  ASSERT_EQ(plain.Frames.size(), 1u);
  const Frame& f = *plain.Frames[0];
  EXPECT_EQ(Shape(f), "__labels:json.RawMessage:- | Time:time.Time:- | Line:string:- | TS:string:-");
  EXPECT_FALSE(f.Meta);
  const auto& labels = Col<sdk::data::RawMessage>(f, 0);
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0].bytes, R"({"job":"a","level":"warn"})");
  // The second stream's labels come after its values and still apply to them.
  EXPECT_EQ(labels[2].bytes, R"({"job":"b"})");
  EXPECT_EQ(Col<Time>(f, 1)[0].sec(), 1700000000);
  EXPECT_EQ(Col<Time>(f, 1)[0].nsec(), 123456789);
  // The text "17000000001234567890" has 20 digits and does not fit a signed 64-bit integer. The
  // expected time takes the first ten digits as seconds and the other ten as nanoseconds:
  // 1234567890 ns is one second and 234567890 ns, which carries into 1700000001.
  EXPECT_EQ(Col<Time>(f, 1)[1].sec(), 1700000001);
  EXPECT_EQ(Col<Time>(f, 1)[1].nsec(), 234567890);
  EXPECT_EQ(Col<Time>(f, 1)[2].nsec(), 5);
  EXPECT_EQ(Col<std::string>(f, 2), (std::vector<std::string>{"line 1", "line 2", "line 3"}));
  // The TS column keeps the timestamp exactly as sent, including digits that the Time column has
  // normalized.
  EXPECT_EQ(Col<std::string>(f, 3)[1], "17000000001234567890");

  // With the categorize-labels flag an entry may have a third element with labels of its own, and
  // the frame gains a fifth column that tells where each label came from.
  auto cat = Read(R"({"status":"success","data":{"encodingFlags":["categorize-labels"],"resultType":"streams",
    "result":[{"stream":{"job":"a","level":"warn"},"values":[
      ["1","l1",{"parsed":{"level":"info"},"structuredMetadata":{"job":"m","trace":"t"}}],
      ["2","l2",{}]]}]}})");
  ASSERT_FALSE(cat.Error) << cat.Error.message();
  ASSERT_EQ(cat.Frames.size(), 1u);
  const Frame& c = *cat.Frames[0];
  EXPECT_EQ(Shape(c),
            "__labels:json.RawMessage:- | Time:time.Time:- | Line:string:- | TS:string:- | "
            "__labelTypes:json.RawMessage:-");
  // Labels of the entry win over those of the stream: job changes from a to m through the
  // structured metadata, level from warn to info through the parsed labels, and trace is added.
  EXPECT_EQ(Col<sdk::data::RawMessage>(c, 0)[0].bytes, R"({"job":"m","level":"info","trace":"t"})");
  EXPECT_EQ(Col<sdk::data::RawMessage>(c, 4)[0].bytes, R"({"job":"S","level":"P","trace":"S"})");
  EXPECT_EQ(Col<sdk::data::RawMessage>(c, 0)[1].bytes, R"({"job":"a","level":"warn"})");
  EXPECT_EQ(Col<sdk::data::RawMessage>(c, 4)[1].bytes, R"({"job":"I","level":"I"})");

  // No streams still gives a frame with its four columns and zero rows, whereas an empty matrix or
  // vector gives no frame at all.
  auto empty = Read(R"({"status":"success","data":{"resultType":"streams","result":[]}})");
  ASSERT_FALSE(empty.Error);
  ASSERT_EQ(empty.Frames.size(), 1u);
  EXPECT_EQ(empty.Frames[0]->Fields.size(), 4u);
  EXPECT_EQ(empty.Frames[0]->Rows(), 0u);
}

TEST(ReaderTest, UnknownKeysAreIgnoredAtEveryLevel) {
  // Unknown keys stand in the envelope, in data and in a series, before and after the known ones,
  // with nested values that the reader has to step over as a whole.
  auto r = Read(R"({"x":{"deep":[1,{"a":null}]},"status":"success","data":{"y":[[]],"resultType":"matrix",
    "result":[{"z":{"k":"v"},"metric":{"job":"j"},"values":[[1,"2"]],"w":"s"}]},"isPartial":false})");
  ASSERT_FALSE(r.Error) << r.Error.message();
  ASSERT_EQ(r.Frames.size(), 1u);
  EXPECT_EQ(Shape(*r.Frames[0]), R"(Time:time.Time:- | Value:float64:{"job":"j"})");
  EXPECT_EQ(Col<double>(*r.Frames[0], 1), (std::vector<double>{2}));
}

// Texts of the envelope that are null read as empty texts.
TEST(ReaderTest, NullEnvelopeTextsAreEmpty) {
  auto r = Read(R"({"status":"success","error":null,"errorType":null,"data":{"resultType":"vector",
    "result":[{"metric":{},"value":[1,"2"]}]}})");
  ASSERT_FALSE(r.Error) << r.Error.message();
  ASSERT_EQ(r.Frames.size(), 1u);
  EXPECT_EQ(Col<double>(*r.Frames[0], 1), (std::vector<double>{2}));
  auto e = Read(R"({"status":"error","errorType":null,"error":"too many samples"})");
  // The message is the error type, a colon and a space, then the error. A null type leaves the
  // part before the colon empty.
  EXPECT_EQ(e.Error.message(), ": too many samples");
  // An error that the answer itself reports gets no source here, unlike an answer that cannot be
  // read.
  EXPECT_FALSE(Downstream(e));
}

// A missing result, missing data or even an empty envelope is an empty answer, not an error. With
// neither notices nor statistics to carry, no frame is made in their place.
TEST(ReaderTest, EmptyResults) {
  struct Case {
    const char* body;
    std::size_t frames;
  } cases[] = {
      {R"({"status":"success","data":{"resultType":"matrix","result":[]}})", 0},
      {R"({"status":"success","data":{"resultType":"vector","result":[]}})", 0},
      {R"({"status":"success","data":{"resultType":"matrix"}})", 0},
      {R"({"status":"success","data":[]})", 0},
      {R"({"status":"success"})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases) {
    auto r = Read(c.body);
    EXPECT_FALSE(r.Error) << c.body << ": " << r.Error.message();
    EXPECT_EQ(r.Frames.size(), c.frames) << c.body;
  }
}

// kNone means the response's error source stays empty; kDownstream means both the response and the
// error itself are marked as downstream.
enum class Src { kNone, kDownstream };

TEST(ReaderTest, MalformedAnswersGiveErrors) {
  // This prefix marks answers that are not one complete JSON object, and also any failure inside
  // list data, where the cause follows it. Errors inside an object's data come without it.
  const std::string nonjson = "response from prometheus couldn't be parsed. it is non-json: ";
  struct Case {
    std::string body;
    std::string error;  // exact text, or a prefix when it ends with "..."
    // The source depends on where reading fails, not only on the fault: an unparsable number is
    // downstream in a vector but has no source in a scalar.
    Src source;
  } cases[] = {
      // Envelope.
      {"<html>bad gateway</html>", nonjson + "...", Src::kDownstream},
      {"", nonjson + "...", Src::kDownstream},
      {"[1,2]", nonjson + "...", Src::kDownstream},
      {"\"text\"", nonjson + "...", Src::kDownstream},
      {"null", nonjson + "...", Src::kDownstream},
      {R"({"status":"success","data":{"resultType":"matrix","result":[]})", nonjson + "...",
       Src::kDownstream},
      {R"({"status":"success","data":{"resultType":"matrix","result":[]}},)", nonjson + "...",
       Src::kDownstream},
      {R"({"status":"error","errorType":"bad_data","error":"parse error"})", "bad_data: parse error",
       Src::kNone},
      {R"({"error":"e","status":"error","data":{"resultType":"matrix","result":[{"values":[[1,"1"]]}]}})",
       ": e", Src::kNone},
      {R"({"status":1})", "...", Src::kDownstream},
      {R"({"status":"success","error":["x"]})", "...", Src::kDownstream},
      {R"({"errorType":{}})", "...", Src::kDownstream},
      // Data.
      {R"({"status":"success","data":"x"})", "expected object type", Src::kNone},
      {R"({"status":"success","data":5})", "expected object type", Src::kNone},
      {R"({"status":"success","data":null})", "expected object type", Src::kNone},
      {R"({"status":"success","data":{"result":[]}})", "no resultType found", Src::kDownstream},
      {R"({"status":"success","data":{"resultType":5,"result":[]}})", "...", Src::kDownstream},
      {R"({"status":"success","data":{"resultType":"foo","result":[1,{"a":2}]}})", "unknown result type: foo",
       Src::kNone},
      {R"({"status":"success","data":{"result":{},"resultType":"foo"}})", "unknown result type: foo",
       Src::kNone},
      {R"({"status":"success","data":{"resultType":"matrix","stats":{"a":1e400}}})", "...", Src::kDownstream},
      {R"({"status":"success","data":{"encodingFlags":[1],"resultType":"matrix"}})", "...", Src::kDownstream},
      // Series.
      {R"({"data":{"resultType":"matrix","result":{}}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[1]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"metric":[]}]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"metric":{"a":1}}]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"values":{}}]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"values":[1]}]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"values":[[1]]}]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"values":[["1","1"]]}]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"values":[[1,1]]}]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"values":[[1,"1",2]]}]}})", "expected close array",
       Src::kDownstream},
      {R"({"data":{"resultType":"vector","result":[{"value":[1,"abc"]}]}})",
       "strconv.ParseFloat: parsing \"abc\": invalid syntax", Src::kDownstream},
      {R"({"data":{"resultType":"vector","result":[{"value":[1,"1e999"]}]}})",
       "strconv.ParseFloat: parsing \"1e999\": value out of range", Src::kDownstream},
      {R"({"data":{"resultType":"vector","result":[{"value":[1e300,"1"]}]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"vector","result":[{"value":[NaN,"1"]}]}})", "...", Src::kDownstream},
      // Histograms.
      {R"({"data":{"resultType":"matrix","result":[{"histogram":[1,{"buckets":[[0,"1","2","3","4"]]}]}]}})",
       "expected close array", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"histogram":[1,{"buckets":[]},3]}]}})",
       "expected to be done", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"histogram":[1,{"buckets":[[0,"1","2"]]}]}]}})", "...",
       Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"histogram":[1,{"buckets":[[300,"1","2","3"]]}]}]}})",
       "value out of range for an 8-bit integer: 300", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"histogram":[1,{"buckets":[["0","1","2","3"]]}]}]}})",
       "...", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"histograms":[[1,[]]]}]}})", "...", Src::kDownstream},
      // Scalar and string.
      {R"({"data":{"resultType":"scalar","result":[1,"x"]}})",
       "strconv.ParseFloat: parsing \"x\": invalid syntax", Src::kNone},
      {R"({"data":{"resultType":"scalar","result":{}}})", "...", Src::kNone},
      {R"({"data":{"resultType":"string","result":[1,2]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"string","result":[1]}})", "...", Src::kDownstream},
      // List data.
      {R"({"data":[{"exemplars":[{"value":"x","timestamp":1}]}]})",
       nonjson + "strconv.ParseFloat: parsing \"x\": invalid syntax", Src::kDownstream},
      {R"({"data":[{"exemplars":[{"labels":{"a":1},"value":"1","timestamp":1}]}]})", nonjson + "...",
       Src::kDownstream},
      {R"({"data":[{"exemplars":[{"value":"1"}]}]})", nonjson + "exemplar without timestamp",
       Src::kDownstream},
      {R"({"data":[{"exemplars":{}}]})", nonjson + "...", Src::kDownstream},
      {R"({"data":[{"exemplars":[1]}]})", nonjson + "...", Src::kDownstream},
      {R"({"data":[{"seriesLabels":[1],"exemplars":[]}]})", nonjson + "...", Src::kDownstream},
      {R"({"data":[{"exemplars":[{"value":"1","timestamp":"1"}]}]})", nonjson + "...", Src::kDownstream},
      {R"({"data":[{"exemplars":[{"value":1,"timestamp":1}]}]})", nonjson + "...", Src::kDownstream},
      {R"({"data":[1e999]})", "...", Src::kDownstream},
      // Values under keys that are skipped are still checked.
      {R"({"data":{"zz":[1.,-],"resultType":"matrix","result":[]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"vector","result":[{"metric":{},"value":[1,"1"],"w":tru}]}})", "...",
       Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"w":{"a" "b"},"values":[]}]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"matrix","result":[{"histogram":[1,{"count":nul,"buckets":[]}]}]}})", "...",
       Src::kDownstream},
      {R"({"data":[{"exemplars":[{"odd":[tru],"value":"1","timestamp":1}]}]})", nonjson + "...",
       Src::kDownstream},
      {R"({"status":"success","data":{"result":[tru],"resultType":"foo"}})", "...", Src::kDownstream},
      // Streams.
      {R"({"data":{"resultType":"streams","result":[{"values":[["12:00","x"]]}]}})",
       "unexpected time format '12:00' in response. response may have been truncated", Src::kDownstream},
      {R"({"data":{"resultType":"streams","result":[{"values":[[1,"x"]]}]}})", "...", Src::kDownstream},
      {R"({"data":{"resultType":"streams","result":[{"stream":[]}]}})", "...", Src::kDownstream},
  };
  for (const auto& c : cases) {
    auto r = Read(c.body);
    if (c.error.empty()) {
      EXPECT_FALSE(r.Error) << c.body << ": " << r.Error.message();
      continue;
    }
    ASSERT_TRUE(r.Error) << c.body;
    // An error leaves no frames behind, even in the row where an answer with status error also has
    // a readable series.
    EXPECT_TRUE(r.Frames.empty()) << c.body;
    const std::string& msg = r.Error.message();
    // The three dots are cut off and the rest must begin the message. A bare "..." therefore
    // accepts any text; the length check below still demands something after the prefix, so an
    // empty message fails.
    if (c.error.size() >= 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      const std::string prefix = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(msg.compare(0, prefix.size(), prefix), 0) << c.body << ": " << msg;
      EXPECT_GT(msg.size(), prefix.size()) << c.body;
    } else {
      EXPECT_EQ(msg, c.error) << c.body;
    }
    if (c.source == Src::kDownstream) {
      EXPECT_TRUE(Downstream(r)) << c.body;
      // The mark is checked on the error as well as on the response, because an error may be
      // passed on without the response around it.
      EXPECT_TRUE(sdk::experimental::status::IsDownstreamError(r.Error)) << c.body;
    } else {
      EXPECT_EQ(r.ErrorSource.raw(), "") << c.body;
    }
  }
}

TEST(ReaderTest, SkipErrorOfAnUnknownKeyKeepsFramesRead) {
  // The faults are an extra closing bracket, a broken literal, an invalid escape, a number that
  // ends in a point and a lone minus sign. Each stands under an unknown key after the data.
  for (const char* extra : {R"({"a":[1,2]]})", "[1,tru]", R"(["\q"])", "[1.]", "[-]"}) {
    auto r = Read(
        std::string(R"({"data":{"resultType":"vector","result":[{"metric":{},"value":[1,"1"]}]},"extra":)") +
        extra + "}");
    ASSERT_TRUE(r.Error) << extra;
    EXPECT_EQ(r.ErrorSource.raw(), "") << extra;
    // The series was complete when the fault was met and stays in the response beside the error.
    // That differs from faults inside the data, where the frames must be empty.
    EXPECT_EQ(r.Frames.size(), 1u) << extra;
  }
}

// Every cut of a good answer is an error, never a crash and never a success.
TEST(ReaderTest, CutOffAnywhereIsAnError) {
  // Between them the bodies cover series, histograms, statistics, warnings, exemplars and
  // categorized streams, so cuts fall inside each kind of nested value.
  const std::string bodies[] = {
      R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"__name__":"up","job":"x"},)"
      R"("values":[[1700000000.123,"1"],[1700000015,"NaN"]]},{"metric":{},"histograms":[[1,{"count":"1",)"
      R"("buckets":[[0,"0","1","1"]]}]]}],"stats":{"samples":{"totalQueryableSamples":3}}},"warnings":["w"]})",
      R"({"status":"success","data":[{"seriesLabels":{"job":"a"},"exemplars":[{"labels":{"t":"1"},)"
      R"("value":"2","timestamp":3}]}]})",
      R"({"status":"success","data":{"encodingFlags":["categorize-labels"],"resultType":"streams",)"
      R"("result":[{"stream":{"a":"b"},"values":[["1","x",{"parsed":{"c":"d"}}]]}]}})",
  };
  for (const auto& body : bodies) {
    // The whole body has to be good first, or the errors for its cuts would prove nothing.
    ASSERT_FALSE(Read(body).Error) << body;
    for (std::size_t n = 0; n < body.size(); n++) {
      // substr makes a string that ends at the cut, so n = 0 is an empty body and the last round
      // lacks just the closing brace.
      auto r = Read(body.substr(0, n));
      EXPECT_TRUE(r.Error) << body.substr(0, n);
      EXPECT_TRUE(Downstream(r)) << body.substr(0, n) << ": " << r.Error.message();
      EXPECT_TRUE(
          r.Error.message().starts_with("response from prometheus couldn't be parsed. it is non-json: "))
          << body.substr(0, n) << ": " << r.Error.message();
      // Even when only that last brace is missing and the series have been sent in full, no frames
      // may come back: a truncated answer must not look like a partial result.
      EXPECT_TRUE(r.Frames.empty()) << body.substr(0, n);
    }
  }
}

TEST(ReaderTest, BodyWithoutSpareCapacityAndReservedBody) {
  std::string body = R"({"data":{"resultType":"scalar","result":[1,"2"]}})";
  // This asks for a string with no room behind the text, which the parser needs, so the reader has
  // to provide the room itself. The call copies the string because body is used again below.
  body.shrink_to_fit();
  auto r = ReadPrometheusStyleResult(body);
  ASSERT_FALSE(r.Error);
  std::string reserved;
  ReserveBody(reserved, body.size());
  const std::size_t capacity = reserved.capacity();
  const char* data = reserved.data();
  reserved += body;
  // Appending as many bytes as were reserved must not reallocate: the same capacity and the same
  // address show that the text went into the reserved block.
  EXPECT_EQ(reserved.capacity(), capacity);
  EXPECT_EQ(reserved.data(), data);
  auto r2 = ReadPrometheusStyleResult(std::move(reserved));
  ASSERT_FALSE(r2.Error);
  EXPECT_EQ(Col<double>(*r2.Frames[0], 1)[0], 2);
}

TEST(ReaderTest, FramesEncodeToArrow) {
  // One plain series and one heatmap bring in time, float64 and int8 columns, and the statistics
  // and the warning put content into the metas that are encoded as well.
  auto r = Read(R"({"status":"success","data":{"resultType":"matrix","result":[
    {"metric":{"a":"b"},"values":[[1,"1"]]},{"metric":{},"histograms":[[1,{"buckets":[[0,"0","1","1"]]}]]}],
    "stats":{"samples":{"totalQueryableSamples":1}}},"warnings":["w"]})");
  ASSERT_FALSE(r.Error);
  for (const auto& f : r.Frames) {
    auto arrow = f->MarshalArrow();
    EXPECT_TRUE(arrow.ok()) << arrow.error().message();
  }
}

TEST(SetCustomValueTest, KeepsKeysSortedAndReplaces) {
  sdk::data::FrameMeta meta;
  // The value is raw JSON, so a string has to bring its own quotes. The returned error is false on
  // success.
  ASSERT_FALSE(SetCustomValue(meta, "resultType", R"("matrix")"));
  ASSERT_FALSE(SetCustomValue(meta, "calculatedMinStep", "15000"));
  ASSERT_FALSE(SetCustomValue(meta, "stats", R"({"b":1,"a":[2]})"));
  // Setting a key again replaces its value, so resultType appears once in the result.
  ASSERT_FALSE(SetCustomValue(meta, "resultType", R"("vector")"));
  // Only the top level is sorted, which puts calculatedMinStep first although it was set second.
  // The stats value keeps its own order, b before a, because its text goes in unchanged.
  EXPECT_EQ(meta.Custom->bytes,
            R"({"calculatedMinStep":15000,"resultType":"vector","stats":{"b":1,"a":[2]}})");
  // Custom metadata that is not an object has no keys to keep, so it gives way to a new object
  // that holds just the key being set.
  meta.Custom = sdk::data::RawMessage{"[1]"};
  ASSERT_FALSE(SetCustomValue(meta, "k", "true"));
  EXPECT_EQ(meta.Custom->bytes, R"({"k":true})");
  // The metadata is a good object at this point, so the error can only come from the value, which
  // is not valid JSON.
  EXPECT_TRUE(SetCustomValue(meta, "k", "{bad"));
}

}  // namespace
}  // namespace promlib::converter
