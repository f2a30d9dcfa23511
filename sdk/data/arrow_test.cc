// Every Arrow file written here is read back by the reference JavaScript
// Arrow implementation (tests/arrowjs) and compared field by field.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "sdk/data/frame.h"

namespace sdk::data {
namespace {

namespace fs = std::filesystem;
// NaN is unequal to itself, so the type table checks it by the text "NaN" that the reader prints,
// not by comparing numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs node on the file and returns what the reference reader saw, as JSON.
std::string ReadWithArrowJS(const std::string& bytes) {
  const fs::path root = PROJECT_SOURCE_DIR;
  const fs::path dir = root / "tests" / "arrowjs";
  // Checked before node is started, so that a missing package is reported with the command that
  // installs it. ADD_FAILURE does not leave the function; the empty string returned next makes the
  // parse in Read fail too.
  if (!fs::exists(dir / "node_modules" / "apache-arrow")) {
    ADD_FAILURE() << "the reference Arrow reader is not installed: run `cd " << dir.string()
                  << " && npm ci` (scripts/install.sh does this)";
    return "";
  }
  // The process id keeps test processes running side by side apart, and the counter does so for
  // the calls within one process.
  static int counter = 0;
  fs::path file = fs::temp_directory_path() /
                  ("sdk_data_arrow_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".arrow");
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before node opens it. Binary mode keeps newline bytes as they are.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Paths are quoted for the shell. Standard error joins standard output, so a stack trace from
  // node ends up in the failure message below.
  std::string cmd = "node '" + (dir / "read.mjs").string() + "' '" + file.string() + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run node";
    return "";
  }
  // The pipe is drained to its end before pclose. Waiting for the child first could hang, since
  // node would block once the pipe was full.
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose waits for node to exit, so the file is removed only after the reader is done with it.
  int rc = pclose(p);
  fs::remove(file);
  // A function that returns a value cannot use the fatal ASSERT macros, so a bad exit status is
  // recorded here and the output is still returned.
  EXPECT_EQ(rc, 0) << "arrow reader failed: " << out;
  return out;
}

// The reader's description, parsed; its parts are compared as minified JSON.
struct Read {
  // The parser owns the memory that doc points into, so the two are kept together and the element
  // must not outlive this object.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  explicit Read(const std::string& json) {
    // The call returns an error code and sets doc only on success; a code of zero converts to
    // false.
    auto err = parser.parse(json).get(doc);
    EXPECT_FALSE(err) << "unreadable reader output: " << json;
  }
  // Returns JSON text, not a decoded value: a row count of 3 comes back as 3, while a name keeps
  // its quotes, so expected strings must include them.
  std::string Part(const char* key) { return simdjson::minify(doc[key]); }
  // Here i is the position of the field in the frame, which is also its position in the file's
  // schema.
  std::string Field(std::size_t i, const char* key) { return simdjson::minify(doc["fields"].at(i)[key]); }
  std::string Column(std::size_t i) { return simdjson::minify(doc["columns"].at(i)); }
};

// Encodes, reads back and parses in one step. When encoding fails the failure is recorded here,
// node is not run, and "{}" lets the parse succeed instead of adding a second error. The error
// message is evaluated only when the check fails.
Read Roundtrip(const Frame& f) {
  auto bytes = f.MarshalArrow();
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return Read(bytes.ok() ? ReadWithArrowJS(*bytes) : "{}");
}

// One row of the type table: a field of each of the 30 types, the Arrow type
// the reader must see and the values it must read.
struct TypeCase {
  std::shared_ptr<Field> field;
  // The reader's own spelling of the type. It does not identify the field type: EnumItemIndex and
  // std::uint16_t both read back as Uint16.
  std::string arrow_type;
  // Compact JSON as printed by the reader. 64-bit integers and timestamps are quoted, since a
  // JavaScript number is exact only up to 2^53, and NaN and the infinities are strings because
  // JSON has no such numbers.
  std::string values;
};

// Each field has three rows, because the test puts them all in one frame and lengths must agree.
// The integer rows include the limits of each type, and each optional column holds at least one
// null. The empty second argument means no label set at all, so no labels entry appears in the
// metadata.
std::vector<TypeCase> TypeCases() {
  using std::nullopt;
  using std::optional;
  Time t1 = Time::FromUnixNano(1000000000);
  // 1500 ns before 1970: a time before the epoch must come back as the negative count "-1500".
  Time before_epoch = Time::FromUnixNano(-1500);
  return {
      {NewField<std::int8_t>("i8", {}, {-128, 0, 127}), "Int8", "[-128,0,127]"},
      {NewField<optional<std::int8_t>>("ni8", {}, {1, nullopt, -1}), "Int8", "[1,null,-1]"},
      {NewField<std::int16_t>("i16", {}, {-32768, 1, 32767}), "Int16", "[-32768,1,32767]"},
      {NewField<optional<std::int16_t>>("ni16", {}, {nullopt, 2, nullopt}), "Int16", "[null,2,null]"},
      {NewField<std::int32_t>("i32", {}, {INT32_MIN, 0, INT32_MAX}), "Int32", "[-2147483648,0,2147483647]"},
      {NewField<optional<std::int32_t>>("ni32", {}, {3, 4, nullopt}), "Int32", "[3,4,null]"},
      {NewField<std::int64_t>("i64", {}, {INT64_MIN, 0, INT64_MAX}), "Int64",
       R"(["-9223372036854775808","0","9223372036854775807"])"},
      {NewField<optional<std::int64_t>>("ni64", {}, {nullopt, -5, 6}), "Int64", R"([null,"-5","6"])"},
      {NewField<std::uint8_t>("u8", {}, {0, 1, 255}), "Uint8", "[0,1,255]"},
      {NewField<optional<std::uint8_t>>("nu8", {}, {nullopt, nullopt, 7}), "Uint8", "[null,null,7]"},
      {NewField<std::uint16_t>("u16", {}, {0, 1, 65535}), "Uint16", "[0,1,65535]"},
      {NewField<optional<std::uint16_t>>("nu16", {}, {8, nullopt, 9}), "Uint16", "[8,null,9]"},
      {NewField<std::uint32_t>("u32", {}, {0, 1, UINT32_MAX}), "Uint32", "[0,1,4294967295]"},
      {NewField<optional<std::uint32_t>>("nu32", {}, {nullopt, 10, 11}), "Uint32", "[null,10,11]"},
      {NewField<std::uint64_t>("u64", {}, {0, 1, UINT64_MAX}), "Uint64",
       R"(["0","1","18446744073709551615"])"},
      {NewField<optional<std::uint64_t>>("nu64", {}, {12, nullopt, nullopt}), "Uint64",
       R"(["12",null,null])"},
      {NewField<float>("f32", {}, {1.5f, static_cast<float>(kNaN), -static_cast<float>(kInf)}), "Float32",
       R"([1.5,"NaN","-Inf"])"},
      {NewField<optional<float>>("nf32", {}, {nullopt, 0.25f, static_cast<float>(kInf)}), "Float32",
       R"([null,0.25,"Inf"])"},
      {NewField<double>("f64", {}, {kInf, -0.0, 1e300}), "Float64", R"(["Inf","-0",1e+300])"},
      {NewField<optional<double>>("nf64", {}, {1.5, nullopt, kNaN}), "Float64", R"([1.5,null,"NaN"])"},
      {NewField<std::string>("s", {}, {"", "héllo wörld", "日本"}), "Utf8", R"(["","héllo wörld","日本"])"},
      {NewField<optional<std::string>>("ns", {}, {nullopt, "", "x"}), "Utf8", R"([null,"","x"])"},
      {NewField<bool>("b", {}, {true, false, true}), "Bool", "[true,false,true]"},
      {NewField<optional<bool>>("nb", {}, {false, nullopt, true}), "Bool", "[false,null,true]"},
      {NewField<Time>("t", {}, {t1, before_epoch, Time::Unix(0, 0)}), "Timestamp<NANOSECOND>",
       R"(["1000000000","-1500","0"])"},
      {NewField<optional<Time>>("nt", {}, {nullopt, t1, nullopt}), "Timestamp<NANOSECOND>",
       R"([null,"1000000000",null])"},
      {NewField<RawMessage>("j", {}, {{R"({"a":1})"}, {""}, {"[1,2]"}}), "Binary",
       R"([{"binary":"{\"a\":1}"},{"binary":""},{"binary":"[1,2]"}])"},
      {NewField<optional<RawMessage>>("nj", {}, {nullopt, RawMessage{"null"}, nullopt}), "Binary",
       R"([null,{"binary":"null"},null])"},
      {NewField<EnumItemIndex>("e", {}, {EnumItemIndex{0}, EnumItemIndex{3}, EnumItemIndex{65535}}), "Uint16",
       "[0,3,65535]"},
      {NewField<optional<EnumItemIndex>>("ne", {}, {nullopt, EnumItemIndex{1}, nullopt}), "Uint16",
       "[null,1,null]"},
  };
}

TEST(DataArrowTest, EveryFieldTypeReadsBackWithTypeNullabilityAndValues) {
  auto cases = TypeCases();
  // Guards the table itself: a row dropped from it would otherwise leave a type untested without
  // any failure.
  ASSERT_EQ(cases.size(), 30u);
  Frame f;
  for (auto& c : cases) f.Fields.push_back(c.field);
  Read r = Roundtrip(f);
  EXPECT_EQ(r.Part("rows"), "3");
  // A frame that has rows is written as a single record batch; one without rows has none, as a
  // later test checks.
  EXPECT_EQ(r.Part("batches"), "1");
  for (std::size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].field->Name);
    EXPECT_EQ(r.Field(i, "name"), "\"" + cases[i].field->Name + "\"");
    EXPECT_EQ(r.Field(i, "type"), "\"" + cases[i].arrow_type + "\"");
    EXPECT_EQ(r.Field(i, "nullable"), cases[i].field->Nullable() ? "true" : "false");
    // With neither labels nor config set, tstype must be the sole metadata entry; an extra key
    // would break this exact comparison.
    EXPECT_EQ(r.Field(i, "metadata"),
              std::string(R"({"tstype":")") + std::string(FrontendTypeName(cases[i].field->Type())) + "\"}");
    EXPECT_EQ(r.Column(i), cases[i].values);
  }
}

// Compares whole metadata objects, so unexpected keys fail as well as missing ones. The meta,
// config and labels values are JSON texts stored as strings, which is why their quotes appear
// escaped in the expected output.
TEST(DataArrowTest, SchemaAndFieldMetadata) {
  auto time = NewField<Time>("time", std::nullopt, {Time::FromUnixNano(1000000000)});
  FieldConfig tc;
  tc.Interval = 15000;
  time->SetConfig(tc);
  auto value = NewField<double>("value", Labels{{"job", "b"}, {"instance", "a<&>"}}, {2});
  FieldConfig vc;
  vc.DisplayNameFromDS = "up";
  value->SetConfig(vc);
  // An empty label set is not the same as no label set: this field gets "labels":"{}", while the
  // time field, built with std::nullopt, has no labels entry.
  auto empty_labels = NewField<double>("", Labels{}, {3});
  Frame f;
  f.Name = "frame \"1\"";
  f.RefID = "A";
  f.Fields = {time, value, empty_labels};
  FrameMeta meta;
  meta.Type = "timeseries-multi";
  meta.TypeVersion = {0, 1};
  meta.ExecutedQueryString = "Expr: up";
  // The blanks inside the raw JSON are deliberate: the expected meta holds the compact form
  // {"resultType":"matrix"}.
  meta.Custom = RawMessage{R"({ "resultType" : "matrix" })"};
  f.Meta = meta;

  Read r = Roundtrip(f);
  EXPECT_EQ(
      r.Part("metadata"),
      R"({"meta":"{\"type\":\"timeseries-multi\",\"typeVersion\":[0,1],\"custom\":{\"resultType\":\"matrix\"},\"executedQueryString\":\"Expr: up\"}","name":"frame \"1\"","refId":"A"})");
  EXPECT_EQ(r.Field(0, "metadata"), R"({"config":"{\"interval\":15000}","tstype":"time"})");
  EXPECT_EQ(
      r.Field(1, "metadata"),
      R"({"config":"{\"displayNameFromDS\":\"up\"}","labels":"{\"instance\":\"a\\u003c\\u0026\\u003e\",\"job\":\"b\"}","tstype":"number"})");
  EXPECT_EQ(r.Field(2, "metadata"), R"({"labels":"{}","tstype":"number"})");
  EXPECT_EQ(r.Field(2, "name"), R"("")");

  // Without meta the schema carries exactly name and refId, even when empty.
  Frame bare;
  bare.Fields = {NewField<double>("x", std::nullopt, {1})};
  EXPECT_EQ(Roundtrip(bare).Part("metadata"), R"({"name":"","refId":""})");
}

// Having no fields and having fields of length 0 both give zero batches. In the second case the
// schema still lists name, type, nullability and tstype, which come from the field type and need
// no values.
TEST(DataArrowTest, FramesWithoutRowsHaveSchemaAndNoRecordBatch) {
  struct Case {
    const char* name;
    std::shared_ptr<Frame> frame;
    std::string fields;
  };
  std::vector<Case> cases = {
      {"no fields", NewFrame("empty"), "[]"},
      {"two empty fields",
       NewFrame("zero", {NewFieldFromFieldType(FieldType::kTime, 0),
                         NewFieldFromFieldType(FieldType::kNullableString, 0)}),
       R"([{"name":"","type":"Timestamp<NANOSECOND>","nullable":false,"metadata":{"tstype":"time"}},{"name":"","type":"Utf8","nullable":true,"metadata":{"tstype":"string"}}])"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = Roundtrip(*c.frame);
    EXPECT_EQ(r.Part("batches"), "0");
    EXPECT_EQ(r.Part("rows"), "0");
    EXPECT_EQ(r.Part("fields"), c.fields);
  }
}

TEST(DataArrowTest, ManyFieldsLongColumnsAndNonASCIINames) {
  // Enough rows that bitmaps and offsets span several chunks and bytes, with
  // lengths that are not multiples of 8.
  constexpr std::size_t kRows = 5003;
  Frame f;
  std::vector<std::string> names;
  // The kinds rotate with i % 4: nullable double, string with a label, nullable bool, int16. That
  // makes 50 columns of each, with neighbours that differ in buffer layout.
  for (int i = 0; i < 200; i++) {
    std::string name = "ƒield-" + std::to_string(i) + "-名前";
    names.push_back(name);
    if (i % 4 == 0) {
      auto field = NewFieldFromFieldType(FieldType::kNullableFloat64, 0);
      auto& v = field->Values<std::optional<double>>();
      for (std::size_t r = 0; r < kRows; r++) {
        // Adding i shifts the nulls from one column to the next: field 0 has them at rows 0, 7, 14
        // and field 4 at rows 3, 10, 17. A validity bitmap taken from the wrong column would show.
        if ((r + i) % 7 != 0)
          v.push_back(static_cast<double>(r) / 8 + i);
        else
          v.push_back(std::nullopt);
      }
      field->Name = name;
      f.Fields.push_back(field);
    } else if (i % 4 == 1) {
      std::vector<std::string> v;
      // Lengths cycle through 0 to 4, so string offsets advance unevenly and some repeat. Field 1
      // holds "", "b", "bb", "bbb", "bbbb" and starts over.
      for (std::size_t r = 0; r < kRows; r++) v.push_back(std::string(r % 5, 'a' + i % 26));
      f.Fields.push_back(NewField(name, Labels{{"i", std::to_string(i)}}, std::move(v)));
    } else if (i % 4 == 2) {
      std::vector<std::optional<bool>> v;
      // Row 0 is null, row 1 false, row 2 true, row 3 null, row 4 true: the validity bits and the
      // value bits follow different patterns, so swapping the two bitmaps would be noticed.
      for (std::size_t r = 0; r < kRows; r++)
        v.push_back(r % 3 == 0 ? std::nullopt : std::optional<bool>(r % 2 == 0));
      f.Fields.push_back(NewField(name, std::nullopt, std::move(v)));
    } else {
      std::vector<std::int16_t> v;
      // The cast wraps on purpose to reach negative values too: in field 199, row 165 is 32835,
      // stored as -32701.
      for (std::size_t r = 0; r < kRows; r++) v.push_back(static_cast<std::int16_t>(r * i));
      f.Fields.push_back(NewField(name, std::nullopt, std::move(v)));
    }
  }
  Read r = Roundtrip(f);
  ASSERT_EQ(r.Part("rows"), std::to_string(kRows));
  for (std::size_t i = 0; i < f.Fields.size(); i++) {
    SCOPED_TRACE(i);
    // Fatal, because comparing values after a name mismatch would set one column against another
    // and report thousands of rows.
    ASSERT_EQ(r.Field(i, "name"), "\"" + names[i] + "\"");
    simdjson::dom::array col;
    ASSERT_FALSE(r.doc["columns"].at(i).get(col));
    std::size_t row = 0;
    for (auto v : col) {
      // At gives a variant, and the alternative it holds picks the comparison. The last branch
      // expects std::int16_t, and std::get throws if the variant holds anything else.
      auto want = f.Fields[i]->At(row);
      if (IsNull(want)) {
        EXPECT_TRUE(v.is_null()) << "row " << row;
      } else if (auto* d = std::get_if<double>(&want)) {
        // Exact equality works here: the values are eighths plus an integer, which a double
        // represents without rounding.
        EXPECT_EQ(double(v), *d) << "row " << row;
      } else if (auto* s = std::get_if<std::string>(&want)) {
        EXPECT_EQ(std::string_view(v), *s) << "row " << row;
      } else if (auto* b = std::get_if<bool>(&want)) {
        EXPECT_EQ(bool(v), *b) << "row " << row;
      } else {
        EXPECT_EQ(int64_t(v), std::get<std::int16_t>(want)) << "row " << row;
      }
      row++;
    }
    // The loop walks what the reader returned, so a column that ended early would pass it
    // unnoticed without this count.
    EXPECT_EQ(row, kRows);
  }
}

TEST(DataArrowTest, TimeZoneIndependentNanoseconds) {
  // 1970-01-01T00:00:01Z is 1e9 ns however it was built.
  Frame f;
  // The third time passes a full second as nanoseconds, which must carry over to the same instant
  // as Unix(1, 0).
  f.Fields = {NewField<Time>("t", std::nullopt,
                             {Time::Unix(1, 0), Time::FromUnixMilli(1000), Time::Unix(0, 1000000000)})};
  EXPECT_EQ(Roundtrip(f).Column(0), R"(["1000000000","1000000000","1000000000"])");
}

// Each frame breaks one rule, and the complete message is compared, so a change of wording in the
// encoder has to be made here as well.
TEST(DataArrowTest, Errors) {
  auto two = NewField<double>("a", std::nullopt, {1, 2});
  auto three = NewField<double>("b", std::nullopt, {1, 2, 3});
  struct Case {
    const char* name;
    Frame frame;
    std::string error;
  };
  Frame lengths;
  lengths.Fields = {two, three};
  Frame nil_field;
  // The null pointer sits behind a valid field; the message must give its zero-based index, 1.
  nil_field.Fields = {two, nullptr};
  Frame bad_meta;
  bad_meta.Fields = {two};
  bad_meta.Meta = FrameMeta{};
  // The raw text is not checked when it is assigned; the error appears when MarshalArrow writes
  // the meta.
  bad_meta.Meta->Custom = RawMessage{"{not json"};
  Frame zero_time;  // the zero instant (year 1) has no nanosecond timestamp
  // A field created with length 1 holds a default Time, the zero instant. Signed 64-bit
  // nanoseconds reach only about 292 years to either side of 1970.
  zero_time.Fields = {NewFieldFromFieldType(FieldType::kTime, 1)};
  std::vector<Case> cases;
  cases.push_back(
      {"lengths", lengths, "frame has different field lengths, field 0 is len 2 but field 1 is len 3"});
  cases.push_back({"nil field", nil_field, "frame's field at index 1 is nil"});
  cases.push_back({"bad meta", bad_meta, "json: error calling MarshalJSON: invalid JSON value"});
  cases.push_back(
      {"zero time", zero_time,
       "time value 0001-01-01T00:00:00Z at row 0 of field \"\" is outside the arrow nanosecond timestamp "
       "range"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.frame.MarshalArrow();
    // Fatal, so that error() is read only from a result that did fail.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Raw JSON is checked for its grammar only: numbers beyond 64 bits or beyond
// a double are valid JSON and pass through untouched.
TEST(DataArrowTest, RawJSONWithHugeNumbers) {
  // The rejected rows each pair a number too large for 64 bits with a grammar fault: a leading
  // zero, a point without digits, an unknown escape, trailing text, an unclosed array. Accepting
  // the large number must not end the check early.
  const struct {
    const char* raw;
    bool ok;
  } cases[] = {
      {R"({"n":49950000000000000000,"e":1e400,"m":[-123456789012345678901234567890.5e-3]})", true},
      {R"({"n":049950000000000000000})", false},
      {R"({"n":99999999999999999999,"x":1.})", false},
      {R"({"n":99999999999999999999,"s":"\q"})", false},
      {R"({"n":99999999999999999999} x)", false},
      {R"([99999999999999999999,)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Frame f;
    f.Fields = {NewField<double>("v", std::nullopt, {1})};
    f.Meta = FrameMeta{};
    f.Meta->Custom = RawMessage{c.raw};
    auto r = f.MarshalArrow();
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) {
      // Finding the digits in the file shows that the number was copied as text; a trip through a
      // double could have printed it in another form.
      EXPECT_NE(Read(ReadWithArrowJS(*r)).Part("metadata").find("49950000000000000000"), std::string::npos);
    }
  }
}

// The list overload must return one file per frame, in input order, each byte for byte what the
// frame's own MarshalArrow gives. A null frame fails the whole call, even though the frame before
// it is valid.
TEST(DataArrowTest, FramesMarshalArrow) {
  auto a = NewFrame("a", {NewField<double>("x", std::nullopt, {1})});
  auto b = NewFrame("b");
  auto ok = MarshalArrow(Frames{a, b});
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], *a->MarshalArrow());
  EXPECT_EQ(Read(ReadWithArrowJS((*ok)[1])).Part("metadata"), R"({"name":"b","refId":""})");

  auto nil = MarshalArrow(Frames{a, nullptr});
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().message(), "frame can not be nil");
}

// Per-thread state carried from one frame to the next (the text of an equal
// meta, reused buffers) must never show up in another frame: every frame
// encodes to the same bytes whatever was encoded before it, and those bytes
// hold its own meta and labels texts.
// Each frame encoded alone, on a thread of its own with nothing encoded
// before.
std::vector<std::string> EncodeEachAlone(const Frames& frames) {
  // Sized up front, so each thread assigns to an existing element and the vector never
  // reallocates.
  std::vector<std::string> alone(frames.size());
  for (std::size_t i = 0; i < frames.size(); i++) {
    // Joined right away, so the threads run one after another. What matters is that each is new
    // and starts with fresh thread-local state. ASSERT_TRUE leaves only the lambda; on failure the
    // entry stays empty and later comparisons with it fail.
    std::thread([&, i] {
      auto bytes = frames[i]->MarshalArrow();
      ASSERT_TRUE(bytes.ok());
      alone[i] = *bytes;
    }).join();
  }
  return alone;
}

// Encodes the frames one after another, one way round: each must come out
// as it did alone.
void ExpectInTurnAsAlone(const Frames& frames, const std::vector<std::string>& alone, bool reverse) {
  for (std::size_t k = 0; k < frames.size(); k++) {
    // With three frames, reverse visits 2, 1, 0. Going both ways gives a frame a different
    // predecessor each time, and so different leftover state.
    const std::size_t i = reverse ? frames.size() - 1 - k : k;
    auto bytes = frames[i]->MarshalArrow();
    // A single condition makes a failure print the frame's index instead of two binary files, and
    // && avoids reading bytes from a failed result.
    EXPECT_TRUE(bytes.ok() && *bytes == alone[i]) << "frame " << i << (reverse ? " in reverse" : "");
  }
}

// Builds frames that resemble each other in chosen ways, records the bytes each gives alone, then
// encodes them in sequence and on two threads against that record. Last, it writes to a meta that
// two frames share.
TEST(DataArrowTest, FramesEncodedInTurnKeepTheirOwnMetaAndLabels) {
  FrameMeta vector_meta;
  vector_meta.Type = "numeric-multi";
  vector_meta.TypeVersion = {0, 1};
  vector_meta.Custom = RawMessage{R"({"resultType":"vector"})"};
  FrameMeta matrix_meta = vector_meta;
  matrix_meta.Custom = RawMessage{R"({"resultType":"matrix"})"};
  // Equal by value, written apart: 0 and -0.
  FrameMeta zero_stat = vector_meta;
  zero_stat.Stats.push_back(QueryStat{});
  FrameMeta minus_zero_stat = zero_stat;
  minus_zero_stat.Stats[0].Value = -0.0;
  // This equality is the trap: reusing the text of an equal meta would print 0 where the frame
  // holds -0, so equality alone cannot justify reuse.
  ASSERT_TRUE(zero_stat == minus_zero_stat);

  // The order matters: an equal meta follows its twin, then come a different one, none, the first
  // again, and finally 0, -0, 0 next to each other.
  const std::optional<FrameMeta> metas[] = {vector_meta, vector_meta, matrix_meta,     std::nullopt,
                                            vector_meta, zero_stat,   minus_zero_stat, zero_stat};
  // Runs parallel to metas, so both arrays need the same number of entries. The explicit length 4
  // counts x, \x01, \x7f and y; the later entries add a byte that is not UTF-8, an empty set, no
  // set and U+2028.
  const std::optional<Labels> labels[] = {
      Labels{{"__name__", "up"}, {"job", "node"}},
      Labels{{"__name__", "up"}, {"job", "node"}, {"instance", "a:9100"}},
      Labels{{"job", "a<b>&\"c\"\\"}},
      Labels{{"city", "Zürich"}, {"ctl", std::string("x\x01\x7fy", 4)}, {"bad", "\xff"}},
      Labels{},
      std::nullopt,
      Labels{{"__name__", "up"}},
      Labels{{"line", "a\u2028b"}},
  };
  Frames frames;
  for (std::size_t i = 0; i < std::size(metas); i++) {
    auto value = NewField<double>("Value", labels[i], {static_cast<double>(i)});
    auto frame =
        NewFrame("", {NewField<Time>("Time", std::nullopt, {Time::FromUnixMilli(1700000000000)}), value});
    frame->RefID = "A";
    if (metas[i]) frame->Meta = *metas[i];
    frames.push_back(frame);
  }
  // The same fields under another name and refId.
  auto twin = NewFrame("twin", frames[0]->Fields);
  twin->RefID = "B";
  frames.push_back(twin);
  // Series frames alike but for their last field's name, labels and config,
  // whose lengths vary by every remainder of 8; and frames that differ
  // elsewhere: the time field's config, the row count, a third field.
  struct Variant {
    std::string value_name;
    std::optional<std::string> display;
    std::size_t label_len;
    double interval;
    std::size_t rows;
    bool third;
  };
  // The first six differ only in their last field. After that the interval changes, then the row
  // count goes to 0 and to 3, and finally a third field is added, so that the value field is no
  // longer the last.
  const Variant variants[] = {
      {"Value", std::nullopt, 3, 15000, 1, false},
      {"up", "a", 4, 15000, 1, false},
      {"", "bb", 5, 15000, 1, false},
      {"node_cpu_seconds_total", "ccc", 6, 15000, 1, false},
      {"Value", std::nullopt, 7, 15000, 1, false},
      {"x", "dddd", 8, 15000, 1, false},
      {"xy", "zz", 9, 30000, 1, false},
      {"xyz", "eeeee", 10, 30000, 0, false},
      {"Value", "f", 11, 30000, 3, false},
      {"Value", "g", 12, 30000, 3, true},
      {"Value", "hh", 0, 30000, 3, true},
  };
  for (const Variant& v : variants) {
    FieldConfig interval;
    interval.Interval = v.interval;
    auto time =
        NewField<Time>("Time", std::nullopt, std::vector<Time>(v.rows, Time::FromUnixMilli(1700000000000)));
    time->SetConfig(interval);
    auto value = NewField<double>(v.value_name, Labels{{"job", std::string(v.label_len, 'j')}},
                                  std::vector<double>(v.rows, 1.5));
    // Without a display name the value field gets no config at all, so its metadata has one entry
    // less than that of its neighbours.
    if (v.display) {
      FieldConfig display;
      display.DisplayNameFromDS = *v.display;
      value->SetConfig(display);
    }
    std::vector<std::shared_ptr<Field>> fields = {time, value};
    if (v.third)
      fields.push_back(NewField<std::string>("note", std::nullopt, std::vector<std::string>(v.rows, "n")));
    auto frame = NewFrame("", fields);
    frame->RefID = "A";
    frame->Meta = vector_meta;
    frames.push_back(frame);
  }
  frames.push_back(NewFrame("no fields"));

  const std::vector<std::string> alone = EncodeEachAlone(frames);
  // Covers only the leading frames, whose index matches metas and labels. Matching the sequences
  // against the files encoded alone would not reveal a text that was wrong in both, so the JSON is
  // searched for directly.
  for (std::size_t i = 0; i < std::size(metas); i++) {
    SCOPED_TRACE(i);
    if (labels[i]) {
      EXPECT_NE(alone[i].find(labels[i]->MarshalJSON()), std::string::npos);
    }
    if (metas[i]) {
      std::string meta_json;
      ASSERT_FALSE(AppendJSON(meta_json, *metas[i]));
      EXPECT_NE(alone[i].find(meta_json), std::string::npos) << meta_json;
    }
  }
  EXPECT_NE(alone[5], alone[6]);  // 0 and -0
  EXPECT_NE(alone[std::size(metas)].find("twin"), std::string::npos);

  // In turn, both ways round, and on two threads at once.
  auto in_turn = [&](bool reverse) { ExpectInTurnAsAlone(frames, alone, reverse); };
  in_turn(false);
  in_turn(true);
  // This thread starts in reverse and the main one forward, and both switch direction each round,
  // so they meet the frames in different orders. They only read frames and alone, which must stay
  // unchanged until the join.
  std::thread other([&] {
    for (int r = 0; r < 50; r++) in_turn(r % 2 == 0);
  });
  for (int r = 0; r < 50; r++) in_turn(r % 2 == 1);
  other.join();

  // A meta shared by two frames, written between their encodings, with
  // stats that print apart when written afresh.
  auto first = NewFrame("", frames[0]->Fields);
  first->Meta = minus_zero_stat;
  auto second = NewFrame("", frames[0]->Fields);
  second->Meta = first->Meta;
  // Confirms that the two frames really share one meta; otherwise the write below could not affect
  // the first frame and the check would prove nothing.
  ASSERT_TRUE(second->Meta.SharesWith(first->Meta));
  auto before = first->MarshalArrow();
  // Writing through the second frame must give it a meta of its own. The first is encoded before
  // and after this write and has to produce identical bytes, its -0 included.
  second->Meta->ExecutedQueryString = "written";
  auto after = second->MarshalArrow();
  auto again = first->MarshalArrow();
  ASSERT_TRUE(before.ok() && after.ok() && again.ok());
  EXPECT_EQ(*again, *before);
  EXPECT_EQ(after->find("written") != std::string::npos, true);
  EXPECT_EQ(before->find("written"), std::string::npos);
}

// Label sets the reader found free of anything to escape are marked so, and
// their text is written straight into the file: the bytes must be those of
// an unmarked equal set, around the lengths where the mark stops applying,
// encoded alone and in turn with unmarked frames of the same shape.
TEST(DataArrowTest, LabelsMarkedPlainWriteTheBytesOfUnmarkedOnes) {
  Frames frames;
  for (std::size_t len : {0, 1, 7, 8, 31, 32, 33, 126, 127, 128, 300}) {
    SCOPED_TRACE(len);
    // The name is one byte longer than the value: at len 126 it has 127 bytes and the set stays
    // marked, at 127 it reaches 128 and the mark is lost although the value is still shorter.
    // Hence the test for len < 127 below.
    const std::string name = "n" + std::string(len, 'n'), value(len, 'v');
    const Labels::Entry entries[] = {{"__name__", "up"}, {name, value}};
    Labels marked;
    // The entries must already be in order; "__name__" comes first because '_' sorts before 'n'.
    // The last argument sets the mark.
    ASSERT_TRUE(marked.AssignSorted(entries, 2, true));
    const Labels unmarked{{"__name__", "up"}, {name, value}};
    // Equality ignores the mark, so the two sets can be told apart only by PlainJSONSize, where 0
    // means unmarked.
    ASSERT_EQ(marked, unmarked);
    EXPECT_EQ(unmarked.PlainJSONSize(), 0u);
    // Only sets whose every name and value is under 128 bytes stay marked.
    if (len < 127) {
      EXPECT_EQ(marked.PlainJSONSize(), unmarked.MarshalJSON().size());
    } else {
      EXPECT_EQ(marked.PlainJSONSize(), 0u);
    }
    // Pushes the marked set first, so even indexes are marked and the next odd index is its
    // unmarked twin; the pairwise comparison below depends on this. It also makes marked and
    // unmarked frames alternate when encoded in turn.
    for (const Labels& l : {marked, unmarked}) {
      frames.push_back(
          NewFrame("", {NewField<Time>("Time", std::nullopt, {Time::FromUnixMilli(1700000000000)}),
                        NewField<double>("Value", l, {1.5})}));
    }
  }
  const std::vector<std::string> alone = EncodeEachAlone(frames);
  for (std::size_t i = 0; i < frames.size(); i += 2) EXPECT_EQ(alone[i], alone[i + 1]) << "frame " << i;
  ExpectInTurnAsAlone(frames, alone, false);
  ExpectInTurnAsAlone(frames, alone, true);
}

TEST(DataArrowTest, FileLayoutIsAlignedAndFramedByMagic) {
  auto f = NewFrame(
      "x", {NewField<std::string>("s", std::nullopt, {"abc"}), NewField<bool>("b", std::nullopt, {true})});
  auto bytes = f->MarshalArrow();
  ASSERT_TRUE(bytes.ok());
  const std::string& b = *bytes;
  // Fatal, since the fixed offsets read below would lie outside a shorter file.
  ASSERT_GT(b.size(), 20u);
  // Six bytes of magic and two of padding, so the first message starts at offset 8. The explicit
  // length keeps the zero bytes, which would otherwise end the literal. The closing magic has no
  // padding.
  EXPECT_EQ(b.substr(0, 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(b.substr(b.size() - 6), "ARROW1");
  EXPECT_EQ(b.substr(8, 4), std::string("\xff\xff\xff\xff", 4));
  // Offset 8 holds the four 0xFF bytes that open a message and offset 12 its length, copied out
  // with memcpy because the char data has no int32 alignment guarantee. The value is read in host
  // byte order, which matches the file on a little-endian machine.
  std::int32_t schema_len;
  std::memcpy(&schema_len, b.data() + 12, 4);
  EXPECT_EQ(schema_len % 8, 0);
  // The record batch message follows the schema message, 8-byte aligned.
  EXPECT_EQ(b.substr(16 + schema_len, 4), std::string("\xff\xff\xff\xff", 4));
}

}  // namespace
}  // namespace sdk::data
