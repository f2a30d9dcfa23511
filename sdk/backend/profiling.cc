/*
 * Reads the profiling switches from the environment and, when enabled, serves process diagnostics
 * over HTTP from one detached thread. ProfilingConfigFromEnv builds the config, which
 * SetupProfiler copies into that thread, where the routes are registered before the blocking
 * listen call. The handlers draw on the helpers above them, which read /proc, the allocator's
 * counters or a temporary file filled by the CPU profiler. CPU profiles are serialised by a mutex
 * because the profiler is a process-wide resource.
 */
#include "sdk/backend/profiling.h"

#include <absl/debugging/symbolize.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "sdk/backend/log/log.h"

namespace sdk::backend {
namespace {

// The flag separates an unset variable from one set to an empty string, since both return the same
// text.
std::string Getenv(const char* name, bool* present) {
  const char* v = std::getenv(name);
  *present = v != nullptr;
  return v ? v : "";
}

// Unset gives 0 without a log line. For "5x", stoi stops at position 1 of 2, so the value is
// refused; empty and out-of-range text throws and ends at the same error log, also giving 0.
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

std::string Symbol(void* addr) {
  char name[1024];
  if (absl::Symbolize(addr, name, sizeof name)) return name;
  std::ostringstream s;
  s << addr;
  return s.str();
}

// A file that cannot be opened yields an empty string, so callers must cope with empty text.
// Reading to the end of the stream suits /proc files, whose reported size is zero.
std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A CPU profile from gperftools' sampling profiler, in its own format,
// which `go tool pprof` reads. The profiler writes to a file of its own,
// read back once the profile has stopped; one profile runs at a time.
struct CPUProfileResult {
  int status = 200;
  std::string body;
};

CPUProfileResult CPUProfile(int seconds) {
  static std::mutex one_at_a_time;
  // Held through the whole sampling time, so a second request waits for the first to end and then
  // takes its own full profile.
  std::lock_guard<std::mutex> lock(one_at_a_time);
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string tmpl = (dir / "plugin-cpu-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return {500, "cannot create the profile's file\n"};
  // mkstemp is needed only to reserve a unique name; the profiler opens the path itself.
  close(fd);
  // Removes the file on both returns below. On success the body has already been read by then,
  // because the return value is built before locals are destroyed.
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::remove(path.c_str()); }
  } cleanup{tmpl};
  if (ProfilerStart(tmpl.c_str()) == 0)
    return {500, "the CPU profiler could not start: is it already running?\n"};
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping flushes the samples to the file, so it has to come before ReadFile.
  ProfilerStop();
  return {200, ReadFile(tmpl.c_str())};
}

std::string HeapStats() {
  struct mallinfo2 mi = mallinfo2();
  std::ostringstream out;
  out << "arena_bytes " << mi.arena << "\nmmap_bytes " << mi.hblkhd << "\nin_use_bytes " << mi.uordblks
      << "\nfree_bytes " << mi.fordblks << "\n";
  std::istringstream status(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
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
    // A thread name may itself hold spaces or parentheses, so the last ')' marks its end: in "12
    // (a) b) S 1" the state is the S two characters after it.
    std::size_t close = stat.rfind(')');
    // A thread can exit between the directory listing and the read; its stat text is then empty
    // and the state shows as '?'.
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    out << entry.path().filename().string() << ' ' << state << ' ' << comm;
  }
  return out.str();
}

}  // namespace

// The older variables win whenever they are set. VL_PLUGINS_PROFILER holds a plugin id, not a
// flag: with the value "p", plugin "q" stays disabled even if VL_PLUGIN_PROFILING_ENABLED is
// "true".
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
  // An empty address counts as unset and keeps the loopback default.
  if (present && !addr.empty()) cfg.host = addr;
  return cfg;
}

void SetupProfiler(const ProfilingConfig& cfg) {
  static std::once_flag once;
  // Tested before call_once, so a call with a disabled config does not use up the single start.
  if (!cfg.enabled) return;
  std::call_once(once, [cfg] {
    log::DefaultLogger().Info("Profiling enabled", {"port", cfg.port, "blockProfileRate", cfg.block_rate,
                                                    "mutexProfileRate", cfg.mutex_rate});
    // The thread outlives this call, hence the captured copy of cfg. The server lives on the
    // thread's stack for as long as listen runs.
    std::thread([cfg] {
      httplib::Server srv;
      srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "profiles:\n/debug/pprof/cmdline\n/debug/pprof/profile?seconds=N (CPU profile for go tool "
            "pprof)\n"
            "/debug/pprof/symbol?0xADDR\n/debug/pprof/trace (threads and states)\n/debug/pprof/delta_heap\n"
            "/debug/pprof/delta_block\n/debug/pprof/delta_mutex\n",
            "text/plain");
      });
      srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
        std::string cmd = ReadFile("/proc/self/cmdline");
        // The kernel separates the arguments with NUL bytes; newlines make them readable as text.
        for (char& c : cmd) {
          if (c == '\0') c = '\n';
        }
        res.set_content(cmd, "text/plain");
      });
      srv.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
        // Used when the parameter is absent. Otherwise the value is held to 1..120: "500" gives
        // 120, and "abc", which atoi reads as 0, gives 1.
        int seconds = 30;
        if (req.has_param("seconds"))
          seconds = std::clamp(std::atoi(req.get_param_value("seconds").c_str()), 1, 120);
        CPUProfileResult p = CPUProfile(seconds);
        res.status = p.status;
        if (p.status == 200) {
          res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
          res.set_content(std::move(p.body), "application/octet-stream");
        } else {
          res.set_content(std::move(p.body), "text/plain");
        }
      });
      srv.Get("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
        std::ostringstream out;
        // The addresses arrive as parameter names, as in symbol?0x4005d0, so the key is parsed and
        // the value ignored. Base 16 accepts the 0x prefix.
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
      // Blocks while serving. A failed bind is only logged and ends this thread, leaving the rest
      // of the process running.
      if (!srv.listen(cfg.host.c_str(), std::atoi(cfg.port.c_str()))) {
        log::DefaultLogger().Error("Error Running profiler",
                                   {"error", "listen tcp " + cfg.host + ":" + cfg.port + ": bind failed"});
      }
    }).detach();
  });
}

}  // namespace sdk::backend
