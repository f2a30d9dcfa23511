#include "promlib/converter/split.h"

#include <emmintrin.h>

#include <cstdint>

namespace promlib::converter::internal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

class Scanner {
 public:
  explicit Scanner(std::string_view b) : p_(b.data()), n_(b.size()) {}

  std::size_t pos() const { return i_; }
  bool AtEnd() {
    SkipSpace();
    return i_ >= n_;
  }
  bool Peek(char c) {
    SkipSpace();
    return i_ < n_ && p_[i_] == c;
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
    return false;
  }

  // Any value: strings and containers are matched, scalars run to the next
  // delimiter (their spelling is the parser's business).
  bool SkipValue() {
    SkipSpace();
    if (i_ >= n_) return false;
    const char c = p_[i_];
    if (c == '"') {
      std::string_view raw;
      bool escaped;
      return String(&raw, &escaped);
    }
    if (c == '{' || c == '[') return SkipContainer();
    if (c == '}' || c == ']' || c == ',' || c == ':') return false;
    while (i_ < n_ && !IsSpace(p_[i_]) && p_[i_] != ',' && p_[i_] != '}' && p_[i_] != ']') i_++;
    return true;
  }

 private:
  void SkipSpace() {
    while (i_ < n_ && IsSpace(p_[i_])) i_++;
  }

  // From an opening bracket to just past its match. Brackets are only
  // counted, not paired: a body they do not pair in fails the parser later.
  // Sixteen bytes at a time; a block with a backslash, or one that begins
  // inside an escape, is walked byte by byte.
  bool SkipContainer() {
    std::int64_t depth = 0;
    bool in_string = false, escape = false;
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
      const unsigned opens = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, open_sq), _mm_cmpeq_epi8(v, open_cu))));
      const unsigned closes = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, close_sq), _mm_cmpeq_epi8(v, close_cu))));
      unsigned events = quotes | opens | closes;
      while (events != 0) {
        const unsigned bit = events & (0u - events);
        events ^= bit;
        if (bit & quotes) {
          in_string = !in_string;
        } else if (!in_string) {
          depth += (bit & opens) ? 1 : -1;
          if (depth == 0) {
            i_ += static_cast<std::size_t>(__builtin_ctz(bit)) + 1;
            return true;
          }
        }
      }
      i_ += 16;
    }
    for (; i_ < n_; i_++) {
      if (Step(p_[i_], &depth, &in_string, &escape)) {
        i_++;
        return true;
      }
    }
    return false;
  }

  // One byte of the container walk; true when it closes the container.
  static bool Step(char c, std::int64_t* depth, bool* in_string, bool* escape) {
    if (*escape) {
      *escape = false;
      return false;
    }
    if (*in_string) {
      if (c == '\\') *escape = true;
      if (c == '"') *in_string = false;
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
  std::size_t i_ = 0;
};

// The members of "data"; fills split when they qualify.
bool ScanData(Scanner& s, SeriesSplit* split, bool* found) {
  if (!s.Eat('{')) return false;
  bool have_type = false;
  std::string_view type;
  if (s.Eat('}')) return true;
  for (;;) {
    std::string_view key;
    bool escaped;
    if (!s.String(&key, &escaped) || escaped || !s.Eat(':')) return false;
    if (key == "resultType") {
      bool value_escaped;
      if (have_type || *found || !s.Peek('"') || !s.String(&type, &value_escaped) || value_escaped)
        return false;
      have_type = true;
    } else if (key == "result") {
      if (*found || !have_type || (type != "matrix" && type != "vector") || !s.Peek('[')) return false;
      split->matrix = type == "matrix";
      split->open = s.pos();
      s.Eat('[');
      if (!s.Eat(']')) {
        for (;;) {
          if (!s.Peek('{')) return false;
          const std::size_t begin = s.pos();
          if (!s.SkipValue()) return false;
          split->series.emplace_back(begin, s.pos());
          if (s.Eat(',')) continue;
          if (!s.Peek(']')) return false;
          break;
        }
        s.Eat(']');
      }
      split->close = s.pos() - 1;
      *found = true;
    } else if (!s.SkipValue()) {
      return false;
    }
    if (s.Eat(',')) continue;
    return s.Eat('}');
  }
}

}  // namespace

std::optional<SeriesSplit> SplitSeries(std::string_view body) {
  Scanner s(body);
  SeriesSplit split;
  bool found = false, seen_data = false;
  if (!s.Eat('{')) return std::nullopt;
  if (s.Eat('}')) return std::nullopt;
  for (;;) {
    std::string_view key;
    bool escaped;
    if (!s.String(&key, &escaped) || escaped || !s.Eat(':')) return std::nullopt;
    if (key == "data") {
      if (seen_data) return std::nullopt;
      seen_data = true;
      if (!s.Peek('{')) return std::nullopt;
      if (!ScanData(s, &split, &found)) return std::nullopt;
    } else if (!s.SkipValue()) {
      return std::nullopt;
    }
    if (s.Eat(',')) continue;
    if (!s.Eat('}') || !s.AtEnd()) return std::nullopt;
    break;
  }
  if (!found) return std::nullopt;
  return split;
}

}  // namespace promlib::converter::internal
