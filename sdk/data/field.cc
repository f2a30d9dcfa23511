/*
 * Implements the operations of a typed column whose element type is known only at run time. The
 * column is a variant of vectors, and Visit picks the vector in use and hands it to a generic
 * lambda, which stops with a ContractViolation if there is no column. Values enter through
 * ToStored, which checks their type, and leave through Box, which wraps a copy. Misuse such as a
 * bad index or a wrong type throws, whereas data that cannot be read as a number comes back as an
 * error Result.
 */
#include "sdk/data/field.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "sdk/core/format.h"

namespace sdk::data {
namespace detail {

[[noreturn]] void ThrowWrongColumn(const char* wanted, FieldType have) {
  throw ContractViolation(std::string("field of type ") + std::string(ItemTypeString(have)) +
                          " accessed as column of " + wanted);
}

}  // namespace detail

namespace {

using sdk::core::Error;
using sdk::core::NewError;

// Separates a stored slot type into its element type and whether it can be null: double gives
// (double, false), std::optional<double> gives (double, true). The column operations branch on
// this at compile time.
template <class S>
struct Stored {
  using Elem = S;
  static constexpr bool kNullable = false;
};
template <class T>
struct Stored<std::optional<T>> {
  using Elem = T;
  static constexpr bool kNullable = true;
};

[[noreturn]] void ThrowMismatch(FieldType t, const Value& v) {
  // Indexed by v.index(), so the names must stay in the order of the alternatives of Value.
  static constexpr const char* kValueTypes[] = {
      "null",   "int8",    "int16",   "int32",  "int64", "uint8",     "uint16",          "uint32",
      "uint64", "float32", "float64", "string", "bool",  "time.Time", "json.RawMessage", "enum"};
  throw ContractViolation(std::string("type mismatch: ") + kValueTypes[v.index()] + " value for " +
                          std::string(ItemTypeString(t)) + " field");
}

[[noreturn]] void ThrowNoColumn() { throw ContractViolation("field has no column"); }

[[noreturn]] void ThrowIndex(std::size_t i, std::size_t len) {
  throw ContractViolation("index out of range [" + std::to_string(i) + "] with length " +
                          std::to_string(len));
}

template <class S>
S ToStored(const Value& v, FieldType t) {
  using E = typename Stored<S>::Elem;
  if constexpr (Stored<S>::kNullable) {
    if (IsNull(v)) return std::nullopt;
  }
  // The match is exact and nothing is converted: an int32 value for an int64 column throws, even
  // though it would fit. A null reaching this point throws as well.
  if (const auto* p = std::get_if<E>(&v)) return *p;
  ThrowMismatch(t, v);
}

template <class S>
Value Box(const S& s) {
  using E = typename Stored<S>::Elem;
  if constexpr (Stored<S>::kNullable) {
    if (!s) return Value();
    // Naming the alternative keeps the element type exact, so At returns a value that Set accepts
    // for the same column.
    return Value(std::in_place_type<E>, *s);
  } else {
    return Value(std::in_place_type<E>, static_cast<E>(s));
  }
}

// Runs fn on the column vector; a field without column is a contract violation.
template <class Col, class F>
decltype(auto) Visit(Col& col, F&& fn) {
  using R = decltype(fn(std::get<1>(col)));
  return std::visit(
      [&](auto& vec) -> R {
        // fn is not instantiated for the empty alternative, so callers may use value_type without
        // a check.
        if constexpr (std::is_same_v<std::decay_t<decltype(vec)>, std::monostate>) {
          ThrowNoColumn();
        } else {
          return fn(vec);
        }
      },
      col);
}

template <class Vec>
void CheckIndex(const Vec& vec, std::size_t i) {
  if (i >= vec.size()) ThrowIndex(i, vec.size());
}

}  // namespace

Field::Field(FieldType t, std::size_t n) {
  int i = static_cast<int>(t);
  // Must come before the fold below: for a number outside 0 to 30 no alternative would match and
  // the field would silently stay without a column. Zero is refused too, as it stands for no
  // column.
  if (i < 1 || i > 30) throw ContractViolation("unsupported FieldType");
  // Builds alternative i of the variant at run time.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == static_cast<std::size_t>(i) ? (col_.emplace<I>(), void()) : void()), ...);
  }
  (std::make_index_sequence<31>{});
  // resize value-initializes the new slots, which gives 0, an empty string or false, and null for
  // optional slots.
  Visit(col_, [&](auto& vec) { vec.resize(n); });
}

std::size_t Field::Len() const {
  // Visit would throw for a field without a column; here that counts as length 0.
  if (col_.index() == 0) return 0;
  return Visit(col_, [](const auto& vec) { return vec.size(); });
}

std::size_t Field::Capacity() const {
  if (col_.index() == 0) return 0;
  return Visit(col_, [](const auto& vec) { return vec.capacity(); });
}

// The value is converted before push_back runs, so a type mismatch leaves the column as it was.
void Field::Append(const Value& v) {
  Visit(col_, [&](auto& vec) {
    using S = typename std::decay_t<decltype(vec)>::value_type;
    vec.push_back(ToStored<S>(v, Type()));
  });
}

void Field::Set(std::size_t i, const Value& v) {
  Visit(col_, [&](auto& vec) {
    using S = typename std::decay_t<decltype(vec)>::value_type;
    CheckIndex(vec, i);
    vec[i] = ToStored<S>(v, Type());
  });
}

// Converts to the element type instead of the slot type, so null is refused even for a nullable
// column. Assigning the element to an optional slot makes it non-null.
void Field::SetConcrete(std::size_t i, const Value& v) {
  Visit(col_, [&](auto& vec) {
    using S = typename std::decay_t<decltype(vec)>::value_type;
    using E = typename Stored<S>::Elem;
    CheckIndex(vec, i);
    vec[i] = ToStored<E>(v, Type());
  });
}

void Field::Insert(std::size_t i, const Value& v) {
  Visit(col_, [&](auto& vec) {
    using S = typename std::decay_t<decltype(vec)>::value_type;
    // An index equal to the size is allowed and appends. The check must precede the iterator
    // arithmetic, which is undefined past the end.
    if (i > vec.size())
      throw ContractViolation("Invalid index; vector length should be greater or equal to that index");
    vec.insert(vec.begin() + static_cast<std::ptrdiff_t>(i), ToStored<S>(v, Type()));
  });
}

void Field::Delete(std::size_t i) {
  Visit(col_, [&](auto& vec) {
    CheckIndex(vec, i);
    vec.erase(vec.begin() + static_cast<std::ptrdiff_t>(i));
  });
}

void Field::Extend(std::size_t n) {
  Visit(col_, [&](auto& vec) { vec.resize(vec.size() + n); });
}

void Field::Grow(std::size_t n) {
  Visit(col_, [&](auto& vec) {
    // Capacity is at least the size, so the subtraction cannot wrap. With 6 values and room for 8,
    // Grow(2) does nothing and Grow(100) reserves 106.
    if (n > 0 && vec.capacity() - vec.size() < n) vec.reserve(vec.size() + n);
  });
}

void Field::Clear() {
  // Keeps the capacity, so the column can be refilled without allocating again.
  Visit(col_, [](auto& vec) { vec.clear(); });
}

Value Field::At(std::size_t i) const {
  return Visit(col_, [&](const auto& vec) {
    CheckIndex(vec, i);
    return Box(vec[i]);
  });
}

std::pair<Value, bool> Field::ConcreteAt(std::size_t i) const {
  return Visit(col_, [&](const auto& vec) -> std::pair<Value, bool> {
    using S = typename std::decay_t<decltype(vec)>::value_type;
    using E = typename Stored<S>::Elem;
    CheckIndex(vec, i);
    if constexpr (Stored<S>::kNullable) {
      // The zero value has the element type and is not null, so callers that ignore the flag still
      // get a usable value.
      if (!vec[i]) return {Value(std::in_place_type<E>, E{}), false};
      return {Value(std::in_place_type<E>, *vec[i]), true};
    } else {
      return {Box(vec[i]), true};
    }
  });
}

// A non-nullable column answers false, but the index is checked first all the same, so a bad one
// throws for both kinds.
bool Field::NilAt(std::size_t i) const {
  return Visit(col_, [&](const auto& vec) {
    using S = typename std::decay_t<decltype(vec)>::value_type;
    CheckIndex(vec, i);
    if constexpr (Stored<S>::kNullable) {
      return !vec[i].has_value();
    } else {
      return false;
    }
  });
}

void Field::AppendAll(const Field& other) {
  // Returning before the type check means an empty field of another type, or one without a column,
  // is accepted and changes nothing.
  if (other.Len() == 0) return;
  if (other.Type() != Type()) {
    throw ContractViolation("type mismatch: cannot append " + std::string(ItemTypeString(other.Type())) +
                            " values to " + std::string(ItemTypeString(Type())) + " field");
  }
  Visit(col_, [&](auto& vec) {
    using V = std::decay_t<decltype(vec)>;
    const auto& src = std::get<V>(other.col_);
    // Inserting a vector's own range into itself is undefined, as the insert may move the elements
    // being read. The copy makes [1, 2] appended to itself give [1, 2, 1, 2].
    if (&src == &vec) {
      V copy = src;
      vec.insert(vec.end(), copy.begin(), copy.end());
    } else {
      vec.insert(vec.end(), src.begin(), src.end());
    }
  });
}

namespace {

template <class E>
sdk::core::Result<double> ElementToFloat(const E& e, FieldType t) {
  if constexpr (std::is_same_v<E, bool>) {
    return e ? 1.0 : 0.0;
  } else if constexpr (std::is_arithmetic_v<E>) {
    // Integers beyond 2^53 may be rounded, since a double cannot hold each of them.
    return static_cast<double>(e);
  } else if constexpr (std::is_same_v<E, std::string>) {
    double d = 0;
    const char* first = e.data();
    const char* last = first + e.size();
    // std::from_chars does not take a leading plus sign, so it is skipped here; the error message
    // still quotes the full text.
    if (first != last && *first == '+') first++;
    auto res = std::from_chars(first, last, d);
    // The whole text must be consumed: "1.5x" stops at the x and fails. An empty string fails too.
    if (res.ec != std::errc() || res.ptr != last || e.empty()) {
      std::string lower;
      for (char c : e) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
      if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") {
        return std::numeric_limits<double>::infinity();
      }
      if (lower == "-inf" || lower == "-infinity") return -std::numeric_limits<double>::infinity();
      return NewError("strconv.ParseFloat: parsing " + sdk::core::Quote(e) + ": invalid syntax");
    }
    return d;
  } else if constexpr (std::is_same_v<E, Time>) {
    // Milliseconds truncated toward zero, like a nanosecond count divided by 1e6.
    std::int64_t ms = e.sec() * 1000 + e.nsec() / 1000000;
    // Seconds are rounded down for times before 1970, with the nanoseconds counting up from there.
    // For -1.5 ms that is -1 s plus 998500000 ns: -1000 + 998 = -2, and the leftover 500000 ns
    // raises it to -1.
    if (e.sec() < 0 && e.nsec() % 1000000 != 0) ms += 1;
    return static_cast<double>(ms);
  } else {
    return NewError("unsupported field type " + std::string(ItemTypeString(t)));
  }
}

}  // namespace

sdk::core::Result<double> Field::FloatAt(std::size_t i) const {
  return Visit(col_, [&](const auto& vec) -> sdk::core::Result<double> {
    using S = typename std::decay_t<decltype(vec)>::value_type;
    using E = typename Stored<S>::Elem;
    CheckIndex(vec, i);
    if constexpr (Stored<S>::kNullable) {
      if (!vec[i]) {
        // Raw JSON and enum columns fail even for a null, so the outcome depends on the type and
        // not on the row.
        if constexpr (std::is_same_v<E, RawMessage> || std::is_same_v<E, EnumItemIndex>) {
          return NewError("unsupported field type " + std::string(ItemTypeString(Type())));
        } else if constexpr (std::is_same_v<E, bool>) {
          return 0.0;
        } else {
          return std::numeric_limits<double>::quiet_NaN();
        }
      }
      return ElementToFloat<E>(*vec[i], Type());
    } else {
      return ElementToFloat<E>(static_cast<E>(vec[i]), Type());
    }
  });
}

sdk::core::Result<std::optional<double>> Field::NullableFloatAt(std::size_t i) const {
  // Testing for null first gives an empty optional for every nullable type, including a boolean,
  // which FloatAt reads as 0, and raw JSON or enums, for which FloatAt fails.
  if (Nullable() && NilAt(i)) return std::optional<double>();
  auto r = FloatAt(i);
  if (!r.ok()) return r.error();
  return std::optional<double>(*r);
}

std::shared_ptr<Field> NewFieldFromFieldType(FieldType t, std::size_t n) {
  return std::make_shared<Field>(t, n);
}

}  // namespace sdk::data
