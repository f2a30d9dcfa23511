// The optional profiling endpoint, switched on from the environment.
#pragma once

#include <string>

namespace sdk::backend {

struct ProfilingConfig {
  bool enabled = false;
  std::string port = "6060";
  int block_rate = 0;
  int mutex_rate = 0;
  // Loopback unless VL_PLUGIN_PROFILING_ADDR widens it: the endpoint shows
  // process internals and has no access check.
  std::string host = "127.0.0.1";
};

ProfilingConfig ProfilingConfigFromEnv(const std::string& plugin_id);
// Starts the endpoint in a background thread when enabled (once per process).
void SetupProfiler(const ProfilingConfig& cfg);

}  // namespace sdk::backend
