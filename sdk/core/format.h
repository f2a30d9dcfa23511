// Text forms that the host and Prometheus expect and that C++ does not give
// by default: Go-style durations, quoted strings and shortest floats.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sdk::core {

// 1m0s, 1.5s, 250ms, 12µs, 0s, -2h3m4.5s.
std::string FormatDuration(std::chrono::nanoseconds d);
std::string FormatDuration(std::int64_t nanoseconds);

// A double-quoted string with Go-style escapes (\n, \t, \x01, \u00ad, ...).
std::string Quote(std::string_view s);
// Appends Quote(s) to out.
void AppendQuote(std::string& out, std::string_view s);
// Appends Go's escape of a rune that is not printable: \a \b \f \n \r \t
// \v, else \x01 below 0x80, \u00ad below 0x10000, \U000e0001 above.
void AppendRuneEscape(std::string& out, std::uint32_t r);

// Shortest text that reads back as the same double, 'g' style: exponent form
// (1e+06, 1.5e-07) when the exponent is below -4 or at least 21 (or, with
// exp_threshold = 6, Go's %v form).
std::string FormatFloat(double v, int exp_threshold = 21);

// Appends the shortest JSON number for a finite v as Go's encoding/json
// writes it: exponent form below 1e-6 and from 1e21 on (1e-7, 1e+21).
void AppendJSONFloat(std::string& out, double v);

// Parses a Go-style boolean (1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False).
std::optional<bool> ParseBool(std::string_view s);

// Checked int64 arithmetic: nullopt on overflow.
std::optional<std::int64_t> CheckedAdd(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> CheckedMul(std::int64_t a, std::int64_t b);

}  // namespace sdk::core

namespace sdk::core {
// Appends s as a JSON string the way Go's encoding/json writes it: ", \ and
// control characters escaped, invalid UTF-8 replaced by U+FFFD, U+2028 and
// U+2029 escaped, and with escape_html also <, > and & as \u003c, \u003e, \u0026.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);
// Appends the UTF-8 encoding of one code point.
void AppendUTF8(std::string& out, std::uint32_t rune);
}  // namespace sdk::core
