#include "sdk/backend/tracing/setup.h"

#include <cstdlib>

#include "sdk/backend/log/log.h"
#include "sdk/backend/tracing/tracing.h"
#include "sdk/core/format.h"

namespace sdk::backend::tracing {
namespace {

std::string Getenv(const char* name, bool* present = nullptr) {
  const char* v = std::getenv(name);
  if (present) *present = v != nullptr;
  return v ? v : "";
}

core::Error ValidateSampler(const TracingConfig& cfg) {
  const std::string& t = cfg.sampler_type;
  if (t.empty() || t == "const") {
    if (cfg.sampler_param >= 1 || cfg.sampler_param <= 0) return core::Error();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", cfg.sampler_param);
    return core::NewError(std::string("invalid Param for const SamplerType - must be 0 or 1: ") + buf);
  }
  if (t == "probabilistic" || t == "rateLimiting" || t == "remote") return core::Error();
  return core::NewError("invalid SamplerType type: " + t);
}

}  // namespace

TracingConfig TracingConfigFromEnv(const std::string& plugin_id) {
  TracingConfig cfg;
  cfg.address = Getenv("VL_INSTANCE_OTLP_ADDRESS");
  if (cfg.address.empty()) return cfg;
  cfg.propagation = Getenv("VL_INSTANCE_OTLP_PROPAGATION");
  cfg.sampler_type = Getenv("VL_INSTANCE_OTLP_SAMPLER_TYPE");
  std::string param = Getenv("VL_INSTANCE_OTLP_SAMPLER_PARAM");
  char* end = nullptr;
  double v = std::strtod(param.c_str(), &end);
  if (param.empty() || end == param.c_str() || *end != '\0') {
    log::DefaultLogger().Warn("Could not parse sampler param to float, defaulting to 1.0",
                              {"samplerParam", param, "error",
                               "strconv.ParseFloat: parsing " + core::Quote(param) + ": invalid syntax"});
    v = 1.0;
  }
  cfg.sampler_param = v;
  cfg.sampler_remote_url = Getenv("VL_INSTANCE_OTLP_SAMPLER_REMOTE_URL");
  if (cfg.sampler_type == "remote")
    cfg.sampler_remote_service_name = plugin_id.empty() ? "vistrel-plugin" : plugin_id;
  return cfg;
}

core::Error SetupTracer(const std::string& plugin_id, const TracingConfig& cfg,
                        const std::vector<std::pair<std::string, std::string>>&) {
  const auto& logger = log::DefaultLogger();
  if (!cfg.IsEnabled()) {
    auto w3c = NewTextMapPropagator("w3c");
    InitGlobalTracerProvider(NewNoopTracerProvider(), *w3c);
    return core::Error();
  }
  if (core::Error e = ValidateSampler(cfg))
    return core::Wrap(core::Wrap(e, "new otel SamplerType"), "new trace provider");
  auto prop = NewTextMapPropagator(cfg.propagation);
  if (!prop.ok()) return core::Wrap(prop.error(), "new propagator format");
  // No span exporter is built into this plugin yet: spans are not recorded,
  // but the configured propagation still carries the host's trace context.
  InitGlobalTracerProvider(NewNoopTracerProvider(), *prop);
  logger.Warn("Tracing configured but no span exporter is available; spans are not exported",
              {"address", cfg.address});
  logger.Debug("Tracing configuration",
               {"propagation", cfg.propagation, "samplerType", cfg.sampler_type, "samplerParam",
                cfg.sampler_param, "samplerRemoteURL", cfg.sampler_remote_url, "samplerRemoteServiceName",
                cfg.sampler_remote_service_name});
  (void)plugin_id;
  return core::Error();
}

void ShutdownTracer() {
  auto provider = GlobalTracerProvider();
  if (!provider || provider->IsNoop()) return;
  log::DefaultLogger().Debug("Closing tracing");
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(5));
  if (core::Error e = provider->Shutdown(ctx))
    log::DefaultLogger().Error("error while shutting down tracer", {"error", e});
  cancel();
}

}  // namespace sdk::backend::tracing
