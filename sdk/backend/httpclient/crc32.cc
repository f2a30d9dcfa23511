#include "sdk/backend/httpclient/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sdk::backend::httpclient {
namespace {

// zlib for what is too short to fold, and for the last bytes, in one call.
static_assert(sizeof(z_size_t) >= sizeof(std::size_t), "crc32_z must take any length");
std::uint32_t ZlibCrc32(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32_z(crc, p, n));
}

#if defined(__x86_64__)

// How folding works. A 128-bit block loaded from the message holds, bit i
// (of the little-endian load) standing for x^(127-i): the CRC is bit-
// reflected, so the first byte's low bit is the highest power. Its low
// 64 bits are H and its high 64 bits L, the block being H*x^64 + L. To move
// the block d bits further along the message, multiply it by x^d modulo P:
// H*(x^(64+d) mod P) + L*(x^d mod P), which fits in one 128-bit block again
// and is added (XOR) to the block there. A carry-less product of two 64-bit
// reflected values comes out one place short in the 128-bit reflected
// form, a factor x, so the constants are x^(63+d) and x^(d-1) modulo P, in
// 64-bit reflected form.
constexpr std::uint64_t kPoly = 0x104C11DB7;  // P, x^32 included

// x^n mod P, bit j standing for x^j.
constexpr std::uint64_t XPowModP(unsigned n) {
  std::uint64_t r = 1;
  for (unsigned i = 0; i < n; i++) {
    r <<= 1;
    if (r & (std::uint64_t{1} << 32)) r ^= kPoly;
  }
  return r;
}

constexpr std::uint64_t Reflect64(std::uint64_t v) {
  std::uint64_t r = 0;
  for (int i = 0; i < 64; i++) {
    if (v & (std::uint64_t{1} << i)) r |= std::uint64_t{1} << (63 - i);
  }
  return r;
}

struct FoldConstants {
  std::uint64_t high_half, low_half;  // for H and for L
};
constexpr FoldConstants Fold(unsigned d) { return {Reflect64(XPowModP(63 + d)), Reflect64(XPowModP(d - 1))}; }
constexpr FoldConstants kFold512 = Fold(512), kFold128 = Fold(128);

[[gnu::target("pclmul,sse2")]] inline __m128i FoldInto(__m128i block, __m128i k, __m128i into) {
  const __m128i h = _mm_clmulepi64_si128(block, k, 0x00);  // H times the first constant
  const __m128i l = _mm_clmulepi64_si128(block, k, 0x11);  // L times the second
  return _mm_xor_si128(_mm_xor_si128(h, l), into);
}

[[gnu::target("pclmul,sse2")]] std::uint32_t FoldingCrc32(std::uint32_t crc, const unsigned char* p,
                                                          std::size_t n) {
  auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const __m128i k512 =
      _mm_set_epi64x(static_cast<long long>(kFold512.low_half), static_cast<long long>(kFold512.high_half));
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128.low_half), static_cast<long long>(kFold128.high_half));
  // The running check enters as the first four bytes XORed with its
  // complement: the register zlib starts from, carried in the message.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = FoldInto(x0, k512, load(p));
    x1 = FoldInto(x1, k512, load(p + 16));
    x2 = FoldInto(x2, k512, load(p + 32));
    x3 = FoldInto(x3, k512, load(p + 48));
  }
  x1 = FoldInto(x0, k128, x1);
  x2 = FoldInto(x1, k128, x2);
  x3 = FoldInto(x2, k128, x3);
  for (; n >= 16; p += 16, n -= 16) x3 = FoldInto(x3, k128, load(p));
  // The 16 bytes left stand for everything read so far: their check from a
  // zero register is that of the whole, and zlib takes it from there.
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x3);
  const std::uint32_t reg = ~static_cast<std::uint32_t>(crc32_z(0xffffffffu, rest, 16));
  return ZlibCrc32(~reg, p, n);
}

bool CanFold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return can;
}

#endif

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const unsigned char* p, std::size_t n) {
#if defined(__x86_64__)
  if (n >= 64 && CanFold()) return FoldingCrc32(crc, p, n);
#endif
  return ZlibCrc32(crc, p, n);
}

}  // namespace sdk::backend::httpclient
