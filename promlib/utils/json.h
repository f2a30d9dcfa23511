// Lenient reading of JSON documents the host writes: a syntax check as
// strict as a standard decoder but indifferent to a number's magnitude,
// access to every value's text as written, members in document order with
// duplicates kept, and the case-insensitive key match of standard decoders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/result.h"

namespace promlib::utils {

enum class JSONKind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object".
const char* KindName(JSONKind kind);

// One value: its kind and its text exactly as written, without surrounding
// white space. The text points into the document it was read from.
struct RawJSON {
  JSONKind kind = JSONKind::kNull;
  std::string_view text;
};

struct RawMember {
  std::string key;  // unescaped
  RawJSON value;
};

// Checks that doc is exactly one well-formed JSON value in valid UTF-8.
// Numbers are checked by their grammar only (1e400 passes).
sdk::core::Error CheckJSON(std::string_view doc);

// Checks doc and returns its top-level value.
sdk::core::Result<RawJSON> ReadJSON(std::string_view doc);

// The members of an object value (from ReadJSON or a parent), in order.
sdk::core::Result<std::vector<RawMember>> ObjectMembers(const RawJSON& object);
// The elements of an array value, in order.
sdk::core::Result<std::vector<RawJSON>> ArrayElements(const RawJSON& array);
// The unescaped text of a string value.
sdk::core::Result<std::string> StringValue(const RawJSON& value);

// Whether an object key selects the field called name (an ASCII name) the
// way standard decoders match: equal, ignoring case; the Kelvin sign and
// the long s match k and s.
bool KeyMatches(std::string_view key, std::string_view name);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace promlib::utils
