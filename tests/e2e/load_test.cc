// 1,000 QueryData calls from 50 callers at once, a few of them carrying a
// query Prometheus refuses, through the plugin binary against a real
// Prometheus: every answer is right, and the plugin gives back the threads,
// descriptors and memory the load took once it is idle again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "backend.pb.h"
#include "tests/e2e/load_driver.h"
#include "tests/host/host_client.h"
#include "tests/support/loaded_prometheus.h"

namespace {

using namespace std::chrono_literals;

TEST(Load, ManyCallersLeaveNothingBehind) {
  auto prom = testsupport::LoadedPrometheus::Start(EXPORTER_BINARY);
  ASSERT_TRUE(prom.ok()) << prom.error().message();
  testsupport::HostOptions opts;
  opts.plugin_path = PLUGIN_BINARY;
  opts.log_path = ::testing::TempDir() + "load_plugin_" + std::to_string(getpid()) + ".log";
  auto host = testsupport::HostProcess::Start(opts);
  ASSERT_TRUE(host.ok()) << host.error().message();
  ASSERT_EQ((*host)->network(), "unix");
  const pid_t pid = (*host)->plugin_pid();

  loadtest::LoadOptions lo;
  lo.socket = (*host)->address();
  lo.prom_url = (*prom)->url();
  lo.base_ms = (*prom)->base() * 1000;
  // A first round builds the instance, its connection pool and the threads
  // that live between calls: what it leaves is the idle state.
  loadtest::LoadOptions warm = lo;
  // As many callers as the load itself, so that every thread that lives
  // between calls (the executor's workers, the allocator's own) is there.
  warm.calls = 2 * lo.callers;
  auto w = loadtest::RunLoad(warm, pid);
  ASSERT_TRUE(w.unexpected.empty()) << w.unexpected.front();
  // Past the pool's idle lifetime, one lone call leaves it one connection.
  std::this_thread::sleep_for(7s);
  warm.calls = 1;
  warm.callers = 1;
  ASSERT_TRUE(loadtest::RunLoad(warm, pid).unexpected.empty());
  const loadtest::ProcessFigures idle = loadtest::Sample(pid);

  auto r = loadtest::RunLoad(lo, pid);
  EXPECT_EQ(r.calls_done, lo.calls);
  EXPECT_EQ(r.planted_failures, lo.calls / lo.fail_every);
  for (std::size_t i = 0; i < r.unexpected.size() && i < 10; ++i) ADD_FAILURE() << r.unexpected[i];
  ASSERT_EQ(kill(pid, 0), 0) << "the plugin died under load";

  const auto after = loadtest::Settle(lo, pid, idle, 10 * 1024, 120s);
  EXPECT_LE(after.threads, idle.threads) << "threads: idle " << idle.threads << ", peak " << r.peak.threads;
  EXPECT_LE(after.fds, idle.fds) << "descriptors: idle " << idle.fds << ", peak " << r.peak.fds << ", now "
                                 << loadtest::DescribeFds(pid);
  EXPECT_LE(after.rss_kb, idle.rss_kb + 10 * 1024)
      << "resident kB: idle " << idle.rss_kb << ", peak " << r.peak.rss_kb;
  // The same plugin still answers.
  loadtest::LoadOptions again = lo;
  again.calls = 4;
  again.callers = 1;
  EXPECT_TRUE(loadtest::RunLoad(again, pid).unexpected.empty());
}

}  // namespace
