// The calling thread's profiling labels: which span's work the thread is
// doing, for the CPU samples the profiling endpoint takes.
#pragma once

#include <string>

#include "sdk/core/context.h"

namespace sdk::backend::tracing {

struct ProfileLabels {
  std::string span_name;
  std::string span_id;
  std::string trace_id;
  bool operator==(const ProfileLabels&) const = default;
};

void SetThreadProfileLabels(const ProfileLabels& labels);
ProfileLabels ThreadProfileLabels();

// "span_name=...,span_id=...,trace_id=..." (set labels only, at most 255
// bytes) for the thread that runs it. Safe to call from a signal handler on
// that thread: it never sees a half-written text.
const char* ThreadProfileLabelText();

// The labels a context's spans run under.
ProfileLabels ProfileLabelsFromContext(const core::Context& ctx);
core::Context ContextWithProfileLabels(const core::Context& ctx, ProfileLabels labels);

}  // namespace sdk::backend::tracing
