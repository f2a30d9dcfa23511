// For tests and the fuzz target: the reader takes shortcuts for the compact
// form Prometheus writes, and the same body with a space after every ':'
// and ',' between tokens is read the general way.
#pragma once

#include <string>

namespace promlib::converter::test_support {

inline std::string Spaced(const std::string& body) {
  std::string out;
  out.reserve(body.size() * 2);
  bool in_string = false, escape = false;
  for (char c : body) {
    out += c;
    if (escape) {
      escape = false;
    } else if (in_string) {
      if (c == '\\') escape = true;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ':' || c == ',') {
      out += ' ';
    }
  }
  return out;
}

}  // namespace promlib::converter::test_support
