/*
 * Fills typed C++ variables from a parsed JSON object and reports a value of the wrong kind as an
 * error. A caller pairs each key with a reader made by one of the factories, and ReadObjectFields
 * hands every matching member to its reader. A reader holds a reference to its target, so the
 * target must outlive it. Values are assigned only once fully decoded, so a failed read leaves the
 * earlier value standing.
 */
#include "promlib/models/json_fields.h"

#include <limits>

#include "promlib/models/number.h"

namespace promlib::models {

using sdk::core::Error;
using sdk::core::NewError;
using utils::JSONKind;
using utils::RawJSON;

Error TypeError(const RawJSON& value, std::string_view field, std::string_view type) {
  std::string what = utils::KindName(value.kind);
  // Numbers are named with their text, as they may be of the right kind
  // but the wrong size or form (1.5 for an integer).
  if (value.kind == JSONKind::kNumber) what += " " + std::string(value.text.substr(0, 64));
  std::string msg = "json: cannot unmarshal " + what + " into ";
  if (!field.empty()) msg += "field \"" + std::string(field) + "\" of ";
  return NewError(msg + "type " + std::string(type));
}

Error ReadObjectFields(const RawJSON& object, std::initializer_list<FieldSpec> fields) {
  if (object.kind == JSONKind::kNull) return Error();
  if (object.kind != JSONKind::kObject) return TypeError(object, "", "object");
  auto members = utils::ObjectMembers(object);
  if (!members.ok()) return members.error();
  Error first;
  for (const auto& m : *members) {
    // Specs are tried in order and the first match takes the member, so a key matching two specs
    // reaches only the earlier one. Duplicate members each run their reader, and the later one
    // overwrites.
    for (const FieldSpec& f : fields) {
      if (!utils::KeyMatches(m.key, f.name)) continue;
      Error e = f.read(m.value, f.name);
      if (e && !first) first = e;
      break;
    }
  }
  return first;
}

FieldReader StringField(std::string& out) {
  return [&out](const RawJSON& v, std::string_view field) -> Error {
    if (v.kind == JSONKind::kNull) return Error();
    if (v.kind != JSONKind::kString) return TypeError(v, field, "string");
    auto s = utils::StringValue(v);
    if (!s.ok()) return s.error();
    out = std::move(*s);
    return Error();
  };
}

FieldReader BoolField(bool& out) {
  return [&out](const RawJSON& v, std::string_view field) -> Error {
    if (v.kind == JSONKind::kNull) return Error();
    if (v.kind != JSONKind::kBool) return TypeError(v, field, "bool");
    out = v.text == "true";
    return Error();
  };
}

FieldReader Int64Field(std::int64_t& out) {
  return [&out](const RawJSON& v, std::string_view field) -> Error {
    if (v.kind == JSONKind::kNull) return Error();
    if (v.kind != JSONKind::kNumber) return TypeError(v, field, "int64");
    std::string_view t = v.text;
    bool neg = !t.empty() && t.front() == '-';
    if (neg) t.remove_prefix(1);
    if (t.empty()) return TypeError(v, field, "int64");
    // Accumulate negatively so the most negative value fits.
    std::int64_t n = 0;
    for (char c : t) {
      // A point or exponent is refused even when the value is whole, so 1.0 and 1e3 both fail
      // here.
      if (c < '0' || c > '9') return TypeError(v, field, "int64");
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, c - '0', &n)) {
        return TypeError(v, field, "int64");
      }
    }
    // The loop leaves the negated magnitude: 123 builds -1, -12, -123 and is flipped here. An
    // unsigned 9223372036854775808 reaches the minimum, which has no positive counterpart, so it
    // is refused before the negation could overflow.
    if (!neg) {
      if (n == std::numeric_limits<std::int64_t>::min()) return TypeError(v, field, "int64");
      n = -n;
    }
    out = n;
    return Error();
  };
}

FieldReader Float64Field(double& out) {
  return [&out](const RawJSON& v, std::string_view field) -> Error {
    if (v.kind == JSONKind::kNull) return Error();
    if (v.kind != JSONKind::kNumber) return TypeError(v, field, "float64");
    auto d = ParseFloatText(v.text);
    if (!d) return TypeError(v, field, "float64");
    out = *d;
    return Error();
  };
}

FieldReader StringListField(std::vector<std::string>& out) {
  return [&out](const RawJSON& v, std::string_view field) -> Error {
    if (v.kind == JSONKind::kNull) {
      out.clear();
      return Error();
    }
    if (v.kind != JSONKind::kArray) return TypeError(v, field, "[]string");
    auto elems = utils::ArrayElements(v);
    if (!elems.ok()) return elems.error();
    // Slots start empty and StringField skips null, so ["a",null] gives "a" and "". The list is
    // built aside, so one bad element leaves the target untouched.
    std::vector<std::string> list(elems->size());
    for (std::size_t i = 0; i < elems->size(); i++) {
      if (Error e = StringField(list[i])((*elems)[i], field); e) return e;
    }
    out = std::move(list);
    return Error();
  };
}

}  // namespace promlib::models
