// A Jaeger remote sampler: polls the sampling server for the service's
// strategy and samples by the last good one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/backend/tracing/sampler.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace sdk::backend::tracing {

struct RemoteSamplerOptions {
  // http://host:port/path of the sampling server; the agent's default when
  // empty.
  std::string url;
  std::string service_name;
  // Decides until the first good answer.
  std::shared_ptr<Sampler> initial;
  std::chrono::milliseconds poll_interval{60000};
  // Tests poll by hand.
  bool poll_in_background = true;
};

class RemoteSampler : public Sampler {
 public:
  // Fetches the strategy once now; a failure keeps the sampler in use.
  virtual core::Error PollNow() = 0;
  // The description of the sampler in use.
  virtual std::string Current() const = 0;
};

std::shared_ptr<RemoteSampler> NewRemoteSampler(RemoteSamplerOptions opts);

// A sampler for one strategy document; errors name what is wrong with it.
core::Result<std::shared_ptr<Sampler>> SamplerFromStrategy(std::string_view json);

}  // namespace sdk::backend::tracing
