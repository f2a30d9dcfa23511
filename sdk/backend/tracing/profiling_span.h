// Links spans to the process's profiling labels, so a CPU profile can be
// cut by the trace whose work it sampled.
#pragma once

#include <memory>

#include "sdk/backend/tracing/tracing.h"

namespace sdk::backend::tracing {

// Wraps a provider: root spans get "kelvane.profile.id"; while a span runs
// the starting thread carries its root's name and ID (and the trace ID)
// as profiling labels, restored to the parent's when it ends.
std::shared_ptr<TracerProvider> NewProfilingTracerProvider(std::shared_ptr<TracerProvider> inner);

}  // namespace sdk::backend::tracing
