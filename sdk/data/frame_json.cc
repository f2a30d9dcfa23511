// Frame JSON: {"schema":{...},"data":{"values":[...],"entities":[...],"nanos":[...]}}.
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <typeinfo>

#include "sdk/core/format.h"
#include "sdk/data/frame.h"
#include "sdk/data/json_internal.h"
#include "sdk/data/json_reader.h"

namespace sdk::data {

using internal::ObjectWriter;
using internal::value;
using sdk::core::Error;
using sdk::core::NewError;
using sdk::core::Result;

namespace {

// Splits a column's storage type S into the element type and a flag for null support, so that the
// writer and the reader each need a single loop. A plain double column gives Type double and
// kNullable false.
template <class S>
struct Elem {
  using Type = S;
  static constexpr bool kNullable = false;
};
// A column of std::optional<double> matches here and gives Type double and kNullable true, so the
// loops test for null first and then handle a bare double.
template <class T>
struct Elem<std::optional<T>> {
  using Type = T;
  static constexpr bool kNullable = true;
};

// ------------------------------------------------------------------ writer

struct Entities {
  // Row numbers of one field, in ascending order because AppendData visits the rows in order. JSON
  // numbers cannot express these values, so the cell is written as null and the row is listed
  // here.
  std::vector<std::size_t> nan, inf, neg_inf;
  bool Any() const { return !nan.empty() || !inf.empty() || !neg_inf.empty(); }
};

// Writes the schema object. An error can leave half an object in out; AppendFrameJSON cuts it off
// again, so a new caller must do the same.
Error AppendSchema(std::string& out, const Frame& f) {
  ObjectWriter w(out);
  if (!f.Name.empty()) internal::AppendString(w.Key("name"), f.Name);
  if (!f.RefID.empty()) internal::AppendString(w.Key("refId"), f.RefID);
  if (f.Meta) {
    if (auto err = AppendJSON(w.Key("meta"), *f.Meta)) return err;
  }
  std::string& o = w.Key("fields");
  o += '[';
  for (std::size_t i = 0; i < f.Fields.size(); i++) {
    if (i) o += ',';
    const Field* field = f.Fields[i].get();
    // The whole schema fails on an absent field, since the data arrays are matched to fields by
    // position and a gap would shift them.
    if (!field) return NewError("frame's field at index " + std::to_string(i) + " is nil");
    ObjectWriter fw(o);
    if (!field->Name.empty()) internal::AppendString(fw.Key("name"), field->Name);
    FieldType t = field->Type();
    // A field of unknown type is written without type and typeInfo. ReadSchema rejects such a
    // field, so this output cannot be read back.
    if (t != FieldType::kUnknown) {
      internal::AppendString(fw.Key("type"), FrontendTypeName(t));
      ObjectWriter tw(fw.Key("typeInfo"));
      // The type name and the null flag travel separately: "frame" holds the non-nullable name,
      // and "nullable" appears just when true. ReadSchema starts from false and puts the two
      // together again.
      internal::AppendString(tw.Key("frame"), ItemTypeString(NonNullableType(t)));
      if (Nullable(t)) tw.Key("nullable") += "true";
      tw.Close();
    }
    if (field->Labels) field->Labels->AppendJSON(fw.Key("labels"));
    if (field->Config) {
      if (auto err = AppendJSON(fw.Key("config"), *field->Config)) return err;
    }
    fw.Close();
  }
  o += ']';
  w.Close();
  return {};
}

// Writes one non-null cell. A NaN or infinity adds row to ent, and a Time stores its remainder
// below a millisecond in *nanos; the other types leave both alone.
template <class E>
void AppendElement(std::string& out, const E& v, std::size_t row, Entities* ent, std::int64_t* nanos) {
  if constexpr (std::is_same_v<E, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<E>) {
    // The null keeps the cell's place in the array. On reading it becomes a default or null cell,
    // which ApplyEntities then overwrites with the special value.
    if (std::isnan(v)) {
      out += "null";
      ent->nan.push_back(row);
    } else if (std::isinf(v)) {
      out += "null";
      (v > 0 ? ent->inf : ent->neg_inf).push_back(row);
    } else if constexpr (std::is_same_v<E, float>) {
      internal::AppendFloat32(out, v);
    } else {
      internal::AppendFloat64(out, v);
    }
  } else if constexpr (std::is_same_v<E, EnumItemIndex>) {
    internal::AppendUint(out, static_cast<std::uint16_t>(v));
  } else if constexpr (std::is_integral_v<E> && std::is_signed_v<E>) {
    internal::AppendInt(out, v);
  } else if constexpr (std::is_integral_v<E>) {
    internal::AppendUint(out, v);
  } else if constexpr (std::is_same_v<E, std::string>) {
    internal::AppendString(out, v);
  } else if constexpr (std::is_same_v<E, Time>) {
    // Time is split in two: 1.234567891 s after the epoch is written as 1234 here, and 567891 goes
    // to the nanos list. ApplyNanos adds the two again.
    internal::AppendInt(out, v.UnixMilli());
    *nanos = v.SubMilliNanos();
  } else if constexpr (std::is_same_v<E, RawMessage>) {
    // The bytes are copied into the output as they are, so an empty or malformed message has to
    // become null or it would break the surrounding document.
    if (!v.bytes.empty() && internal::ValidJSON(v.bytes)) {
      out += v.bytes;
    } else {
      out += "null";
    }
  }
}

// Writes the data object: the values first, while collecting special floats and nanosecond
// remainders per field, then "entities" and "nanos" if there is something to put in them. As with
// AppendSchema, the caller truncates out on error.
Error AppendData(std::string& out, const Frame& f) {
  // Checking the lengths first refuses uneven columns and absent fields before the loops below
  // dereference each field pointer.
  auto rows = f.RowLen();
  if (!rows.ok()) return rows.error();
  std::vector<Entities> entities(f.Fields.size());
  std::vector<std::vector<std::int64_t>> nanos(f.Fields.size());
  bool any_entities = false, any_nanos = false;
  ObjectWriter w(out);
  std::string& o = w.Key("values");
  o += '[';
  for (std::size_t i = 0; i < f.Fields.size(); i++) {
    if (i) o += ',';
    o += '[';
    std::visit(
        [&](const auto& vec) {
          using V = std::decay_t<decltype(vec)>;
          // A field without a typed column skips the loop and ends up as an empty array, which
          // keeps later fields at their own index.
          if constexpr (!std::is_same_v<V, std::monostate>) {
            using S = typename V::value_type;
            using E = typename Elem<S>::Type;
            constexpr bool kTime = std::is_same_v<E, Time>;
            // Starts with a zero for each row, so null cells, which skip AppendElement, still have
            // an entry and the list is as long as the column.
            if constexpr (kTime) nanos[i].assign(vec.size(), 0);
            std::int64_t scratch = 0;
            for (std::size_t r = 0; r < vec.size(); r++) {
              if (r) o += ',';
              // The nanos list of a non-time field stays empty, so indexing it would be out of
              // bounds; such fields get a dummy target instead.
              std::int64_t* ns = kTime ? &nanos[i][r] : &scratch;
              if constexpr (Elem<S>::kNullable) {
                if (!vec[r]) {
                  o += "null";
                  continue;
                }
                AppendElement<E>(o, *vec[r], r, &entities[i], ns);
              } else {
                AppendElement<E>(o, static_cast<E>(vec[r]), r, &entities[i], ns);
              }
            }
            // One non-zero remainder in one field is enough to make the "nanos" key necessary for
            // the frame.
            if constexpr (kTime) {
              for (auto n : nanos[i]) {
                if (n != 0) {
                  any_nanos = true;
                  break;
                }
              }
            }
          }
        },
        f.Fields[i]->column());
    if (entities[i].Any()) any_entities = true;
    o += ']';
  }
  o += ']';
  if (any_entities) {
    std::string& e = w.Key("entities");
    e += '[';
    for (std::size_t i = 0; i < entities.size(); i++) {
      if (i) e += ',';
      // Entries are matched to fields by position, so a field with nothing to report still takes a
      // slot. With NaN at row 2 of the second of two fields the result is [null,{"NaN":[2]}].
      if (!entities[i].Any()) {
        e += "null";
        continue;
      }
      ObjectWriter ew(e);
      auto list = [&](std::string_view key, const std::vector<std::size_t>& rows_of) {
        if (rows_of.empty()) return;
        std::string& l = ew.Key(key);
        l += '[';
        for (std::size_t k = 0; k < rows_of.size(); k++) {
          if (k) l += ',';
          internal::AppendUint(l, rows_of[k]);
        }
        l += ']';
      };
      list("NaN", entities[i].nan);
      list("Inf", entities[i].inf);
      list("NegInf", entities[i].neg_inf);
      ew.Close();
    }
    e += ']';
  }
  // Left out when each time falls on a whole millisecond. Once present, a time field gets its full
  // list, zeros included, because ApplyNanos demands one entry per row; other fields get null.
  if (any_nanos) {
    std::string& n = w.Key("nanos");
    n += '[';
    for (std::size_t i = 0; i < nanos.size(); i++) {
      if (i) n += ',';
      if (!IsTime(f.Fields[i]->Type())) {
        n += "null";
        continue;
      }
      n += '[';
      for (std::size_t r = 0; r < nanos[i].size(); r++) {
        if (r) n += ',';
        internal::AppendInt(n, nanos[i][r]);
      }
      n += ']';
    }
    n += ']';
  }
  w.Close();
  return {};
}

}  // namespace

// Schema comes before data because ReadData refuses "values" until the schema has been read.
Error AppendFrameJSON(std::string& out, const Frame& frame, FrameInclude include) {
  // Remembers where this frame starts, so that an error removes the partial object and keeps what
  // the caller had already written.
  const std::size_t mark = out.size();
  bool schema = include == FrameInclude::kAll || include == FrameInclude::kSchemaOnly;
  bool data = include == FrameInclude::kAll || include == FrameInclude::kDataOnly;
  ObjectWriter w(out);
  if (schema) {
    if (auto err = AppendSchema(w.Key("schema"), frame)) {
      out.resize(mark);
      return err;
    }
  }
  if (data) {
    if (auto err = AppendData(w.Key("data"), frame)) {
      out.resize(mark);
      return err;
    }
  }
  w.Close();
  return {};
}

Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include) {
  std::string out;
  if (auto err = AppendFrameJSON(out, frame, include)) return err;
  return out;
}

Result<std::string> Frame::MarshalJSON() const { return FrameToJSON(*this, FrameInclude::kAll); }

// A null pointer writes nothing, an empty list writes [], and an absent frame inside the list
// writes null.
Error AppendFramesJSON(std::string& out, const Frames* frames) {
  if (!frames) return {};
  const std::size_t mark = out.size();
  out += '[';
  for (std::size_t i = 0; i < frames->size(); i++) {
    if (i) out += ',';
    const auto& f = (*frames)[i];
    if (!f) {
      out += "null";
      continue;
    }
    if (auto err = AppendFrameJSON(out, *f, FrameInclude::kAll)) {
      // Rolls back to before the opening bracket, so frames already written successfully go as
      // well.
      out.resize(mark);
      return err;
    }
  }
  out += ']';
  return {};
}

Result<std::string> MarshalJSON(const Frames& frames) {
  std::string out;
  if (auto err = AppendFramesJSON(out, &frames)) return err;
  return out;
}

// ------------------------------------------------------------------ reader

namespace {

// Go spellings of the JSON kinds, used for the bracketed end of LenientDouble's message, as in
// "unable to convert float64 in json [bool]".
std::string_view KindName(simdjson::ondemand::json_type t) {
  switch (t) {
    case simdjson::ondemand::json_type::array:
      return "[]interface {}";
    case simdjson::ondemand::json_type::object:
      return "map[string]interface {}";
    case simdjson::ondemand::json_type::number:
      return "float64";
    case simdjson::ondemand::json_type::string:
      return "string";
    case simdjson::ondemand::json_type::boolean:
      return "bool";
    default:
      return "<nil>";
  }
}

// Looks at the kind without consuming the value, so the caller can still pick the matching getter
// afterwards.
Error Kind(value& v, simdjson::ondemand::json_type* t) {
  if (auto e = v.type().get(*t)) return internal::JSONError(e, "value");
  return {};
}

// A JSON number, or in lenient mode a numeric text, as a double.
Error LenientDouble(value& v, bool lenient, double* out, std::string_view conv_error) {
  simdjson::ondemand::json_type t{};
  if (auto err = Kind(v, &t)) return err;
  if (t == simdjson::ondemand::json_type::number) {
    if (auto e = v.get_double().get(*out)) return internal::JSONError(e, "number");
    return {};
  }
  if (lenient && t == simdjson::ondemand::json_type::string) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return internal::JSONError(e, "string");
    // simdjson needs padding after its input, and the outer parser is still in the middle of its
    // document, so the text is copied and parsed with a parser of its own. The text "1.5" gives
    // 1.5, while "abc" fails.
    simdjson::padded_string p(s);
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document d;
    if (parser.iterate(p).get(d) || d.get_double().get(*out)) {
      return NewError(std::string("strconv.ParseFloat: parsing ") + sdk::core::Quote(s) + ": invalid syntax");
    }
    return {};
  }
  return NewError(std::string(conv_error) + " [" + std::string(KindName(t)) + "]");
}

// Strict mode takes JSON integers that fit I. Lenient mode sends the narrower types through a
// double, which also admits fractions and numeric text; 64-bit types stay on the exact path.
template <class I>
Error ReadInteger(value& v, bool lenient, I* out) {
  // A double holds integers exactly just up to 2^53: 9007199254740993 would come back as
  // 9007199254740992. That is why 64-bit columns avoid the double path even in lenient mode.
  if (!lenient || std::is_same_v<I, std::int64_t> || std::is_same_v<I, std::uint64_t>) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t x;
      if (auto e = v.get_int64().get(x)) return internal::JSONError(e, "integer");
      // The range is checked on the 64-bit value before narrowing; 200 for an 8-bit signed column
      // is refused here and not wrapped to -56.
      if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) {
        return NewError("error reading integer: " + std::to_string(x) + " overflows " + typeid(I).name());
      }
      *out = static_cast<I>(x);
    } else if constexpr (std::is_same_v<I, std::uint64_t>) {
      if (lenient) {
        simdjson::ondemand::json_type t{};
        if (auto err = Kind(v, &t)) return err;
        if (t == simdjson::ondemand::json_type::string) {
          std::string_view s;
          if (auto e = v.get_string().get(s)) return internal::JSONError(e, "string");
          auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
          // from_chars stops at the first character it cannot use, so the end pointer must be
          // compared too: "12a" parses as 12 but is rejected because the "a" is left over.
          if (res.ec != std::errc() || res.ptr != s.data() + s.size() || s.empty()) {
            return NewError("cannot parse string");
          }
          return {};
        }
      }
      if (auto e = v.get_uint64().get(*out)) return internal::JSONError(e, "integer");
    } else {
      std::uint64_t x;
      if (auto e = v.get_uint64().get(x)) return internal::JSONError(e, "integer");
      if (x > std::numeric_limits<I>::max())
        return NewError("error reading integer: " + std::to_string(x) + " overflows");
      *out = static_cast<I>(x);
    }
    return {};
  }
  double d;
  if (auto err = LenientDouble(v, true, &d, "unable to convert int64 in json")) return err;
  // The bound sits just under 2^63 (about 9.22e18), beyond which the cast to int64 would be
  // undefined. Written as a negated "less than", the test also catches NaN.
  if (!(std::fabs(d) < 9.2e18)) return NewError("unable to convert int64 in json [float64]");
  *out = static_cast<I>(static_cast<std::int64_t>(d));  // truncate, then narrow
  return {};
}

// Reads one non-null cell; ReadColumn has dealt with null before. What lenient permits depends on
// the type: numeric text for numbers, any JSON value for strings, fractions for times, and no
// difference for bool and raw JSON.
template <class E>
Error ReadElement(value& v, bool lenient, E* out) {
  if constexpr (std::is_same_v<E, bool>) {
    if (auto e = v.get_bool().get(*out)) return internal::JSONError(e, "boolean");
    return {};
  } else if constexpr (std::is_same_v<E, EnumItemIndex>) {
    std::uint16_t x;
    if (auto err = ReadInteger(v, lenient, &x)) return err;
    *out = static_cast<EnumItemIndex>(x);
    return {};
  } else if constexpr (std::is_integral_v<E>) {
    return ReadInteger(v, lenient, out);
  } else if constexpr (std::is_floating_point_v<E>) {
    double d;
    if (auto err = LenientDouble(v, lenient, &d, "unable to convert float64 in json")) return err;
    *out = static_cast<E>(d);
    return {};
  } else if constexpr (std::is_same_v<E, std::string>) {
    simdjson::ondemand::json_type t{};
    if (auto err = Kind(v, &t)) return err;
    if (t == simdjson::ondemand::json_type::string || !lenient) return internal::ReadString(v, out);
    // In lenient mode a value that is not a string is kept as its raw JSON, so the number 12
    // becomes the text "12".
    return internal::ReadRaw(v, out);
  } else if constexpr (std::is_same_v<E, Time>) {
    if (lenient) {
      double d;
      // Lenient is passed as false here on purpose of the kind check: a time may be a fractional
      // number, with 1500.7 cut to 1500, but not a numeric text.
      if (LenientDouble(v, false, &d, "")) return NewError("error reading time");
      // Keeps the milliseconds small enough to be multiplied by 1000 within int64: 9.2e15 becomes
      // 9.2e18, below the limit of about 9.22e18. The strict branch below applies the same limit
      // in exact integers.
      if (!(std::fabs(d) < 9.2e15)) return NewError("error reading time");
      *out = Time::FromUnixMilli(static_cast<std::int64_t>(d));
      return {};
    }
    std::int64_t ms;
    if (auto e = v.get_int64().get(ms)) return internal::JSONError(e, "time");
    if (ms > std::numeric_limits<std::int64_t>::max() / 1000 ||
        ms < std::numeric_limits<std::int64_t>::min() / 1000) {
      return NewError("error reading time");
    }
    *out = Time::FromUnixMilli(ms);
    return {};
  } else if constexpr (std::is_same_v<E, RawMessage>) {
    return internal::ReadRaw(v, &out->bytes);
  }
}

// Reads one values array into an empty column. expected < 0: unknown length.
template <class S>
Error ReadColumn(value arr, std::vector<S>* vec, long long expected) {
  using E = typename Elem<S>::Type;
  // Only the first column of a frame has an unknown length, so it alone is read leniently;
  // ReadData passes its length on and later columns are read strictly.
  const bool lenient = expected < 0;
  if (!lenient) vec->reserve(static_cast<std::size_t>(expected));
  simdjson::ondemand::array a;
  if (auto e = arr.get_array().get(a)) return internal::JSONError(e, "values");
  for (auto item : a) {
    value v;
    if (auto e = std::move(item).get(v)) return internal::JSONError(e, "values");
    // Tested before the element is read, so a column that is too long fails at its first surplus
    // item. The check after the loop catches one that is too short.
    if (!lenient && static_cast<long long>(vec->size()) == expected) return NewError("expected close array");
    if (internal::TakeNull(v)) {
      // Appends a null in a nullable column, and zero, false or an empty value in a plain one.
      // Special floats arrive this way too and are patched later by ApplyEntities.
      vec->emplace_back();
      continue;
    }
    E x{};
    if (auto err = ReadElement<E>(v, lenient, &x)) return err;
    vec->push_back(std::move(x));
  }
  if (!lenient && static_cast<long long>(vec->size()) != expected) return NewError("expected array");
  return {};
}

// Fills name, refId, meta and zero-length fields. Unknown keys are skipped here, unlike in the
// frame and data objects, where they are errors.
Error ReadSchema(value v, Frame* f) {
  return internal::ForEachMember(v, "schema", [&](std::string_view k, value e) -> Error {
    if (k == "name") return internal::ReadString(e, &f->Name);
    if (k == "refId") return internal::ReadString(e, &f->RefID);
    if (k == "meta") {
      if (internal::TakeNull(e)) return {};
      return internal::ReadFrameMeta(e, &f->Meta.emplace());
    }
    if (k != "fields") return {};
    // A repeated "fields" key replaces the earlier list, and null means no fields.
    f->Fields.clear();
    if (internal::TakeNull(e)) return {};
    return internal::ForEachElement(e, "fields", [&](value fe) -> Error {
      // The keys of a field can come in any order, and the column cannot be created until both
      // type name and null flag are known, so everything is collected in locals first.
      std::string name, item_type;
      bool has_type = false, nullable = false;
      // Stays unset when the key is missing or null, whereas {} gives an empty set; the writer
      // makes the same distinction.
      std::optional<Labels> labels;
      std::optional<FieldConfig> config;
      if (auto err = internal::ForEachMember(fe, "field", [&](std::string_view fk, value fv) -> Error {
            if (fk == "name") return internal::ReadString(fv, &name);
            if (fk == "labels") {
              if (internal::TakeNull(fv)) return {};
              auto& l = labels.emplace();
              return internal::ForEachMember(fv, "labels", [&](std::string_view lk, value lv) -> Error {
                std::string v;
                if (auto err = internal::ReadString(lv, &v)) return err;
                l.insert_or_assign(lk, v);
                return {};
              });
            }
            if (fk == "config") {
              if (internal::TakeNull(fv)) return {};
              return internal::ReadFieldConfig(fv, &config.emplace());
            }
            if (fk == "typeInfo") {
              if (internal::TakeNull(fv)) return {};
              return internal::ForEachMember(fv, "typeInfo", [&](std::string_view tk, value tv) -> Error {
                if (tk == "frame") {
                  has_type = true;
                  return internal::ReadString(tv, &item_type);
                }
                if (tk == "nullable") {
                  if (internal::TakeNull(tv)) return {};
                  if (auto e2 = tv.get_bool().get(nullable)) return internal::JSONError(e2, "nullable");
                }
                return {};
              });
            }
            return {};
          })) {
        return err;
      }
      // The separate "type" key is not consulted; typeInfo.frame alone decides the column type, so
      // a field without it is refused.
      if (!has_type) return NewError("field " + sdk::core::Quote(name) + " has no type");
      auto [type, known] = FieldTypeFromItemTypeString(item_type);
      if (!known) return NewError("unknown field type: " + item_type);
      if (nullable) type = NullableType(type);
      // Created with no rows. ReadData later fills the column, and a frame with a schema but no
      // data keeps it empty.
      auto field = NewFieldFromFieldType(type, 0);
      field->Name = std::move(name);
      field->Labels = std::move(labels);
      field->Config = std::move(config);
      f->Fields.push_back(std::move(field));
      return {};
    });
  });
}

// One cell to overwrite with NaN or an infinity. The value is a double for both float widths and
// is narrowed when applied.
struct Entity {
  std::size_t field;
  std::uint64_t row;
  double value;
};

// Checks field index, type and row before each write, because entries may have been queued before
// any of these could be verified. An error leaves earlier entries applied, which is harmless to
// callers since f is ReadFrameJSON's local draft.
Error ApplyEntities(Frame& f, const std::vector<Entity>& list) {
  for (const auto& en : list) {
    if (en.field >= f.Fields.size()) return NewError("entities given for more fields than the schema has");
    Field& field = *f.Fields[en.field];
    // Dropping nullability lets one comparison cover plain and nullable float columns.
    FieldType t = NonNullableType(field.Type());
    if (t != FieldType::kFloat32 && t != FieldType::kFloat64) {
      return NewError("entities given for field " + std::to_string(en.field) + " which is not a float field");
    }
    if (en.row >= field.Len()) return NewError("entity row " + std::to_string(en.row) + " out of range");
    if (t == FieldType::kFloat32) {
      field.SetConcrete(en.row, static_cast<float>(en.value));
    } else {
      field.SetConcrete(en.row, en.value);
    }
  }
  return {};
}

// What ReadData must remember between keys. "entities" and "nanos" change cells that exist only
// after "values", so when they come first they are parked here.
struct DataState {
  std::vector<Entity> pending_entities;
  bool schema_read = false;
  bool values_read = false;
  std::vector<std::vector<std::int64_t>> pending_nanos;  // per field, when "nanos" comes first
};

// Adds the remainders to times already read at millisecond precision. The list must have one entry
// per row, null rows included.
Error ApplyNanos(Field& field, std::size_t index, const std::vector<std::int64_t>& nanos) {
  if (!IsTime(field.Type()))
    return NewError("nanos given for field " + std::to_string(index) + " which is not a time field");
  if (nanos.size() != field.Len()) {
    return NewError("nanos for field " + std::to_string(index) + " has " + std::to_string(nanos.size()) +
                    " entries but the field has " + std::to_string(field.Len()) + " values");
  }
  // For 1234 ms the time holds 1 s and 234000000 ns; adding 567891 gives 234567891 ns, the
  // original instant.
  auto add = [](Time& t, std::int64_t ns) { t = Time::Unix(t.sec(), std::int64_t{t.nsec()} + ns); };
  if (field.Type() == FieldType::kTime) {
    auto& v = field.Values<Time>();
    for (std::size_t r = 0; r < v.size(); r++) add(v[r], nanos[r]);
  } else {
    auto& v = field.Values<std::optional<Time>>();
    for (std::size_t r = 0; r < v.size(); r++) {
      // A null time stays null and its entry is ignored.
      if (v[r]) add(*v[r], nanos[r]);
    }
  }
  return {};
}

// Reads the data object with its three keys in any order, provided the schema came earlier: the
// field types decide how the values are parsed.
Error ReadData(value v, Frame* f, DataState* st) {
  return internal::ForEachMember(v, "data", [&](std::string_view k, value e) -> Error {
    if (k == "values") {
      if (!st->schema_read) return NewError("fields is nil, malformed key order or frame without schema");
      std::size_t i = 0;
      // Minus one marks the length as unknown. The first column read sets it, and each later
      // column must match it.
      long long rows = -1;
      if (auto err = internal::ForEachElement(e, "values", [&](value arr) -> Error {
            if (i >= f->Fields.size()) {
              return NewError("data has more value arrays than the " + std::to_string(f->Fields.size()) +
                              " fields in the schema");
            }
            Field& field = *f->Fields[i];
            Error col_err = std::visit(
                [&](auto& vec) -> Error {
                  if constexpr (std::is_same_v<std::decay_t<decltype(vec)>, std::monostate>) {
                    return NewError("field has no column");
                  } else {
                    // Starts from an empty column, so a repeated "values" key replaces the rows
                    // instead of adding to them.
                    vec.clear();
                    return ReadColumn(arr, &vec, rows);
                  }
                },
                field.column());
            if (col_err) return Describe(col_err, "field " + std::to_string(i));
            if (rows < 0) rows = static_cast<long long>(field.Len());
            i++;
            return {};
          })) {
        return err;
      }
      // Surplus arrays fail inside the loop; this catches too few, which would leave some fields
      // shorter than the rest.
      if (i != f->Fields.size()) {
        return NewError("data has " + std::to_string(i) + " value arrays but the schema has " +
                        std::to_string(f->Fields.size()) + " fields");
      }
      st->values_read = true;
      // Now that the rows exist, parked remainders can be applied. An empty slot stands for a
      // field whose list was null or not given.
      for (std::size_t fi = 0; fi < st->pending_nanos.size() && fi < f->Fields.size(); fi++) {
        if (st->pending_nanos[fi].empty()) continue;
        if (auto err = ApplyNanos(*f->Fields[fi], fi, st->pending_nanos[fi])) return err;
      }
      st->pending_nanos.clear();
      // The queue is emptied explicitly, because ReadFrameJSON treats anything left in it as
      // entities that had no values.
      auto entities = std::move(st->pending_entities);
      st->pending_entities.clear();
      return ApplyEntities(*f, entities);
    }
    if (k == "entities") {
      std::size_t i = 0;
      std::vector<Entity> list;
      if (auto err = internal::ForEachElement(e, "entities", [&](value ev) -> Error {
            // The counter advances for null entries as well, which keeps the index in step with
            // the field it describes.
            std::size_t fi = i++;
            if (internal::TakeNull(ev)) return {};
            return internal::ForEachMember(ev, "entities", [&](std::string_view key, value rows) -> Error {
              // The writer's "NaN" key takes the last branch.
              double special = key == "Inf"      ? std::numeric_limits<double>::infinity()
                               : key == "NegInf" ? -std::numeric_limits<double>::infinity()
                                                 : std::numeric_limits<double>::quiet_NaN();
              if (internal::TakeNull(rows)) return {};
              return internal::ForEachElement(rows, "entity rows", [&](value rv) -> Error {
                std::uint64_t row;
                if (auto e2 = rv.get_uint64().get(row)) return internal::JSONError(e2, "entity row");
                list.push_back({fi, row, special});
                return {};
              });
            });
          })) {
        return err;
      }
      // Entities patch values in place; before "values" they wait for them.
      if (!st->values_read) {
        // Field and row are not checked yet, as the columns may still be empty; ApplyEntities does
        // it once the values are in.
        st->pending_entities.insert(st->pending_entities.end(), list.begin(), list.end());
        return {};
      }
      return ApplyEntities(*f, list);
    }
    if (k == "nanos") {
      std::size_t i = 0;
      return internal::ForEachElement(e, "nanos", [&](value nv) -> Error {
        std::size_t fi = i++;
        if (internal::TakeNull(nv)) return {};
        if (fi >= f->Fields.size()) return NewError("nanos given for more fields than the schema has");
        std::vector<std::int64_t> nanos;
        if (auto err = internal::ForEachElement(nv, "nanos", [&](value x) -> Error {
              std::int64_t n = 0;
              if (internal::TakeNull(x)) {
                nanos.push_back(0);  // a null row has nothing to add
                return {};
              }
              if (auto e2 = x.get_int64().get(n)) return internal::JSONError(e2, "nanos");
              // A remainder must be under one second. The writer produces less than a
              // millisecond's worth, but larger values up to 999999999 are accepted.
              if (n < 0 || n >= 1000000000) return NewError("nanos value out of range");
              nanos.push_back(n);
              return {};
            })) {
          return err;
        }
        if (st->values_read) return ApplyNanos(*f->Fields[fi], fi, nanos);
        // Grows just far enough to hold this field; the slots skipped over stay empty and are
        // passed by later.
        if (st->pending_nanos.size() <= fi) st->pending_nanos.resize(fi + 1);
        st->pending_nanos[fi] = std::move(nanos);
        return {};
      });
    }
    return NewError("unexpected field: " + std::string(k));
  });
}

}  // namespace

// Decodes into a local frame and moves it to *out at the end, so a failure leaves *out as it was.
// The DataState is shared by the schema and data handlers.
Error ReadFrameJSON(value v, Frame* out) {
  Frame f;
  DataState st;
  if (auto err = internal::ForEachMember(v, "frame", [&](std::string_view k, value e) -> Error {
        if (k == "schema") {
          st.schema_read = true;
          return ReadSchema(e, &f);
        }
        if (k == "data") return ReadData(e, &f, &st);
        return NewError("unexpected field: " + std::string(k));
      })) {
    return err;
  }
  // Anything still parked never found its values, so the input is refused instead of silently
  // losing it.
  if (!st.pending_nanos.empty() || !st.pending_entities.empty())
    return NewError("nanos or entities without values");
  *out = std::move(f);
  return {};
}

namespace {
// Collects the frames in a local list, so one bad frame fails the whole array and leaves *out
// unchanged.
Error ReadFrameArray(value v, Frames* out) {
  Frames frames;
  if (auto err = internal::ForEachElement(v, "frames", [&](value fv) -> Error {
        auto f = std::make_shared<Frame>();
        if (auto err = ReadFrameJSON(fv, f.get())) return err;
        frames.push_back(std::move(f));
        return {};
      })) {
    return err;
  }
  *out = std::move(frames);
  return {};
}
}  // namespace

// For a list nested inside a larger document, where null can be detected on the value itself and
// means an empty list.
Error ReadFramesJSON(value v, Frames* out) {
  if (internal::TakeNull(v)) {
    out->clear();
    return {};
  }
  return ReadFrameArray(v, out);
}

namespace {
// Parses the text, hands the root value to read and then checks that nothing follows. The value
// points into the parser, buffer and document declared here, so read must copy whatever it wants
// to keep.
template <class F>
Error ParseDocument(std::string_view json, std::string_view what, F read) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return internal::JSONError(e, what);
  value v;
  if (auto e = doc.get_value().get(v)) return internal::JSONError(e, what);
  if (auto err = read(v)) return err;
  // The test is inverted: once the root value is consumed, asking for the current location
  // succeeds only if input remains. For "{} 1" it finds the 1 and fails.
  if (const char* rest = nullptr; !doc.current_location().get(rest))
    return NewError("error reading " + std::string(what) + ": trailing content");
  return {};
}
}  // namespace

Result<std::shared_ptr<Frame>> FrameFromJSON(std::string_view json) {
  auto f = std::make_shared<Frame>();
  if (auto err = ParseDocument(json, "frame", [&](value v) { return ReadFrameJSON(v, f.get()); })) return err;
  return f;
}

Error Frame::UnmarshalJSON(std::string_view json) {
  // ParseDocument looks for trailing content after ReadFrameJSON has already stored its result, so
  // decoding straight into *this would overwrite the frame even when the call then fails.
  Frame f;
  if (auto err = ParseDocument(json, "frame", [&](value v) { return ReadFrameJSON(v, &f); })) return err;
  *this = std::move(f);
  return {};
}

Result<Frames> FramesFromJSON(std::string_view json) {
  Frames frames;
  // The trimmed view serves just the comparison with "null"; the parser gets the original text and
  // skips whitespace itself.
  std::string_view trimmed = json;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
    trimmed.remove_suffix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  if (trimmed == "null") return frames;  // a root value cannot be asked whether it is null
  if (auto err = ParseDocument(json, "frames", [&](value v) { return ReadFrameArray(v, &frames); }))
    return err;
  return frames;
}

}  // namespace sdk::data
