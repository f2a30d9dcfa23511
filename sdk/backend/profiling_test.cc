#include "sdk/backend/profiling.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace sdk::backend
