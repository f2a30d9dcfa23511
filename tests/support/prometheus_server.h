// A real Prometheus server for tests: started on 127.0.0.1 on a free port
// with its own data directory, stopped (and killed if need be) when the
// object goes away. The child also dies with the test process, so no
// server outlives a crashed test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/result.h"

namespace testsupport {

struct PrometheusOptions {
  std::string binary = "/usr/bin/prometheus";
  // More flags, e.g. "--enable-feature=exemplar-storage,native-histograms".
  std::vector<std::string> extra_args;
  // The configuration file's contents; empty: no scrape targets. Every
  // "{{PORT}}" is replaced by the server's own port.
  std::string config_yaml;
  // An existing data directory (for example with backfilled blocks); empty:
  // a fresh temporary one, removed on Stop.
  std::string data_dir;
  std::chrono::seconds ready_timeout{60};
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class PrometheusServer {
 public:
  PrometheusServer() = default;
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // Whether the server binary is installed.
  static bool Available(const std::string& binary = "/usr/bin/prometheus");

  // Starts the server and waits until /-/ready answers 200.
  sdk::core::Error Start(const PrometheusOptions& opts = {});
  // Stops it (SIGTERM, then SIGKILL after 10 s); safe to call twice.
  void Stop();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // http://127.0.0.1:<port>
  std::string url() const;
  const std::string& data_dir() const { return data_dir_; }
  // What the server wrote to stdout and stderr so far.
  std::string log() const;

  // GET url() + path with the query parameters form-encoded.
  sdk::core::Result<HttpResponse> Get(
      std::string_view path, const std::vector<std::pair<std::string, std::string>>& params = {}) const;

 private:
  sdk::core::Error StartOnce(const PrometheusOptions& opts);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string work_dir_;  // config, log and (when ours) data
  std::string data_dir_;
  bool own_data_dir_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace testsupport
