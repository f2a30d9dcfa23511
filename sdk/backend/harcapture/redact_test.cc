// Redaction and body encoding rules, case by case.
#include "sdk/backend/harcapture/redact.h"

#include <gtest/gtest.h>

#include "sdk/backend/harcapture/archive.h"
#include "sdk/backend/harcapture/body.h"

namespace sdk::backend::harcapture {
namespace {

const std::string kJWT = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";

TEST(Redact, URLs) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"http://h/p?query=up&step=15", "http://h/p?query=up&step=15"},
      {"https://u:p@h:9090/p?x=1", "https://REDACTED@h:9090/p?x=1"},
      {"https://token@h/p", "https://REDACTED@h/p"},
      {"http://h/p?TOKEN=a&Api-Key=b&key=c&x-amz-signature=d&code=e&q=f#frag",
       "http://h/"
       "p?TOKEN=REDACTED&Api-Key=REDACTED&key=REDACTED&x-amz-signature=REDACTED&code=REDACTED&q=f#frag"},
      {"http://h/p?access%5Ftoken=a&flag&=v", "http://h/p?access%5Ftoken=REDACTED&flag&=v"},
      {"http://h/p?q=" + kJWT, "http://h/p?q=REDACTED"},
      {"http://h/p@x?y=1", "http://h/p@x?y=1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(Redact, QueryPairsAreDecoded) {
  auto pairs = QueryPairs("http://h/p?query=sum%28up%29+by+(job)&Signature=s&empty=&&flag");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : pairs) got.emplace_back(p.name, p.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"query", "sum(up) by (job)"}, {"Signature", "REDACTED"}, {"empty", ""}, {"flag", ""}}));
  EXPECT_TRUE(QueryPairs("http://h/p").empty());
}

TEST(Redact, Headers) {
  backend::Header h;
  h.Add("Authorization", "Basic dTpw");
  h.Add("Proxy-Authorization", "x");
  h.Add("X-Api-Key", "x");
  h.Add("X-Id-Token", "x");
  h.Add("X-Vistrel-Id", "x");
  h.Add("X-Caller-Token", "x");
  h.Add("X-Forwarded-Authorization", "bearer abc");
  h.Add("X-Other", kJWT);
  h.Add("Location", "https://u:p@h/next?token=t&page=2");
  h.Add("Accept", "application/json");
  h.Add("Accept", "text/plain");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : sdkHeadersToNameValue(h)) got.emplace_back(p.name, p.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Accept", "application/json"},
                     {"Accept", "text/plain"},
                     {"Authorization", "REDACTED"},
                     {"Location", "https://REDACTED@h/next?token=REDACTED&page=2"},
                     {"Proxy-Authorization", "REDACTED"},
                     {"X-Api-Key", "REDACTED"},
                     {"X-Caller-Token", "REDACTED"},
                     {"X-Forwarded-Authorization", "REDACTED"},
                     {"X-Id-Token", "REDACTED"},
                     {"X-Other", "REDACTED"},
                     {"X-Vistrel-Id", "REDACTED"},
                 }));
}

TEST(Redact, Cookies) {
  backend::Header h;
  h.Add("Cookie", "a=1; b = 2 ;c=; ;d");
  h.Add("Set-Cookie", "s=v; Path=/; Secure");
  h.Add("Set-Cookie", "t=; Max-Age=0");
  h.Add("Set-Cookie", "novalue");
  auto names = [](const std::vector<NameValue>& l) {
    std::vector<std::string> out;
    for (const auto& p : l) {
      EXPECT_EQ(p.value, "REDACTED");
      out.push_back(p.name);
    }
    return out;
  };
  EXPECT_EQ(names(RequestCookies(h)), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(names(ResponseCookies(h)), (std::vector<std::string>{"s", "t"}));
}

TEST(Redact, Bodies) {
  const struct {
    std::string in, type, want;
  } cases[] = {
      {"grant_type=password&username=u&password=p&client_secret=s&scope=a+b",
       "application/x-www-form-urlencoded; charset=utf-8",
       "grant_type=password&username=u&password=REDACTED&client_secret=REDACTED&scope=a+b"},
      {"query=up&start=1&end=2", "application/x-www-form-urlencoded", "query=up&start=1&end=2"},
      {"code=abc&redirect_uri=x&assertion=" + kJWT, "Application/X-WWW-Form-Urlencoded",
       "code=REDACTED&redirect_uri=x&assertion=REDACTED"},
      {R"({"access_token" : "a\"b\\", "nested":{"Token":"x","id_token":null},"n":1})", "application/json",
       R"({"access_token" : "REDACTED", "nested":{"Token":"REDACTED","id_token":null},"n":1})"},
      {R"({"data":{"result":[{"metric":{"job":"token"},"value":[1,"2"]}]}})", "application/json",
       R"({"data":{"result":[{"metric":{"job":"token"},"value":[1,"2"]}]}})"},
      {R"({"x":")" + kJWT + R"(","y":"eyJ-not-a-token"})", "", R"({"x":"REDACTED","y":"eyJ-not-a-token"})"},
      // Cut off by the body bound inside a secret.
      {R"({"refresh_token":"abc)", "application/json", R"({"refresh_token":"REDACTED")"},
      {"client_secret=s", "text/plain", "client_secret=s"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactBody(c.in, c.type), c.want) << c.in;
}

TEST(Encode, JSONEscapesAndTheirCount) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\b\t\n\f\r\"\\", R"("\b\t\n\f\r\"\\")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(jsonEscapedLen(c.in), static_cast<std::int64_t>(out.size())) << c.want;
  }
}

TEST(Encode, BodiesAreTextOrBase64) {
  EncodedBody text = encodeBody("h\xc3\xa9llo", -1);
  EXPECT_EQ(text.text, "h\xc3\xa9llo");
  EXPECT_EQ(text.encoding, "");
  EncodedBody cut = encodeBody("abcdef", 4);
  EXPECT_EQ(cut.text, "abcd");
  EncodedBody bin = encodeBody(std::string("\x00\xff\x10", 3), -1);
  EXPECT_EQ(bin.encoding, "base64");
  EXPECT_EQ(bin.text, "AP8Q");
  // Padding for each remainder length.
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode(""), "");
}

}  // namespace
}  // namespace sdk::backend::harcapture
