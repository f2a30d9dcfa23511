/*
 * Answers questions about a field type by arithmetic on its enum number, and converts instants
 * between seconds, nanoseconds and text. Names and front-end groups follow from the number's
 * position or range, and twins from its parity, so the enum order and the name table must change
 * together. The Time methods all rest on a nanosecond part in [0, 1e9), which Unix establishes for
 * any input.
 */
#include "sdk/data/field_type.h"

#include <array>
#include <cstdio>

namespace sdk::data {
namespace {

// Position is the enum number: 19 is "float64" and 20 is "*float64".
constexpr std::array<std::string_view, 31> kItemTypes = {
    "invalid/unsupported type",
    "int8",
    "*int8",
    "int16",
    "*int16",
    "int32",
    "*int32",
    "int64",
    "*int64",
    "uint8",
    "*uint8",
    "uint16",
    "*uint16",
    "uint32",
    "*uint32",
    "uint64",
    "*uint64",
    "float32",
    "*float32",
    "float64",
    "*float64",
    "string",
    "*string",
    "bool",
    "*bool",
    "time.Time",
    "*time.Time",
    "json.RawMessage",
    "*json.RawMessage",
    "enum",
    "*enum",
};

int Index(FieldType t) { return static_cast<int>(t); }
bool Valid(FieldType t) { return Index(t) >= 1 && Index(t) <= 30; }

[[noreturn]] void ThrowUnsupported(FieldType t) {
  throw ContractViolation("unsupported vector ptype: " + String(t));
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  // Counts from 0000-03-01 instead, so that a leap day falls at the end of its counted year. Day 0
  // becomes 719468: era 4, year 369 of the era, day 306, which is 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round the era down and
  // keep doe in 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace

std::string_view ItemTypeString(FieldType t) { return Valid(t) ? kItemTypes[Index(t)] : kItemTypes[0]; }

std::string String(FieldType t) {
  // Numbers above 30 pass this test and give "[]invalid/unsupported type".
  if (Index(t) <= 0) return "invalid/unsupported";
  return "[]" + std::string(ItemTypeString(t));
}

bool Nullable(FieldType t) { return Valid(t) && Index(t) % 2 == 0; }

FieldType NullableType(FieldType t) {
  if (!Valid(t)) ThrowUnsupported(t);
  return Index(t) % 2 == 0 ? t : static_cast<FieldType>(Index(t) + 1);
}

FieldType NonNullableType(FieldType t) {
  if (!Valid(t)) ThrowUnsupported(t);
  return Index(t) % 2 == 1 ? t : static_cast<FieldType>(Index(t) - 1);
}

bool Numeric(FieldType t) { return Index(t) >= 1 && Index(t) <= 20; }
bool IsTime(FieldType t) { return t == FieldType::kTime || t == FieldType::kNullableTime; }
bool IsJSON(FieldType t) { return t == FieldType::kJSON || t == FieldType::kNullableJSON; }

std::string_view FrontendTypeName(FieldType t) {
  int i = Index(t);
  // The ranges are tested in ascending order; each later test relies on the earlier ones having
  // returned.
  if (i >= 1 && i <= 20) return "number";
  if (i <= 22 && i > 0) return "string";
  if (i <= 24 && i > 0) return "boolean";
  if (i <= 26 && i > 0) return "time";
  if (i <= 28 && i > 0) return "other";
  if (i <= 30 && i > 0) return "enum";
  return "";
}

std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s) {
  // Starts at 1 so that the placeholder text in slot 0 never matches as a type.
  for (int i = 1; i <= 30; i++) {
    if (kItemTypes[i] == s) return {static_cast<FieldType>(i), true};
  }
  if (s == "int") return {FieldType::kInt64, true};
  if (s == "float" || s == "double") return {FieldType::kFloat64, true};
  if (s == "boolean") return {FieldType::kBool, true};
  if (s == "json") return {FieldType::kJSON, true};
  if (s == "time") return {FieldType::kTime, true};
  return {FieldType::kNullableString, false};
}

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  // The remainder takes the sign of nsec, so a negative one borrows a second: (0, -1) becomes
  // second -1 with 999999999 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  }
  return FromParts(sec, static_cast<std::int32_t>(nsec));
}

Time Time::FromUnixNano(std::int64_t ns) { return Unix(0, ns); }

std::optional<std::int64_t> Time::UnixNano() const {
  std::int64_t r;
  // Both steps are checked, since signed overflow would be undefined behaviour.
  if (__builtin_mul_overflow(sec_, std::int64_t{1000000000}, &r)) return std::nullopt;
  if (__builtin_add_overflow(r, std::int64_t{nsec_}, &r)) return std::nullopt;
  return r;
}

std::int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }

std::string Time::String() const {
  std::int64_t days = sec_ / 86400, rem = sec_ % 86400;
  // Rounds the day down before the epoch: second -1 is day -1 at 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                        static_cast<int>(rem % 60));
  std::string out(buf, n);
  if (nsec_ != 0) {
    // Nine padded digits keep the place value; 500000000 ends as ".5". The nonzero test above
    // guarantees a digit that stops the trimming.
    std::snprintf(buf, sizeof buf, ".%09d", nsec_);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace sdk::data
