/*
 * Builds a throwaway Prometheus in a temporary directory. Start writes an OpenMetrics file, has
 * promtool turn it into blocks, forks the exporter, and only then starts the server on those
 * blocks with a scrape job for the exporter's port. It returns once a query shows both exemplars
 * and a native histogram. The object owns the directory, the exporter and the server, so an error
 * return after its creation cleans up through the destructor.
 */
#include "tests/support/loaded_prometheus.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace testsupport {

using sdk::core::NewError;

sdk::core::Result<std::unique_ptr<LoadedPrometheus>> LoadedPrometheus::Start(
    const std::string& exporter_binary, int bulk_series) {
  namespace fs = std::filesystem;
  if (!PrometheusServer::Available()) return NewError("prometheus is not installed");
  if (!fs::exists(exporter_binary)) return NewError("test exporter not built: " + exporter_binary);
  std::unique_ptr<LoadedPrometheus> p(new LoadedPrometheus());
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/loaded-prometheus-XXXXXX";
  if (!mkdtemp(tmpl)) return NewError("mkdtemp failed");
  p->dir_ = tmpl;
  fs::create_directories(p->dir_ / "data");
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Integer division rounds down to a whole minute: for now = 1700000000, six hours earlier is
  // 1699978400, which becomes 1699978380.
  p->base_ = (now.count() - 6 * 3600) / 60 * 60;
  {
    // The enclosing block closes the file, and so flushes it, before promtool reads it.
    std::ofstream om(p->dir_ / "data.om");
    om << "# TYPE e2e_temp gauge\n";
    for (int i = 0; i < kPoints; ++i) {
      om << "e2e_temp{room=\"a\"} " << 0.5 * i << " " << p->base_ + 60 * i << "\n";
      om << "e2e_temp{room=\"b\"} " << 2 * i << " " << p->base_ + 60 * i << "\n";
    }
    if (bulk_series > 0) om << "# TYPE e2e_bulk gauge\n";
    for (int s = 0; s < bulk_series; ++s) {
      const char* band = s < 400 ? "a" : s < 800 ? "b" : s < 2600 ? "c" : "d";
      const std::string series = "e2e_bulk{s=\"" + std::to_string(s) + "\",band=\"" + band + "\"} ";
      // Band "d" starts at the last step and gets one sample; the others get 241, from 0 to 3600
      // in steps of 15.
      for (int t = *band == 'd' ? 3600 : 0; t <= 3600; t += 15) {
        om << series << s * 0.5 + t * 0.25 << " " << p->base_ + t << "\n";
      }
    }
    om << "# EOF\n";
  }
  std::string cmd = "promtool tsdb create-blocks-from openmetrics " + (p->dir_ / "data.om").string() + " " +
                    (p->dir_ / "data").string() + " > " + (p->dir_ / "promtool.log").string() + " 2>&1";
  if (std::system(cmd.c_str()) != 0) return NewError("backfill failed: " + cmd);

  // Picked before the fork so that the exporter's argument and the scrape target below name the
  // same port.
  int port = FreePort();
  p->exporter_ = fork();
  if (p->exporter_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string ps = std::to_string(port);
    execl(exporter_binary.c_str(), exporter_binary.c_str(), ps.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  PrometheusOptions opts;
  opts.extra_args = {"--enable-feature=exemplar-storage,native-histograms"};
  opts.data_dir = (p->dir_ / "data").string();
  opts.config_yaml =
      "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: exporter\n"
      "    static_configs:\n      - targets: ['127.0.0.1:" +
      std::to_string(port) + "']\n";
  if (sdk::core::Error e = p->server_.Start(opts)) return sdk::core::Wrap(e, "start prometheus");
  std::string last;
  // Up to 60 rounds with half a second between them, so about 30 seconds plus the requests' own
  // time. Both signs must show in the same round; last keeps the latest replies for the error.
  for (int i = 0; i < 60; ++i) {
    auto r = p->server_.Get("/api/v1/query_exemplars", {{"query", "{job=\"exporter\"}"},
                                                        {"start", std::to_string(now.count() - 600)},
                                                        {"end", std::to_string(now.count() + 600)}});
    auto h = p->server_.Get("/api/v1/query", {{"query", "e2e_latency_seconds"}});
    if (r.ok() && r->body.find("trace_id") != std::string::npos && h.ok() &&
        h->body.find("\"histogram\"") != std::string::npos) {
      return p;
    }
    last = (r.ok() ? r->body : r.error().message()) + "\n" + (h.ok() ? h->body : h.error().message());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return NewError("no scrape with exemplars and a native histogram: " + last);
}

LoadedPrometheus::~LoadedPrometheus() {
  // The server stops first because its data lies in the directory removed below.
  server_.Stop();
  if (exporter_ > 0) {
    kill(exporter_, SIGKILL);
    waitpid(exporter_, nullptr, 0);
  }
  std::error_code ec;
  // dir_ is empty if mkdtemp failed. The error_code form reports a failed removal without throwing
  // from the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace testsupport
