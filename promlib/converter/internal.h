// Pieces shared by the answer readers of this folder.
#pragma once

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "promlib/converter/generic.h"
#include "promlib/converter/reader.h"
#include "sdk/core/error.h"
#include "sdk/data/frame.h"

namespace promlib::converter::internal {

namespace ond = simdjson::ondemand;

// What one reader produced: frames, or an error and whether it is blamed on
// the Prometheus server.
struct Outcome {
  sdk::data::Frames frames;
  sdk::core::Error err;
  bool downstream = false;
};

inline Outcome Failed(sdk::core::Error err, bool downstream) {
  Outcome o;
  o.err = std::move(err);
  o.downstream = downstream;
  return o;
}

inline std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Finds plain JSON strings, one or a run of them such as the names and
// values of a label object, 16 bytes at a time: each block's quotes,
// backslashes and control bytes are found once, however many strings it
// holds. It also notes whether it saw a byte outside ASCII, which the caller
// then checks as UTF-8, and whether it saw one of the characters <, > and &,
// which the host's JSON escapes. Blocks are loaded only where 16 bytes remain before
// end; the bytes after the last block are looked at one by one, as are all
// of them on a CPU without SSE2.
class PlainStrings {
 public:
  explicit PlainStrings(const char* end) : end_(end), block_(end) {}

  // A JSON string at p in the plain form Prometheus writes: no escapes and
  // no control characters. On success p is just past its closing quote.
  // Always inlined: called for each name and value, it must keep the
  // scanner's state in registers.
  [[gnu::always_inline]] bool String(const char*& p, std::string_view* out) {
    if (p == end_ || *p != '"') return false;
    const char* b = p + 1;
    const char* stop = NextStop(b);
    if (stop == end_ || *stop != '"') return false;
    *out = std::string_view(b, static_cast<std::size_t>(stop - b));
    p = stop + 1;
    return true;
  }
  bool SawNonASCII() const { return high_; }
  // Whether any string found so far may hold <, > or &. Bytes of the last
  // block past the strings count too, so true is only a maybe.
  bool SawHTML() const {
#if defined(__SSE2__)
    if (_mm_movemask_epi8(html_block_) != 0) return true;
#endif
    return html_;
  }

 private:
  // The first quote, backslash or control byte at or after x, or end.
  [[gnu::always_inline]] const char* NextStop(const char* x) {
    for (;;) {
      if (x >= block_ && x < block_ + block_len_) {
        const std::uint32_t m = stops_ >> (x - block_);
        if (m != 0) return x + std::countr_zero(m);
        x = block_ + block_len_;
      }
#if defined(__SSE2__)
      if (end_ - x >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
            _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f)));
        block_ = x;
        block_len_ = 16;
        stops_ = static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
        high_ |= _mm_movemask_epi8(v) != 0;
        html_block_ =
            _mm_or_si128(html_block_, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
        continue;
      }
#endif
      for (; x != end_; x++) {
        const auto c = static_cast<unsigned char>(*x);
        if (c == '"' || c == '\\' || c < 0x20) return x;
        high_ |= c >= 0x80;
        html_ |= c == '<' || c == '>' || c == '&';
      }
      return end_;
    }
  }

  const char* const end_;
  const char* block_;
  std::size_t block_len_ = 0;
  std::uint32_t stops_ = 0;  // bit i: block_[i] is a stop byte
  bool high_ = false;
  bool html_ = false;
#if defined(__SSE2__)
  __m128i html_block_ = _mm_setzero_si128();
#endif
};

// One plain JSON string at p, as PlainStrings::String.
inline bool PlainString(const char*& p, const char* end, std::string_view* out) {
  return PlainStrings(end).String(p, out);
}

// A member's key. Keys without escapes are viewed in place; the rare escaped
// one is unescaped by the parser.
inline simdjson::error_code FieldKey(ond::field& f, std::string_view* key) {
  const char* p = f.key().raw();
  std::size_t n = 0;
  while (p[n] != '"') {
    if (p[n] == '\\') return f.unescaped_key().get(*key);
    n++;
  }
  *key = std::string_view(p, n);
  return simdjson::SUCCESS;
}

// The text of a JSON string value, viewed in the body when it has no escapes.
// The value is left unconsumed in that case (its parent skips it).
inline sdk::core::Error StringToken(ond::value& v, std::string_view* out) {
  std::string_view tok = TrimRight(v.raw_json_token());
  if (tok.size() < 2 || tok.front() != '"' || tok.back() != '"') return JSONError(simdjson::INCORRECT_TYPE);
  std::string_view in = tok.substr(1, tok.size() - 2);
  if (std::memchr(in.data(), '\\', in.size()) == nullptr) {
    *out = in;
    return {};
  }
  if (auto ec = v.get_string().get(*out)) return JSONError(ec);
  return {};
}

// The raw text of a JSON number value (validated by its reader).
inline std::string_view NumberToken(ond::value& v) { return TrimRight(v.raw_json_token()); }

// An object of name/text pairs (null reads as no labels).
sdk::core::Error ReadLabels(ond::value v, sdk::data::Labels* out, std::size_t size_hint = 0);

// Lodra "streams" results.
Outcome ReadStreams(ond::value result, bool categorized);

// ReadPrometheusStyleResult over a source, reading only the first read_alone
// bytes on the calling thread before another thread takes over the reading.
sdk::backend::DataResponse ReadArriving(const BodySource& source, std::size_t expected_size,
                                        std::size_t read_alone, sdk::core::Error* read_err);

// "incomplete array" for a list with fewer elements than its shape needs.
sdk::core::Error ShortArrayError();

}  // namespace promlib::converter::internal
