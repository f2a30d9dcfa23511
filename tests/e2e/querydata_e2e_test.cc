// Query execution against a real Prometheus 2.42: floats backfilled from an
// OpenMetrics file at known past times, and a native histogram with
// exemplars scraped from a small Go exporter. With native histograms on,
// 2.42 keeps no classic bucket series, so the exemplars checked are the
// counter's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "promlib/querydata/querydata.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace httpclient = sdk::backend::httpclient;
using sdk::backend::TimePoint;

// Backfilled series: e2e_temp{room="a"} = 0.5 * i and {room="b"} = 2 * i at
// base + i minutes, i = 0..60; base is six hours ago on a whole minute, well
// outside the head block.
constexpr int kPoints = 61;

class QueryDataE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::PrometheusServer::Available() || !fs::exists(EXPORTER_BINARY)) return;
    dir_ = fs::temp_directory_path() / ("querydata_e2e_" + std::to_string(getpid()));
    fs::create_directories(dir_ / "data");
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    base_ = (now.count() - 6 * 3600) / 60 * 60;
    {
      std::ofstream om(dir_ / "data.om");
      om << "# TYPE e2e_temp gauge\n";
      for (int i = 0; i < kPoints; ++i) {
        om << "e2e_temp{room=\"a\"} " << 0.5 * i << " " << base_ + 60 * i << "\n";
        om << "e2e_temp{room=\"b\"} " << 2 * i << " " << base_ + 60 * i << "\n";
      }
      om << "# EOF\n";
    }
    std::string cmd = "promtool tsdb create-blocks-from openmetrics " + (dir_ / "data.om").string() + " " +
                      (dir_ / "data").string() + " > " + (dir_ / "promtool.log").string() + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    int port = testsupport::FreePort();
    exporter_ = fork();
    if (exporter_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string p = std::to_string(port);
      execl(EXPORTER_BINARY, EXPORTER_BINARY, p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    testsupport::PrometheusOptions opts;
    opts.extra_args = {"--enable-feature=exemplar-storage,native-histograms"};
    opts.data_dir = (dir_ / "data").string();
    opts.config_yaml =
        "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: exporter\n"
        "    static_configs:\n      - targets: ['127.0.0.1:" +
        std::to_string(port) + "']\n";
    server_ = new testsupport::PrometheusServer();
    auto err = server_->Start(opts);
    ASSERT_FALSE(err) << err.message() << server_->log();
    // Wait for a scrape that carried the histogram and its exemplars.
    std::string last;
    for (int i = 0; i < 60; ++i) {
      auto r = server_->Get("/api/v1/query_exemplars", {{"query", "{job=\"exporter\"}"},
                                                        {"start", std::to_string(now.count() - 600)},
                                                        {"end", std::to_string(now.count() + 600)}});
      auto h = server_->Get("/api/v1/query", {{"query", "e2e_latency_seconds"}});
      if (r.ok() && r->body.find("trace_id") != std::string::npos && h.ok() &&
          h->body.find("\"histogram\"") != std::string::npos) {
        return;
      }
      last = (r.ok() ? r->body : r.error().message()) + "\n" + (h.ok() ? h->body : h.error().message());
      std::this_thread::sleep_for(500ms);
    }
    FAIL() << "no scrape with exemplars and a native histogram:\n" << last << "\n" << server_->log();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    if (exporter_ > 0) {
      kill(exporter_, SIGKILL);
      waitpid(exporter_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "prometheus or the exporter is not available";
  }

  static std::shared_ptr<promlib::querydata::QueryData> Executor(const std::string& method) {
    sdk::backend::DataSourceInstanceSettings settings;
    settings.URL = server_->url();
    auto http = httpclient::New(httpclient::Options{});
    EXPECT_TRUE(http.ok());
    sdk::backend::log::Logger quiet([](std::string_view) {}, sdk::backend::log::Level::kError);
    return *promlib::querydata::New(*http, method, "", "1s", quiet, settings, {});
  }
  static sdk::backend::DataQuery Query(std::string ref, std::string json, TimePoint from, TimePoint to) {
    sdk::backend::DataQuery q;
    q.RefID = std::move(ref);
    q.JSON = std::move(json);
    q.Interval = 60s;
    q.MaxDataPoints = 1000;
    q.TimeRange = {from, to};
    return q;
  }
  static TimePoint Base() { return TimePoint(std::chrono::seconds(base_)); }

  static inline fs::path dir_;
  static inline std::int64_t base_ = 0;
  static inline pid_t exporter_ = -1;
  static inline testsupport::PrometheusServer* server_ = nullptr;
};

TEST_F(QueryDataE2E, RangeAndInstantValuesMatchTheBackfill) {
  for (std::string method : {"GET", "POST"}) {
    auto qd = Executor(method);
    sdk::backend::QueryDataRequest req;
    req.Queries.push_back(
        Query("R", R"({"expr":"e2e_temp","range":true,"interval":"1m","legendFormat":"{{room}}"})", Base(),
              Base() + 60min));
    const std::string instant = R"j({"expr":"sum(e2e_temp)","instant":true})j";
    req.Queries.push_back(Query("I", instant, Base(), Base() + 30min));
    req.Queries.push_back(
        Query("BAD", R"({"expr":"e2e_temp[5m]","range":true,"interval":"1m"})", Base(), Base() + 60min));
    auto resp = qd->Execute({}, req);
    ASSERT_TRUE(resp.ok());

    const auto& r = resp->Responses.at("R");
    ASSERT_FALSE(r.Error) << r.Error.message();
    ASSERT_EQ(r.Frames.size(), 2u);
    for (const auto& f : r.Frames) {
      const auto& value = *f->Fields.at(1);
      EXPECT_EQ(value.Name, "e2e_temp");
      std::string room = value.Labels->at("room");
      EXPECT_EQ(value.Config->DisplayNameFromDS, room);
      const auto& times = f->Fields[0]->Values<sdk::data::Time>();
      const auto& values = value.Values<double>();
      ASSERT_EQ(values.size(), static_cast<std::size_t>(kPoints)) << method << " " << room;
      for (int i = 0; i < kPoints; ++i) {
        EXPECT_EQ(times[i], sdk::data::Time::Unix(base_ + 60 * i, 0));
        EXPECT_EQ(values[i], room == "a" ? 0.5 * i : 2.0 * i);
      }
    }

    const auto& in = resp->Responses.at("I");
    ASSERT_FALSE(in.Error) << in.Error.message();
    ASSERT_EQ(in.Frames.size(), 1u);
    EXPECT_EQ(in.Frames[0]->Fields.at(1)->Values<double>(), std::vector<double>{0.5 * 30 + 2.0 * 30});

    const auto& bad = resp->Responses.at("BAD");
    ASSERT_TRUE(bad.Error);
    EXPECT_NE(bad.Error.message().find("range vector"), std::string::npos) << bad.Error.message();
    EXPECT_EQ(bad.Status, 400);
    EXPECT_EQ(bad.ErrorSource.raw(), "downstream");
  }
}

TEST_F(QueryDataE2E, NativeHistogramAndExemplars) {
  auto qd = Executor("POST");
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  sdk::backend::QueryDataRequest req;
  req.Queries.push_back(Query("H", R"({"expr":"e2e_latency_seconds","instant":true})", now - 5min, now));
  req.Queries.push_back(Query("E",
                              R"({"expr":"e2e_requests_total","exemplar":true,"range":true,"interval":"1m"})",
                              now - 10min, now + 1min));
  auto resp = qd->Execute({}, req);

  const auto& h = resp->Responses.at("H");
  ASSERT_FALSE(h.Error) << h.Error.message();
  ASSERT_EQ(h.Frames.size(), 1u);
  const auto& cells = *h.Frames[0];
  EXPECT_EQ(cells.Meta->Type, "heatmap-cells");
  auto [count, idx] = cells.FieldByName("count");
  ASSERT_TRUE(count);
  const auto& counts = count->Values<double>();
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0.0), 16);

  const auto& e = resp->Responses.at("E");
  ASSERT_FALSE(e.Error) << e.Error.message();
  std::shared_ptr<sdk::data::Frame> ex;
  for (const auto& f : e.Frames) {
    if (f->Name == "exemplar") ex = f;
  }
  ASSERT_TRUE(ex) << "no exemplar frame";
  auto [trace, tidx] = ex->FieldByName("trace_id");
  ASSERT_TRUE(trace);
  auto [job, jidx] = ex->FieldByName("job");
  ASSERT_TRUE(job);
  // The counter's one exemplar, scraped once a second: one per minute bucket
  // at most, all alike.
  const auto& traces = trace->Values<std::string>();
  ASSERT_FALSE(traces.empty());
  EXPECT_LE(traces.size(), 12u);
  for (std::size_t i = 0; i < traces.size(); ++i) {
    EXPECT_EQ(traces[i], "count");
    EXPECT_EQ(job->Values<std::string>()[i], "exporter");
    EXPECT_EQ(ex->Fields[1]->Values<double>()[i], 16);
  }
}

}  // namespace
