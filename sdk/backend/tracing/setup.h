// Tracer set-up from the environment switches read at start.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/error.h"

namespace sdk::backend::tracing {

struct TracingConfig {
  std::string address;
  std::string propagation;
  std::string sampler_type;
  double sampler_param = 1.0;
  std::string sampler_remote_url;
  std::string sampler_remote_service_name;
  bool IsEnabled() const { return !address.empty(); }
};

// Reads "VL_INSTANCE_OTLP_*" (logging the sampler-parameter warning).
TracingConfig TracingConfigFromEnv(const std::string& plugin_id);

// Installs the global provider and propagator; an unknown propagation or
// sampler fails with "new propagator format: ..." / "new trace provider: ...".
core::Error SetupTracer(const std::string& plugin_id, const TracingConfig& cfg,
                        const std::vector<std::pair<std::string, std::string>>& extra_attributes);

// "Closing tracing": shuts an installed provider down within 5 seconds.
void ShutdownTracer();

}  // namespace sdk::backend::tracing
