/*
 * Checks what the client sends to Prometheus, mostly without a network. Table-driven tests give
 * the client a fake transport that stores the outgoing request and answers 200 with an empty body,
 * then compare method, URL, body and headers with literal strings. The query tests share one query
 * whose start and end lie off the step grid, so alignment shows up in the expected numbers. The
 * last test replaces the fake with a local HTTP server and builds the HTTP client from transport
 * options, so the middlewares run as well.
 */
#include "promlib/client/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace promlib::client {
namespace {

using namespace std::chrono_literals;

// Records what the HTTP client was asked to send.
struct Recorder {
  // Holds just the latest request, so tests that look at it use a new Recorder for each case; a
  // leftover from an earlier case can't satisfy a check.
  httpclient::Request last;
  int calls = 0;
  httpclient::ClientPtr Client() {
    // The lambda keeps a raw pointer to this Recorder, so the Recorder must outlive every client
    // made from it and must not be moved meanwhile.
    return std::make_shared<httpclient::Client>(
        httpclient::RoundTripperFunc([this](const sdk::core::Context&, httpclient::Request req) {
          last = std::move(req);
          calls++;
          httpclient::Response r;
          r.StatusCode = 200;
          r.Body = httpclient::NewBytesBody(std::make_shared<const std::string>());
          return sdk::core::Result<httpclient::Response>(std::move(r));
        }),
        0ns);
  }
};

// With a 30s step the range expectations are aligned down: 1700000007 becomes 56666666 * 30 =
// 1699999980, and 1700000100.5 becomes 1700000100. An instant query sends the end as it is,
// fraction included.
models::Query RangeQuery() {
  models::Query q;
  q.Expr = "sum(rate(x[5m])) by (job)";
  q.Step = 30s;
  q.Start = sdk::backend::TimePoint(1700000007s);
  q.End = sdk::backend::TimePoint(1700000100s + 500ms);
  return q;
}

// A request without a body reads as "", so the tables can state one expected string for GET and
// POST alike; null and empty bodies are not told apart.
std::string Body(const httpclient::Request& r) { return r.Body ? *r.Body : ""; }

TEST(Formats, TimeAndStep) {
  EXPECT_EQ(FormatTime(sdk::backend::TimePoint(1700000000s)), "1700000000");
  EXPECT_EQ(FormatTime(sdk::backend::TimePoint(1700000000s + 500ms)), "1700000000.5");
  EXPECT_EQ(FormatTime(sdk::backend::TimePoint(0s)), "0");
  EXPECT_EQ(FormatStep(500ms), "0.5");
  EXPECT_EQ(FormatStep(1min), "60");
  // A microsecond is small enough for many float printers to switch to an exponent; the result has
  // to stay plain decimal.
  EXPECT_EQ(FormatStep(1us), "0.000001");
  EXPECT_EQ(JoinPath("/prometheus/", "api/v1/query"), "/prometheus/api/v1/query");
  // The doubled slash collapses, ".." removes "b", "." vanishes and the trailing slash goes,
  // leaving a, c and d.
  EXPECT_EQ(JoinPath("/a//b/../c/", "./d/"), "/a/c/d");
  // An empty base adds no leading slash, so the result stays relative.
  EXPECT_EQ(JoinPath("", "api/v1/query"), "api/v1/query");
}

TEST(Client, QueryRequests) {
  struct Case {
    std::string name, method, base, timeout, kind;
    std::string want_method, want_url, want_body;
  };
  const std::string start = "1699999980", end = "1700000100";
  // Under POST the parameters travel form-encoded in the body and the base URL's own query stays
  // in the URL. Under GET both are merged into one query sorted by key, where a request parameter
  // replaces a base one of the same name: "query=old" is gone while "a=b" survives.
  std::vector<Case> cases = {
      {"POST range", "POST", "http://h:9/prom/?x=1", "", "range", "POST",
       "http://h:9/prom/api/v1/query_range?x=1",
       "end=" + end + "&query=sum%28rate%28x%5B5m%5D%29%29+by+%28job%29&start=" + start + "&step=30"},
      {"POST range with timeout", "POST", "http://h:9", "20s", "range", "POST",
       "http://h:9/api/v1/query_range",
       "end=" + end + "&query=sum%28rate%28x%5B5m%5D%29%29+by+%28job%29&start=" + start +
           "&step=30&timeout=20s"},
      {"GET range merges base query", "GET", "http://h:9/prom?query=old&a=b", "", "range", "GET",
       "http://h:9/prom/api/v1/query_range?a=b&end=" + end +
           "&query=sum%28rate%28x%5B5m%5D%29%29+by+%28job%29&start=" + start + "&step=30",
       ""},
      {"GET instant keeps the unaligned end", "GET", "http://h:9/", "1m", "instant", "GET",
       "http://h:9/api/v1/query?query=sum%28rate%28x%5B5m%5D%29%29+by+%28job%29&time=1700000100.5&timeout=1m",
       ""},
      // Bytes a path cannot carry raw are escaped, '#' included (sent raw it
      // would start a fragment and drop the API path); escapes stay as written.
      {"base path escaped for the wire", "GET", "http://h:9/my prom#2/a%20b/", "", "instant", "GET",
       "http://h:9/my%20prom%232/a%20b/api/v1/query?query=sum%28rate%28x%5B5m%5D%29%29+by+%28job%29&time="
       "1700000100.5",
       ""},
      {"exemplars carry no step or timeout", "GET", "http://h:9", "1m", "exemplar", "GET",
       "http://h:9/api/v1/query_exemplars?end=" + end +
           "&query=sum%28rate%28x%5B5m%5D%29%29+by+%28job%29&start=" + start,
       ""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Client client(rec.Client(), c.method, c.base, c.timeout);
    auto q = RangeQuery();
    // Any kind other than "range" and "instant" falls through to the exemplar call, so a misspelt
    // kind in the table would test that one.
    auto resp = c.kind == "range"     ? client.QueryRange({}, q)
                : c.kind == "instant" ? client.QueryInstant({}, q)
                                      : client.QueryExemplars({}, q);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().message();
    EXPECT_EQ(rec.last.Method, c.want_method) << c.name;
    EXPECT_EQ(rec.last.URL, c.want_url) << c.name;
    EXPECT_EQ(Body(rec.last), c.want_body) << c.name;
    bool post = c.want_method == "POST";
    // Get yields "" for a header that is not set, which is how the GET cases check that no content
    // type is sent.
    EXPECT_EQ(rec.last.Header.Get("Content-Type"), post ? "application/x-www-form-urlencoded" : "") << c.name;
    // Only the presence of the entry is compared, and only POST requests carry it.
    EXPECT_EQ(rec.last.Header.Has("Idempotency-Key"), post) << c.name;
  }
}

TEST(Client, ResourceRequests) {
  struct Case {
    std::string name, method, call_method, call_url, call_body;
    std::string want_method, want_url, want_body;
  };
  // The configured method and the call's method together decide where the body goes. If either is
  // GET, a GET is sent and the form body's pairs join the query, sorted by key; a body that does
  // not parse is left out and the request still goes. Only when both are POST do body and query
  // pass through untouched, "b=2&a=1" keeping its order.
  std::vector<Case> cases = {
      {"GET call with form body under POST", "POST", "GET", "/api/v1/series?start=1", "match%5B%5D=up", "GET",
       "http://h/p/api/v1/series?match%5B%5D=up&start=1", ""},
      {"bad form body dropped", "POST", "GET", "/api/v1/series?start=1", "a=%zz", "GET",
       "http://h/p/api/v1/series?start=1", ""},
      {"POST call keeps its body and raw query", "POST", "POST", "/api/v1/labels?b=2&a=1", "match[]=up",
       "POST", "http://h/p/api/v1/labels?b=2&a=1", "match[]=up"},
      {"configured GET wins over a POST call", "GET", "POST", "/api/v1/labels", "match%5B%5D=up", "GET",
       "http://h/p/api/v1/labels?match%5B%5D=up", ""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Client client(rec.Client(), c.method, "http://h/p", "");
    sdk::backend::CallResourceRequest call;
    // "/api/v1/" is 8 characters long, so "/api/v1/series?start=1" with '?' at 14 gives substr(8,
    // 6), "series". Without a '?', find returns npos and the huge count is clamped to the end of
    // the string, giving "labels".
    call.Path = "api/v1/" + c.call_url.substr(8, c.call_url.find('?') - 8);
    call.Method = c.call_method;
    call.URL = c.call_url;
    call.Body = c.call_body;
    auto resp = client.QueryResource({}, call);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().message();
    EXPECT_EQ(rec.last.Method, c.want_method) << c.name;
    EXPECT_EQ(rec.last.URL, c.want_url) << c.name;
    EXPECT_EQ(Body(rec.last), c.want_body) << c.name;
    EXPECT_EQ(rec.last.Header.Get("Accept-Encoding"), "gzip") << c.name;
  }
}

TEST(Client, BadURLsAreErrors) {
  // One Recorder serves all the clients here, so its counter covers every attempt and the final
  // zero shows that each was rejected before reaching the transport.
  Recorder rec;
  for (std::string base : {"", "h:9/x", "relative/path", "http://h/\x01", "http://h/%zz"}) {
    Client client(rec.Client(), "GET", base, "");
    EXPECT_FALSE(client.QueryRange({}, RangeQuery()).ok()) << base;
  }
  // The URL is good this time; the space makes the method an invalid HTTP token.
  Client bad_method(rec.Client(), "GE T", "http://h", "");
  EXPECT_FALSE(bad_method.QueryInstant({}, RangeQuery()).ok());
  EXPECT_EQ(rec.calls, 0);
}

// Over a real connection: the marker entry never reaches the server, and
// "force-http-get" in the options stops POSTs from leaving at all.
TEST(Client, WireAndTransportOptions) {
  httplib::Server server;
  std::vector<std::string> seen;
  // Handlers run on the server's threads, so additions to the list are guarded.
  std::mutex mu;
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(req.method + " " + req.path +
                   " idem=" + std::to_string(req.has_header("Idempotency-Key")) + " body=" + req.body);
    res.set_content(R"({"status":"success","data":{"resultType":"vector","result":[]}})", "application/json");
  });
  // Binding comes before the listening thread starts, because the settings below need the port the
  // system picked. Listening blocks, hence the separate thread.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  sdk::backend::DataSourceInstanceSettings settings;
  settings.URL = "http://127.0.0.1:" + std::to_string(port);
  settings.JSONData = "{}";
  sdk::backend::log::Logger quiet([](std::string_view) {}, sdk::backend::log::Level::kError);
  for (std::string method : {"POST", "GET"}) {
    models::PromOptions popts;
    popts.HTTPMethod = method;
    auto opts = CreateTransportOptions({}, settings, popts, quiet);
    ASSERT_TRUE(opts.ok()) << opts.error().message();
    ASSERT_TRUE(opts->Middlewares);
    // The GET configuration adds one middleware to the one that POST also has.
    EXPECT_EQ(opts->Middlewares->size(), method == "GET" ? 2u : 1u);
    EXPECT_TRUE(opts->ForwardHTTPHeaders);
    auto http = httpclient::New(*opts);
    ASSERT_TRUE(http.ok()) << http.error().message();
    // A POST client behind a GET-only configuration shows what force-http-get does.
    Client client(*http, "POST", settings.URL, "");
    auto resp = client.QueryInstant({}, RangeQuery());
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    // The server has no handler that answers 405; together with the single entry in the list, this
    // shows that the second POST was refused on the client side.
    EXPECT_EQ(resp->StatusCode, method == "GET" ? 405 : 200);
    (void)resp->Body->Close();
  }
  // Stopping makes the listening call return, and the join waits for that, so the list can be read
  // below without the lock.
  server.stop();
  t.join();
  ASSERT_EQ(seen.size(), 1u);
  // The first 40 characters end right after "query=sum", before the escaped part of the
  // expression. "idem=0" means the header was absent on arrival.
  EXPECT_EQ(seen[0].substr(0, 40), "POST /api/v1/query idem=0 body=query=sum");
}

}  // namespace
}  // namespace promlib::client
