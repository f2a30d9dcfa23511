/*
 * Keeps one metrics registry for the process and renders it as text, turning an exception on the
 * way into an error result.
 */
#include "sdk/backend/metrics/metrics.h"

#include <prometheus/text_serializer.h>

#include <exception>

namespace sdk::backend::metrics {

prometheus::Registry& DefaultRegistry() {
  // Never deleted, so pointers to its families stay valid.
  static auto* r = new prometheus::Registry();
  return *r;
}

core::Result<std::string> GatherText() {
  try {
    prometheus::TextSerializer s;
    return s.Serialize(DefaultRegistry().Collect());
  } catch (const std::exception& e) {
    return core::NewError(std::string("gather metrics: ") + e.what());
  }
}

}  // namespace sdk::backend::metrics
