// A Prometheus 2.42 with known data for end-to-end tests: floats backfilled
// from an OpenMetrics file at known past times, and a native histogram with
// exemplars scraped once a second from the small Go test exporter.
//
// Backfilled: e2e_temp{room="a"} = 0.5 * i and e2e_temp{room="b"} = 2 * i at
// base + 60 * i seconds, i = 0..60; base is six hours ago on a whole minute.
// Scraped (job "exporter"): e2e_latency_seconds (native histogram, 16
// observations) and e2e_requests_total (16, with the exemplar trace_id "count").
//
// With bulk series (for benchmarks), also e2e_bulk{s="<i>",band="<b>"} for
// i = 0..bulk-1: series of bands "a" (i < 400), "b" (400..799) and "c"
// (800..2599) every 15 s from base to base + 3600, the others (band "d")
// only at base + 3600, where an instant query finds them all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "sdk/core/result.h"
#include "tests/support/prometheus_server.h"

namespace testsupport {

class LoadedPrometheus {
 public:
  static constexpr int kPoints = 61;

  // Starts the exporter and the server and waits for a scrape carrying the
  // histogram and its exemplars.
  static sdk::core::Result<std::unique_ptr<LoadedPrometheus>> Start(const std::string& exporter_binary,
                                                                    int bulk_series = 0);
  ~LoadedPrometheus();

  PrometheusServer& server() { return server_; }
  std::string url() const { return server_.url(); }
  std::int64_t base() const { return base_; }  // seconds since the epoch

 private:
  LoadedPrometheus() = default;
  std::filesystem::path dir_;
  std::int64_t base_ = 0;
  pid_t exporter_ = -1;
  PrometheusServer server_;
};

}  // namespace testsupport
