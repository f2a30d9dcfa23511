// Sampling decisions for new spans.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/backend/tracing/tracing.h"
#include "sdk/core/result.h"

namespace sdk::backend::tracing {

struct SamplingParameters {
  const SpanContext& parent;  // invalid for a root span
  const std::array<std::uint8_t, 16>& trace_id;
  const std::string& name;
};

struct SamplingResult {
  bool sample = false;
  std::string trace_state;  // for the new span
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& p) = 0;
  virtual std::string Description() const = 0;
  // Stops background work (the remote sampler's polling).
  virtual void Shutdown() {}
};

std::shared_ptr<Sampler> AlwaysSample();
std::shared_ptr<Sampler> NeverSample();
// Samples the fraction of trace IDs whose low 63 bits fall below it, so
// every service deciding on the same trace agrees.
std::shared_ptr<Sampler> TraceIDRatioBased(double fraction);
// Follows the parent's decision; root decides for spans without one.
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root);

using NowFunc = std::function<std::chrono::steady_clock::time_point()>;

// Samples up to rps spans per second with bursts of max(rps, 1).
class RateLimiter : public Sampler {
 public:
  explicit RateLimiter(double rps, NowFunc now = nullptr);
  SamplingResult ShouldSample(const SamplingParameters& p) override;
  std::string Description() const override { return description_; }
  // The decision alone, for samplers built on top of this one.
  bool Take();

 private:
  std::mutex mu_;
  std::string description_;
  double rps_;
  double balance_;
  double max_balance_;
  std::chrono::steady_clock::time_point last_tick_;
  NowFunc now_;
};

// The sampler for a sampler type and parameter (without the parent-based
// wrapping): "invalid Param for const SamplerType - must be 0 or 1: %f",
// "invalid SamplerType type: %s".
core::Result<std::shared_ptr<Sampler>> NewOtelSampler(const std::string& type, double param,
                                                      const std::string& remote_url,
                                                      const std::string& remote_service_name);

}  // namespace sdk::backend::tracing
