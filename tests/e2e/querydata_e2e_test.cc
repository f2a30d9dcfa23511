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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "promlib/querydata/querydata.h"
#include "tests/support/loaded_prometheus.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace httpclient = sdk::backend::httpclient;
using sdk::backend::TimePoint;

// The range test expects exactly this many values per series, the i-th at base_ + 60 * i seconds.
// A 60-minute window at a 1m step has 61 evaluation times, both ends included, so a change to the
// backfill must keep the count and that window in step.
constexpr int kPoints = testsupport::LoadedPrometheus::kPoints;

// One loaded Prometheus serves the whole suite: the suite setup fills the three static members,
// and SetUp checks them before each test. Tests then pair Executor, which makes a new client and
// query executor on each call, with requests built by Query, so they share the server and its data
// but no executor.
class QueryDataE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = testsupport::LoadedPrometheus::Start(EXPORTER_BINARY);
    // A failed assertion here only leaves this function, with server_ still null. SetUp turns that
    // into a failure of each test before anything dereferences the pointer.
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // Ownership passes to a raw static pointer, which TearDownTestSuite has to delete.
    prom_ = std::move(loaded).value().release();
    // Borrowed from prom_, so it must not be used once prom_ is deleted.
    server_ = &prom_->server();
    base_ = prom_->base();
  }
  static void TearDownTestSuite() {
    // After a failed start prom_ is null, and deleting null does nothing.
    delete prom_;
    prom_ = nullptr;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static std::shared_ptr<promlib::querydata::QueryData> Executor(const std::string& method) {
    sdk::backend::DataSourceInstanceSettings settings;
    settings.URL = server_->url();
    auto http = httpclient::New(httpclient::Options{});
    EXPECT_TRUE(http.ok());
    sdk::backend::log::Logger quiet([](std::string_view) {}, sdk::backend::log::Level::kError);
    return *promlib::querydata::New(*http, method, "", "1s", quiet, settings, {});
  }
  // Interval and MaxDataPoints are the same for every query; a test that needs another step sets
  // it through "interval" in the JSON.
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

  static inline testsupport::LoadedPrometheus* prom_ = nullptr;
  static inline std::int64_t base_ = 0;
  static inline testsupport::PrometheusServer* server_ = nullptr;
};

TEST_F(QueryDataE2E, RangeAndInstantValuesMatchTheBackfill) {
  for (std::string method : {"GET", "POST"}) {
    auto qd = Executor(method);
    sdk::backend::QueryDataRequest req;
    req.Queries.push_back(
        Query("R", R"({"expr":"e2e_temp","range":true,"interval":"1m","legendFormat":"{{room}}"})", Base(),
              Base() + 60min));
    // The j delimiter is needed because the expression ends in )" and would close a plain raw
    // string early.
    const std::string instant = R"j({"expr":"sum(e2e_temp)","instant":true})j";
    req.Queries.push_back(Query("I", instant, Base(), Base() + 30min));
    // This query is meant to fail. It travels with two good ones to show that its error stays
    // under its own RefID while the call as a whole succeeds.
    req.Queries.push_back(
        Query("BAD", R"({"expr":"e2e_temp[5m]","range":true,"interval":"1m"})", Base(), Base() + 60min));
    auto resp = qd->Execute({}, req);
    ASSERT_TRUE(resp.ok());

    const auto& r = resp->Responses.at("R");
    ASSERT_FALSE(r.Error) << r.Error.message();
    // One frame per room. In each, field 0 holds the times and field 1 the values.
    ASSERT_EQ(r.Frames.size(), 2u);
    for (const auto& f : r.Frames) {
      const auto& value = *f->Fields.at(1);
      EXPECT_EQ(value.Name, "e2e_temp");
      std::string room(value.Labels->at("room"));
      EXPECT_EQ(value.Config->DisplayNameFromDS, room);
      const auto& times = f->Fields[0]->Values<sdk::data::Time>();
      const auto& values = value.Values<double>();
      ASSERT_EQ(values.size(), static_cast<std::size_t>(kPoints)) << method << " " << room;
      for (int i = 0; i < kPoints; ++i) {
        EXPECT_EQ(times[i], sdk::data::Time::Unix(base_ + 60 * i, 0));
        // Multiples of 0.5 and 2.0 are exact in a double, so plain equality works. At i = 30, room
        // a holds 15 and the other room 60.
        EXPECT_EQ(values[i], room == "a" ? 0.5 * i : 2.0 * i);
      }
    }

    const auto& in = resp->Responses.at("I");
    ASSERT_FALSE(in.Error) << in.Error.message();
    ASSERT_EQ(in.Frames.size(), 1u);
    // The value belongs to the end of the query's range, Base() + 30min: 15 + 60 = 75. Evaluated
    // at the start, the sum would be 0.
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
  // The tick of system_clock differs between platforms, so the time is brought to nanoseconds
  // explicitly.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  sdk::backend::QueryDataRequest req;
  req.Queries.push_back(Query("H", R"({"expr":"e2e_latency_seconds","instant":true})", now - 5min, now));
  req.Queries.push_back(
      Query("HR", R"({"expr":"e2e_latency_seconds","range":true,"interval":"15s"})", now - 2min, now + 1min));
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
  // The cells of a single instant add up to all observations: 10 + 5 + 1 = 16. The range query has
  // cells for several steps, so this total is checked on the instant only.
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0.0), 16);

  // Every cell, of the instant and of each step of the range, holds one of
  // the exporter's observations between its bounds, with that one's count.
  const std::pair<double, double> observed[] = {{0.05, 10}, {0.5, 5}, {2, 1}};
  for (const char* ref : {"H", "HR"}) {
    SCOPED_TRACE(ref);
    const auto& r = resp->Responses.at(ref);
    ASSERT_FALSE(r.Error) << r.Error.message();
    ASSERT_EQ(r.Frames.size(), 1u);
    const auto& f = *r.Frames[0];
    auto y_min_field = f.FieldByName("yMin").first, y_max_field = f.FieldByName("yMax").first,
         n_field = f.FieldByName("count").first;
    ASSERT_TRUE(y_min_field && y_max_field && n_field);
    const auto& y_min = y_min_field->Values<double>();
    const auto& y_max = y_max_field->Values<double>();
    const auto& n = n_field->Values<double>();
    ASSERT_EQ(y_min.size(), n.size());
    ASSERT_FALSE(n.empty());
    // A set, because a range repeats the same observations at each step.
    std::set<double> seen;
    for (std::size_t i = 0; i < n.size(); ++i) {
      int matches = 0;
      for (const auto& [obs, want] : observed) {
        // Buckets exclude their lower bound and include the upper one. This matters for 0.5 and 2:
        // powers of two are themselves bucket bounds at schemas from 0 upward, and with the
        // comparisons swapped they would be looked for in the next cell up.
        if (y_min[i] < obs && obs <= y_max[i]) {
          ++matches;
          seen.insert(obs);
          EXPECT_EQ(n[i], want) << "(" << y_min[i] << ", " << y_max[i] << "]";
        }
      }
      // Zero matches would mean a cell where nothing was observed, two a cell wide enough to merge
      // separate observations.
      EXPECT_EQ(matches, 1) << "(" << y_min[i] << ", " << y_max[i] << "]";
    }
    // The loop only proves that each cell is right; this proves that no observation lacks a cell.
    EXPECT_EQ(seen.size(), 3u);
  }

  const auto& e = resp->Responses.at("E");
  ASSERT_FALSE(e.Error) << e.Error.message();
  std::shared_ptr<sdk::data::Frame> ex;
  for (const auto& f : e.Frames) {
    // Exemplars share the RefID with the frames of the range query, so theirs is picked out by
    // name.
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
  // Without this, an empty frame would pass the loop below unchecked.
  ASSERT_FALSE(traces.empty());
  // The window runs from 10 minutes before now to 1 minute after, 11 minutes in all, which can
  // touch at most 12 one-minute buckets.
  EXPECT_LE(traces.size(), 12u);
  for (std::size_t i = 0; i < traces.size(); ++i) {
    EXPECT_EQ(traces[i], "count");
    EXPECT_EQ(job->Values<std::string>()[i], "exporter");
    EXPECT_EQ(ex->Fields[1]->Values<double>()[i], 16);
  }
}

}  // namespace
