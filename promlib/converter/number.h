// Number readers for the texts Prometheus and Lodra put in their answers.
// They work on the raw bytes of a token so that no temporary string is made
// per sample, and they keep the exact semantics the rest of the system
// expects (Go's float syntax for sample values, exact decimal truncation for
// timestamps).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/data/field_type.h"

namespace promlib::converter {

// A sample value as Prometheus writes it inside a JSON string: a decimal
// float, or one of the special spellings "NaN", "+Inf", "-Inf" (Go's
// strconv.ParseFloat syntax for decimals, case-insensitive specials; the
// hexadecimal floats it also takes are refused, as Prometheus never writes
// them). Failures carry the
// float parser's texts: strconv.ParseFloat: parsing "x": invalid syntax.
sdk::core::Error ParseSampleValue(std::string_view text, double* out);

// A JSON number of seconds since the epoch, multiplied by 1000 and truncated
// toward zero, computed on the decimal digits so that 1700000000.123 is
// exactly ...123 ms. Anything that is not a JSON number fails, and so does
// an instant beyond what int64 nanoseconds hold (the frames' encoding).
sdk::core::Error ParseTimestampMillis(std::string_view token, std::int64_t* out_ms);

// Whether token follows the JSON number grammar (whatever its magnitude).
bool ValidJSONNumber(std::string_view token);

// A list of float samples, [[seconds,"value"],...], read straight from its
// raw JSON text when it has the plain form Prometheus writes: no whitespace,
// no escapes, unsigned timestamps of at most ten integer digits without an
// exponent, and values ParseSampleValue accepts. Appends to times and values
// and returns true only then; on false, times and values are left as they
// were, and the caller reads the list the general way (which also finds the
// exact error, if there is one).
bool ReadPlainFloatSamples(std::string_view raw, std::vector<sdk::data::Time>& times,
                           std::vector<double>& values);
// The same for one sample, [seconds,"value"].
bool ReadPlainFloatSample(std::string_view raw, std::vector<sdk::data::Time>& times,
                          std::vector<double>& values);
// Both read from p on instead, looking no further than end: on success p is
// just past the closing bracket, and what follows is left to the caller.
bool ReadPlainFloatSamples(const char*& p, const char* end, std::vector<sdk::data::Time>& times,
                           std::vector<double>& values);
bool ReadPlainFloatSample(const char*& p, const char* end, std::vector<sdk::data::Time>& times,
                          std::vector<double>& values);

// A Lodra log time text (nanoseconds since the epoch, or seconds and
// nanoseconds glued together). Fails, also for instants beyond int64
// nanoseconds, with "unexpected time format '%v' in
// response. response may have been truncated".
sdk::core::Error ParseLodraTime(std::string_view text, sdk::data::Time* out);

}  // namespace promlib::converter
