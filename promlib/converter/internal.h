// Pieces shared by the answer readers of this folder.
#pragma once

#include <simdjson.h>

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

// A JSON string at p in the plain form Prometheus writes: no escapes and no
// control characters. On success p is just past its closing quote.
inline bool PlainString(const char*& p, const char* end, std::string_view* out) {
  if (p == end || *p != '"') return false;
  const char* b = ++p;
  // Eight bytes at a time up to the first quote, backslash or control byte:
  // in each test the lowest flagged byte is exact (a false flag can only
  // follow a true one), and the lowest address is the lowest byte.
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t q = x ^ (kOnes * '"'), s = x ^ (kOnes * '\\');
    const std::uint64_t hit = (((q - kOnes) & ~q) | ((s - kOnes) & ~s) | ((x - kOnes * 0x20) & ~x)) & kHighs;
    if (hit != 0) {
      p += std::countr_zero(hit) / 8;
      break;
    }
    p += 8;
  }
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) p++;
  if (p == end || *p != '"') return false;
  *out = std::string_view(b, static_cast<std::size_t>(p - b));
  p++;
  return true;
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
