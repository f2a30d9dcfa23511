// The load run's figures: calls per second, latency percentiles, and the
// plugin's threads, descriptors and resident memory before, at the peak
// and after. Usage: load_report [calls] [callers]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/e2e/load_driver.h"
#include "tests/host/host_client.h"
#include "tests/support/loaded_prometheus.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  auto prom = testsupport::LoadedPrometheus::Start(EXPORTER_BINARY);
  if (!prom.ok()) {
    std::fprintf(stderr, "prometheus: %s\n", prom.error().message().c_str());
    return 1;
  }
  testsupport::HostOptions opts;
  opts.plugin_path = PLUGIN_BINARY;
  opts.log_path = "/dev/null";
  auto host = testsupport::HostProcess::Start(opts);
  if (!host.ok()) {
    std::fprintf(stderr, "host: %s\n", host.error().message().c_str());
    return 1;
  }
  const pid_t pid = (*host)->plugin_pid();
  loadtest::LoadOptions lo;
  lo.socket = (*host)->address();
  lo.prom_url = (*prom)->url();
  lo.base_ms = (*prom)->base() * 1000;
  if (argc > 1) lo.calls = std::atoi(argv[1]);
  if (argc > 2) lo.callers = std::atoi(argv[2]);

  // The same idle state as the load test's.
  loadtest::LoadOptions warm = lo;
  // As many callers as the load itself, so that every thread that lives
  // between calls (the executor's workers, the allocator's own) is there.
  warm.calls = 2 * lo.callers;
  (void)loadtest::RunLoad(warm, pid);
  std::this_thread::sleep_for(7s);
  warm.calls = 1;
  warm.callers = 1;
  (void)loadtest::RunLoad(warm, pid);
  const auto before = loadtest::Sample(pid);

  auto r = loadtest::RunLoad(lo, pid);
  const auto t0 = std::chrono::steady_clock::now();
  const auto after = loadtest::Settle(lo, pid, before, 10 * 1024, 120s);
  const double settle_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::printf("calls %d from %d callers in %.2f s: %.0f calls/s\n", r.calls_done, lo.callers, r.seconds,
              r.calls_done / r.seconds);
  std::printf("latency ms: p50 %.1f  p99 %.1f  max %.1f\n", loadtest::Percentile(r.latencies_ms, 0.5),
              loadtest::Percentile(r.latencies_ms, 0.99), loadtest::Percentile(r.latencies_ms, 1.0));
  std::printf("planted failures %d, unexpected %zu%s%s\n", r.planted_failures, r.unexpected.size(),
              r.unexpected.empty() ? "" : ": ", r.unexpected.empty() ? "" : r.unexpected.front().c_str());
  std::printf("            before   peak   after (%.1f s after the load)\n", settle_s);
  std::printf("threads   %8ld %6ld %7ld\n", before.threads, r.peak.threads, after.threads);
  std::printf("fds       %8ld %6ld %7ld\n", before.fds, r.peak.fds, after.fds);
  std::printf("rss MB    %8.1f %6.1f %7.1f\n", before.rss_kb / 1024.0, r.peak.rss_kb / 1024.0,
              after.rss_kb / 1024.0);
  return r.unexpected.empty() ? 0 : 1;
}
