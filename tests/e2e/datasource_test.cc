// The data source end to end: the plugin binary started through the plugin
// framework client, answering health checks, query batches and resource
// calls against a real Prometheus loaded with known data; every Arrow frame
// read back with the reference JavaScript Arrow reader.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include "backend.pb.h"
#include "tests/host/host_client.h"
#include "tests/support/loaded_prometheus.h"

namespace {

using testsupport::CallOptions;
using testsupport::HostProcess;
using testsupport::LoadedPrometheus;
namespace fs = std::filesystem;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the reference Arrow reader saw in one file.
struct ArrowView {
  std::string json;
  // doc points into memory the parser owns, so the two stay together in one object; parsing again
  // with this parser would invalidate doc and the arrays taken from it.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string field_name(std::size_t i) {
    return std::string(doc["fields"].at(i)["name"].get_string().value());
  }
  std::string field_type(std::size_t i) {
    return std::string(doc["fields"].at(i)["type"].get_string().value());
  }
  // A missing key, or a field without metadata, reads as empty text instead of throwing, so a
  // caller's comparison fails with a readable message.
  std::string field_meta(std::size_t i, const char* key) {
    auto v = doc["fields"].at(i)["metadata"][key];
    return v.error() ? "" : std::string(v.get_string().value());
  }
  std::string meta(const char* key) {
    auto v = doc["metadata"][key];
    return v.error() ? "" : std::string(v.get_string().value());
  }
  std::int64_t rows() { return doc["rows"].get_int64().value(); }
  simdjson::dom::array column(std::size_t i) { return doc["columns"].at(i).get_array().value(); }
};

// Reads frame bytes with the npm package apache-arrow.
std::unique_ptr<ArrowView> ReadArrow(const std::string& bytes) {
  // The process id keeps parallel test processes apart. Within a process the name repeats, so
  // calls must follow one another.
  std::string path = ::testing::TempDir() + "frame_" + std::to_string(getpid()) + ".arrow";
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  std::string reader = std::string(PROJECT_SOURCE_DIR) + "/tests/arrowjs/read.mjs";
  // stderr joins the output so that a failing reader's message shows up in the test failure; it
  // also means that a warning printed on success would break the JSON parse below.
  std::string cmd = "node " + reader + " " + path + " 2>&1";
  auto view = std::make_unique<ArrowView>();
  FILE* p = popen(cmd.c_str(), "r");
  char buf[65536];
  std::size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) view->json.append(buf, n);
  int status = p ? pclose(p) : -1;
  fs::remove(path);
  // EXPECT and a null return, because a fatal assertion can't be used in a function that returns a
  // value; callers assert on the pointer.
  EXPECT_EQ(status, 0) << view->json;
  if (status != 0) return nullptr;
  if (view->parser.parse(view->json).get(view->doc)) {
    ADD_FAILURE() << "reader output is not JSON: " << view->json;
    return nullptr;
  }
  return view;
}

// The Prometheus is started once and shared by the suite. Each test gets a plugin process of its
// own, so no data-source instance made in one test carries over to the next.
class DataSource : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = LoadedPrometheus::Start(EXPORTER_BINARY);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    prom_ = std::move(loaded).value().release();
  }
  static void TearDownTestSuite() {
    delete prom_;
    prom_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(prom_, nullptr);
    testsupport::HostOptions opts;
    opts.plugin_path = PLUGIN_BINARY;
    opts.log_path = ::testing::TempDir() + "datasource_plugin_" + std::to_string(getpid()) + ".log";
    auto host = HostProcess::Start(opts);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(host).value();
  }

  // updated is the version of the settings. The plugin goes by it, not by the URL, when it decides
  // whether to keep its instance, as SettingsChangeReplacesTheInstance shows, so a new URL needs a
  // new number.
  static pluginv2::PluginContext Context(const std::string& url, std::int64_t updated = 1) {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("vistrel-nimbral-datasource");
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(7);
    ds->set_uid("e2e");
    ds->set_name("Workspace");
    ds->set_url(url);
    ds->set_jsondata(R"({"httpMethod":"POST","timeInterval":"1s"})");
    ds->set_lastupdatedms(updated);
    return pc;
  }

  // Each URL is a new settings version, as the host sends after an edit.
  pluginv2::CheckHealthResponse Health(const std::string& url) {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = Context(url, ++version_);
    auto r = host_->Call("/pluginv2.Diagnostics/CheckHealth", req.SerializeAsString());
    pluginv2::CheckHealthResponse out;
    // Two levels of success: r.ok() says that the host tool carried out the call, r->ok that the
    // call itself ended well. The message is taken from the level that failed.
    EXPECT_TRUE(r.ok() && r->ok) << (r.ok() ? r->message : r.error().message());
    if (r.ok()) out.ParseFromString(r->response);
    return out;
  }

  // query must already be percent-encoded, as it goes into the URL unchanged. The call is a
  // streamed one and only its first message is read; with no message the code stays 0, so the
  // caller's check of the code fails.
  pluginv2::CallResourceResponse Resource(const std::string& path, const std::string& query = "") {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = Context(prom_->url());
    req.set_path(path);
    req.set_method("GET");
    req.set_url(path + (query.empty() ? "" : "?" + query));
    CallOptions stream;
    stream.stream = true;
    auto r = host_->Call("/pluginv2.Resource/CallResource", req.SerializeAsString(), stream);
    pluginv2::CallResourceResponse out;
    EXPECT_TRUE(r.ok() && r->ok) << (r.ok() ? r->message : r.error().message());
    if (r.ok() && !r->responses.empty()) out.ParseFromString(r->responses.front());
    return out;
  }

  static inline LoadedPrometheus* prom_ = nullptr;
  std::unique_ptr<HostProcess> host_;
  // Health increments before use, so its first version is 101, clear of the 1 and 2 that the tests
  // pass to Context.
  std::int64_t version_ = 100;
};

TEST_F(DataSource, HealthChecks) {
  auto ok = Health(prom_->url());
  EXPECT_EQ(ok.status(), pluginv2::CheckHealthResponse::OK) << ok.message();
  EXPECT_EQ(ok.message(), "Successfully queried the Prometheus API.");
  EXPECT_EQ(ok.jsondetails(), R"({"application":"Prometheus","features":{"rulerApiEnabled":false}})");

  // A wrong URL (no Prometheus API under it) and a server that is down.
  testsupport::PrometheusServer gone;
  // Start returns an error that is false on success. Starting and stopping a server yields an
  // address where nothing listens any more, which gives a refused connection instead of a
  // time-out.
  ASSERT_FALSE(gone.Start());
  std::string down_url = gone.url();
  gone.Stop();
  // Each message says what went wrong before the fixed text.
  const struct {
    std::string url, cause;
  } failures[] = {
      {prom_->url() + "/not-prometheus", "404 Not Found"},
      {down_url, "connection refused"},
  };
  for (const auto& c : failures) {
    auto bad = Health(c.url);
    EXPECT_EQ(bad.status(), pluginv2::CheckHealthResponse::ERROR) << c.url;
    const std::string suffix = " - There was an error returned querying the Prometheus API.";
    // Strictly longer, so that some cause stands before the fixed text; it also keeps the unsigned
    // subtraction below from wrapping.
    ASSERT_GT(bad.message().size(), suffix.size()) << bad.message();
    EXPECT_EQ(bad.message().substr(bad.message().size() - suffix.size()), suffix) << bad.message();
    EXPECT_NE(bad.message().find(c.cause), std::string::npos) << bad.message();
  }
}

TEST_F(DataSource, QueryBatchAsArrowFrames) {
  std::int64_t base_ms = prom_->base() * 1000;
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = Context(prom_->url());
  auto add = [&](const char* ref, const char* json, std::int64_t from, std::int64_t to) {
    auto* q = req.add_queries();
    q->set_refid(ref);
    q->set_json(json);
    q->set_intervalms(60000);
    q->set_maxdatapoints(1000);
    q->mutable_timerange()->set_fromepochms(from);
    q->mutable_timerange()->set_toepochms(to);
  };
  add("R", R"({"expr":"e2e_temp","range":true,"interval":"1m","legendFormat":"{{room}}"})", base_ms,
      base_ms + 3600 * 1000);
  // The j delimiter is needed because the expression holds )" which would end a plain raw string.
  add("I", R"j({"expr":"sum(e2e_temp)","instant":true})j", base_ms, base_ms + 1800 * 1000);
  // The range ends a minute past the present, so even when cut back to a whole minute it still
  // covers the latest scrape.
  add("E", R"({"expr":"e2e_requests_total","exemplar":true,"range":true,"interval":"1m"})", NowMs() - 600000,
      NowMs() + 60000);
  add("H", R"({"expr":"e2e_latency_seconds","instant":true})", NowMs() - 300000, NowMs());
  // A selector with [5m] yields a range vector, which Prometheus doesn't accept in a range query.
  add("BAD", R"({"expr":"e2e_temp[5m]","range":true})", base_ms, base_ms + 3600 * 1000);
  auto r = host_->Call("/pluginv2.Data/QueryData", req.SerializeAsString());
  ASSERT_TRUE(r.ok() && r->ok) << (r.ok() ? r->message : r.error().message());
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(resp.ParseFromString(r->response));
  // Also counts BAD: a failed query still has an entry. Checked before at(), which doesn't
  // tolerate a missing key.
  ASSERT_EQ(resp.responses().size(), 5u);

  // Range: one frame per room, 61 points each, values as backfilled.
  const auto& range = resp.responses().at("R");
  ASSERT_TRUE(range.error().empty()) << range.error();
  EXPECT_EQ(range.status(), 200);
  ASSERT_EQ(range.frames_size(), 2);
  for (const auto& bytes : range.frames()) {
    auto v = ReadArrow(bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->meta("refId"), "R");
    EXPECT_EQ(v->field_name(0), "Time");
    EXPECT_EQ(v->field_name(1), "e2e_temp");
    EXPECT_NE(v->field_type(0).find("Timestamp"), std::string::npos) << v->field_type(0);
    EXPECT_EQ(v->field_type(1), "Float64");
    std::string labels = v->field_meta(1, "labels");
    bool room_a = labels.find("\"room\":\"a\"") != std::string::npos;
    ASSERT_EQ(v->rows(), LoadedPrometheus::kPoints) << labels;
    auto times = v->column(0);
    auto values = v->column(1);
    for (int i = 0; i < LoadedPrometheus::kPoints; i++) {
      // For i = 2 the time is base + 120 s, in nanoseconds, and the value is 1.0 in room a and 4.0
      // in room b. Nanosecond epochs exceed the integers a double holds exactly, hence the
      // comparison as text.
      EXPECT_EQ(std::string(times.at(i).get_string().value()),
                std::to_string((prom_->base() + 60 * i) * 1000000000LL));
      EXPECT_EQ(values.at(i).get_double().value(), room_a ? 0.5 * i : 2.0 * i);
    }
  }

  // Instant: the sum at base + 30 minutes.
  const auto& instant = resp.responses().at("I");
  ASSERT_TRUE(instant.error().empty()) << instant.error();
  ASSERT_EQ(instant.frames_size(), 1);
  auto iv = ReadArrow(instant.frames(0));
  ASSERT_TRUE(iv);
  // Point 30 of both rooms: 15 + 60 = 75. The evaluation time is the end of the query's range,
  // base + 1800 s.
  EXPECT_EQ(iv->column(1).at(0).get_double().value(), 0.5 * 30 + 2.0 * 30);

  // Exemplars: a frame named "exemplar" carrying the counter's trace id.
  const auto& ex = resp.responses().at("E");
  ASSERT_TRUE(ex.error().empty()) << ex.error();
  // The checks sit inside loops that skip what doesn't match, so without these flags an answer
  // with no exemplar frame or no trace_id field would pass.
  bool found = false, traced = false;
  for (const auto& bytes : ex.frames()) {
    auto v = ReadArrow(bytes);
    ASSERT_TRUE(v);
    if (v->meta("name") != "exemplar") continue;
    found = true;
    for (std::size_t f = 0; f < v->doc["fields"].get_array().value().size(); f++) {
      if (v->field_name(f) != "trace_id") continue;
      traced = true;
      auto col = v->column(f);
      ASSERT_GT(col.size(), 0u);
      for (auto cell : col) EXPECT_EQ(std::string(cell.get_string().value()), "count");
      // The exemplar's value: the counter's 16 observations.
      for (auto cell : v->column(1)) EXPECT_EQ(cell.get_double().value(), 16);
    }
  }
  EXPECT_TRUE(found) << "no exemplar frame";
  EXPECT_TRUE(traced) << "no trace_id field in the exemplar frame";

  // Native histogram: heatmap cells whose counts add up to the 16 observations.
  const auto& hist = resp.responses().at("H");
  ASSERT_TRUE(hist.error().empty()) << hist.error();
  ASSERT_EQ(hist.frames_size(), 1);
  auto hv = ReadArrow(hist.frames(0));
  ASSERT_TRUE(hv);
  EXPECT_NE(hv->meta("meta").find("heatmap-cells"), std::string::npos) << hv->meta("meta");
  // One instant holds one histogram, so its cells add up to the number of observations. Without a
  // count field the total stays 0 and the test fails.
  double total = 0;
  for (std::size_t f = 0; f < hv->doc["fields"].get_array().value().size(); f++) {
    if (hv->field_name(f) != "count") continue;
    for (auto cell : hv->column(f)) total += cell.get_double().value();
  }
  EXPECT_EQ(total, 16);

  // A query Prometheus rejects fails alone, blamed downstream.
  const auto& bad = resp.responses().at("BAD");
  EXPECT_NE(bad.error().find("range vector"), std::string::npos) << bad.error();
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.errorsource(), "downstream");
}

TEST_F(DataSource, ResourceCalls) {
  auto labels = Resource("api/v1/labels");
  EXPECT_EQ(labels.code(), 200);
  EXPECT_NE(labels.body().find("\"room\""), std::string::npos) << labels.body();

  auto values = Resource("api/v1/label/room/values");
  EXPECT_EQ(values.code(), 200);
  EXPECT_NE(values.body().find(R"(["a","b"])"), std::string::npos) << values.body();

  std::string range =
      "start=" + std::to_string(prom_->base()) + "&end=" + std::to_string(prom_->base() + 3600);
  auto series = Resource("api/v1/series", "match%5B%5D=e2e_temp&" + range);
  EXPECT_EQ(series.code(), 200);
  EXPECT_NE(series.body().find(R"("room":"a")"), std::string::npos) << series.body();

  auto metadata = Resource("api/v1/metadata");
  EXPECT_EQ(metadata.code(), 200);
  EXPECT_NE(metadata.body().find("e2e_latency_seconds"), std::string::npos) << metadata.body();

  // Paths outside the allow-list never reach the server.
  for (const char* path : {"api/v1/admin/tsdb/delete_series", "api/v1/labels/../admin/tsdb/snapshot",
                           "api/v1/label/room%2F..%2F/values"}) {
    // Three ways out of the allow-list: a path that isn't on it, a climb with .. from an allowed
    // prefix, and an encoded slash inside a label name. The exact body shows that the refusal
    // comes from the plugin and isn't an answer relayed from Prometheus.
    auto refused = Resource(path);
    EXPECT_EQ(refused.code(), 403) << path << ": " << refused.body();
    EXPECT_EQ(refused.body(),
              R"({"message":"the requested resource path is not supported by this datasource"})")
        << path;
  }
}

TEST_F(DataSource, SettingsChangeReplacesTheInstance) {
  testsupport::PrometheusServer gone;
  ASSERT_FALSE(gone.Start());
  std::string down_url = gone.url();
  gone.Stop();
  // Returns a copy of the answer, because resp ends with the call.
  auto query = [&](const std::string& url, std::int64_t updated) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = Context(url, updated);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"j({"expr":"sum(e2e_temp)","instant":true})j");
    q->mutable_timerange()->set_fromepochms(prom_->base() * 1000);
    q->mutable_timerange()->set_toepochms(prom_->base() * 1000 + 1800000);
    auto r = host_->Call("/pluginv2.Data/QueryData", req.SerializeAsString());
    pluginv2::QueryDataResponse resp;
    EXPECT_TRUE(r.ok() && r->ok);
    if (r.ok()) resp.ParseFromString(r->response);
    return resp.responses().at("A");
  };
  // The order matters: the first query creates the instance with the dead URL under version 1. The
  // second brings a working URL under the same version and must still fail, which proves the
  // instance was reused. Only version 2 replaces it.
  EXPECT_FALSE(query(down_url, 1).error().empty());
  EXPECT_FALSE(query(prom_->url(), 1).error().empty()) << "same settings version: the old instance answers";
  auto after = query(prom_->url(), 2);
  EXPECT_TRUE(after.error().empty()) << after.error();
  EXPECT_EQ(after.frames_size(), 1);
}

// A host cancel while the server is still answering ends the call with a
// cancellation, and reaches the plugin's own request: the plugin drops its
// connection to the server without waiting for the answer, and serves on.
TEST_F(DataSource, HostCancelEndsASlowQuery) {
  // A server that reads the request, never answers, and notes when the
  // client hangs up (or gives up after a minute).
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the system picks a free one, which getsockname reads back for
  // the URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<bool> arrived{false}, hung_up{false};
  std::thread server([&] {
    pollfd lp{listener, POLLIN, 0};
    if (::poll(&lp, 1, 30000) != 1) return;
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    for (;;) {
      pollfd cp{conn, POLLIN, 0};
      if (::poll(&cp, 1, 60000) != 1) break;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      // 0 is an orderly close and a negative value a broken connection; both mean that the plugin
      // let go.
      if (n <= 0) {
        hung_up = true;
        break;
      }
      arrived = true;
    }
    ::close(conn);
  });

  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = Context("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  // A client time-out longer than the server's minute: only the cancel can
  // make the plugin hang up.
  req.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_jsondata(
      R"({"httpMethod":"POST","timeInterval":"1s","timeout":120})");
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"expr":"up","instant":true})");
  q->mutable_timerange()->set_fromepochms(NowMs() - 60000);
  q->mutable_timerange()->set_toepochms(NowMs());
  CallOptions cancel;
  // Half a second for the request to reach the server. A cancel that came sooner could leave
  // arrived false.
  cancel.cancel_after_ms = 500;
  auto r = host_->Call("/pluginv2.Data/QueryData", req.SerializeAsString(), cancel);
  // Returns once the plugin hangs up, or after the server's time-outs. It has to come before the
  // flags are read and the listener is closed.
  server.join();
  ::close(listener);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->code, 1) << r->message;  // CANCELLED
  EXPECT_TRUE(arrived) << "the query never reached the server";
  EXPECT_TRUE(hung_up) << "the plugin kept waiting for the cancelled answer";
  sdk::core::Error ping = host_->Ping();
  EXPECT_TRUE(ping.nil()) << ping.message();
  // Health sends a new settings version, so this builds a new instance in the same plugin process,
  // now against the real server.
  EXPECT_EQ(Health(prom_->url()).status(), pluginv2::CheckHealthResponse::OK);
}

// The processes pid started, whichever of its threads started them.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // For a process that is gone the error code is set instead of an exception thrown, and the
  // result is empty.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child;
    while (in >> child) out.push_back(child);
  }
  return out;
}

// The host's server as the main process of a container: process 1 of its own
// PID namespace. The plugin must serve it, and still go with it.
TEST_F(DataSource, ServesAHostThatIsProcessOne) {
  if (geteuid() != 0) GTEST_SKIP() << "a PID namespace of its own needs root";
  testsupport::HostOptions opts;
  opts.plugin_path = PLUGIN_BINARY;
  // unshare itself stays outside the new PID namespace; --fork makes it start a child, which
  // becomes process 1 there. --mount-proc gives that child a /proc that shows the new namespace.
  opts.launcher = {"unshare", "--pid", "--fork", "--mount-proc"};
  opts.log_path = ::testing::TempDir() + "datasource_pid1_" + std::to_string(getpid()) + ".log";
  auto started = HostProcess::Start(opts);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<HostProcess> host = std::move(started).value();

  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = Context(prom_->url());
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"j({"expr":"sum(e2e_temp)","instant":true})j");
  q->mutable_timerange()->set_fromepochms(prom_->base() * 1000);
  q->mutable_timerange()->set_toepochms(prom_->base() * 1000 + 1800 * 1000);
  auto r = host->Call("/pluginv2.Data/QueryData", req.SerializeAsString());
  ASSERT_TRUE(r.ok() && r->ok) << (r.ok() ? r->message : r.error().message());
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(resp.ParseFromString(r->response));
  const auto& a = resp.responses().at("A");
  EXPECT_TRUE(a.error().empty()) << a.error();
  EXPECT_EQ(a.frames_size(), 1);

  // unshare's one child is the host (process 1 inside); the host's one child
  // is the plugin.
  std::vector<pid_t> hosts = Children(host->tool_pid());
  ASSERT_EQ(hosts.size(), 1u);
  std::vector<pid_t> plugins = Children(hosts[0]);
  ASSERT_EQ(plugins.size(), 1u);
  // SIGKILL leaves the host no chance to stop its plugin. Sent from outside the namespace, it
  // works on process 1 too; the kernel then ends what is left inside.
  ASSERT_EQ(::kill(hosts[0], SIGKILL), 0);
  EXPECT_TRUE(testsupport::AwaitProcessExit(plugins[0], std::chrono::seconds(30)))
      << "the plugin outlived its host";
  std::error_code ec;
  fs::remove(opts.log_path, ec);
}

}  // namespace
