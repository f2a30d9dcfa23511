// Self-metrics of the Prometheus library: the outcome of every QueryData
// batch and every data-source option whose JSON type had to be coerced or
// dropped. Both counters live in the process-wide registry.
#pragma once

#include <string>
#include <string_view>

#include "sdk/backend/models.h"
#include "sdk/core/error.h"

namespace promlib::instrumentation {

// Registers both counters; later calls do nothing. The update functions
// register on first use as well, so calling this only makes the families
// known early.
void RegisterMetrics();

// "vistrel_prometheus_plugin_backend_request_count" with endpoint
// "queryData", status "ok" or "error" and the batch's error source.
void UpdateQueryDataMetrics(const sdk::core::Error& err, const sdk::backend::QueryDataResponse* resp);

// "vistrel_prometheus_plugin_backend_jsondata_lenient_type_count".
void UpdateJsonDataLenientTypeMetrics(std::string_view from, std::string_view to, std::string_view outcome);

// "plugin", "database", "external" or "none": the worst of the batch.
std::string getErrorSource(const sdk::core::Error& err, const sdk::backend::QueryDataResponse* resp);

}  // namespace promlib::instrumentation
