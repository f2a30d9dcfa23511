// Encoders for test and benchmark bodies: gzip, raw DEFLATE and Brotli, the
// encodings the decoders read.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sdk::backend::httpclient::testing {

// Compresses in one call. The sign and size of window_bits choose the framing: 16 + 15 = 31 writes
// a gzip header and trailer, while -15 writes bare DEFLATE. Failures throw.
inline std::string Zlib(const std::string& in, int window_bits, int level = Z_BEST_SPEED) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound needs the initialised stream, and its worst-case size lets a single Z_FINISH call
  // reach Z_STREAM_END.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
inline std::string Gzip(const std::string& in, int level = Z_BEST_SPEED) {
  return Zlib(in, 16 + MAX_WBITS, level);
}
inline std::string RawDeflate(const std::string& in) { return Zlib(in, -MAX_WBITS); }
inline std::string Brotli(const std::string& in) {
  // n goes in as the buffer's capacity and comes back as the encoded length, which the final
  // resize uses.
  std::size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli");
  }
  out.resize(n);
  return out;
}
// Any other name, including the empty one, returns the input unchanged.
inline std::string Encode(const std::string& encoding, const std::string& in) {
  if (encoding == "gzip") return Gzip(in);
  if (encoding == "deflate") return RawDeflate(in);
  if (encoding == "br") return Brotli(in);
  return in;
}

// Varied text that compresses, but not to nothing.
inline std::string SampleText(std::size_t n) {
  std::string out;
  out.reserve(n);
  // A fixed seed makes the text identical on every run for a given n.
  std::uint32_t x = 12345;
  while (out.size() < n) {
    // Unsigned arithmetic wraps modulo 2^32, and the shift below skips the low bits, which repeat
    // quickly in such a generator.
    x = x * 1103515245u + 12345u;
    out += "{\"__name__\":\"metric_" + std::to_string((x >> 16) % 1000) + "\"}\n";
  }
  // Cuts the last line to land on exactly n bytes; n = 10 leaves {"__name__.
  out.resize(n);
  return out;
}

}  // namespace sdk::backend::httpclient::testing
