// Small helpers of the Prometheus library that several components share.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "promlib/utils/json.h"
#include "sdk/backend/models.h"
#include "sdk/core/result.h"

namespace promlib::utils {

// One JSON value kept as written, so a caller reads it with the rules it
// needs (strict or lenient).
struct JSONValue {
  JSONKind kind = JSONKind::kNull;
  std::string raw;
};

using JSONData = std::map<std::string, JSONValue>;

// The settings' JSON data as a map from key to value; keys are exact and
// the last of duplicate keys wins. Empty JSON data is an error; a JSON null
// gives an empty map. Errors read "error unmarshalling JSONData: ...".
sdk::core::Result<JSONData> GetJsonData(const sdk::backend::DataSourceInstanceSettings& settings);

// s with every byte that keep refuses written as %XX (upper-case hex digits).
std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char));

}  // namespace promlib::utils
