/*
 * Checks that field settings, value mappings, thresholds and frame metadata turn into the expected
 * JSON text and can be read back. Expected texts are compared byte for byte, so key order, omitted
 * empty values and number formatting all count. The readers are also fed input out of order or
 * with wrong types and unknown names, to fix which input is tolerated and which error message the
 * rest gives. ToJSON carries the field settings cases, while the metadata test reuses one output
 * buffer.
 */
#include "sdk/data/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sdk::data {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// AppendJSON returns an error that tests as false on success, hence EXPECT_FALSE. A failure is
// reported but the text written so far is still returned.
std::string ToJSON(const FieldConfig& c) {
  std::string out;
  EXPECT_FALSE(AppendJSON(out, c));
  return out;
}

TEST(DataConfigTest, FieldConfigWritesKeysInOrderAndOmitsEmpty) {
  EXPECT_EQ(ToJSON(FieldConfig{}), "{}");
  EXPECT_EQ(ToJSON(FieldConfig{.Interval = 15000}), R"({"interval":15000})");
  FieldConfig c;
  c.DisplayName = "d";
  c.DisplayNameFromDS = "up";
  c.Unit = "s";
  // JSON has no infinity, so the minimum must come out as null, while 1e21 switches to exponent
  // form, 1e+21. Filterable is set to false on purpose: a value that was set is written even when
  // it is false.
  c.SetDecimals(2).SetMin(-kInf).SetMax(1e21).SetFilterable(false);
  c.Interval = 0.5;
  // One mapping of each kind. The range leaves To unset, so the expected text has "from":0 but no
  // "to" key.
  c.Mappings = {ValueMapper{{{"1", ValueMappingResult{.Text = "one", .Index = 1}}}},
                RangeValueMapper{.From = 0, .To = std::nullopt, .Result = {.Color = "red"}},
                SpecialValueMapper{.Match = "null", .Result = {.Text = "none"}}};
  c.Thresholds = ThresholdsConfig{"absolute", {{-kInf, "green", ""}, {80, "red", "bad"}}};
  c.Color["mode"] = RawMessage{R"("fixed")"};
  c.Links = {DataLink{.Title = "t", .TargetBlank = true, .URL = "http://x?a=1&b=2"}};
  c.NoValue = "-";
  c.TypeConfig = FieldTypeConfig{EnumFieldConfig{.Text = {"a", "b"}}};
  // The blank inside this raw JSON is gone in the expected text, so raw messages are compacted:
  // [1, 2] becomes [1,2].
  c.Custom["k"] = RawMessage{"[1, 2]"};
  EXPECT_EQ(
      ToJSON(c),
      R"({"displayName":"d","displayNameFromDS":"up","filterable":false,"unit":"s","decimals":2,)"
      R"("min":null,"max":1e+21,"interval":0.5,"mappings":[{"type":"value","options":{"1":{"text":"one","index":1}}},)"
      R"({"type":"range","options":{"from":0,"result":{"color":"red"}}},)"
      R"({"type":"special","options":{"match":"null","result":{"text":"none"}}}],)"
      R"("thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"},{"value":80,"color":"red","state":"bad"}]},)"
      R"("color":{"mode":"fixed"},"links":[{"title":"t","targetBlank":true,"url":"http://x?a=1\u0026b=2"}],)"
      R"("noValue":"-","type":{"enum":{"text":["a","b"]}},"custom":{"k":[1,2]}})");

  // And it reads back to the same value, with -Infinity for null numbers.
  auto back = FieldConfigFromJSON(ToJSON(c));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Comparing the two texts covers every written key at once; the next check is needed because
  // null alone does not show which number was read.
  EXPECT_EQ(ToJSON(*back), ToJSON(c));
  EXPECT_EQ(*back->Min, -kInf);
}

TEST(DataConfigTest, ConfFloat64) {
  EXPECT_EQ(*ConfFloat64FromJSON("null"), -kInf);
  EXPECT_EQ(*ConfFloat64FromJSON("2.5"), 2.5);
  // The input is a JSON string including its quotes, and the message quotes that raw text again,
  // which gives the escaped inner quotes.
  auto bad = ConfFloat64FromJSON(R"("x")");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(strconv.ParseFloat: parsing "\"x\"": invalid syntax)");
  FieldConfig c;
  // Both infinities are written as null, so the text alone does not tell them apart.
  c.SetMax(kInf);
  EXPECT_EQ(ToJSON(c), R"({"max":null})");
}

TEST(DataConfigTest, MappingsAndThresholdsReaders) {
  // Options before type still decode into the right kind; quotes are trimmed.
  auto m = ValueMappingsFromJSON(R"([{"options":{"match":"nan","result":{"text":"x"}},"type":"special"},
                                     {"type":"range","options":{"from":null,"to":5,"result":{}}}])");
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(std::get<SpecialValueMapper>((*m)[0]).Match, "nan");
  EXPECT_EQ(*std::get<RangeValueMapper>((*m)[1]).To, 5);
  // A null bound of a range reads as absent, unlike a null threshold or minimum, which becomes
  // -kInf.
  EXPECT_FALSE(std::get<RangeValueMapper>((*m)[1]).From);

  auto unknown = ValueMappingsFromJSON(R"([{"type":"regex","options":{}}])");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown mapping type: regex");

  auto t =
      ThresholdsConfigFromJSON(R"({"mode":"percentage","steps":[{"value":"x","color":"g"},{"value":10}]})");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->Steps[0].Value, -kInf);  // a non-number value is skipped
  EXPECT_EQ(t->Steps[1].Value, 10);
  // An unknown key inside a step is an error, while a value of the wrong type, as above, is not.
  auto extra = ThresholdsConfigFromJSON(R"({"steps":[{"value":1,"size":2}]})");
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().message(), "unexpected field: size");
}

TEST(DataConfigTest, FrameMetaAndNotices) {
  FrameMeta m;
  std::string out;
  // The type version is written even when it is 0.0; the other members of an empty FrameMeta leave
  // no key.
  ASSERT_FALSE(AppendJSON(out, m));
  EXPECT_EQ(out, R"({"typeVersion":[0,0]})");

  m.Type = "numeric-multi";
  m.TypeVersion = {0, 1};
  m.PreferredVisualization = "graph";
  m.PreferredVisualizationPluginID = "p";
  // The second notice has a severity outside the named ones, which is written as an empty string
  // instead of failing.
  m.Notices = {Notice{NoticeSeverity::kWarning, "w"},
               Notice{static_cast<NoticeSeverity>(7), "odd", "l", InspectType::kStats}};
  m.UniqueRowIDFields = {0, 2};
  QueryStat st;
  st.Unit = "ms";
  st.Value = 1.5;
  m.Stats = {st};
  out.clear();
  ASSERT_FALSE(AppendJSON(out, m));
  EXPECT_EQ(
      out,
      R"({"type":"numeric-multi","typeVersion":[0,1],"stats":[{"unit":"ms","value":1.5}],)"
      R"("notices":[{"severity":"warning","text":"w"},{"severity":"","text":"odd","link":"l","inspect":4}],)"
      R"("preferredVisualisationType":"graph","preferredVisualisationPluginId":"p","uniqueRowIdFields":[0,2]})");

  // The notice with the unnamed severity is dropped before the round trip, because its empty
  // severity text does not carry the number 7.
  m.Notices.pop_back();
  out.clear();
  ASSERT_FALSE(AppendJSON(out, m));
  auto back = FrameMetaFromJSON(out);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace sdk::data
