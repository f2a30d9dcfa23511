/*
 * Parses a whole text as a finite double, or gives nothing.
 */
#include "promlib/models/number.h"

#include <fast_float/fast_float.h>

#include <cmath>

namespace promlib::models {

std::optional<double> ParseFloatText(std::string_view text) {
  // The plus is stripped by hand because from_chars refuses it; without the second check "+-5"
  // would read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  // Keeps out "inf" and "nan", which from_chars accepts.
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  double d = 0;
  auto r = fast_float::from_chars(text.data(), text.data() + text.size(), d);
  // The end check refuses leftovers: "1-2" stops after the 1.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace promlib::models
