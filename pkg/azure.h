// The service's ExtendOptions hook: Azure authentication for the data
// source's Prometheus client, as the host's Azure settings allow it.
#pragma once

#include <functional>
#include <string>

#include "azure/azsettings/azsettings.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/models.h"

namespace pkg {

// Reads the host's Azure settings, completes the in-memory workload identity
// settings from the environment and, when Azure authentication is enabled,
// adds the token middleware for the data source's credentials.
sdk::core::Error extendClientOpts(const sdk::core::Context& ctx,
                                  const sdk::backend::DataSourceInstanceSettings& settings,
                                  sdk::backend::httpclient::Options& opts,
                                  const sdk::backend::log::Logger& logger);

using EnvReader = std::function<std::string(const std::string& name)>;

// Fills the empty assertion service settings of in-memory workload identity
// from the "VL_PLUGIN_TOKENSVC_" variables, trimmed.
void applyAssertionService(azure::azsettings::AzureSettings& settings, const EnvReader& getenv);

}  // namespace pkg
