// Outgoing middlewares of the Prometheus data source, and the form/query
// string helpers they share with the API client.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/log/log.h"
#include "sdk/core/error.h"

namespace promlib::middleware {

inline constexpr char kCustomQueryParametersMiddlewareName[] = "prom-custom-query-parameters";
inline constexpr char kForceHttpGetMiddlewareName[] = "force-http-get";

// Query parameters by name; std::map keeps names in ascending byte order,
// which is the order the form encoding writes them in.
using Values = std::map<std::string, std::vector<std::string>>;

// A form component: unreserved bytes kept, space as '+', the rest %XX.
std::string QueryEscape(std::string_view s);
void AppendQueryEscape(std::string& out, std::string_view s);
// name=value pairs joined by '&', names sorted.
std::string EncodeForm(const Values& v);
// Parses a query string. Pairs that cannot be read are skipped and the first
// such failure is returned next to what could be read (a ';' separator and a
// malformed percent escape are failures).
sdk::core::Error ParseQuery(std::string_view query, Values& out);

// Adds the custom parameters and the sample thresholds to every request's
// URL query, and "stats=all" to instant and range queries when statistics
// are on. Inactive (the next round tripper itself) when there is nothing to
// add or the custom text cannot be parsed.
sdk::backend::httpclient::Middleware CustomQueryParameters(const sdk::backend::log::Logger& logger,
                                                           std::string custom_params,
                                                           double warning_threshold, double error_threshold,
                                                           bool query_stats_enabled);

// Answers every POST with an empty 405 without sending it, for servers that
// only accept GET.
sdk::backend::httpclient::Middleware ForceHttpGet();

}  // namespace promlib::middleware
