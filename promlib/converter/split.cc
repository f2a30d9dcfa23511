#include "promlib/converter/split.h"

#include <emmintrin.h>

#include <cstdint>

namespace promlib::converter::internal {
namespace {

// The longest number or literal a list element is waited for while it
// arrives; JSON numbers of any real use are far shorter.
constexpr std::size_t kMaxScalar = 4096;

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A byte a number or literal (true, false, null) can hold.
bool ScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

// A forward scan over the bytes so far. When it runs into their end before
// the answer's end it is starved: whatever it failed on may still turn out
// fine once more bytes are in.
class Scanner {
 public:
  Scanner(std::string_view b, bool eof, std::size_t from = 0)
      : p_(b.data()), n_(b.size()), i_(from), eof_(eof) {}

  std::size_t pos() const { return i_; }
  bool starved() const { return starved_; }

  bool AtEnd() {
    SkipSpace();
    if (i_ < n_) return false;
    return eof_ || Starve();
  }
  bool Peek(char c) {
    SkipSpace();
    if (i_ >= n_) return Starve();
    return p_[i_] == c;
  }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    i_++;
    return true;
  }

  // A string at the current position; raw is its text between the quotes.
  bool String(std::string_view* raw, bool* escaped) {
    if (!Eat('"')) return false;
    const std::size_t begin = i_;
    *escaped = false;
    while (i_ < n_) {
      const char c = p_[i_];
      if (c == '"') {
        *raw = std::string_view(p_ + begin, i_ - begin);
        i_++;
        return true;
      }
      if (c == '\\') {
        *escaped = true;
        i_ += 2;
        continue;
      }
      i_++;
    }
    return Starve();
  }

  // Any value: strings and containers are matched; a number or literal is
  // a run of the bytes one can hold, ended by a delimiter (its spelling is
  // the parser's business). Anything else, a bracket or quote run into
  // included, is a broken answer, left to the whole reader.
  bool SkipValue() {
    SkipSpace();
    if (i_ >= n_) return Starve();
    const char c = p_[i_];
    if (c == '"') {
      std::string_view raw;
      bool escaped;
      return String(&raw, &escaped);
    }
    if (c == '{' || c == '[') {
      ContainerWalk walk;
      return Container(walk);
    }
    const std::size_t start = i_;
    while (i_ < n_ && ScalarByte(p_[i_])) i_++;
    if (i_ == start) return false;
    if (i_ < n_) return IsSpace(p_[i_]) || p_[i_] == ',' || p_[i_] == '}' || p_[i_] == ']';
    // A scalar that runs into the end may go on in the next bytes.
    return eof_ || Starve();
  }

  // From an opening bracket (or from where walk stopped) to just past its
  // match. Brackets are only counted, not paired: a body they do not pair in
  // fails the parser later. Sixteen bytes at a time; a block with a
  // backslash, or one that begins inside an escape, is walked byte by byte.
  // Starved, it stops at the end of the bytes with walk ready to go on.
  bool Container(ContainerWalk& walk) {
    std::int64_t depth = walk.depth;
    bool in_string = walk.in_string, escape = walk.escape;
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i open_sq = _mm_set1_epi8('['), close_sq = _mm_set1_epi8(']');
    const __m128i open_cu = _mm_set1_epi8('{'), close_cu = _mm_set1_epi8('}');
    while (i_ + 16 <= n_) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i_));
      const unsigned slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
      if (slashes != 0 || escape) {
        for (std::size_t end = i_ + 16; i_ < end; i_++) {
          if (Step(p_[i_], &depth, &in_string, &escape)) {
            i_++;
            return true;
          }
        }
        continue;
      }
      const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
      if (depth == 0 && in_string && quotes != 0) {
        i_ += static_cast<std::size_t>(__builtin_ctz(quotes)) + 1;
        return true;
      }
      const unsigned opens = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, open_sq), _mm_cmpeq_epi8(v, open_cu))));
      const unsigned closes = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, close_sq), _mm_cmpeq_epi8(v, close_cu))));
      // Which bytes lie inside strings, from the running parity of the
      // quotes before them: brackets there do not count.
      unsigned inside = quotes;
      inside ^= inside << 1;
      inside ^= inside << 2;
      inside ^= inside << 4;
      inside ^= inside << 8;
      if (in_string) inside = ~inside;
      unsigned events = (opens | closes) & ~inside & 0xFFFFu;
      while (events != 0) {
        const unsigned bit = events & (0u - events);
        events ^= bit;
        depth += (bit & opens) ? 1 : -1;
        if (depth == 0) {
          i_ += static_cast<std::size_t>(__builtin_ctz(bit)) + 1;
          return true;
        }
      }
      in_string ^= (__builtin_popcount(quotes) & 1) != 0;
      i_ += 16;
    }
    for (; i_ < n_; i_++) {
      if (Step(p_[i_], &depth, &in_string, &escape)) {
        i_++;
        return true;
      }
    }
    walk = ContainerWalk{depth, in_string, escape};
    return Starve();
  }

 private:
  // Always false, so that callers can return it as their failure.
  bool Starve() {
    if (!eof_) starved_ = true;
    return false;
  }

  void SkipSpace() {
    while (i_ < n_ && IsSpace(p_[i_])) i_++;
  }

  // One byte of the container walk; true when it closes the container.
  static bool Step(char c, std::int64_t* depth, bool* in_string, bool* escape) {
    if (*escape) {
      *escape = false;
      return false;
    }
    if (*in_string) {
      if (c == '\\') *escape = true;
      if (c == '"') {
        *in_string = false;
        // Only a string walked alone (a list element) is at depth 0 here.
        return *depth == 0;
      }
      return false;
    }
    if (c == '"') {
      *in_string = true;
    } else if (c == '[' || c == '{') {
      ++*depth;
    } else if (c == ']' || c == '}') {
      return --*depth == 0;
    }
    return false;
  }

  const char* p_;
  std::size_t n_;
  std::size_t i_;
  bool eof_;
  bool starved_ = false;
};

// A member key followed by its colon.
bool Key(Scanner& s, std::string_view* key) {
  bool escaped;
  return s.String(key, &escaped) && !escaped && s.Eat(':');
}

// From the answer's start to just past the '[' of "data"."result", or of
// "data" itself when it is a list.
bool ScanPrefix(Scanner& s, bool* matrix, bool* data_list) {
  if (!s.Eat('{') || s.Eat('}')) return false;
  for (;;) {
    std::string_view key;
    if (!Key(s, &key)) return false;
    if (key == "data") {
      if (s.Peek('[')) {
        *data_list = true;
        return s.Eat('[');
      }
      if (!s.Eat('{') || s.Eat('}')) return false;
      bool have_type = false;
      std::string_view type;
      for (;;) {
        if (!Key(s, &key)) return false;
        if (key == "resultType") {
          bool value_escaped;
          if (have_type || !s.Peek('"') || !s.String(&type, &value_escaped) || value_escaped) return false;
          have_type = true;
        } else if (key == "result") {
          if (!have_type || (type != "matrix" && type != "vector")) return false;
          *matrix = type == "matrix";
          return s.Peek('[') && s.Eat('[');
        } else if (!s.SkipValue()) {
          return false;
        }
        // "data" ending without its result list does not qualify.
        if (!s.Eat(',')) return false;
      }
    }
    if (!s.SkipValue() || !s.Eat(',')) return false;
  }
}

// From just past the list to the answer's end: the rest of "data" (when
// the list is its result), then the rest of the answer, with no second
// "data", "resultType" or "result".
bool ScanTail(Scanner& s, bool in_data) {
  for (;;) {
    if (!s.Eat(',')) {
      if (!s.Eat('}')) return false;
      if (!in_data) return s.AtEnd();
      in_data = false;
      continue;
    }
    std::string_view key;
    if (!Key(s, &key)) return false;
    if (in_data ? (key == "resultType" || key == "result") : key == "data") return false;
    if (!s.SkipValue()) return false;
  }
}

}  // namespace

bool CutShort(std::string_view body) {
  // Walked as if more bytes could follow, so that running out starves it.
  Scanner s(body, false);
  return !s.SkipValue() && s.starved();
}

std::size_t SeriesSplitter::Needed() const {
  switch (phase_) {
    case Phase::kFirst:
    case Phase::kElement:
    case Phase::kAfterElement:
      return pos_;
    case Phase::kInElement:
      return element_begin_;
    default:
      return 0;
  }
}

void SeriesSplitter::Dropped(std::size_t n) {
  pos_ -= n;
  if (phase_ == Phase::kInElement) element_begin_ -= n;
}

SeriesSplitter::Step SeriesSplitter::Next(std::string_view body, bool eof,
                                          std::pair<std::size_t, std::size_t>* series) {
  for (;;) {
    // The short parts around the list are scanned again from their start
    // on each call; only an element of the list is walked on from where the
    // bytes ran out.
    Scanner s(body, eof, pos_);
    switch (phase_) {
      case Phase::kPrefix:
        if (!ScanPrefix(s, &matrix_, &data_list_)) break;
        open_ = s.pos() - 1;
        pos_ = s.pos();
        phase_ = Phase::kFirst;
        continue;
      case Phase::kFirst:
      case Phase::kAfterElement:
        if (s.Eat(']')) {
          close_ = s.pos() - 1;
          pos_ = s.pos();
          phase_ = Phase::kTail;
          continue;
        }
        if (phase_ == Phase::kAfterElement) {
          if (!s.Eat(',')) break;
          pos_ = s.pos();
          phase_ = Phase::kElement;
          continue;
        }
        [[fallthrough]];
      case Phase::kElement:
        if (s.Peek('{') || s.Peek('[')) {
          element_begin_ = pos_ = s.pos();
          walk_ = ContainerWalk();
          phase_ = Phase::kInElement;
          continue;
        }
        // A string is walked like a container, from past its opening quote,
        // so that one arriving in many pieces is not scanned again from its
        // start each time.
        if (s.Peek('"')) {
          element_begin_ = s.pos();
          pos_ = s.pos() + 1;
          walk_ = ContainerWalk{0, true, false};
          phase_ = Phase::kInElement;
          continue;
        }
        {
          // A number or literal, short unless the answer is broken: one that
          // has not ended within kMaxScalar bytes is given up on rather than
          // scanned again as every piece arrives.
          const std::size_t begin = s.pos();
          if (!s.SkipValue()) {
            if (!s.starved() || s.pos() - begin > kMaxScalar) {
              phase_ = Phase::kGiveUp;
              return Step::kGiveUp;
            }
            return Step::kMore;
          }
          pos_ = s.pos();
          phase_ = Phase::kAfterElement;
          *series = {begin, pos_};
          return Step::kSeries;
        }
      case Phase::kInElement:
        if (!s.Container(walk_)) {
          pos_ = s.pos();
          break;
        }
        pos_ = s.pos();
        phase_ = Phase::kAfterElement;
        *series = {element_begin_, pos_};
        return Step::kSeries;
      case Phase::kTail:
        if (!ScanTail(s, !data_list_)) break;
        phase_ = Phase::kDone;
        return Step::kDone;
      case Phase::kDone:
        return Step::kDone;
      case Phase::kGiveUp:
        return Step::kGiveUp;
    }
    if (s.starved()) return Step::kMore;
    phase_ = Phase::kGiveUp;
    return Step::kGiveUp;
  }
}

std::optional<SeriesSplit> SplitSeries(std::string_view body) {
  SeriesSplitter splitter;
  SeriesSplit split;
  std::pair<std::size_t, std::size_t> series;
  for (;;) {
    switch (splitter.Next(body, true, &series)) {
      case SeriesSplitter::Step::kSeries:
        split.series.push_back(series);
        continue;
      case SeriesSplitter::Step::kDone:
        split.open = splitter.open();
        split.close = splitter.close();
        split.matrix = splitter.matrix();
        split.data_list = splitter.data_list();
        return split;
      default:
        return std::nullopt;
    }
  }
}

}  // namespace promlib::converter::internal
