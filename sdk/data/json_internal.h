// Helpers shared by the JSON writers and readers of this folder. Writing
// follows the host's JSON conventions: HTML-sensitive characters escaped as
// \u003c, \u003e, \u0026, shortest round-trip numbers.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "sdk/core/error.h"
#include "sdk/data/config.h"
#include "sdk/data/field_type.h"

namespace sdk::data::internal {

void AppendString(std::string& out, std::string_view s);

// Copies n bytes. The strings copied while writing metadata and label texts
// are mostly short names and keys, too short to be worth a call to memcpy.
inline void CopySmall(char* to, const char* from, std::size_t n) {
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n > 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; i++) to[i] = from[i];
  }
}

void AppendFloat64(std::string& out, double v);  // finite values only
void AppendFloat32(std::string& out, float v);   // finite values only
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
// ConfFloat64: a number, or null when not finite.
void AppendConfFloat(std::string& out, double v);
// Validates raw JSON text and appends it compacted (HTML characters in
// strings escaped). Fails on invalid JSON without touching out.
sdk::core::Error AppendRawJSON(std::string& out, std::string_view raw);
bool ValidJSON(std::string_view raw);
// "2006-01-02T15:04:05.999999999Z07:00" and back.
void AppendTimeRFC3339(std::string& out, const Time& t);
bool ParseTimeRFC3339(std::string_view s, Time* t);

// Writes the comma between object members.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Appends the separator and "key": .
  std::string& Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendString(out_, k);
    out_ += ':';
    return out_;
  }
  void Close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Reading.
using simdjson::ondemand::value;
sdk::core::Error JSONError(simdjson::error_code code, std::string_view what);
sdk::core::Error ReadFieldConfig(value v, FieldConfig* out);
sdk::core::Error ReadFrameMeta(value v, FrameMeta* out);
sdk::core::Error ReadConfFloat(value v, double* out);
sdk::core::Error ReadValueMappings(value v, ValueMappings* out);
sdk::core::Error ReadThresholds(value v, ThresholdsConfig* out);
sdk::core::Error ReadString(value v, std::string* out);
// Raw text of any value (object, array or scalar), as it appears in the input.
sdk::core::Error ReadRaw(value v, std::string* out);

}  // namespace sdk::data::internal

namespace sdk::data::internal {
// Calls fn for each member of an object value.
sdk::core::Error ForEachMember(value v, std::string_view what,
                               const std::function<sdk::core::Error(std::string_view key, value val)>& fn);
// Calls fn for each element of an array value.
sdk::core::Error ForEachElement(value v, std::string_view what,
                                const std::function<sdk::core::Error(value val)>& fn);
// True (and consumed) when v is JSON null.
bool TakeNull(value& v);
}  // namespace sdk::data::internal
