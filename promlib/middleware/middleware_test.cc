/*
 * Checks both middlewares by sending a request through them to a stub that records what arrives,
 * and checks the form helpers directly. Send builds the chain for each call, so a case sees only
 * its own request. The expected URLs fix the order of encoded names as well as their values.
 */
#include "promlib/middleware/middleware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace promlib::middleware {
namespace {

namespace httpclient = sdk::backend::httpclient;

// Sends one request through the middleware and returns what reached the
// next round tripper ("" when nothing did).
struct Sent {
  std::string url;
  int status = 0;
  bool reached = false;
};

// The stub writes to out by reference, which works because the chain is built, used and destroyed
// within this call. A status of 200 comes from the stub; another status was produced by the
// middleware under test.
Sent Send(const httpclient::Middleware& mw, std::string method, std::string url) {
  Sent out;
  auto next = httpclient::RoundTripperFunc([&](const sdk::core::Context&, httpclient::Request req) {
    out.reached = true;
    out.url = req.URL;
    httpclient::Response r;
    r.StatusCode = 200;
    r.Body = httpclient::NewBytesBody(std::make_shared<const std::string>("ok"));
    return sdk::core::Result<httpclient::Response>(std::move(r));
  });
  auto rt = mw.CreateMiddleware(httpclient::Options{}, next);
  httpclient::Request req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  auto resp = rt->RoundTrip(sdk::core::Context(), std::move(req));
  EXPECT_TRUE(resp.ok());
  if (resp.ok()) out.status = resp->StatusCode;
  return out;
}

TEST(CustomQueryParameters, AddsParametersThresholdsAndStats) {
  // The sink discards its text, so the case with a bad escape logs its error without printing.
  sdk::backend::log::Logger quiet([](std::string_view) {}, sdk::backend::log::Level::kError);
  struct Case {
    std::string name, custom;
    double warn, err;
    bool stats;
    std::string url, want;
  };
  const std::string base = "http://h/p/api/v1/";
  // The two pass-through cases expect the URL untouched. In the last one "z=1&a=2" keeps its
  // order, whereas encoding it again would sort a before z.
  std::vector<Case> cases = {
      {"repeated names are appended", "a=1&a=2", 0, 0, false, base + "query?a=0", base + "query?a=0&a=1&a=2"},
      {"thresholds replace custom values", "max_samples_processed_warning_threshold=9&b=x%20y", 1e21, 0.5,
       false, base + "labels",
       base +
           "labels?b=x+y&max_samples_processed_error_threshold=0.5&max_samples_processed_warning_threshold="
           "1000000000000000000000"},
      {"stats on range queries", "", 0, 0, true, base + "query_range?stats=no&query=up",
       base + "query_range?query=up&stats=all"},
      {"no stats on exemplar queries", "", 0, 0, true, base + "query_exemplars?query=up",
       base + "query_exemplars?query=up"},
      {"bad escape disables everything", "a=%zz", 5, 5, true, base + "query?query=up",
       base + "query?query=up"},
      {"inactive when empty", "", 0, 0, false, base + "query?z=1&a=2", base + "query?z=1&a=2"},
  };
  for (const auto& c : cases) {
    auto mw = CustomQueryParameters(quiet, c.custom, c.warn, c.err, c.stats);
    EXPECT_EQ(mw.MiddlewareName(), "prom-custom-query-parameters");
    // The cases go out as POST, which shows that the parameters join the URL query whatever the
    // method.
    EXPECT_EQ(Send(mw, "POST", c.url).url, c.want) << c.name;
  }
}

TEST(ForceHttpGet, AnswersPostWith405) {
  auto mw = ForceHttpGet();
  EXPECT_EQ(mw.MiddlewareName(), "force-http-get");
  Sent post = Send(mw, "POST", "http://h/api/v1/query");
  // The status alone would not prove that the request stayed local, so the stub's flag is checked
  // too.
  EXPECT_FALSE(post.reached);
  EXPECT_EQ(post.status, 405);
  Sent get = Send(mw, "GET", "http://h/api/v1/query");
  EXPECT_TRUE(get.reached);
  EXPECT_EQ(get.status, 200);
}

TEST(Form, EscapesAndParses) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  Values v;
  // Covers a '+' read as a space, an escaped letter, an empty pair between two '&' and a name
  // without '='.
  EXPECT_FALSE(ParseQuery("b=2&a=x+y&a=%41&&c", v));
  EXPECT_EQ(EncodeForm(v), "a=x+y&a=A&b=2&c=");
  Values bad;
  // The semicolon spoils the whole first pair and "%g1" the second, yet parsing goes on and keeps
  // d=4.
  EXPECT_TRUE(ParseQuery("a=1;b=2&c=%g1&d=4", bad));
  EXPECT_EQ(EncodeForm(bad), "d=4");
}

}  // namespace
}  // namespace promlib::middleware
