// Azure authentication of a data source's Prometheus client: the bearer
// token middleware for the credential's cloud, added to the client options.
#pragma once

#include <string>
#include <vector>

#include "azure/azcredentials/azcredentials.h"
#include "azure/azsettings/azsettings.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/models.h"

namespace pkg::azureauth {

namespace core = sdk::core;

// Appends the "AzureAuthentication" middleware when the data source has
// Azure credentials; without them the options stay as they are.
core::Error ConfigureAzureAuthentication(const azure::azsettings::AzureSettings& settings,
                                         sdk::backend::httpclient::Options& opts,
                                         const sdk::backend::DataSourceInstanceSettings& dsSettings);

// The token scope of the Prometheus service of the credential's cloud.
core::Result<std::vector<std::string>> getPrometheusScopes(
    const azure::azsettings::AzureSettings& settings,
    const azure::azcredentials::AzureCredentials& credentials);

// The resource's ".default" scope: the audience's path joined with ".default".
core::Result<std::vector<std::string>> audienceToScopes(const std::string& audience);

}  // namespace pkg::azureauth
