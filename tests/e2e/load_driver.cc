/*
 * Puts a running plugin under concurrent gRPC load, checks every answer and records what the
 * process uses meanwhile. RunLoad starts a monitor thread and the caller threads; callers draw
 * call numbers from one atomic counter, and the number alone decides which queries a call carries.
 * Callers and monitor write into one result under a mutex, and it is finished only after both have
 * been joined. The process figures come from /proc, and Settle polls them after a load, making a
 * lone call through RunLoad now and then until they are back near the idle ones.
 */
#include "tests/e2e/load_driver.h"

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "backend.grpc.pb.h"
#include "backend.pb.h"

namespace loadtest {

namespace {

// Names starting with a dot are skipped, which drops the "." and ".." entries. A directory that
// cannot be opened counts as 0.
long CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// For a line such as "VmRSS:   20480 kB" the key is cut off, and stol skips the blanks and stops
// at the unit, giving 20480. The key must include the colon. Without a matching line the result is
// 0.
long StatusKB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

struct QuerySpec {
  const char* json;
  bool instant;
  std::int64_t interval_ms;
  int frames;  // what the answer must hold
};

// Different sizes: one point per series, 61 points per series over the
// hour at steps of 1 to 10 minutes, and one aggregated series.
constexpr QuerySpec kQueries[] = {
    {R"({"expr":"e2e_temp","instant":true})", true, 60000, 2},
    {R"({"expr":"e2e_temp","range":true,"interval":"1m"})", false, 60000, 2},
    {R"({"expr":"e2e_temp","range":true,"interval":"5m"})", false, 300000, 2},
    {R"j({"expr":"sum(e2e_temp)","range":true,"interval":"1m"})j", false, 60000, 1},
    {R"({"expr":"rate(e2e_temp[5m]) * 60","range":true,"interval":"10m"})", false, 600000, 2},
};
// Prometheus refuses a range query of a range vector.
constexpr char kFailing[] = R"({"expr":"e2e_temp[5m]","range":true,"interval":"1m"})";

// Everything but the URL is constant, so warm-up, load and the calls made by Settle all present
// the same data source settings.
pluginv2::PluginContext Context(const std::string& url) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("vistrel-nimbral-datasource");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(11);
  ds->set_uid("load");
  ds->set_name("Workspace");
  ds->set_url(url);
  // Idle connections to Prometheus go after five seconds instead of 90,
  // so that the idle state after the load comes soon.
  ds->set_jsondata(R"({"httpMethod":"POST","timeInterval":"1s","httpIdleConnTimeout":5})");
  ds->set_lastupdatedms(1);
  return pc;
}

}  // namespace

// The task directory has one entry per thread and fd one per open descriptor. The three figures
// are read one after another, so they are not one atomic snapshot.
ProcessFigures Sample(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessFigures f;
  f.threads = CountEntries(proc + "/task");
  f.fds = CountEntries(proc + "/fd");
  f.rss_kb = StatusKB(pid, "VmRSS:");
  return f;
}

std::string DescribeFds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::map<std::string, int> kinds;
  DIR* d = opendir(dir.c_str());
  if (!d) return "";
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    // readlink does not terminate the string, so the returned length is what bounds it below.
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    // A descriptor can be closed between the listing and this read; it is then counted under "?".
    std::string t = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
    // Drops the inode number, so "socket:[4711]" and "socket:[4712]" both count as "socket". For
    // anon_inode the bracket names the kind and is kept.
    if (auto colon = t.find(":["); colon != std::string::npos && t.rfind("anon_inode", 0) != 0)
      t.resize(colon);
    ++kinds[t];
  }
  closedir(d);
  std::string out;
  for (const auto& [k, n] : kinds) out += k + " " + std::to_string(n) + "; ";
  return out;
}

ProcessFigures Settle(const LoadOptions& opts, pid_t plugin, const ProcessFigures& idle, long slack_kb,
                      std::chrono::milliseconds limit) {
  // The copy keeps the socket, the URL and the base time, so the lone call reaches the same plugin
  // and data source as the load.
  LoadOptions nudge = opts;
  nudge.calls = 1;
  nudge.callers = 1;
  // Call 0 is a multiple of any interval, so without this every lone call would carry the failing
  // query.
  nudge.fail_every = 0;
  auto last_nudge = std::chrono::steady_clock::now();
  return AwaitFigures(plugin, limit, [&](const ProcessFigures& f) {
    // Threads and descriptors must be fully back at the idle level; only resident memory is given
    // slack.
    if (f.threads <= idle.threads && f.fds <= idle.fds && f.rss_kb <= idle.rss_kb + slack_kb) return true;
    // Longer than the five-second idle lifetime set in Context, so connections left by the
    // previous call have expired when the next one uses the pool.
    if (std::chrono::steady_clock::now() - last_nudge > std::chrono::seconds(7)) {
      (void)RunLoad(nudge, plugin);
      last_nudge = std::chrono::steady_clock::now();
    }
    return false;
  });
}

// Picks the nearest rank without interpolating, and needs ascending input. For five values and p =
// 0.5 the index is 0.5 * 4 + 0.5 = 2.5, cut to 2, the middle one.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

LoadResult RunLoad(const LoadOptions& opts, pid_t plugin) {
  grpc::ChannelArguments args;
  // -1 lifts gRPC's limit on the size of a received message, so a large answer is not rejected by
  // the client.
  args.SetMaxReceiveMessageSize(-1);
  // One connection per caller, as many host threads would not share one.
  std::vector<std::unique_ptr<pluginv2::Data::Stub>> stubs;
  for (int i = 0; i < opts.callers; ++i) {
    args.SetInt("grpc.channel_id", i);  // distinct arguments: distinct subchannels
    stubs.push_back(pluginv2::Data::NewStub(
        grpc::CreateCustomChannel("unix:" + opts.socket, grpc::InsecureChannelCredentials(), args)));
  }
  const pluginv2::PluginContext pc = Context(opts.prom_url);

  LoadResult result;
  std::mutex mu;
  std::atomic<int> next{0};
  std::atomic<bool> running{true};

  // Samples about every 20 ms and keeps each maximum separately, so the peaks may stem from
  // different moments and a shorter spike can be missed.
  std::thread monitor([&] {
    while (running) {
      ProcessFigures f = Sample(plugin);
      {
        std::lock_guard<std::mutex> lock(mu);
        result.peak.threads = std::max(result.peak.threads, f.threads);
        result.peak.fds = std::max(result.peak.fds, f.fds);
        result.peak.rss_kb = std::max(result.peak.rss_kb, f.rss_kb);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < opts.callers; ++c) {
    callers.emplace_back([&, c] {
      // Each number goes to exactly one caller, and a fast caller simply takes more of them. A
      // caller stops at the first number past the end.
      for (int call = next++; call < opts.calls; call = next++) {
        pluginv2::QueryDataRequest req;
        *req.mutable_plugincontext() = pc;
        const int n = 1 + call % 4;
        std::vector<int> want;
        for (int i = 0; i < n; ++i) {
          // Call 7 has 1 + 7 % 4 = 4 queries and takes the specs 2, 3, 4 and 0, wrapping round the
          // table.
          const QuerySpec& spec = kQueries[(call + i) % std::size(kQueries)];
          auto* q = req.add_queries();
          q->set_refid("Q" + std::to_string(i));
          q->set_json(spec.json);
          q->set_intervalms(spec.interval_ms);
          q->set_maxdatapoints(1000);
          q->mutable_timerange()->set_fromepochms(opts.base_ms);
          q->mutable_timerange()->set_toepochms(opts.base_ms + 3600 * 1000);
          want.push_back(spec.frames);
        }
        // With the default of 40, calls 0, 40, 80 and so on are chosen, 25 of 1000. Testing for a
        // positive value first avoids a division by zero.
        const bool planted = opts.fail_every > 0 && call % opts.fail_every == 0;
        if (planted) {
          auto* q = req.add_queries();
          q->set_refid("BAD");
          q->set_json(kFailing);
          q->set_intervalms(60000);
          q->mutable_timerange()->set_fromepochms(opts.base_ms);
          q->mutable_timerange()->set_toepochms(opts.base_ms + 3600 * 1000);
        }
        grpc::ClientContext cc;
        // Turns a call that hangs into a failed one, so that joining the callers cannot wait
        // forever.
        cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        pluginv2::QueryDataResponse resp;
        // Building the request and checking the answer stay outside the measured time.
        const auto p0 = std::chrono::steady_clock::now();
        grpc::Status st = stubs[c]->QueryData(&cc, req, &resp);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count();

        std::vector<std::string> wrong;
        bool planted_failed = false;
        if (!st.ok()) {
          wrong.push_back("call " + std::to_string(call) + ": " + st.error_message());
        } else {
          for (int i = 0; i < n; ++i) {
            auto it = resp.responses().find("Q" + std::to_string(i));
            if (it == resp.responses().end()) {
              wrong.push_back("call " + std::to_string(call) + ": no answer for Q" + std::to_string(i));
            } else if (!it->second.error().empty() || it->second.frames_size() != want[i]) {
              wrong.push_back("call " + std::to_string(call) + " Q" + std::to_string(i) + ": " +
                              std::to_string(it->second.frames_size()) + " frames, error '" +
                              it->second.error() + "'");
            }
          }
          if (planted) {
            auto it = resp.responses().find("BAD");
            // Any error will not do: it must be a 400 attributed to the downstream side.
            planted_failed = it != resp.responses().end() && !it->second.error().empty() &&
                             it->second.status() == 400 && it->second.errorsource() == "downstream";
            if (!planted_failed)
              wrong.push_back("call " + std::to_string(call) + ": the planted failure did not fail");
          }
          // Missing answers are reported above; this also catches surplus ones.
          if (resp.responses_size() != n + (planted ? 1 : 0)) {
            wrong.push_back("call " + std::to_string(call) + ": unexpected answers");
          }
        }
        // Taken only after the answer has been checked, so callers hold the lock briefly. Failed
        // calls are counted and timed too.
        std::lock_guard<std::mutex> lock(mu);
        ++result.calls_done;
        result.planted_failures += planted_failed ? 1 : 0;
        result.latencies_ms.push_back(ms);
        for (auto& w : wrong) result.unexpected.push_back(std::move(w));
      }
    });
  }
  // The callers finish first, so the monitor watches the whole load. The time is taken before
  // joining the monitor, whose last sleep would otherwise be included.
  for (auto& t : callers) t.join();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  running = false;
  monitor.join();
  // Percentile needs ascending order. No lock is needed any more, as every other thread has been
  // joined.
  std::sort(result.latencies_ms.begin(), result.latencies_ms.end());
  return result;
}

}  // namespace loadtest
