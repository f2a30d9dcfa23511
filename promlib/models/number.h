// Number texts of JSON documents and option values.
#pragma once

#include <optional>
#include <string_view>

namespace promlib::models {

// A finite double from a decimal or exponent text ("1.5", "-2e3", "+.5").
// Infinities, NaN, hexadecimal and anything with other characters are
// refused, as is a value beyond the double range.
std::optional<double> ParseFloatText(std::string_view text);

}  // namespace promlib::models
