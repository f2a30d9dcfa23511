/*
 * Checks the frame JSON writer and reader against literal texts, against each other and against
 * malformed input. RichFrame builds the three-row frame that the round-trip, key-order and
 * truncation tests share, and ExpectSameFrame compares a frame that was read with the one
 * expected. The key-order test spells out the rows of RichFrame as literal JSON, so a change to
 * those rows has to be made in both places. The last test checks that a failed write leaves the
 * caller's buffer as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk/data/frame.h"
#include "sdk/data/json_reader.h"

namespace sdk::data {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A failed write is recorded without stopping the test, and the empty string returned then makes
// the caller's comparison fail as well.
std::string MustJSON(const Frame& f, FrameInclude include = FrameInclude::kAll) {
  auto r = FrameToJSON(f, include);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

// On failure this returns an empty frame rather than null, so callers can dereference the result
// at once.
std::shared_ptr<Frame> MustRead(const std::string& json) {
  auto r = FrameFromJSON(json);
  EXPECT_TRUE(r.ok()) << r.error().message() << " in " << json;
  return r.ok() ? *r : std::make_shared<Frame>();
}

TEST(DataJSONTest, LiteralExamples) {
  // NaN cannot be written as a JSON number, so row 1 holds null in values and the entities entry
  // lists that row under "NaN".
  auto a = NewFrame("A", {NewField<double>("v", std::nullopt, {1, kNaN})});
  EXPECT_EQ(
      MustJSON(*a),
      R"({"schema":{"name":"A","fields":[{"name":"v","type":"number","typeInfo":{"frame":"float64"}}]},)"
      R"("data":{"values":[[1,null]],"entities":[{"NaN":[1]}]}})");
  EXPECT_EQ(MustJSON(*a, FrameInclude::kDataOnly),
            R"({"data":{"values":[[1,null]],"entities":[{"NaN":[1]}]}})");
  EXPECT_EQ(
      MustJSON(*a, FrameInclude::kSchemaOnly),
      R"({"schema":{"name":"A","fields":[{"name":"v","type":"number","typeInfo":{"frame":"float64"}}]}})");
  // A value that selects neither schema nor data still has to give a well-formed, empty object.
  EXPECT_EQ(MustJSON(*a, static_cast<FrameInclude>(7)), "{}");

  // A null of a nullable float is not a special value.
  auto n = NewFrame("", {NewField<std::optional<double>>("", std::nullopt, {std::nullopt, 2.5})});
  EXPECT_EQ(MustJSON(*n),
            R"({"schema":{"fields":[{"type":"number","typeInfo":{"frame":"float64","nullable":true}}]},)"
            R"("data":{"values":[[null,2.5]]}})");

  // 1970-01-01T00:00:00.0015Z: 1 ms plus 500000 ns.
  auto t = NewFrame("", {NewField<Time>("t", std::nullopt, {Time::FromUnixNano(1500000)}),
                         NewField<double>("v", std::nullopt, {kInf})});
  // Entities and nanos are matched to fields by position. The time field therefore has null in
  // entities, and the float field has null in nanos.
  std::string tj = MustJSON(*t, FrameInclude::kDataOnly);
  EXPECT_EQ(tj, R"({"data":{"values":[[1],[null]],"entities":[null,{"Inf":[0]}],"nanos":[[500000],null]}})");
}

TEST(DataJSONTest, NumberTimeAndStringForms) {
  struct Case {
    std::shared_ptr<Field> field;
    std::string values;
  };
  // The floats sit on both sides of the switch to exponents: 1e20 is written out and 1e21 is not,
  // 1e-6 is written out and 1e-7 is not. Raw messages keep their inner space, while an empty or
  // invalid one becomes null. Time values are whole milliseconds rounded down, so -1 ns gives -1
  // and 1700000000 s plus 123456789 ns gives 1700000000123.
  std::vector<Case> cases = {
      {NewField<double>("", {}, {1e21, 1e20, 1e-6, 1e-7, 0.1, -0.0, 123456789.125, 5e-324, -kInf}),
       "[1e+21,100000000000000000000,0.000001,1e-7,0.1,-0,123456789.125,5e-324,null]"},
      {NewField<float>("", {}, {0.1f, 1e21f, 1e-7f, 3.4028235e38f, 16777216.f}),
       "[0.1,1e+21,1e-7,3.4028235e+38,16777216]"},
      {NewField<Time>(
           "", {}, {Time::FromUnixNano(-1), Time::FromUnixMilli(-1500), Time::Unix(1700000000, 123456789)}),
       "[-1,-1500,1700000000123]"},
      {NewField<std::string>("", {},
                             {"<a href=\"x\">&amp;</a>", "tab\there\nnew\x01", "\xe2\x80\xa8", "bad\xff"}),
       R"(["\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e","tab\there\nnew\u0001","\u2028","bad\ufffd"])"},
      {NewField<std::int64_t>("", {}, {INT64_MIN, INT64_MAX}), "[-9223372036854775808,9223372036854775807]"},
      {NewField<std::uint64_t>("", {}, {UINT64_MAX}), "[18446744073709551615]"},
      {NewField<RawMessage>("", {}, {{R"({"a": [1, 2]})"}, {""}, {"{bad"}}), R"([{"a": [1, 2]},null,null])"},
      {NewField<std::optional<bool>>("", {}, {true, std::nullopt}), "[true,null]"},
      {NewField<EnumItemIndex>("", {}, {EnumItemIndex{7}}), "[7]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(ItemTypeString(c.field->Type()));
    Frame f;
    f.Fields = {c.field};
    std::string j = MustJSON(f, FrameInclude::kDataOnly);
    // Only the start of the output is compared, because entities or nanos can follow the values,
    // as they do for the negative infinity and the sub-millisecond times.
    std::string prefix = R"({"data":{"values":[)";
    ASSERT_EQ(j.substr(0, prefix.size()), prefix);
    EXPECT_EQ(j.substr(prefix.size(), c.values.size()), c.values) << j;
  }
  // Times before 1970 with sub-millisecond parts round down and keep the rest in nanos.
  Frame before;
  // One nanosecond before the epoch is -1 ms plus 999999 ns.
  before.Fields = {NewField<Time>("", {}, {Time::FromUnixNano(-1)})};
  EXPECT_EQ(MustJSON(before, FrameInclude::kDataOnly), R"({"data":{"values":[[-1]],"nanos":[[999999]]}})");
}

// Builds a frame with every type, special floats, nulls and sub-ms times.
std::shared_ptr<Frame> RichFrame() {
  using std::nullopt;
  auto f = NewFrame("rich \"frame\"");
  f->RefID = "A";
  FrameMeta meta;
  meta.Type = "timeseries-multi";
  meta.TypeVersion = {0, 1};
  meta.ExecutedQueryString = "up{job=\"x\"}";
  meta.Notices = {Notice{NoticeSeverity::kWarning, "careful", "http://x", InspectType::kData}};
  meta.Custom = RawMessage{R"({"resultType":"matrix"})"};
  QueryStat stat;
  stat.DisplayName = "rows";
  stat.Value = 42;
  meta.Stats = {stat};
  f->Meta = meta;
  // The rows cover a time before 1970, a small fraction and the largest one. As milliseconds and
  // leftover nanoseconds they are -31536000000 and 1, 1 and 500000, 1700000000999 and 999999.
  auto time = NewField<Time>(
      "time", std::nullopt,
      {Time::Unix(-86400 * 365, 1), Time::FromUnixNano(1500000), Time::Unix(1700000000, 999999999)});
  FieldConfig tc;
  tc.Interval = 15000;
  time->SetConfig(tc);
  f->Fields.push_back(time);
  // The two special values share one field, so its entities entry needs both a "NaN" and a
  // "NegInf" list.
  auto value = NewField<double>("Value", Labels{{"job", "x"}, {"__name__", "up"}}, {kNaN, -kInf, 0.1});
  FieldConfig vc;
  vc.DisplayNameFromDS = "up <x>";
  vc.SetMin(0).SetMax(100).SetDecimals(2).SetFilterable(true);
  value->SetConfig(vc);
  f->Fields.push_back(value);
  // Holds a null and a NaN side by side. Both are null in values, and only the entities entry for
  // row 2 tells them apart when read back.
  f->Fields.push_back(
      NewField<std::optional<float>>("f32", Labels{}, {nullopt, 1.1f, static_cast<float>(kNaN)}));
  f->Fields.push_back(
      NewField<std::optional<Time>>("nt", std::nullopt, {nullopt, Time::Unix(5, 7), nullopt}));
  f->Fields.push_back(NewField<std::int8_t>("i8", std::nullopt, {-1, 0, 1}));
  // UINT64_MAX fits neither a signed 64-bit integer nor a double exactly, so a reader that goes
  // through either would change it.
  f->Fields.push_back(NewField<std::optional<std::uint64_t>>("u64", std::nullopt, {UINT64_MAX, nullopt, 0}));
  f->Fields.push_back(NewField<std::string>("s", std::nullopt, {"", "ü", "<&>"}));
  f->Fields.push_back(NewField<std::optional<bool>>("b", std::nullopt, {true, nullopt, false}));
  // An object, an array and a bare number, in compact form so that the text read back can be
  // compared directly.
  f->Fields.push_back(NewField<RawMessage>("j", std::nullopt, {{"{\"a\":1}"}, {"[]"}, {"2"}}));
  f->Fields.push_back(NewField<std::optional<EnumItemIndex>>("e", std::nullopt,
                                                             {EnumItemIndex{1}, nullopt, EnumItemIndex{2}}));
  return f;
}

// The ASSERT checks return from this helper only, so a calling test carries on after a mismatch in
// size.
void ExpectSameFrame(const Frame& got, const Frame& want) {
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.RefID, want.RefID);
  EXPECT_EQ(got.Meta, want.Meta);
  // The loop below indexes both field lists, so a difference in size has to stop here.
  ASSERT_EQ(got.Fields.size(), want.Fields.size());
  for (std::size_t i = 0; i < want.Fields.size(); i++) {
    const Field& g = *got.Fields[i];
    const Field& w = *want.Fields[i];
    SCOPED_TRACE(w.Name);
    EXPECT_EQ(g.Name, w.Name);
    EXPECT_EQ(g.Type(), w.Type());
    EXPECT_EQ(g.Labels, w.Labels);
    // Only the presence of a config is compared; the round-trip test compares the contents for the
    // Value field itself.
    EXPECT_EQ(g.Config.has_value(), w.Config.has_value());
    ASSERT_EQ(g.Len(), w.Len());
    for (std::size_t r = 0; r < w.Len(); r++) {
      Value gv = g.At(r), wv = w.At(r);
      // NaN is not equal to itself, so float rows expected to be NaN are tested with isnan instead
      // of compared.
      if (auto* d = std::get_if<double>(&wv); d && std::isnan(*d)) {
        EXPECT_TRUE(std::isnan(std::get<double>(gv))) << "row " << r;
      } else if (auto* fl = std::get_if<float>(&wv); fl && std::isnan(*fl)) {
        EXPECT_TRUE(std::isnan(std::get<float>(gv))) << "row " << r;
      } else {
        EXPECT_TRUE(gv == wv) << "row " << r;
      }
    }
  }
}

TEST(DataJSONTest, RoundTripsEveryTypeAndMetadata) {
  auto f = RichFrame();
  std::string j = MustJSON(*f);
  auto back = MustRead(j);
  ExpectSameFrame(*back, *f);
  EXPECT_EQ(back->Fields[1]->Config, f->Fields[1]->Config);
  // Writing the frame that was read must give the same bytes, which also catches differences that
  // ExpectSameFrame does not look at.
  EXPECT_EQ(MustJSON(*back), j);

  // The same through the Frame member functions and the frames array.
  Frame g;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(g.UnmarshalJSON(*f->MarshalJSON()));
  ExpectSameFrame(g, *f);
  auto frames = MarshalJSON(Frames{f, f});
  ASSERT_TRUE(frames.ok());
  // An array of frames is the texts of the single frames joined by commas, with nothing else
  // added.
  EXPECT_EQ(*frames, "[" + j + "," + j + "]");
  auto list = FramesFromJSON(*frames);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  ExpectSameFrame(*(*list)[1], *f);

  std::string none;
  // A null list is no error and appends nothing, not even an empty array.
  ASSERT_FALSE(AppendFramesJSON(none, nullptr));
  EXPECT_EQ(none, "");
}

TEST(DataJSONTest, ReaderAcceptsKeysInAnyOrder) {
  auto f = RichFrame();
  std::string schema = MustJSON(*f, FrameInclude::kSchemaOnly);
  // Drops the outer braces, leaving a bare "schema" member that can be put in front of each data
  // variant.
  schema = schema.substr(1, schema.size() - 2);  // "schema":{...}
  // Nanos and entities before or after values: the same instants and specials.
  const std::string values =
      R"("values":[[-31536000000,1,1700000000999],[null,null,0.1],[null,1.1,null],[null,5000,null],[-1,0,1],[18446744073709551615,null,0],["","ü","<&>"],[true,null,false],[{"a":1},[],2],[1,null,2]])";
  const std::string nanos =
      R"("nanos":[[1,500000,999999],null,null,[null,7,null],null,null,null,null,null,null])";
  const std::string entities =
      R"("entities":[null,{"NaN":[0],"NegInf":[1]},{"NaN":[2]},null,null,null,null,null,null,null])";
  // Where nanos or entities come before values, the rows they refer to have not been read yet, and
  // the result still has to be the same.
  for (const std::string& data :
       {"{" + values + "," + entities + "," + nanos + "}", "{" + nanos + "," + values + "," + entities + "}",
        "{" + entities + "," + nanos + "," + values + "}"}) {
    auto back = MustRead("{" + schema + ",\"data\":" + data + "}");
    ExpectSameFrame(*back, *f);
  }
  // Data before schema cannot be read.
  auto r = FrameFromJSON(R"({"data":{"values":[[1]]}})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fields is nil, malformed key order or frame without schema");
}

// The first array in values follows looser rules than later ones: strings are parsed as numbers
// and numbers become strings. Each case puts one odd value in that array and expects either a
// converted value or an error.
TEST(DataJSONTest, FirstValuesArrayIsReadLeniently) {
  const std::string schema =
      R"("schema":{"fields":[{"typeInfo":{"frame":"int8"}},{"typeInfo":{"frame":"float64"}},)"
      R"({"typeInfo":{"frame":"string"}},{"typeInfo":{"frame":"uint64"}},{"typeInfo":{"frame":"time.Time"}}]})";
  struct Case {
    std::string first;  // values of the field under test in the first array
    int field;
    std::string error;  // empty: read succeeds
    Value want0;
  };
  // For int8, 257.9 is cut to 257 and then wraps to 1, since 257 - 256 is 1. In a later array an
  // out-of-range int8 is an error, as the case with 300 in BadInputGivesClearErrors shows. The
  // uint64 case passes UINT64_MAX as a string, and the time case drops the fraction of a
  // millisecond.
  std::vector<Case> cases = {
      {R"([257.9])", 0, "", Value(std::int8_t{1})},  // truncated, then narrowed
      {R"(["12"])", 0, "", Value(std::int8_t{12})},
      {R"([true])", 0, "unable to convert int64 in json [bool]", {}},
      {R"(["1.5e3"])", 1, "", Value(1500.0)},
      {R"([{}])", 1, "unable to convert float64 in json [map[string]interface {}]", {}},
      {R"([12.5])", 2, "", Value(std::string("12.5"))},
      {R"(["18446744073709551615"])", 3, "", Value(std::uint64_t{UINT64_MAX})},
      {R"(["x"])", 3, "cannot parse string", {}},
      {R"([1500.7])", 4, "", Value(Time::FromUnixMilli(1500))},
      {R"(["x"])", 4, "error reading time", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::string values = "[";
    for (int i = 0; i < 5; i++) {
      if (i) values += ',';
      values += i == c.field ? c.first : (i == 0 ? "[0]" : "[null]");
    }
    values += "]";
    // The field under test goes first, so swap it into place 0 of the array.
    std::string json = "{" + schema + R"(,"data":{"values":)" + values + "}}";
    // Only the first array is read leniently, so the tested type has to move to the front. For
    // field 3 the types become uint64, float64, string, int8, time.Time, and the values become the
    // tested array, [null], [null], [0], [null].
    if (c.field != 0) {
      // Put the lenient array first by reordering the schema fields too.
      std::vector<std::string> types = {"int8", "float64", "string", "uint64", "time.Time"};
      std::swap(types[0], types[c.field]);
      std::string s = R"("schema":{"fields":[)";
      for (int i = 0; i < 5; i++)
        s += std::string(i ? "," : "") + R"({"typeInfo":{"frame":")" + types[i] + "\"}}";
      s += "]}";
      std::string v = "[" + c.first;
      // The filler follows the type and not the position, because int8 has moved to where the
      // tested field was.
      for (int i = 1; i < 5; i++) v += types[i] == "int8" ? ",[0]" : ",[null]";
      v += "]";
      json = "{" + s + R"(,"data":{"values":)" + v + "}}";
    }
    auto r = FrameFromJSON(json);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Whichever field a case names, its type is in position 0 by now.
      EXPECT_TRUE((*r)->Fields[0]->At(0) == c.want0);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(DataJSONTest, BadInputGivesClearErrors) {
  const std::string schema2 =
      R"({"schema":{"fields":[{"name":"a","typeInfo":{"frame":"float64"}},{"name":"b","typeInfo":{"frame":"float64"}}]},)";
  struct Case {
    std::string json;
    std::string error;
  };
  // The first field gets 100001 values and the second only one, so the mismatch in length has to
  // be caught for long columns too.
  std::string huge = schema2 + R"("data":{"values":[[)";
  for (int i = 0; i < 100000; i++) huge += "1,";
  huge += R"(1],[1]]}})";
  // The first array sets the number of rows. A second array that is shorter fails with "expected
  // array" and one that is longer with "expected close array". The final case, 100000 opening
  // brackets, checks that extreme nesting ends in an error.
  std::vector<Case> cases = {
      {"", "error reading frame"},
      {"{", "error reading"},
      {"[]", "error reading frame"},
      {R"({"schema":{"fields":[{"name":"x"}]}})", "field \"x\" has no type"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"decimal"}}]}})", "unknown field type: decimal"},
      {R"({"schema":{"fields":[]},"data":{"values":[[1]]}})",
       "data has more value arrays than the 0 fields in the schema"},
      {schema2 + R"("data":{"values":[[1,2],[1]]}})", "expected array"},
      {schema2 + R"("data":{"values":[[1,2],[1,2,3]]}})", "expected close array"},
      {schema2 + R"("data":{"values":[[1,2]]}})", "data has 1 value arrays but the schema has 2 fields"},
      {schema2 + R"("data":{"values":[[1],["x"]]}})", "field 1"},
      {schema2 + R"("data":{"values":[[1],[1]],"entities":[{"NaN":[5]}]}})", "entity row 5 out of range"},
      {schema2 + R"("data":{"values":[[1],[1]],"nanos":[[1]]}})", "not a time field"},
      {schema2 + R"("data":{"values":[[1],[1]],"extra":1}})", "unexpected field: extra"},
      {schema2 + R"("data":{"values":[[1],[1]]}, "x":1})", "unexpected field: x"},
      {schema2 + R"("data":{"values":[[1],[1]]}} trailing)", "trailing"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}},{"typeInfo":{"frame":"int8"}}]},"data":{"values":[[1],[300]]}})",
       "overflows"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"bool"}}]},"data":{"values":[[1]]}})",
       "error reading boolean"},
      {R"({"schema":{"meta":{"notices":[{"severity":"fatal"}]},"fields":[]}})",
       "unrecognized notice severity fatal"},
      {huge, "expected array"},
      {std::string(100000, '['), "error reading"},
  };
  for (auto& c : cases) {
    // The trace is cut short because two of the inputs are 100000 characters or longer.
    SCOPED_TRACE(c.json.substr(0, 120));
    auto r = FrameFromJSON(c.json);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    // Truncations of a valid document never crash and always fail.
  }
  std::string good = MustJSON(*RichFrame());
  // Steps of 7 sample the prefixes, starting with the empty one. The loop ends before the full
  // length, which would be accepted.
  for (std::size_t n = 0; n < good.size(); n += 7) {
    auto r = FrameFromJSON(good.substr(0, n));
    EXPECT_FALSE(r.ok()) << "prefix of length " << n << " was accepted";
  }
}

TEST(DataJSONTest, WriterErrorsLeaveOutputUntouched) {
  Frame f;
  // Two rows against one: the writer must refuse, because the arrays in values would not line up.
  f.Fields = {NewField<double>("a", std::nullopt, {1, 2}), NewField<double>("b", std::nullopt, {1})};
  std::string out = "prefix";
  auto err = AppendFrameJSON(out, f);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "frame has different field lengths, field 0 is len 2 but field 1 is len 1");
  EXPECT_EQ(out, "prefix");
  // The schema alone does not need equal lengths.
  EXPECT_TRUE(FrameToJSON(f, FrameInclude::kSchemaOnly).ok());

  Frame bad_config;
  bad_config.Fields = {NewField<double>("a", std::nullopt, {1})};
  FieldConfig c;
  // Invalid raw JSON in a config is an error, unlike an invalid RawMessage in a row, which
  // NumberTimeAndStringForms expects as null.
  c.Custom["x"] = RawMessage{"not json"};
  bad_config.Fields[0]->SetConfig(c);
  out = "[";
  EXPECT_TRUE(AppendFrameJSON(out, bad_config));
  EXPECT_EQ(out, "[");
  // The first frame is valid, so the failure comes from the second one, and the text of the first
  // must not remain in out either.
  Frames list = {NewFrame("ok"), std::make_shared<Frame>(bad_config)};
  EXPECT_TRUE(AppendFramesJSON(out, &list));
  EXPECT_EQ(out, "[");
}

}  // namespace
}  // namespace sdk::data
