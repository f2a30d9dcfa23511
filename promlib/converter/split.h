// Locating the series of a "matrix" or "vector" answer, or the elements of
// an answer whose "data" is a list, without parsing it.
//
// A whole-document parse needs a structural index larger than the answer
// itself, next to the answer and the frames being built. Reading a large
// answer one series at a time instead keeps that index the size of one
// series: this pass finds where each series lies, the reader parses them in
// place, and then reads the rest of the envelope with the series blanked out.
// Anything this pass does not fully understand makes it give up, and the
// answer is read whole as before, so every error stays the whole reader's.
//
// The pass can follow an answer while it arrives: each series is reported
// as soon as its closing brace is in, so that it can be read while the rest
// is still on its way. Whether the answer as a whole qualifies is known only
// at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace promlib::converter::internal {

struct SeriesSplit {
  // Offsets of the '[' and ']' around "data"."result" (or "data").
  std::size_t open = 0, close = 0;
  bool matrix = false, data_list = false;
  // [begin, end) of each element of the result list.
  std::vector<std::pair<std::size_t, std::size_t>> series;
};

// Where a skipped container stands when the bytes ran out inside it.
struct ContainerWalk {
  std::int64_t depth = 0;
  bool in_string = false, escape = false;
};

// Whether the value body begins with (after spaces) runs into the end of
// body before it closes: a body cut short.
bool CutShort(std::string_view body);

// The splitting pass over an answer that may still be arriving. Each call to
// Next gets the whole answer so far (the same bytes as before plus any new
// ones) and whether that is all of it.
class SeriesSplitter {
 public:
  enum class Step {
    kMore,    // nothing new can be told before more bytes arrive
    kSeries,  // *series is the next element of the result list
    kDone,    // the whole answer qualifies; every series has been reported
    kGiveUp,  // the answer does not qualify (now or at any later call)
  };
  Step Next(std::string_view body, bool eof, std::pair<std::size_t, std::size_t>* series);

  // Valid once the result list has been found (open, matrix) or closed (close).
  std::size_t open() const { return open_; }
  std::size_t close() const { return close_; }
  bool closed() const { return close_ != 0; }
  bool matrix() const { return matrix_; }
  // The list is "data" itself (exemplar answers) rather than its "result".
  bool data_list() const { return data_list_; }

  // Where the next element begins when the pass stands right before it,
  // after an element and its comma with no space between; npos otherwise.
  // A caller that reads that element itself, and so learns where it ends,
  // hands the end to ElementRead, and the pass goes on from there as if it
  // had walked the element (which is then not reported).
  std::size_t ElementAhead(std::string_view body) const {
    if (phase_ != Phase::kAfterElement || pos_ + 1 >= body.size() || body[pos_] != ',' ||
        body[pos_ + 1] != '{') {
      return std::string_view::npos;
    }
    return pos_ + 1;
  }
  void ElementRead(std::size_t end) { pos_ = end; }

  // Inside the list, the first byte a later call still looks at: the bytes
  // from past the list's '[' up to it may be dropped from the answer (the
  // caller then says how many with Dropped). 0 elsewhere.
  std::size_t Needed() const;
  // n bytes right before Needed() are gone from the answer: what follows
  // them now starts n bytes earlier.
  void Dropped(std::size_t n);

 private:
  enum class Phase { kPrefix, kFirst, kElement, kAfterElement, kInElement, kTail, kDone, kGiveUp };
  Phase phase_ = Phase::kPrefix;
  std::size_t pos_ = 0;            // where the next call resumes
  std::size_t element_begin_ = 0;  // of the element being walked
  ContainerWalk walk_;
  std::size_t open_ = 0, close_ = 0;
  bool matrix_ = false, data_list_ = false;
};

// The elements of the list "result" when body is an object whose "data"
// object names a "matrix" or "vector" "resultType" before it, each key once
// and none escaped, or of "data" when that is a list. Elements of any kind
// are reported (whether one is a series is the reader's business). Nothing
// otherwise, including for any body whose structure is malformed.
std::optional<SeriesSplit> SplitSeries(std::string_view body);

}  // namespace promlib::converter::internal
