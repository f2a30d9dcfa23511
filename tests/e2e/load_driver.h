// Drives many QueryData calls at once into a running plugin, straight to
// its socket as the host sends them, and watches the plugin process's
// threads, descriptors and resident memory meanwhile. Shared by the load
// test (which checks what the run leaves behind) and the load report
// (which prints how fast it went).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace loadtest {

struct ProcessFigures {
  long threads = 0;
  long fds = 0;
  long rss_kb = 0;
};

// Reads /proc/<pid>; zeros when the process is gone.
ProcessFigures Sample(pid_t pid);
// What the process's descriptors are, counted by kind ("socket", "pipe",
// "anon_inode:[eventfd]", ...), for a failure message.
std::string DescribeFds(pid_t pid);

struct LoadOptions {
  std::string socket;  // the plugin's unix socket
  std::string prom_url;
  std::int64_t base_ms = 0;  // start of the loaded Prometheus's backfilled hour
  int calls = 1000;
  int callers = 50;
  // Every n-th call carries one query Prometheus refuses.
  int fail_every = 40;
};

struct LoadResult {
  int calls_done = 0;
  int planted_failures = 0;             // planted queries answered with an error, as they must
  std::vector<std::string> unexpected;  // anything else that went wrong, one text each
  std::vector<double> latencies_ms;     // one per call, sorted
  double seconds = 0;
  ProcessFigures peak;  // the highest of each figure seen while the calls ran
};

// The calls: batches of one to four queries of different sizes (instant,
// range over the backfilled hour at steps from 1 to 10 minutes, an
// aggregation, a larger batch of them), all under one data source.
LoadResult RunLoad(const LoadOptions& opts, pid_t plugin);

// Waits, at most limit, until done(Sample(pid)) holds; returns the last
// sample. /proc offers nothing to block on, hence a short poll.
template <typename Pred>
ProcessFigures AwaitFigures(pid_t pid, std::chrono::milliseconds limit, Pred done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  ProcessFigures f = Sample(pid);
  while (!done(f) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f = Sample(pid);
  }
  return f;
}

// Waits, at most limit, for the plugin to be back at the idle figures
// (resident memory within slack_kb of them). The connection pool closes idle
// connections past their lifetime when it is next used, not by a timer of
// its own: a lone call every seven seconds, as a quiet dashboard makes, lets
// it; seldom enough that the process still counts as idle and hands its
// memory back. Returns the last figures.
ProcessFigures Settle(const LoadOptions& opts, pid_t plugin, const ProcessFigures& idle, long slack_kb,
                      std::chrono::milliseconds limit);

double Percentile(const std::vector<double>& sorted, double p);

}  // namespace loadtest
