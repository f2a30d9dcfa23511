/*
 * Checks the path allow-list, path escaping, the building of a handler and the relaying done by
 * Execute. The path tests feed tables of inputs straight to the free functions. ExecuteTest talks
 * to a local HTTP server whose handler takes encoding and status from the request's own query, so
 * a test chooses the server's behaviour through the URL it sends. What reached the server is kept
 * in seen_ and what was logged in log_. A test that wants another body sets body_ before calling
 * Execute, because the handler encodes it at request time.
 */
#include "promlib/resource/resource.h"

#include <gtest/gtest.h>

#include "promlib/resource/testing_test_util.h"
#include "sdk/core/format.h"

namespace promlib::resource {
namespace {

namespace core = sdk::core;
namespace httpclient = sdk::backend::httpclient;
using testing::Call;
using testing::FakeServer;
using testing::Header;
using testing::LogRecorder;
using testing::Seen;

TEST(ResourcePathTest, AllowList) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // Refused entries sit close to accepted ones: other letter case, an extra letter at either end,
  // a doubled or trailing slash, a label name spread over two segments. The NUL entry needs its
  // explicit length: 13 bytes of "api/v1/label/", 3 of "a", NUL and "b", and 7 of "/values" make
  // 23. Without it the string would end at the NUL and the entry would be refused merely for being
  // too short.
  const std::vector<Case> cases = {
      {"api/v1/labels", true},
      {"/api/v1/labels", true},
      {"api/v1/label/job/values", true},
      {"api/v1/label/a?b c#d/values", true},  // escaped on the way out
      {"api/v1/query", true},
      {"api/v1/query_range", true},
      {"api/v1/query_exemplars", true},
      {"api/v1/series", true},
      {"api/v1/metadata", true},
      {"api/v1/rules", true},
      {"api/v1/status/buildinfo", true},
      {"api/v1/search/metric_names", true},
      {"api/v1/search/label_names", true},
      {"/api/v1/search/label_values", true},
      {"", false},
      {"/", false},
      {"//api/v1/labels", false},
      {"api/v1/labels/", false},
      {"api//v1/labels", false},
      {"API/v1/labels", false},
      {"api/v1/labelsx", false},
      {"xapi/v1/labels", false},
      {"api/v1/admin/tsdb/delete_series", false},
      {"api/v1/label/a/b/values", false},
      {"api/v1/label/../values", false},
      {"api/v1/label/./values", false},
      {"api/v1/label/%2e%2e/values", false},
      {"api/v1/label/job%2Fx/values", false},
      {"api/v1/labels%3F", false},
      {"api/v1/label/a\\b/values", false},
      {"api/v1/label/a\nb/values", false},
      {"api/v1/label/a\tb/values", false},
      {std::string("api/v1/label/a\0b/values", 23), false},
      {"api/v1/label/a\x7f/values", false},
      {"api/v1/search/other", false},
      {"api/v1/status/config", false},
      {"suggestions", false},
  };
  for (const auto& c : cases) {
    // Quote keeps control bytes readable in the failure message.
    EXPECT_EQ(isAllowedResourcePath(c.path), c.allowed) << core::Quote(c.path);
  }
}

TEST(ResourcePathTest, EscapePathKeepsSlashesAndEscapesEverythingThatCouldEndASegment) {
  // Escaping works on bytes, so the two-byte "é" becomes two escapes, %C3%A9. Characters that are
  // legal inside a path segment, such as "=", "&", "+", ":", "@" and "~", stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1/labels", "/api/v1/labels"},
      {"api/v1/label/job/values", "api/v1/label/job/values"},
      {"api/v1/label/a?b=c&d/values", "api/v1/label/a%3Fb=c&d/values"},
      {"api/v1/label/a#b c/values", "api/v1/label/a%23b%20c/values"},
      {"api/v1/label/\xc3\xa9t\xc3\xa9/values", "api/v1/label/%C3%A9t%C3%A9/values"},
      {"a+b:c@d~e", "a+b:c@d~e"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapePath(in), want) << in;
}

TEST(ResourceTest, NewNeedsAClient) {
  LogRecorder log;
  auto r = New(nullptr, "GET", log.logger, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "parameter 'httpClient' cannot be nil");
}

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pattern includes the /prom prefix of the data source URL, so a request that lost the
    // prefix would miss this handler.
    server_.server.Get(R"(/prom/api/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      seen_.Record(req);
      std::string enc = req.get_param_value("enc");
      // A request without a status parameter is answered with 200; stoi would throw on the empty
      // string.
      res.status = std::stoi(req.get_param_value("status").empty() ? "200" : req.get_param_value("status"));
      res.set_header("X-Server", "prom");
      if (!enc.empty()) res.set_header("Content-Encoding", enc);
      res.set_content(testing::Encode(enc, body_), testing::kOpaqueType);
    });
    server_.Start();
    // The base URL ends in a slash on purpose: the paths expected below have a single slash after
    // /prom.
    res_ = testing::MakeResource(server_.URL("/prom/"), "GET", log_.logger);
  }

  FakeServer server_;
  Seen seen_;
  LogRecorder log_;
  ResourcePtr res_;
  std::string body_ = testing::SampleText(100000);
};

// A refusal is a normal result with status 403 and a JSON message, so r.ok() holds. The zero
// request count at the end proves that the check comes before any traffic.
TEST_F(ExecuteTest, RefusedPathsAre403WithoutReachingTheServer) {
  for (std::string path : {"api/v1/admin/tsdb/snapshot", "api/v1/label/a/b/values", "api/v1/label/../values",
                           "api/v1/label/%2F/values"}) {
    auto r = res_->Execute({}, Call(path, "/" + path));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Status, 403);
    EXPECT_EQ(Header(*r, "Content-Type"), "application/json");
    EXPECT_EQ(r->Body, "{\"message\":\"the requested resource path is not supported by this datasource\"}");
    EXPECT_EQ(log_.Count({"\"@level\":\"error\"", "not supported", "\"path\""}), 1);
    // Cleared so that the count of 1 applies to one path at a time.
    log_.lines.clear();
  }
  EXPECT_EQ(seen_.count, 0);
}

TEST_F(ExecuteTest, BodiesAreDecodedAndFramingHeadersDropped) {
  for (const char* enc : {"", "gzip", "deflate", "br"}) {
    SCOPED_TRACE(enc);
    // The query is written escaped, as a browser sends it; the server must see the parameter name
    // match[] after decoding.
    auto req = Call("/api/v1/labels", std::string("/api/v1/labels?match%5B%5D=up&status=404&enc=") + enc);
    auto r = res_->Execute({}, req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Error statuses of the server are relayed, not turned into errors.
    EXPECT_EQ(r->Status, 404);
    EXPECT_EQ(r->Body, body_);
    EXPECT_EQ(Header(*r, "X-Server"), "prom");
    // These headers describe the body as it was on the wire. Kept beside the decoded body, they
    // would make the receiver decode it again or expect the wrong length.
    EXPECT_EQ(r->Headers.count("Content-Encoding"), 0u);
    EXPECT_EQ(r->Headers.count("Content-Length"), 0u);
    EXPECT_EQ(r->Headers.count("Transfer-Encoding"), 0u);
    EXPECT_EQ(seen_.path, "/prom/api/v1/labels");
    EXPECT_EQ(seen_.Params("match[]"), std::vector<std::string>{"up"});
  }
  // One debug line per call, and the loop makes four calls.
  EXPECT_EQ(log_.Count({"Sending resource query", "\"URL\""}), 4);
}

// Execute fails on an encoding it cannot decode, unlike ExecuteSearch, which passes such a body on
// with its header.
TEST_F(ExecuteTest, UnknownEncodingFails) {
  auto req = Call("api/v1/labels", "/api/v1/labels?enc=compress");
  auto r = res_->Execute({}, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected encoding type \"compress\"");
}

TEST_F(ExecuteTest, DecompressionBombStopsAtTheResponseLimit) {
  // 32 MiB of one letter shrinks to some tens of KiB with gzip, far below the 1 MiB limit set
  // here. The error can therefore come only from counting the decoded bytes.
  body_ = std::string(32 << 20, 'a');
  auto req = Call("api/v1/series", "/api/v1/series?enc=gzip");
  core::Context ctx = httpclient::WithResponseLimit({}, 1 << 20);
  auto r = res_->Execute(ctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), httpclient::ErrResponseBodyTooLarge())) << r.error().message();
}

TEST_F(ExecuteTest, CacheHeader) {
  struct Case {
    std::string value, want_cache, want_control;
  };
  for (const Case& c : std::vector<Case>{{"300", "y", "300"}, {"", "", ""}}) {
    auto req = Call("api/v1/labels", "/api/v1/labels");
    // The request header is set in lower case while the answer is read under its canonical name. A
    // value of "300" comes back as the Cache-Control value, and the cache header itself becomes
    // "y"; without a value neither is set.
    if (!c.value.empty()) req.Headers["x-vistrel-cache"] = {c.value};
    auto r = res_->Execute({}, req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Header(*r, "X-Vistrel-Cache"), c.want_cache);
    EXPECT_EQ(Header(*r, "Cache-Control"), c.want_control);
  }
}

TEST_F(ExecuteTest, PathTextStaysInItsSegment) {
  // Without escaping, "?" would end the path and add a parameter, and "#"
  // would cut the rest of the request off.
  auto r = res_->Execute({}, Call("api/v1/label/a?match[]=x#y z/values", "/api/v1/label/values?limit=5"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(seen_.path, "/prom/api/v1/label/a?match[]=x#y z/values");
  // The raw target shows the escapes, while the path checked above is the decoded form of the same
  // request.
  EXPECT_EQ(seen_.target, "/prom/api/v1/label/a%3Fmatch%5B%5D=x%23y%20z/values?limit=5");
  EXPECT_TRUE(seen_.Params("match[]").empty());
  EXPECT_EQ(seen_.Params("limit"), std::vector<std::string>{"5"});
}

TEST(ExecuteTransportTest, TransportFailureIsWrapped) {
  int port;
  {
    // The server lives just long enough to be given a port. Once it is gone, a connection to that
    // port is expected to fail, which gives a transport error without relying on a fixed port
    // number.
    FakeServer gone;
    gone.Start();
    port = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  LogRecorder log;
  auto res = testing::MakeResource("http://127.0.0.1:" + std::to_string(port), "GET", log.logger);
  auto r = res->Execute({}, Call("api/v1/labels", "/api/v1/labels"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("error querying resource: ", 0), 0u) << r.error().message();
  ASSERT_EQ(r.error().causes().size(), 1u);
}

}  // namespace
}  // namespace promlib::resource
