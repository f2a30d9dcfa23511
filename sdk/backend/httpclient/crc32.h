// CRC-32 of gzip (the polynomial and conventions of zlib's crc32), folded
// 64 bytes at a time with carry-less multiplication where the CPU has it.
// zlib's own routine took a fifth of the time spent inflating a large
// answer, on the thread whose pace the whole query waits for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sdk::backend::httpclient {

// The same as zlib's crc32(crc, p, n): the running check crc extended by n
// bytes at p (0 to start).
std::uint32_t Crc32(std::uint32_t crc, const unsigned char* p, std::size_t n);

}  // namespace sdk::backend::httpclient
