// Field: a named, typed column. Values are stored unboxed in one
// std::vector<T> (or std::vector<std::optional<T>> for nullable types); the
// dynamically typed operations box one value at a time, while producers that
// append many values use Values<T>() directly:
//
//   auto f = NewFieldFromFieldType(FieldType::kFloat64, 0);
//   auto& v = f->Values<double>();
//   v.reserve(n);
//   v.push_back(1.5);
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/core/result.h"
#include "sdk/data/boxed.h"
#include "sdk/data/config.h"
#include "sdk/data/field_type.h"
#include "sdk/data/labels.h"

namespace sdk::data {

namespace detail {
template <class T>
using Col = std::vector<T>;
template <class T>
using NCol = std::vector<std::optional<T>>;
// Alternative i holds the column of FieldType i; 0 is a field without column.
using Column = std::variant<std::monostate, Col<std::int8_t>, NCol<std::int8_t>, Col<std::int16_t>,
                            NCol<std::int16_t>, Col<std::int32_t>, NCol<std::int32_t>, Col<std::int64_t>,
                            NCol<std::int64_t>, Col<std::uint8_t>, NCol<std::uint8_t>, Col<std::uint16_t>,
                            NCol<std::uint16_t>, Col<std::uint32_t>, NCol<std::uint32_t>, Col<std::uint64_t>,
                            NCol<std::uint64_t>, Col<float>, NCol<float>, Col<double>, NCol<double>,
                            Col<std::string>, NCol<std::string>, Col<bool>, NCol<bool>, Col<Time>, NCol<Time>,
                            Col<RawMessage>, NCol<RawMessage>, Col<EnumItemIndex>, NCol<EnumItemIndex>>;
[[noreturn]] void ThrowWrongColumn(const char* wanted, FieldType have);
}  // namespace detail

class Field {
 public:
  std::string Name;
  std::optional<sdk::data::Labels> Labels;
  Boxed<FieldConfig> Config;

  Field() = default;  // a field without a column
  // A column of type t holding n zero values (nulls when nullable).
  explicit Field(FieldType t, std::size_t n = 0);
  template <class T>
  Field(std::string name, std::optional<sdk::data::Labels> labels, std::vector<T> values)
      : Name(std::move(name)),
        Labels(std::move(labels)),
        col_(std::in_place_type<std::vector<T>>, std::move(values)) {}
  // A name given as a literal is built in place: moving a short string in
  // costs a call to memcpy, a visible share of making a one-value field.
  template <class T>
  Field(const char* name, std::optional<sdk::data::Labels> labels, std::vector<T> values)
      : Name(name), Labels(std::move(labels)), col_(std::in_place_type<std::vector<T>>, std::move(values)) {}

  FieldType Type() const { return static_cast<FieldType>(col_.index()); }
  bool Nullable() const { return sdk::data::Nullable(Type()); }
  bool HasColumn() const { return col_.index() != 0; }
  std::size_t Len() const;
  std::size_t Capacity() const;

  // Typed access to the column; throws ContractViolation when T does not
  // match (T = double for "float64", std::optional<double> for "*float64").
  template <class T>
  std::vector<T>& Values() {
    if (auto* v = std::get_if<std::vector<T>>(&col_)) return *v;
    detail::ThrowWrongColumn(typeid(T).name(), Type());
  }
  template <class T>
  const std::vector<T>& Values() const {
    return const_cast<Field*>(this)->Values<T>();
  }

  // Dynamically typed operations. A nullable column accepts the element type
  // or null; a non-nullable one only the element type.
  void Append(const Value& v);
  void Set(std::size_t i, const Value& v);
  void SetConcrete(std::size_t i, const Value& v);
  // i == Len() appends; i > Len() throws "Invalid index; vector length should
  // be greater or equal to that index".
  void Insert(std::size_t i, const Value& v);
  void Delete(std::size_t i);
  // Appends n zero values (nulls when nullable).
  void Extend(std::size_t n);
  // Reserves room for n more values when the free capacity is short.
  void Grow(std::size_t n);
  void Clear();
  Value At(std::size_t i) const;
  Value CopyAt(std::size_t i) const { return At(i); }
  // (value, true), or (zero value of the element type, false) for a null.
  std::pair<Value, bool> ConcreteAt(std::size_t i) const;
  bool NilAt(std::size_t i) const;
  // Appends CopyAt of every value of other (same type required).
  void AppendAll(const Field& other);
  Field& SetConfig(FieldConfig c) {
    Config = std::move(c);
    return *this;
  }
  // Numeric view; raw JSON and enum fields fail.
  sdk::core::Result<double> FloatAt(std::size_t i) const;
  sdk::core::Result<std::optional<double>> NullableFloatAt(std::size_t i) const;

  const detail::Column& column() const { return col_; }
  detail::Column& column() { return col_; }

 private:
  detail::Column col_;
};

// A field whose column is a copy (or move) of values. T must be one of the 15
// element types, or std::optional of one for the nullable twin.
template <class T>
std::shared_ptr<Field> NewField(std::string name, std::optional<Labels> labels, std::vector<T> values) {
  static_assert(std::is_constructible_v<detail::Column, std::in_place_type_t<std::vector<T>>>,
                "field specified with unsupported type");
  return std::make_shared<Field>(std::move(name), std::move(labels), std::move(values));
}
// A field with an empty name, no labels and n zero values (nulls when
// nullable); throws ContractViolation("unsupported FieldType") for an unknown type.
std::shared_ptr<Field> NewFieldFromFieldType(FieldType t, std::size_t n);

}  // namespace sdk::data
