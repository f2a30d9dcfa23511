// A thread's call stack, taken where the plugin raises a failure so that the
// failure can be logged with its origin after it has been carried elsewhere.
#pragma once

#include <string>
#include <vector>

namespace sdk::core {

class Stack {
 public:
  Stack() = default;
  // The caller's stack, without the skip innermost frames of its own.
  static Stack Here(int skip = 0);

  bool empty() const { return frames_.empty(); }
  // One frame a line, innermost first: the function's name where the binary
  // has a symbol table, else its address.
  std::string Format() const;

 private:
  std::vector<void*> frames_;
};

}  // namespace sdk::core
