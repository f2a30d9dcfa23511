#include "sdk/backend/profiling.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "sdk/backend/log/log.h"
#include "sdk/backend/tracing/profile_labels.h"

namespace sdk::backend {
namespace {

std::string Getenv(const char* name, bool* present) {
  const char* v = std::getenv(name);
  *present = v != nullptr;
  return v ? v : "";
}

int ParseRate(const char* name) {
  bool present = false;
  std::string v = Getenv(name, &present);
  if (!present) return 0;
  try {
    std::size_t pos = 0;
    int n = std::stoi(v, &pos);
    if (pos == v.size()) return n;
  } catch (...) {
  }
  log::DefaultLogger().Error(
      "Failed to parse environment variable as integer",
      {"envVar", name, "error", "strconv.Atoi: parsing \"" + v + "\": invalid syntax"});
  return 0;
}

// A sampling CPU profiler: SIGPROF every 10 ms of process CPU time records
// the interrupted thread's stack; the result is folded stacks, one line per
// distinct stack with its sample count.
constexpr int kMaxSamples = 20000;
constexpr int kMaxDepth = 48;
struct Sample {
  int depth;
  void* frames[kMaxDepth];
  // The sampled thread's profiling labels (which traced work it was doing).
  char labels[256];
};
Sample* g_samples = nullptr;
std::atomic<int> g_sample_count{0};

void OnProf(int) {
  int i = g_sample_count.fetch_add(1, std::memory_order_relaxed);
  if (i >= kMaxSamples || !g_samples) return;
  g_samples[i].depth = backtrace(g_samples[i].frames, kMaxDepth);
  const char* l = tracing::ThreadProfileLabelText();
  std::size_t n = 0;
  for (; n + 1 < sizeof g_samples[i].labels && l[n] != '\0'; n++) g_samples[i].labels[n] = l[n];
  g_samples[i].labels[n] = '\0';
}

std::string Symbol(void* addr) {
  Dl_info info{};
  if (dladdr(addr, &info) && info.dli_sname) return info.dli_sname;
  std::ostringstream s;
  s << addr;
  return s.str();
}

std::string CPUProfile(int seconds) {
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> lock(one_at_a_time);
  std::vector<Sample> buf(kMaxSamples);
  g_samples = buf.data();
  g_sample_count = 0;
  struct sigaction sa {};
  sa.sa_handler = OnProf;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPROF, &sa, nullptr);
  itimerval tv{{0, 10000}, {0, 10000}};
  setitimer(ITIMER_PROF, &tv, nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
  int n = std::min(g_sample_count.load(), kMaxSamples);
  std::map<std::string, int> folded;
  for (int i = 0; i < n; i++) {
    // A labelled sample starts with its labels as a pseudo-frame.
    std::string line = buf[i].labels[0] ? std::string("{") + buf[i].labels + "}" : std::string();
    // Skip the handler's own frames; print root first.
    for (int d = buf[i].depth - 1; d >= 2; d--) {
      if (!line.empty()) line += ';';
      line += Symbol(buf[i].frames[d]);
    }
    folded[line]++;
  }
  std::ostringstream out;
  out << "# folded CPU stacks, " << n << " samples at 100 Hz over " << seconds << "s\n";
  for (const auto& [stack, count] : folded) out << stack << ' ' << count << '\n';
  return out.str();
}

std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string HeapStats() {
  struct mallinfo2 mi = mallinfo2();
  std::ostringstream out;
  out << "arena_bytes " << mi.arena << "\nmmap_bytes " << mi.hblkhd << "\nin_use_bytes " << mi.uordblks
      << "\nfree_bytes " << mi.fordblks << "\n";
  std::istringstream status(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0 || line.rfind("Threads", 0) == 0)
      out << line << "\n";
  }
  return out.str();
}

std::string Threads() {
  std::ostringstream out;
  std::istringstream tasks(ReadFile("/proc/self/stat"));
  out << "threads of process " << getpid() << "\n";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = ReadFile((entry.path() / "comm").c_str());
    std::string stat = ReadFile((entry.path() / "stat").c_str());
    std::size_t close = stat.rfind(')');
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    out << entry.path().filename().string() << ' ' << state << ' ' << comm;
  }
  return out.str();
}

}  // namespace

ProfilingConfig ProfilingConfigFromEnv(const std::string& plugin_id) {
  ProfilingConfig cfg;
  const auto& logger = log::DefaultLogger();
  bool present = false;
  std::string legacy = Getenv("VL_PLUGINS_PROFILER", &present);
  if (present) {
    logger.Warn(
        "Use of VL_PLUGINS_PROFILER environment variable is deprecated and won't be supported in the future. "
        "Please "
        "use VL_PLUGIN_PROFILING_ENABLED instead.");
    cfg.enabled = legacy == plugin_id;
  } else {
    cfg.enabled = Getenv("VL_PLUGIN_PROFILING_ENABLED", &present) == "true";
  }
  std::string legacy_port = Getenv("VL_PLUGINS_PROFILER_PORT", &present);
  if (present) {
    logger.Warn(
        "Use of VL_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported in the "
        "future. "
        "Please use VL_PLUGIN_PROFILING_PORT instead.");
    cfg.port = legacy_port;
  } else {
    std::string port = Getenv("VL_PLUGIN_PROFILING_PORT", &present);
    if (present) cfg.port = port;
  }
  cfg.block_rate = ParseRate("VL_PLUGIN_PROFILING_BLOCK_RATE");
  cfg.mutex_rate = ParseRate("VL_PLUGIN_PROFILING_MUTEX_RATE");
  std::string addr = Getenv("VL_PLUGIN_PROFILING_ADDR", &present);
  if (present && !addr.empty()) cfg.host = addr;
  return cfg;
}

void SetupProfiler(const ProfilingConfig& cfg) {
  static std::once_flag once;
  if (!cfg.enabled) return;
  std::call_once(once, [cfg] {
    log::DefaultLogger().Info("Profiling enabled", {"port", cfg.port, "blockProfileRate", cfg.block_rate,
                                                    "mutexProfileRate", cfg.mutex_rate});
    std::thread([cfg] {
      httplib::Server srv;
      srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "profiles:\n/debug/pprof/cmdline\n/debug/pprof/profile?seconds=N (folded CPU stacks)\n"
            "/debug/pprof/symbol?0xADDR\n/debug/pprof/trace (threads and states)\n/debug/pprof/delta_heap\n"
            "/debug/pprof/delta_block\n/debug/pprof/delta_mutex\n",
            "text/plain");
      });
      srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
        std::string cmd = ReadFile("/proc/self/cmdline");
        for (char& c : cmd) {
          if (c == '\0') c = '\n';
        }
        res.set_content(cmd, "text/plain");
      });
      srv.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
        int seconds = 30;
        if (req.has_param("seconds"))
          seconds = std::clamp(std::atoi(req.get_param_value("seconds").c_str()), 1, 120);
        res.set_content(CPUProfile(seconds), "text/plain");
      });
      srv.Get("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
        std::ostringstream out;
        for (const auto& [k, v] : req.params) {
          void* addr = reinterpret_cast<void*>(std::strtoull(k.c_str(), nullptr, 16));
          out << k << ' ' << Symbol(addr) << '\n';
        }
        res.set_content(out.str(), "text/plain");
      });
      srv.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(Threads(), "text/plain");
      });
      srv.Get("/debug/pprof/delta_heap", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(HeapStats(), "text/plain");
      });
      auto unavailable = [](const httplib::Request&, httplib::Response& res) {
        res.status = 501;
        res.set_content("not collected by this plugin\n", "text/plain");
      };
      srv.Get("/debug/pprof/delta_block", unavailable);
      srv.Get("/debug/pprof/delta_mutex", unavailable);
      if (!srv.listen(cfg.host.c_str(), std::atoi(cfg.port.c_str()))) {
        log::DefaultLogger().Error("Error Running profiler",
                                   {"error", "listen tcp " + cfg.host + ":" + cfg.port + ": bind failed"});
      }
    }).detach();
  });
}

}  // namespace sdk::backend
