#include "sdk/backend/datasource/datasource.h"

#include <cstdio>
#include <cstdlib>

#include "sdk/backend/grpcplugin/grpcplugin.h"
#include "sdk/backend/harcapture/harcapture.h"
#include "sdk/backend/middlewares.h"
#include "sdk/backend/profiling.h"
#include "sdk/backend/proxy/proxy.h"
#include "sdk/backend/tracing/setup.h"
#include "sdk/internal/automanagement/automanagement.h"
#include "sdk/internal/buildinfo/buildinfo.h"

namespace sdk::backend::datasource {

core::Error Manage(const std::string& plugin_id, instancemgmt::InstanceFactoryFunc factory, ManageOpts opts) {
  // Ahead of the profiler's and the tracer's threads, which would otherwise
  // take a SIGTERM meant for the serving loop and end the process without
  // its clean-up.
  grpcplugin::BlockTerminationSignals();
  Flags flags = ParseFlags();
  if (flags.buildinfo || flags.version) {
    if (core::Error e = internal::buildinfo::RunInfoMode(flags.version)) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      std::exit(1);
    }
    std::exit(0);
  }

  // Data sources that ask for the host's secure SOCKS proxy get it.
  proxy::Install();
  SetupProfiler(ProfilingConfigFromEnv(plugin_id));
  auto tracing_cfg = tracing::TracingConfigFromEnv(plugin_id);
  if (core::Error e = tracing::SetupTracer(plugin_id, tracing_cfg, opts.TracingAttributes)) {
    return core::Wrap(e, "setup tracer");
  }

  SetHARCaptureMiddleware(harcapture::NewHARCaptureMiddleware());
  auto provider = instancemgmt::NewDataSourceInstanceProvider(std::move(factory));
  auto im = instancemgmt::New(provider, instancemgmt::kDefaultDisposeTTL);
  auto manager = std::make_shared<internal::automanagement::Manager>(im);

  ServeOpts serve;
  serve.CheckHealthHandler = manager;
  serve.CallResourceHandler = manager;
  serve.QueryDataHandler = manager;
  serve.QueryChunkedDataHandler = manager;
  serve.StreamHandler = manager;
  serve.AdmissionHandler = opts.AdmissionHandler;
  serve.ConversionHandler = opts.ConversionHandler;
  serve.QueryConversionHandler = opts.QueryConversionHandler;
  serve.GRPCSettings = opts.GRPCSettings;
  return backend::Manage(plugin_id, std::move(serve));
}

}  // namespace sdk::backend::datasource
