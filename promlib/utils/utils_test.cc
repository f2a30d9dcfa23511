/*
 * Tests GetJsonData through settings that carry nothing but JSON text. One test checks the
 * resulting map, the other the full error messages, prefix included, and the null document that
 * succeeds.
 */
#include "promlib/utils/utils.h"

#include <gtest/gtest.h>

namespace promlib::utils {
namespace {

sdk::backend::DataSourceInstanceSettings WithJSON(std::string json) {
  sdk::backend::DataSourceInstanceSettings s;
  s.JSONData = std::move(json);
  return s;
}

TEST(GetJsonData, ExactKeysLastDuplicateWins) {
  auto got = GetJsonData(WithJSON(R"({"azureCredentials":{"authType":"msi"},"a":1,"a":"two","A":[true]})"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Four members give three entries: the second "a" replaces the first, while "A" stays a key of
  // its own.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("azureCredentials").kind, JSONKind::kObject);
  EXPECT_EQ(got->at("azureCredentials").raw, R"({"authType":"msi"})");
  EXPECT_EQ(got->at("a").raw, "\"two\"");
  EXPECT_EQ(got->at("A").raw, "[true]");
}

TEST(GetJsonData, Failures) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The first two cases fail in the syntax check; the last two are well-formed JSON and fail for
  // the kind of their top-level value.
  const Case cases[] = {
      {"", "error unmarshalling JSONData: unexpected end of JSON input"},
      {"{", "error unmarshalling JSONData: unexpected end of JSON input"},
      {"[]", "error unmarshalling JSONData: json: cannot unmarshal array into an object of JSON values"},
      {"\"x\"", "error unmarshalling JSONData: json: cannot unmarshal string into an object of JSON values"},
  };
  for (const auto& c : cases) {
    auto got = GetJsonData(WithJSON(c.json));
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_EQ(got.error().message(), c.message);
  }
  auto null_doc = GetJsonData(WithJSON("null"));
  ASSERT_TRUE(null_doc.ok());
  EXPECT_TRUE(null_doc->empty());
}

}  // namespace
}  // namespace promlib::utils
