// The handler against a real Prometheus server that scrapes itself: its
// answers arrive gzip-encoded and must come back decoded and usable.
#include <gtest/gtest.h>

#include <thread>

#include "promlib/resource/resource.h"
#include "promlib/resource/testing_test_util.h"
#include "tests/support/prometheus_server.h"

namespace promlib::resource {
namespace {

using testing::Call;

// One server is started for the whole suite and shared through server_, while each test gets its
// own recorder and resource. When no server is available or it fails to start, server_ stays or
// becomes null and SetUp fails the test, so a missing server is not mistaken for a pass.
class PrometheusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::PrometheusServer::Available()) return;
    server_ = new testsupport::PrometheusServer();
    testsupport::PrometheusOptions opts;
    // A scrape every second makes the first "up" sample appear well within the time that the
    // suggestions test is ready to wait.
    opts.config_yaml = "global:\n  scrape_interval: 1s\n";
    opts.config_yaml +=
        "scrape_configs:\n  - job_name: self\n    static_configs:\n      - targets: ['127.0.0.1:" +
        std::to_string(testsupport::FreePort()) + "']\n";
    if (sdk::core::Error err = server_->Start(opts)) {
      ADD_FAILURE() << err.message();
      // Clearing the pointer after the delete matters: SetUp tests it for null and would otherwise
      // call url() on a destroyed server.
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "no Prometheus server: not installed, or it did not start";
    res_ = testing::MakeResource(server_->url(), "POST", log_.logger);
  }

  static testsupport::PrometheusServer* server_;
  testing::LogRecorder log_;
  ResourcePtr res_;
};
testsupport::PrometheusServer* PrometheusTest::server_ = nullptr;

TEST_F(PrometheusTest, RelayedAnswersAreDecodedJSON) {
  struct Case {
    std::string path, url, want;
  };
  const std::vector<Case> cases = {
      {"api/v1/status/buildinfo", "/api/v1/status/buildinfo", "\"version\":"},
      {"api/v1/labels", "/api/v1/labels", "\"status\":\"success\""},
      {"api/v1/metadata", "/api/v1/metadata", "\"status\":\"success\""},
      {"api/v1/label/job/values", "/api/v1/label/job/values", "\"status\":\"success\""},
      // The server's own error answers are relayed with their status.
      {"api/v1/query", "/api/v1/query?query=sum(", "\"errorType\":\"bad_data\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = res_->Execute({}, Call(c.path, c.url, "GET"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_NE(r->Body.find(c.want), std::string::npos) << r->Body;
    // A body still in gzip form would begin with the byte 0x1f, so the opening brace shows that it
    // was decoded.
    EXPECT_EQ(r->Body.front(), '{');
    // The header has to go together with the encoding, or a client would try to decode plain JSON
    // again.
    EXPECT_EQ(r->Headers.count("Content-Encoding"), 0u);
    // The unclosed "sum(" does not parse, hence 400 for that one path.
    EXPECT_EQ(r->Status, c.path == "api/v1/query" ? 400 : 200);
  }
}

TEST_F(PrometheusTest, SuggestionsNarrowLabelValuesByQueryAndFilter) {
  // The self-scrape target is down (nothing listens on its port), which
  // still gives an "up" series with job="self" after the first scrape.
  std::string body;
  // Polls until the first scrape is stored: 100 tries with 100 ms between them, about ten seconds
  // plus the calls themselves. Only a missing value is retried; an error or another status ends
  // the test at once.
  for (int i = 0; i < 100; ++i) {
    auto req = Call("suggestions", "/suggestions", "POST");
    req.Body =
        R"({"labelName":"job","queries":["up"],"adhocFilters":[{"key":"job","operator":"equals","value":"self"}]})";
    auto r = res_->GetSuggestions({}, req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->Status, 200) << r->Body;
    body = r->Body;
    if (body.find("\"self\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Also catches the loop running out, in which case the last answer is shown in the failure.
  EXPECT_EQ(body, R"({"status":"success","data":["self"]})");

  // Has to come after the wait above: "self" is known to be stored by now, so an empty list is the
  // work of the filter and not of a scrape that has yet to happen.
  auto req = Call("suggestions", "/suggestions", "POST");
  req.Body =
      R"({"labelName":"job","queries":["up"],"adhocFilters":[{"key":"job","operator":"equals","value":"other"}]})";
  auto r = res_->GetSuggestions({}, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // No match is still a success, with an empty array as its data.
  EXPECT_EQ(r->Body, R"({"status":"success","data":[]})");
}

}  // namespace
}  // namespace promlib::resource
