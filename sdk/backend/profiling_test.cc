#include "sdk/backend/profiling.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sdk/backend/log/log.h"

namespace sdk::backend {
namespace {

struct Env {
  std::vector<std::pair<const char*, const char*>> vars;
};

TEST(Profiling, EnvironmentSwitches) {
  const char* names[] = {
      "VL_PLUGINS_PROFILER",      "VL_PLUGIN_PROFILING_ENABLED",    "VL_PLUGINS_PROFILER_PORT",
      "VL_PLUGIN_PROFILING_PORT", "VL_PLUGIN_PROFILING_BLOCK_RATE", "VL_PLUGIN_PROFILING_MUTEX_RATE",
      "VL_PLUGIN_PROFILING_ADDR"};
  struct {
    const char* name;
    Env env;
    bool enabled;
    const char* port;
    int block;
    const char* host;
    const char* log;
  } cases[] = {
      {"off by default", {}, false, "6060", 0, "127.0.0.1", ""},
      {"exact true", {{{"VL_PLUGIN_PROFILING_ENABLED", "true"}}}, true, "6060", 0, "127.0.0.1", ""},
      {"upper case stays off",
       {{{"VL_PLUGIN_PROFILING_ENABLED", "TRUE"}}},
       false,
       "6060",
       0,
       "127.0.0.1",
       ""},
      {"legacy names the plugin",
       {{{"VL_PLUGINS_PROFILER", "p"}, {"VL_PLUGIN_PROFILING_ENABLED", "false"}}},
       true,
       "6060",
       0,
       "127.0.0.1",
       "VL_PLUGINS_PROFILER environment variable is deprecated"},
      {"legacy port wins",
       {{{"VL_PLUGIN_PROFILING_ENABLED", "true"},
         {"VL_PLUGINS_PROFILER_PORT", "7000"},
         {"VL_PLUGIN_PROFILING_PORT", "8000"}}},
       true,
       "7000",
       0,
       "127.0.0.1",
       "VL_PLUGINS_PROFILER_PORT environment variable is deprecated"},
      {"bad rate",
       {{{"VL_PLUGIN_PROFILING_BLOCK_RATE", "x"}}},
       false,
       "6060",
       0,
       "127.0.0.1",
       "Failed to parse environment variable as integer"},
      {"rate and address",
       {{{"VL_PLUGIN_PROFILING_BLOCK_RATE", "5"}, {"VL_PLUGIN_PROFILING_ADDR", "0.0.0.0"}}},
       false,
       "6060",
       5,
       "0.0.0.0",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : names) unsetenv(n);
    for (const auto& [k, v] : c.env.vars) setenv(k, v, 1);
    std::string logged;
    log::SetDefaultWriter([&](std::string_view l) { logged += l; });
    ProfilingConfig cfg = ProfilingConfigFromEnv("p");
    log::SetDefaultWriter([](std::string_view) {});
    EXPECT_EQ(cfg.enabled, c.enabled);
    EXPECT_EQ(cfg.port, c.port);
    EXPECT_EQ(cfg.block_rate, c.block);
    EXPECT_EQ(cfg.host, c.host);
    if (*c.log) {
      EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    }
  }
  for (const char* n : names) unsetenv(n);
}

// Keeps one core busy on a source line the profile must show.
[[gnu::noinline]] void SpinForProfile(const std::atomic<bool>& stop) {
  volatile std::uint64_t x = 0;
  // The stop flag is read rarely, so that the samples fall on this file's
  // lines and not on the inlined atomic load.
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 100000; i++) x = x + 1;
  }
}

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The CPU profile is one that `go tool pprof` reads, placing the time where
// it went. By source line: Debian's go tool pprof (1.19) asks Debian's
// llvm-symbolizer (14) for function names with flags it refuses, so it
// names only functions outside any namespace.
TEST(Profiling, CPUProfileIsReadByGoPprof) {
  // A port that was free a moment ago.
  int port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    close(fd);
  }
  ProfilingConfig cfg;
  cfg.enabled = true;
  cfg.port = std::to_string(port);
  SetupProfiler(cfg);

  std::atomic<bool> stop{false};
  std::thread busy([&] { SpinForProfile(stop); });
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(30));
  std::string body;
  bool answered = false;
  // The endpoint starts on its own thread: retry until it answers.
  for (int i = 0; i < 600 && !answered; i++) {
    auto res = client.Get("/debug/pprof/profile?seconds=1");
    if (res && res->status == 200) {
      answered = true;
      body = res->body;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  stop = true;
  busy.join();
  ASSERT_TRUE(answered);

  char path[] = "/tmp/profiling-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string top = Output(std::string("go tool pprof -top -lines '") + exe + "' '" + path + "' 2>&1");
  std::remove(path);
  EXPECT_NE(top.find("profiling_test.cc:"), std::string::npos) << top.substr(0, 4000);
}

}  // namespace
}  // namespace sdk::backend
