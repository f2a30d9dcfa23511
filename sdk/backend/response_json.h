// JSON forms of query results: {"results":{<refId>:{...}}}.
#pragma once

#include <string>
#include <string_view>

#include "sdk/backend/models.h"
#include "sdk/core/result.h"

namespace sdk::backend {

core::Error AppendDataResponseJSON(std::string& out, const DataResponse& dr);
core::Result<std::string> MarshalDataResponseJSON(const DataResponse& dr);
core::Result<std::string> MarshalQueryDataResponseJSON(const QueryDataResponse& resp);
core::Result<QueryDataResponse> UnmarshalQueryDataResponseJSON(std::string_view json);
core::Result<DataResponse> UnmarshalDataResponseJSON(std::string_view json);

// A copy made by writing the response and reading it back. A response that
// cannot be written is reported as an error, never as an empty copy.
core::Result<DataResponse> DeepCopy(const DataResponse& dr);

}  // namespace sdk::backend
