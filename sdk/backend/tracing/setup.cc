/*
 * Turns environment variables into a tracing configuration, installs the global provider,
 * propagator and default tracer from it, and later shuts the provider down. An empty address is
 * the off switch throughout. SetupTracer builds the provider and the propagator before it
 * publishes either, so a failed set-up leaves the globals as they were. ShutdownTracer works on
 * whichever provider is then global.
 */
#include "sdk/backend/tracing/setup.h"

#include <cstdlib>

#include "sdk/backend/log/log.h"
#include "sdk/backend/tracing/provider.h"
#include "sdk/backend/tracing/tracing.h"
#include "sdk/core/format.h"
#include "sdk/internal/buildinfo/buildinfo.h"

namespace sdk::backend::tracing {
namespace {

// An unset variable reads the same as an empty one. The copy stays valid if the environment
// changes later.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

TracingConfig TracingConfigFromEnv(const std::string&) {
  TracingConfig cfg;
  cfg.address = Getenv("VL_INSTANCE_OTLP_ADDRESS");
  // With tracing off the other variables are not read, so a bad sampler parameter gives no
  // warning.
  if (cfg.address.empty()) return cfg;
  cfg.propagation = Getenv("VL_INSTANCE_OTLP_PROPAGATION");
  cfg.sampler_type = Getenv("VL_INSTANCE_OTLP_SAMPLER_TYPE");
  std::string param = Getenv("VL_INSTANCE_OTLP_SAMPLER_PARAM");
  char* end = nullptr;
  double v = std::strtod(param.c_str(), &end);
  // The whole text must be a number: "0.5x" stops at the x and is refused. An unset parameter
  // takes this branch too and ends up as 1.0.
  if (param.empty() || end == param.c_str() || *end != '\0') {
    log::DefaultLogger().Warn("Could not parse sampler param to float, defaulting to 1.0",
                              {"samplerParam", param, "error",
                               "strconv.ParseFloat: parsing " + core::Quote(param) + ": invalid syntax"});
    v = 1.0;
  }
  cfg.sampler_param = v;
  cfg.sampler_remote_url = Getenv("VL_INSTANCE_OTLP_SAMPLER_REMOTE_URL");
  if (cfg.sampler_type == "remote") {
    auto info = internal::buildinfo::GetBuildInfo();
    // Build information can load and still lack a plugin ID; both cases fall back to the fixed
    // name, and the warning tells them apart.
    if (info.ok() && !info->PluginID.empty()) {
      cfg.sampler_remote_service_name = info->PluginID;
    } else {
      log::DefaultLogger().Warn("Could not get build info for remote sampler service name",
                                {"error", info.ok() ? core::NewError("no plugin ID") : info.error()});
      cfg.sampler_remote_service_name = "vistrel-plugin";
    }
  }
  return cfg;
}

core::Error SetupTracer(const std::string& plugin_id, const TracingConfig& cfg,
                        const std::vector<std::pair<std::string, std::string>>& extra_attributes) {
  const auto& logger = log::DefaultLogger();
  // Returns before the sampler and propagation settings are looked at, so bad values there are not
  // reported while tracing is off.
  if (!cfg.IsEnabled()) {
    InitGlobalTracerProvider(NewNoopTracerProvider(), *NewTextMapPropagator("w3c"));
    return core::Error();
  }
  std::string version;
  auto info = internal::buildinfo::GetBuildInfo();
  if (info.ok()) {
    version = info->Version;
  } else {
    logger.Debug("Failed to get build info", {"error", info.error()});
  }
  // Covers both failed build information and a build without a version. If the variable is unset
  // too, the attribute is sent on with an empty value.
  if (version.empty()) version = Getenv("VL_PLUGIN_VERSION");
  std::vector<std::pair<std::string, std::string>> attrs{{"service.name", plugin_id},
                                                         {"service.version", version}};
  // Extras are appended without looking for repeated keys, so one named "service.name" would stand
  // beside the first.
  attrs.insert(attrs.end(), extra_attributes.begin(), extra_attributes.end());

  auto provider = NewTracerProvider(cfg.address, cfg.sampler_type, cfg.sampler_param, cfg.sampler_remote_url,
                                    cfg.sampler_remote_service_name, attrs);
  if (!provider.ok()) return core::Wrap(provider.error(), "new trace provider");
  auto prop = NewTextMapPropagator(cfg.propagation);
  if (!prop.ok()) {
    // The provider already exists but will not be installed, so it is shut down here, with a
    // five-second limit on the wait.
    auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(5));
    (*provider)->Shutdown(ctx);
    cancel();
    return core::Wrap(prop.error(), "new propagator format");
  }
  // From here on nothing can fail, so the provider and propagator go live as a pair.
  InitGlobalTracerProvider(*provider, *prop);
  SetDefaultTracerInner((*provider)->GetTracer(plugin_id));
  logger.Info("Tracing enabled");
  logger.Debug("Tracing configuration",
               {"propagation", cfg.propagation, "samplerType", cfg.sampler_type, "samplerParam",
                cfg.sampler_param, "samplerRemoteURL", cfg.sampler_remote_url, "samplerRemoteServiceName",
                cfg.sampler_remote_service_name});
  return core::Error();
}

void ShutdownTracer() {
  auto provider = GlobalTracerProvider();
  // A no-op provider is what a disabled set-up installs; it is left alone and nothing is logged.
  if (!provider || provider->IsNoop()) return;
  log::DefaultLogger().Debug("Closing tracing");
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(5));
  // The error is only logged, as the function returns nothing and the caller goes on either way.
  if (core::Error e = provider->Shutdown(ctx))
    log::DefaultLogger().Error("error while shutting down tracer", {"error", e});
  cancel();
}

}  // namespace sdk::backend::tracing
