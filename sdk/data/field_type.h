// Element types of frame columns and the dynamically typed value that
// crosses the column interface.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sdk/core/stack.h"

namespace sdk::data {

// A misuse of the column interface (wrong value type, index out of range,
// unknown field type). These are programming errors, so they throw instead of
// returning an Error; callers never rely on recovering from them. Each keeps
// the stack it was raised on, for the log of the call it ends.
class ContractViolation : public std::logic_error {
 public:
  explicit ContractViolation(const std::string& what) : std::logic_error(what), stack_(core::Stack::Here()) {}
  explicit ContractViolation(const char* what) : std::logic_error(what), stack_(core::Stack::Here()) {}
  const core::Stack& stack() const { return stack_; }

 private:
  core::Stack stack_;
};

// The 30 element types; each odd value is non-nullable and the following
// even value is its nullable twin. 0 is unknown/invalid.
enum class FieldType : std::int8_t {
  kUnknown = 0,
  kInt8 = 1,
  kNullableInt8,
  kInt16,
  kNullableInt16,
  kInt32,
  kNullableInt32,
  kInt64,
  kNullableInt64,
  kUint8,
  kNullableUint8,
  kUint16,
  kNullableUint16,
  kUint32,
  kNullableUint32,
  kUint64,
  kNullableUint64,
  kFloat32,
  kNullableFloat32,
  kFloat64,
  kNullableFloat64,
  kString,
  kNullableString,
  kBool,
  kNullableBool,
  kTime,
  kNullableTime,
  kJSON,
  kNullableJSON,
  kEnum,
  kNullableEnum,
};

// "float64", "*float64", ...; "invalid/unsupported type" outside 1..30.
std::string_view ItemTypeString(FieldType t);
// "[]float64"; "invalid/unsupported" for values <= 0.
std::string String(FieldType t);
bool Nullable(FieldType t);
// The twins; outside 1..30 they throw ContractViolation.
FieldType NullableType(FieldType t);
FieldType NonNullableType(FieldType t);
bool Numeric(FieldType t);
bool IsTime(FieldType t);
bool IsJSON(FieldType t);
// The front-end type name: "number", "string", "boolean", "time", "other", "enum".
std::string_view FrontendTypeName(FieldType t);
// Accepts every item type string plus "int", "float", "double", "boolean",
// "json", "time". Unknown text gives {kNullableString, false}.
std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s);

// An instant with nanosecond precision: seconds since the Unix epoch and the
// nanoseconds within that second. The default value is the zero instant
// (0001-01-01T00:00:00Z), like the zero time of the host's SDK.
//
// Packed to 12 bytes: time columns hold one per sample, and the four bytes
// of padding an 8-aligned layout adds were a sixth of what a large matrix
// answer's frames take. Unaligned loads cost nothing on the targets we build
// for. The parts are read through accessors that return copies: a reference
// bound to a packed member would be misaligned.
struct [[gnu::packed, gnu::aligned(4)]] Time {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  Time() = default;
  // The instant of parts already in range (nsec in [0, 1e9)); Unix takes any.
  static constexpr Time FromParts(std::int64_t sec, std::int32_t nsec) {
    Time t;
    t.sec_ = sec;
    t.nsec_ = nsec;
    return t;
  }
  std::int64_t sec() const { return sec_; }
  std::int32_t nsec() const { return nsec_; }  // [0, 1e9)

  static Time Unix(std::int64_t sec, std::int64_t nsec);
  static Time FromUnixNano(std::int64_t ns);
  // Inline: readers of large answers make one per sample.
  static constexpr Time FromUnixMilli(std::int64_t ms) {
    std::int64_t sec = ms / 1000, rem = ms % 1000;
    if (rem < 0) {
      rem += 1000;
      sec--;
    }
    return FromParts(sec, static_cast<std::int32_t>(rem * 1000000));
  }
  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  // Nanoseconds since the epoch; nullopt outside the int64 range (about 1678-2262).
  std::optional<std::int64_t> UnixNano() const;
  // Milliseconds since the epoch, rounded down, and the nanoseconds beyond it.
  std::int64_t UnixMilli() const;
  std::int32_t SubMilliNanos() const { return nsec_ % 1000000; }
  // RFC 3339 in UTC with trimmed fraction, e.g. 2024-01-02T03:04:05.5Z.
  std::string String() const;
  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  std::int64_t sec_ = kZeroUnixSeconds;
  std::int32_t nsec_ = 0;
};

// Raw JSON text held in a "json.RawMessage" column (stored as given).
struct RawMessage {
  std::string bytes;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// Index of an enum item ("enum" columns); distinct from uint16_t so that a
// dynamically typed value knows which column it belongs to.
enum class EnumItemIndex : std::uint16_t {};

// One value crossing the dynamically typed column interface; monostate is
// null. Alternative i (1..15) is the element type of field types 2i-1/2i.
using Value = std::variant<std::monostate, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                           std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, float, double,
                           std::string, bool, Time, RawMessage, EnumItemIndex>;

inline bool IsNull(const Value& v) { return v.index() == 0; }

}  // namespace sdk::data
