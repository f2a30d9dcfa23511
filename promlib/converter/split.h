// Locating the series of a "matrix" or "vector" answer without parsing it.
//
// A whole-document parse needs a structural index larger than the answer
// itself, next to the answer and the frames being built. Reading a large
// answer one series at a time instead keeps that index the size of one
// series: this pass finds where each series lies, the reader parses them in
// place, and then reads the rest of the envelope with the series blanked out.
// Anything this pass does not fully understand makes it give up, and the
// answer is read whole as before, so every error stays the whole reader's.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace promlib::converter::internal {

struct SeriesSplit {
  // Offsets of the '[' and ']' around "data"."result".
  std::size_t open = 0, close = 0;
  bool matrix = false;
  // [begin, end) of each element of the result list.
  std::vector<std::pair<std::size_t, std::size_t>> series;
};

// The series of body when it is an object whose "data" object names a
// "matrix" or "vector" "resultType" before a list "result", each key once and
// none escaped. Nothing otherwise, including for any malformed body.
std::optional<SeriesSplit> SplitSeries(std::string_view body);

}  // namespace promlib::converter::internal
