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

// Reads "VL_INSTANCE_OTLP_*" (logging the sampler-parameter warning). The
// remote sampler's service name is the build information's plugin ID, or
// "vistrel-plugin" when it has none.
TracingConfig TracingConfigFromEnv(const std::string& plugin_id);

// With an address: installs the exporting provider (resource "service.name"
// = plugin_id, "service.version" from the build or "VL_PLUGIN_VERSION", then
// extra_attributes) and the propagator, and names the default tracer with
// plugin_id. An unknown propagation or sampler fails with "new propagator
// format: ..." / "new trace provider: ...". Without one: a no-op provider
// and W3C propagation.
core::Error SetupTracer(const std::string& plugin_id, const TracingConfig& cfg,
                        const std::vector<std::pair<std::string, std::string>>& extra_attributes);

// "Closing tracing": shuts an installed provider down within 5 seconds.
void ShutdownTracer();

}  // namespace sdk::backend::tracing
