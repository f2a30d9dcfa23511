// The PromQL functions and their signatures.
#pragma once

#include <string_view>
#include <vector>

namespace promlib::promql {

enum class ValueType { kNone, kVector, kScalar, kMatrix, kString };

struct Function {
  std::string_view name;
  std::vector<ValueType> arg_types;
  // 0: exactly arg_types. n > 0: between arg_types.size()-1 and
  // arg_types.size()-1+n arguments. -1: at least arg_types.size()-1, the
  // last type repeating without bound.
  int variadic = 0;
  ValueType return_type = ValueType::kVector;
  bool experimental = false;
};

// The function of that name, or null.
const Function* GetFunction(std::string_view name);

// Every known function, stable and experimental.
const std::vector<Function>& AllFunctions();

}  // namespace promlib::promql
