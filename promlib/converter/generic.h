// Values of unknown shape (query statistics, stray members of exemplar
// answers) decoded the way a generic JSON decoder does it: objects become
// maps, numbers 64-bit floats. They are small, so a little tree is fine here.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/data/config.h"

namespace promlib::converter::internal {

struct GenericMember;

struct GenericValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<GenericValue> elements;
  // Sorted by key, one entry per key (the last one written wins).
  std::vector<GenericMember> members;
};

struct GenericMember {
  std::string first;
  GenericValue second;
};

// The JSON reader's text for an error code.
sdk::core::Error JSONError(simdjson::error_code code);

// True (and consumed) when v is JSON null.
inline bool TakeNull(simdjson::ondemand::value& v) {
  bool is_null = false;
  return !v.is_null().get(is_null) && is_null;
}

sdk::core::Error DecodeGeneric(simdjson::ondemand::value v, GenericValue* out, int depth = 0);

// The value as a standard JSON encoder writes a decoded value back: keys
// sorted, shortest floats, HTML-sensitive characters escaped.
void AppendEncodedJSON(std::string& out, const GenericValue& v);
// The value's default text form: 1.5, true, <nil>, [a b], map[k:v].
void AppendDefaultText(std::string& out, const GenericValue& v);

}  // namespace promlib::converter::internal
