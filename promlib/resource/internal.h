// Helpers shared by the relay, suggestion and search calls.
#pragma once

#include <string_view>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/models.h"

namespace promlib::resource {

std::string_view TrimLeadingSlash(std::string_view path);

// Closes and drops a response body, logging a failure as a warning.
void CloseBody(sdk::backend::httpclient::Body& body, const sdk::backend::log::Logger& logger);

// The call as it goes to the API client: its path escaped segment by segment.
sdk::backend::CallResourceRequest ForUpstream(const sdk::backend::CallResourceRequest& req);

}  // namespace promlib::resource
