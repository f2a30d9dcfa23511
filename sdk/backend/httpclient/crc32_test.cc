#include "sdk/backend/httpclient/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace sdk::backend::httpclient {
namespace {

// Any length, start and running value gives zlib's answer: around the
// 16- and 64-byte steps of the folding, at every alignment, and over long
// runs; and a check built up piece by piece equals that of the whole.
TEST(Crc32Test, SameAsZlib) {
  std::mt19937 rng(7);
  std::vector<unsigned char> buf(1 << 20);
  for (auto& c : buf) c = static_cast<unsigned char>(rng());
  auto zlib = [](std::uint32_t crc, const unsigned char* p, std::size_t n) {
    return static_cast<std::uint32_t>(crc32_z(crc, p, n));
  };
  for (std::size_t n = 0; n <= 300; n++) {
    for (std::size_t off = 0; off < 16; off += 5) {
      for (std::uint32_t init : {0u, 0xffffffffu, 0x12345678u}) {
        ASSERT_EQ(Crc32(init, buf.data() + off, n), zlib(init, buf.data() + off, n))
            << "n=" << n << " off=" << off << " init=" << init;
      }
    }
  }
  for (std::size_t n : {std::size_t{4095}, std::size_t{65536}, buf.size() - 3}) {
    EXPECT_EQ(Crc32(0, buf.data() + 3, n), zlib(0, buf.data() + 3, n)) << n;
  }
  std::uint32_t pieces = 0;
  for (std::size_t at = 0, step = 1; at < buf.size(); at += step, step = step * 3 % 9973 + 1) {
    pieces = Crc32(pieces, buf.data() + at, std::min(step, buf.size() - at));
  }
  EXPECT_EQ(pieces, zlib(0, buf.data(), buf.size()));
  const std::vector<unsigned char> zeros(1000, 0);
  EXPECT_EQ(Crc32(0, zeros.data(), zeros.size()), zlib(0, zeros.data(), zeros.size()));
}

}  // namespace
}  // namespace sdk::backend::httpclient
