// The recording tracer provider: sampled spans go to a batch processor.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/backend/tracing/batch_processor.h"
#include "sdk/backend/tracing/sampler.h"
#include "sdk/backend/tracing/span_data.h"
#include "sdk/core/result.h"

namespace sdk::backend::tracing {

class SDKTracerProvider : public TracerProvider {
 public:
  // sampler decides alone: wrap it in ParentBased to follow parents.
  SDKTracerProvider(std::shared_ptr<Sampler> sampler, std::shared_ptr<BatchSpanProcessor> processor);
  std::shared_ptr<Tracer> GetTracer(const std::string& name) override;
  // Stops the sampler's polling and flushes the processor by ctx's deadline.
  core::Error Shutdown(const core::Context& ctx) override;
  BatchSpanProcessor& processor() { return *processor_; }

 private:
  std::shared_ptr<Sampler> sampler_;
  std::shared_ptr<BatchSpanProcessor> processor_;
};

// The given attributes, then the process runtime and the telemetry SDK.
Resource NewResource(const std::vector<std::pair<std::string, std::string>>& attributes);

// The plugin's provider: an OTLP/gRPC exporter to address (none, a no-op
// provider, when empty), the sampler of the type with parent-based
// wrapping, and the profiling span wrapper around it all.
// "new otel SamplerType: %w", "new otel exporter: %w".
core::Result<std::shared_ptr<TracerProvider>> NewTracerProvider(
    const std::string& address, const std::string& sampler_type, double sampler_param,
    const std::string& remote_url, const std::string& remote_service_name,
    const std::vector<std::pair<std::string, std::string>>& attributes);

}  // namespace sdk::backend::tracing
