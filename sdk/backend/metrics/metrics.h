// The process-wide metrics registry that CollectMetrics serves.
#pragma once

#include <prometheus/registry.h>

#include <string>

#include "sdk/core/result.h"

namespace sdk::backend::metrics {

prometheus::Registry& DefaultRegistry();
// Every registered family in the Prometheus text exposition format.
core::Result<std::string> GatherText();

}  // namespace sdk::backend::metrics
