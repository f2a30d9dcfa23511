// Strict decoding of JSON objects into fields, the way a standard decoder
// fills a struct: keys matched ignoring case, unknown keys ignored, the
// last duplicate winning, null leaving a scalar as it is and clearing a
// list, and a value of the wrong type failing with
// "json: cannot unmarshal <kind> into field \"<name>\" of type <type>".
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "promlib/utils/json.h"
#include "sdk/core/error.h"

namespace promlib::models {

using FieldReader = std::function<sdk::core::Error(const utils::RawJSON& value, std::string_view field)>;

struct FieldSpec {
  std::string_view name;
  FieldReader read;
};

// Reads an object (null reads nothing). Every member is read even after a
// failure; the first failure is returned.
sdk::core::Error ReadObjectFields(const utils::RawJSON& object, std::initializer_list<FieldSpec> fields);

sdk::core::Error TypeError(const utils::RawJSON& value, std::string_view field, std::string_view type);

FieldReader StringField(std::string& out);
FieldReader BoolField(bool& out);
// An integer literal that fits 64 bits.
FieldReader Int64Field(std::int64_t& out);
// A number within the double range.
FieldReader Float64Field(double& out);
FieldReader StringListField(std::vector<std::string>& out);

}  // namespace promlib::models
