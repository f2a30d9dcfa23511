/*
 * Exercises columns, label sets, shared settings and frames through their public operations.
 * Column tests change one field step by step and compare its contents, size and error behaviour;
 * the label tests add a randomized run against std::map as the reference. Further tests check that
 * copies share settings until one of them is written to. The frame tests mostly start from Sample,
 * a small three-column frame, and cover row edits, filtering, schema detection and the text table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <utility>

#include "sdk/data/frame.h"

namespace sdk::data {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The steps build on each other, so their order matters. From [0, 0] the column becomes [1.5, 0],
// then [1.5, 0, 2.5], then [1.5, 9, 0, 2.5], and the insert at index 4, equal to the length, adds
// 7 at the end.
TEST(DataFieldTest, NonNullableColumnOperations) {
  auto f = NewFieldFromFieldType(FieldType::kFloat64, 2);
  EXPECT_EQ(f->Len(), 2u);
  EXPECT_EQ(f->Capacity(), 2u);
  f->Set(0, 1.5);
  f->Append(2.5);
  f->Insert(1, 9.0);  // shifts up
  f->Insert(4, 7.0);  // at the end: appends
  EXPECT_EQ(f->Values<double>(), (std::vector<double>{1.5, 9.0, 0.0, 2.5, 7.0}));
  f->Delete(2);
  EXPECT_EQ(f->Values<double>(), (std::vector<double>{1.5, 9.0, 2.5, 7.0}));
  f->Extend(2);
  EXPECT_EQ(f->Len(), 6u);
  EXPECT_TRUE(f->At(5) == Value(0.0));
  // A slot added by Extend in a non-nullable column holds a real zero, not a null.
  EXPECT_FALSE(f->NilAt(5));
  auto [v, ok] = f->ConcreteAt(0);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(v == Value(1.5));
  f->Grow(100);
  // Six values plus the 100 asked for; the room already reserved is counted in, not added on top.
  EXPECT_EQ(f->Capacity(), 106u);
  EXPECT_EQ(f->Len(), 6u);
  f->Clear();
  EXPECT_EQ(f->Len(), 0u);
  EXPECT_EQ(f->Capacity(), 106u);

  try {
    // The column is empty after Clear, so index 1 is already one past the last allowed position,
    // 0.
    f->Insert(1, 1.0);
    FAIL() << "insert past the end accepted";
  } catch (const ContractViolation& e) {
    EXPECT_STREQ(e.what(), "Invalid index; vector length should be greater or equal to that index");
  }
  // Wrong value types and indices are contract violations.
  EXPECT_THROW(f->Append(std::string("x")), ContractViolation);
  EXPECT_THROW(f->Append(Value()), ContractViolation);
  EXPECT_THROW(f->At(0), ContractViolation);
  // Typed access needs the exact element type; a float view of a double column is refused, not
  // converted.
  EXPECT_THROW(f->Values<float>(), ContractViolation);
  EXPECT_THROW(NewFieldFromFieldType(FieldType::kUnknown, 1), ContractViolation);
}

// Covers what differs from a plain column: null as the initial value, null as an accepted input,
// and the ways of reading a null slot.
TEST(DataFieldTest, NullableColumnOperations) {
  auto f = NewFieldFromFieldType(FieldType::kNullableFloat64, 1);
  EXPECT_TRUE(f->NilAt(0));  // new slots are null
  f->Append(2.0);
  f->Append(Value());
  // Turns the initial null into a value, leaving [3, 2, null] for the checks below.
  f->SetConcrete(0, 3.0);
  EXPECT_EQ(f->Len(), 3u);
  EXPECT_TRUE(f->CopyAt(0) == Value(3.0));
  EXPECT_TRUE(IsNull(f->CopyAt(2)));
  auto [zero, ok] = f->ConcreteAt(2);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(zero == Value(0.0));
  // The same null reads as NaN here and as an empty optional in the next line. Only the latter
  // tells it apart from a stored NaN.
  EXPECT_TRUE(std::isnan(*f->FloatAt(2)));
  EXPECT_FALSE(f->NullableFloatAt(2)->has_value());
  // The first star unwraps the Result, the second the optional.
  EXPECT_EQ(**f->NullableFloatAt(1), 2.0);
  f->Extend(2);
  EXPECT_TRUE(f->NilAt(4));
  // SetConcrete takes element values only, so null is refused even though this column could hold
  // it.
  EXPECT_THROW(f->SetConcrete(0, Value()), ContractViolation);

  auto b = NewFieldFromFieldType(FieldType::kNullableBool, 1);
  EXPECT_EQ(*b->FloatAt(0), 0.0);  // a null boolean counts as 0, not NaN
}

TEST(DataFieldTest, FloatAtPerType) {
  struct Case {
    std::shared_ptr<Field> field;
    double want;
    std::string error;
  };
  // The largest uint64 has no exact double and is expected as the nearest one, 2^64. The first
  // time is 1000.9 ms and is cut to 1000; the second is -1.5 ms and becomes -1, not -2.
  std::vector<Case> cases = {
      {NewField<std::int8_t>("", {}, {-3}), -3, ""},
      {NewField<std::uint64_t>("", {}, {UINT64_MAX}), 18446744073709551615.0, ""},
      {NewField<float>("", {}, {0.5f}), 0.5, ""},
      {NewField<std::string>("", {}, {"1.25e2"}), 125, ""},
      {NewField<std::string>("", {}, {"abc"}), 0, "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {NewField<bool>("", {}, {true}), 1, ""},
      {NewField<Time>("", {}, {Time::Unix(1, 900000)}), 1000, ""},       // 1970-01-01T00:00:01.0009Z
      {NewField<Time>("", {}, {Time::FromUnixNano(-1500000)}), -1, ""},  // truncated toward zero
      {NewField<RawMessage>("", {}, {{"1"}}), 0, "unsupported field type json.RawMessage"},
      {NewField<EnumItemIndex>("", {}, {EnumItemIndex{1}}), 0, "unsupported field type enum"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(ItemTypeString(c.field->Type()));
    auto r = c.field->FloatAt(0);
    // An empty error text marks a case that must succeed; otherwise want is not looked at and the
    // message must match.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(DataFieldTest, FieldTypeTable) {
  // Runs over each valid type number. Types come in pairs, with the plain type on the odd number
  // and its nullable twin on the next even one, which the parity check below relies on.
  for (int i = 1; i <= 30; i++) {
    auto t = static_cast<FieldType>(i);
    SCOPED_TRACE(ItemTypeString(t));
    // The item type name must lead back to the same type, so no two types may share a name.
    EXPECT_EQ(FieldTypeFromItemTypeString(ItemTypeString(t)), std::make_pair(t, true));
    EXPECT_EQ(Nullable(t), i % 2 == 0);
    EXPECT_EQ(NullableType(NonNullableType(t)), NullableType(t));
    EXPECT_EQ(NewFieldFromFieldType(t, 3)->Type(), t);
    EXPECT_EQ(NewFieldFromFieldType(t, 3)->Len(), 3u);
    EXPECT_EQ(String(t), "[]" + std::string(ItemTypeString(t)));
  }
  // Aliases are accepted when reading a name, but the names written are the ones ItemTypeString
  // gives.
  EXPECT_EQ(FieldTypeFromItemTypeString("double"), std::make_pair(FieldType::kFloat64, true));
  EXPECT_EQ(FieldTypeFromItemTypeString("time"), std::make_pair(FieldType::kTime, true));
  // An unknown name still returns a type, so callers must look at the flag before using it.
  EXPECT_EQ(FieldTypeFromItemTypeString("foo"), std::make_pair(FieldType::kNullableString, false));
  EXPECT_EQ(ItemTypeString(static_cast<FieldType>(31)), "invalid/unsupported type");
  EXPECT_EQ(String(FieldType::kUnknown), "invalid/unsupported");
  EXPECT_THROW(NullableType(FieldType::kUnknown), ContractViolation);
  EXPECT_TRUE(Numeric(FieldType::kNullableFloat64));
  EXPECT_FALSE(Numeric(FieldType::kString));
}

TEST(DataFieldTest, LabelsTextAndFingerprint) {
  EXPECT_EQ((Labels{{"job", "x"}, {"instance", "y"}}).String(), "instance=y, job=x");
  EXPECT_EQ(Labels().String(), "");
  EXPECT_EQ(Labels().FingerprintString(), "cbf29ce484222325");
  // Without a separator byte both sets would hash the same letters, "ab". With 0xff after each
  // name and value the bytes are a ff b ff against a b ff ff.
  EXPECT_NE((Labels{{"a", "b"}}).Fingerprint(), (Labels{{"ab", ""}}).Fingerprint());
  // FNV-1 over "a" 0xff "b" 0xff, computed by hand step by step.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The literal is split because a hex escape takes all hex digits that follow: "\xffb" would be
  // read as one escape. The unsigned loop variable keeps 0xff from being sign-extended before the
  // XOR.
  for (unsigned char c : std::string("a\xff"
                                     "b\xff"))
    h = (h * 0x100000001b3ULL) ^ c;
  EXPECT_EQ((Labels{{"a", "b"}}).Fingerprint(), h);
  // Names come out sorted whatever the order given, and angle brackets are written as unicode
  // escapes.
  EXPECT_EQ((Labels{{"b", "2"}, {"a", "<1>"}}).MarshalJSON(), R"({"a":"\u003c1\u003e","b":"2"})");
  EXPECT_EQ(Labels().MarshalJSON(), "{}");
  EXPECT_EQ((Labels{{"", ""}}).MarshalJSON(), R"({"":""})");
  EXPECT_EQ((Labels{{"job", "node-exporter-0123456789"}, {"__name__", "up"}, {"x", ""}}).MarshalJSON(),
            R"({"__name__":"up","job":"node-exporter-0123456789","x":""})");
  // The text starts with a bracket to show that AppendJSON adds to what is there and does not
  // replace it.
  std::string text;
  (Labels{{"q", "say \"hi\"\n"}}).AppendJSON(text = "[");
  EXPECT_EQ(text, R"([{"q":"say \"hi\"\n"})");
  Labels big{{"a", "1"}, {"b", "2"}};
  // Containment needs both name and value to match and works in one direction: the smaller set
  // does not contain the bigger one.
  EXPECT_TRUE(big.Contains(Labels{{"a", "1"}}));
  EXPECT_FALSE(big.Contains(Labels{{"a", "2"}}));
  EXPECT_FALSE((Labels{{"a", "1"}}).Contains(big));
  EXPECT_TRUE(Labels::Copy(std::nullopt).empty());
}

TEST(DataFieldTest, LabelsStaySortedAndUnique) {
  Labels l;
  for (auto [k, v] : std::vector<std::pair<const char*, const char*>>{
           {"job", "a"}, {"__name__", "up"}, {"zone", "z"}, {"instance", "i"}, {"job", "b"}}) {
    l.insert_or_assign(k, v);  // last value of a repeated name wins, as when decoding a JSON object
  }
  EXPECT_EQ(l.String(), "__name__=up, instance=i, job=b, zone=z");
  // emplace leaves an existing name alone and reports false, unlike insert_or_assign above.
  EXPECT_FALSE(l.emplace("job", "c").second);
  EXPECT_EQ(l.at("job"), "b");
  l["env"] = "prod";
  EXPECT_EQ(l.begin()->first, "__name__");
  // The new name must land at its sorted place, between __name__ and instance, not at the end.
  EXPECT_EQ(std::next(l.begin(), 1)->first, "env");
  EXPECT_EQ(l.erase("zone"), 1u);
  EXPECT_EQ(l.erase("zone"), 0u);
  EXPECT_EQ(l.find("zone"), l.end());
  EXPECT_THROW(l.at("zone"), std::out_of_range);
  EXPECT_EQ((Labels{{"a", "1"}, {"a", "2"}}).at("a"), "1");  // a list keeps the first, like a map
  // Equality does not depend on the order in which entries were listed or inserted.
  EXPECT_EQ(l, (Labels{{"job", "b"}, {"env", "prod"}, {"instance", "i"}, {"__name__", "up"}}));
}

// Label sets are packed into one block; every change must keep them equal
// to a sorted map of the same entries, whatever their lengths and order.
TEST(DataFieldTest, LabelsBehaveLikeASortedMap) {
  using Map = std::map<std::string, std::string>;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The fixed seed makes each run repeat the same operations, so a failure can be reproduced.
  std::mt19937 rng(7);
  auto text = [&](int max) {
    std::string t(rng() % (max + 1), 'a');
    // Five letters and short names make repeated names frequent, so overwriting and erasing really
    // happen. The zero byte and 0xff catch code that stops at a terminator or compares characters
    // as signed.
    for (char& c : t) c = static_cast<char>("ab\0z\xff"[rng() % 5]);
    return t;
  };
  for (int round = 0; round < 200; round++) {
    Labels l;
    Map want;
    // Half of the values have at most 2 bytes, most of the rest at most 40, and about one in
    // sixteen may reach 300.
    for (int op = 0; op < 40; op++) {
      // Some values run past the one-byte length.
      const std::string name = text(3), value = text(rng() % 2 ? 2 : rng() % 8 ? 40 : 300);
      switch (rng() % 7) {
        case 0:
          EXPECT_EQ(l.emplace(name, value).second, want.emplace(name, value).second);
          break;
        case 1:
        case 2:
          l.insert_or_assign(name, value);
          want.insert_or_assign(name, value);
          break;
        case 3:
          EXPECT_EQ(l.erase(name), want.erase(name));
          break;
        case 4:
          if (!l.empty()) {
            // A value taken from the set itself, under another name.
            const std::string_view own = l.begin()->second;
            // The map is updated first because own points into the label set, and the insert that
            // follows may move or overwrite that storage.
            want.insert_or_assign(name, std::string(own));
            l.insert_or_assign(name, own);
          }
          break;
        case 5: {
          // A whole new set, taken in part from the set itself; accepted
          // only with strictly ascending names.
          std::vector<std::string> names, values;
          for (int i = rng() % 4; i > 0; i--) {
            names.push_back(text(2));
            values.push_back(text(5));
          }
          // Built after names and values have stopped growing, so that references into their
          // strings stay valid.
          std::vector<Labels::Entry> entries;
          for (std::size_t i = 0; i < names.size(); i++) entries.push_back({names[i], values[i]});
          // Appending the set's own first entry makes the input overlap the storage being
          // replaced, and often breaks the ascending order as well.
          if (!l.empty() && rng() % 2) entries.push_back(*l.begin());
          // Finds a neighbouring pair that is not strictly increasing, so equal names count as a
          // failure too. An empty list is ascending and must empty the set.
          const bool ascending = std::adjacent_find(entries.begin(), entries.end(), [](auto& a, auto& b) {
                                   return !(a.first < b.first);
                                 }) == entries.end();
          // Filled before AssignSorted is called, since an entry may refer to the set's old
          // contents.
          Map next;
          for (const auto& e : entries) next.emplace(e.first, e.second);
          EXPECT_EQ(l.AssignSorted(entries.data(), entries.size()), ascending);
          // After a rejected list want keeps its old entries, so the comparison below also proves
          // that the set was left untouched.
          if (ascending) want = next;
          break;
        }
        default:
          l[name] = value;
          want[name] = value;
      }
      ASSERT_EQ(l.size(), want.size());
      Pairs got;
      for (const auto& [k, v] : l) got.emplace_back(k, v);
      // Iterating must yield the same pairs in the same order as the map, which checks sorting and
      // content together.
      ASSERT_EQ(got, Pairs(want.begin(), want.end()));
      for (const auto& [k, v] : want) ASSERT_EQ(l.at(k), v);
      // The last entry is found again after every change (appends rely on it).
      if (!want.empty()) {
        ASSERT_EQ(l.find(want.rbegin()->first)->second, want.rbegin()->second);
      }
    }
    Labels copy(want.begin(), want.end());
    EXPECT_EQ(copy, l);
    if (!want.empty()) {
      auto first = want.begin()->first;
      copy.erase(copy.find(first));
      const Map rest(std::next(want.begin()), want.end());
      // Ordering must agree with the map's lexicographic comparison in both directions. Dropping
      // the first entry makes the two sets differ from the start.
      EXPECT_EQ(copy < l, rest < want);
      EXPECT_EQ(l < copy, want < rest);
    }
  }
}

TEST(DataFieldTest, CopiesShareConfigAndMetaUntilWritten) {
  Field f("v", std::nullopt, std::vector<double>{1});
  f.Config = FieldConfig{.Interval = 1000};
  Field g = f;
  EXPECT_TRUE(f.Config.SharesWith(g.Config));
  // Read through a const reference, because the plain arrow gives write access and may end the
  // sharing that the next line checks.
  EXPECT_EQ(std::as_const(g.Config)->Interval, 1000);
  EXPECT_TRUE(f.Config.SharesWith(g.Config));  // reading keeps sharing
  // Writing through the arrow gives g its own copy first, so f keeps 1000.
  g.Config->Interval = 2000;
  EXPECT_FALSE(f.Config.SharesWith(g.Config));
  EXPECT_EQ(f.Config->Interval, 1000);
  EXPECT_FALSE(f.Config == g.Config);
  Field h = g;
  h.Config = FieldConfig{.Interval = 3000};  // assigning a value never writes into the shared one
  EXPECT_EQ(g.Config->Interval, 2000);
  g.Config = std::nullopt;
  EXPECT_FALSE(g.Config);
  // Two absent configs are equal, whether never set or reset.
  EXPECT_TRUE(Field().Config == g.Config);
  EXPECT_EQ(h.Config->Interval, 3000);

  // Frames handed one meta: each write lands only in the frame written.
  Boxed<FrameMeta> meta = FrameMeta{.Type = "numeric-multi"};
  // Three holders share one meta here: the variable itself, a and b. The checks after the two
  // writes look at all three, so a write that leaks shows up whichever way it goes.
  Frame a, b;
  a.Meta = meta;
  b.Meta = meta;
  a.Meta->ExecutedQueryString = "up";
  b.AppendNotices({Notice{.Text = "n"}});
  EXPECT_EQ(meta->ExecutedQueryString, "");
  EXPECT_TRUE(meta->Notices.empty());
  EXPECT_EQ(a.Meta->ExecutedQueryString, "up");
  EXPECT_TRUE(a.Meta->Notices.empty());
  EXPECT_EQ(b.Meta->ExecutedQueryString, "");
  EXPECT_EQ(b.Meta->Notices.size(), 1u);
  EXPECT_EQ(b.Meta->Type, "numeric-multi");
}

// Three rows with a time, a labelled string and a nullable number that is null in the middle row.
// Each call builds new fields, so tests can change their frame freely.
std::shared_ptr<Frame> Sample() {
  return NewFrame(
      "f", {NewField<Time>("time", std::nullopt, {Time::Unix(1, 0), Time::Unix(2, 0), Time::Unix(3, 0)}),
            NewField<std::string>("s", Labels{{"a", "b"}}, {"x", "y", "z"}),
            NewField<std::optional<double>>("v", std::nullopt, {1.0, std::nullopt, 3.0})});
}

// Rows are named here by their string. The append and insert give v, x, y, z, w; SetRow turns x
// into X, and deleting row 2 removes y, leaving v, X, z, w.
TEST(DataFieldTest, FrameRowOperations) {
  auto f = Sample();
  EXPECT_EQ(f->Rows(), 3u);
  f->AppendRow({Time::Unix(4, 0), std::string("w"), Value()});
  f->InsertRow(0, {Time::Unix(0, 0), std::string("v"), 0.5});
  f->SetRow(1, {Time::Unix(1, 5), std::string("X"), 1.5});
  f->DeleteRow(2);
  EXPECT_EQ(*f->RowLen(), 4u);
  auto row = f->RowCopy(1);
  EXPECT_TRUE(row[0] == Value(Time::Unix(1, 5)));
  EXPECT_TRUE(row[1] == Value(std::string("X")));
  EXPECT_TRUE(row[2] == Value(1.5));
  // The arguments are field first, then row: the number column in row w, which was appended as
  // null.
  EXPECT_TRUE(IsNull(f->At(2, 3)));
  // A row must have one value for each field; a single value for three fields throws.
  EXPECT_THROW(f->AppendRow({1.0}), ContractViolation);

  auto filtered =
      f->FilterRowsByField(2, [](const Value& v) -> sdk::core::Result<bool> { return !IsNull(v); });
  ASSERT_TRUE(filtered.ok());
  // Only w has a null in the tested column, so three of the four rows remain, and the other
  // columns are filtered along with it.
  EXPECT_EQ((*filtered)->Rows(), 3u);
  EXPECT_EQ((*filtered)->Fields[1]->Values<std::string>(), (std::vector<std::string>{"v", "X", "z"}));
  auto failing = f->FilterRowsByField(
      0, [](const Value&) -> sdk::core::Result<bool> { return sdk::core::NewError("stop"); });
  // An error from the callback is passed on and no frame is returned.
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().message(), "stop");

  f->SetRowCapacity(50);
  // The capacity asked for comes on top of the 4 rows present. At least 54 is checked because a
  // vector may reserve more.
  EXPECT_GE(f->Fields[2]->Capacity(), 54u);
  f->Extend(2);
  EXPECT_EQ(f->Rows(), 6u);
  f->Clear();
  EXPECT_EQ(f->Rows(), 0u);
}

TEST(DataFieldTest, FrameQueries) {
  auto f = Sample();
  f->Meta = FrameMeta{.Type = "timeseries-multi", .TypeVersion = {0, 1}};
  f->Fields[0]->SetConfig(FieldConfig{.Interval = 1000});
  // EmptyCopy keeps field types and labels but drops rows, meta and field configs.
  auto copy = f->EmptyCopy();
  EXPECT_FALSE(copy->Meta);
  EXPECT_EQ(copy->Fields.size(), 3u);
  EXPECT_EQ(copy->Rows(), 0u);
  EXPECT_FALSE(copy->Fields[0]->Config);
  EXPECT_TRUE(copy->Fields[0]->Labels && copy->Fields[0]->Labels->empty());  // absent becomes empty
  EXPECT_EQ(copy->Fields[1]->Labels, f->Fields[1]->Labels);
  EXPECT_EQ(copy->Fields[2]->Type(), FieldType::kNullableFloat64);

  EXPECT_EQ(f->FieldByName("s").second, 1);
  // Field names are matched by exact case, and -1 marks a name that was not found.
  EXPECT_EQ(f->FieldByName("S").second, -1);
  EXPECT_EQ(f->TypeIndices({FieldType::kTime, FieldType::kNullableFloat64}), (std::vector<int>{0, 2}));
  auto [type, version] = f->TypeInfo();
  EXPECT_EQ(type, "timeseries-multi");
  EXPECT_EQ(version.String(), "0.1");
  // The first number decides before the second, so 1.0 is greater than 0.9.
  EXPECT_TRUE((FrameTypeVersion{1, 0}).Greater(FrameTypeVersion{0, 9}));
  EXPECT_FALSE(IsKnownType("heatmap-cells"));
  EXPECT_EQ(Kind("heatmap-cells"), "");
  EXPECT_EQ(Kind("numeric-multi"), "numeric");
  EXPECT_TRUE(IsTimeSeries("timeseries-wide"));

  // The count must match the number of fields; the error tests as true here, and the matching call
  // further down returns none.
  auto err = f->SetFieldNames({"a"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "can not set field names, number of names 1 does not match frame field length 3");
  EXPECT_FALSE(f->SetFieldNames({"a", "b", "c"}));
  EXPECT_EQ(f->Fields[2]->Name, "c");

  Frame bare;
  // A frame without meta gets one when its first notice is added.
  bare.AppendNotices({Notice{NoticeSeverity::kError, "x"}});
  ASSERT_TRUE(bare.Meta);
  EXPECT_EQ(bare.Meta->Notices.size(), 1u);
}

// Empty columns are enough, since the schema follows from field types alone. A time and a number
// make a wide series; an added string column makes it long, with the strings as factors.
TEST(DataFieldTest, TimeSeriesSchema) {
  auto t = [] { return NewFieldFromFieldType(FieldType::kTime, 0); };
  auto s = [] { return NewFieldFromFieldType(FieldType::kString, 0); };
  auto v = [] { return NewFieldFromFieldType(FieldType::kFloat64, 0); };
  auto wide = NewFrame("", {t(), v()})->TimeSeriesSchema();
  EXPECT_EQ(wide.Type, TimeSeriesType::kWide);
  EXPECT_EQ(wide.ValueIndices, (std::vector<int>{1}));
  auto lng = NewFrame("", {t(), s(), v()})->TimeSeriesSchema();
  EXPECT_EQ(lng.Type, TimeSeriesType::kLong);
  EXPECT_EQ(lng.FactorIndices, (std::vector<int>{1}));
  EXPECT_EQ(lng.ValueIndices, (std::vector<int>{2}));
  // Either a missing time column or a missing number column means the frame is not a time series.
  EXPECT_EQ(NewFrame("", {v()})->TimeSeriesSchema().Type, TimeSeriesType::kNot);
  EXPECT_EQ(NewFrame("", {t(), s()})->TimeSeriesSchema().Type, TimeSeriesType::kNot);
}

TEST(DataFieldTest, RowLenAndStringTable) {
  Frame f;
  f.Fields = {NewField<double>("a", std::nullopt, {1, 2}), NewField<double>("b", std::nullopt, {1, 2, 3})};
  EXPECT_EQ(f.RowLen().error().message(),
            "frame has different field lengths, field 0 is len 2 but field 1 is len 3");
  // A frame without fields has zero rows and is not an error.
  EXPECT_EQ(Frame().RowLen().value(), 0u);

  auto s = Sample();
  // A limit of 1 is refused, as the last column is needed for the note on left-out fields.
  EXPECT_EQ(s->StringTable(1, -1).error().message(),
            "maxFields must be less than 0 (unlimited) or greather than 2, got 1");
  auto all = s->StringTable(-1, -1);
  ASSERT_TRUE(all.ok());
  // The heading ends where the first plus sign of the table border begins.
  EXPECT_EQ(all->substr(0, all->find('+')), "Name: f\nDimensions: 3 Fields by 3 Rows\n");
  EXPECT_NE(all->find("Labels: a=b"), std::string::npos);
  EXPECT_NE(all->find("Type: []*float64"), std::string::npos);
  EXPECT_NE(all->find("| null"), std::string::npos);
  auto cut = s->StringTable(2, 2);
  ASSERT_TRUE(cut.ok());
  // With a limit of two columns, one shows a field and the other stands for the remaining two of
  // three.
  EXPECT_NE(cut->find("...+2 field..."), std::string::npos);
  EXPECT_EQ(cut->find("| z"), std::string::npos);  // only maxRows-1 rows, then "..."
  EXPECT_NE(cut->find("1970-01-01T00:00:01Z"), std::string::npos);
  EXPECT_EQ(cut->find("1970-01-01T00:00:02Z"), std::string::npos);
}

}  // namespace
}  // namespace sdk::data
