/*
 * Tests the JSON reader from syntax check to value access. The CheckJSON tables fix which
 * documents pass and the exact message for those that fail. The later tests read a document with
 * ReadJSON, split it with ObjectMembers and ArrayElements, and decode strings with StringValue, so
 * a mistake in one step also shows in the next. Key matching and trimming are tested on their own
 * with plain strings.
 */
#include "promlib/utils/json.h"

#include <gtest/gtest.h>

#include <string>

namespace promlib::utils {
namespace {

TEST(CheckJSON, AcceptsAnyWellFormedValue) {
  // Two of the numbers do not fit the usual types: 1e400 exceeds the range of a double and the
  // 30-digit integer that of 64 bits. They pass because only the grammar counts.
  const char* docs[] = {
      "{}",
      " [ ] ",
      "null",
      "true",
      "0",
      "-0.5e+10",
      "1e400",
      "123456789012345678901234567890",
      "\"\\u00e9\\n\\/\"",
      "{\"a\":[1,{\"b\":null}],\"a\":2}",
      "\"\xc3\xa9\"",
      "[[[[[]]]]]",
  };
  for (const char* d : docs) EXPECT_FALSE(CheckJSON(d)) << d << ": " << CheckJSON(d).message();
}

TEST(CheckJSON, RejectsMalformedDocumentsWithAReason) {
  struct Case {
    std::string doc;
    const char* message;
  };
  // Input that stops too early gives the end-of-input message, while a wrong byte is named
  // together with what was being read. In "01" the 0 is already a complete number, so the 1 is
  // reported as following the top-level value.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,2,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":[1,2,}", "invalid character '}' looking for beginning of value"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value"},
      {"{\"a\":1}{}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"-", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"\xff\"", "invalid UTF-8 in JSON input"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {std::string(20000, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto err = CheckJSON(c.doc);
    // The assertion stops the test when no error came back, as there is then no message to
    // compare. Printing 40 characters keeps the 20000 brackets of the depth case out of the log.
    ASSERT_TRUE(err) << c.doc.substr(0, 40);
    EXPECT_EQ(err.message(), c.message) << c.doc.substr(0, 40);
  }
}

TEST(ObjectMembers, KeepsOrderDuplicatesAndTextsAsWritten) {
  std::string doc =
      R"( {"a" : 1.50 , "A":"x\u0041", "n":null, "o":{"k":[1, 2]} , "l":[ true ,false], "big":1e400 } )";
  auto top = ReadJSON(doc);
  ASSERT_TRUE(top.ok()) << top.error().message();
  ASSERT_EQ(top->kind, JSONKind::kObject);
  auto members = ObjectMembers(*top);
  ASSERT_TRUE(members.ok()) << members.error().message();
  struct Want {
    const char* key;
    JSONKind kind;
    const char* text;
  };
  const Want want[] = {
      {"a", JSONKind::kNumber, "1.50"},
      {"A", JSONKind::kString, "\"x\\u0041\""},
      {"n", JSONKind::kNull, "null"},
      {"o", JSONKind::kObject, "{\"k\":[1, 2]}"},
      {"l", JSONKind::kArray, "[ true ,false]"},
      {"big", JSONKind::kNumber, "1e400"},
  };
  // This must be an assertion, since the loop below indexes members by the length of want.
  ASSERT_EQ(members->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ((*members)[i].key, want[i].key);
    EXPECT_EQ((*members)[i].value.kind, want[i].kind) << want[i].key;
    EXPECT_EQ((*members)[i].value.text, want[i].text) << want[i].key;
  }
  auto s = StringValue((*members)[1].value);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "xA");
  auto elems = ArrayElements((*members)[4].value);
  ASSERT_TRUE(elems.ok());
  ASSERT_EQ(elems->size(), 2u);
  EXPECT_EQ((*elems)[0].text, "true");
  EXPECT_EQ((*elems)[1].text, "false");
  // Nested values keep pointing into the original document.
  auto inner = ObjectMembers((*members)[3].value);
  ASSERT_TRUE(inner.ok());
  // Comparing addresses rather than characters proves that nothing was copied on the way down, so
  // doc has to outlive each value read from it.
  EXPECT_EQ((*inner)[0].value.text.data(), doc.data() + doc.find("[1, 2]"));
}

TEST(ObjectMembers, EscapedKeysAndWrongKinds) {
  auto top = ReadJSON(R"({"\u0065xpr":"\ud83d\ude00"})");
  ASSERT_TRUE(top.ok());
  auto members = ObjectMembers(*top);
  ASSERT_TRUE(members.ok());
  EXPECT_EQ((*members)[0].key, "expr");
  EXPECT_EQ(*StringValue((*members)[0].value), "\xf0\x9f\x98\x80");
  // These values are built by hand with well-formed text, so it is the kind that makes each
  // accessor refuse.
  EXPECT_FALSE(ObjectMembers(RawJSON{JSONKind::kArray, "[]"}).ok());
  EXPECT_FALSE(ArrayElements(RawJSON{JSONKind::kObject, "{}"}).ok());
  EXPECT_FALSE(StringValue(RawJSON{JSONKind::kNumber, "1"}).ok());
}

TEST(KeyMatches, IgnoresCaseOnly) {
  EXPECT_TRUE(KeyMatches("httpMethod", "httpMethod"));
  EXPECT_TRUE(KeyMatches("HTTPMETHOD", "httpMethod"));
  EXPECT_TRUE(KeyMatches("httpmethod", "httpMethod"));
  // The key starts with the Kelvin sign and ends with the long s, so it has 14 bytes against 11 in
  // the name and a length comparison could not reject it early. The literal is split because the
  // "ee" after \xaa would otherwise be read as more hex digits.
  EXPECT_TRUE(
      KeyMatches("\xe2\x84\xaa"
                 "eepCookie\xc5\xbf",
                 "keepCookies"));
  EXPECT_FALSE(KeyMatches("httpMethod ", "httpMethod"));
  EXPECT_FALSE(KeyMatches("httpMetho", "httpMethod"));
  EXPECT_FALSE(KeyMatches("http_method", "httpMethod"));
  EXPECT_FALSE(KeyMatches("", "expr"));
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\n true \r"), "true");
  // U+00A0 takes two bytes and U+3000 three, so trimming has to remove whole characters from
  // either end.
  EXPECT_EQ(TrimSpace("\xc2\xa0"
                      "1.5\xe3\x80\x80"),
            "1.5");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("x\xc3\xa9"), "x\xc3\xa9");
  // Stray continuation bytes form no character, so they do not count as white space and stay.
  EXPECT_EQ(TrimSpace("\x80\x80"), "\x80\x80");
}

}  // namespace
}  // namespace promlib::utils
