// CRC-32 (reflected polynomial 0xEDB88320, preset and final complement all ones).
//
// crc32Update chains: crc32Update(crc32Update(0, a), b) is the CRC of a followed by b. The
// routine behind it is the platform's fastest; the shift below does the GF(2) algebra that
// lets checksums of consecutive pieces be joined without reading the bytes again:
//   crc(A B) = crc(A) * x^(8 |B|) mod P  xor  crc(B)
#pragma once

#include <array>
#include <cstdint>

#include "builder/checksum.h"

namespace tarvelmint::builder {

std::uint32_t crc32Update(std::uint32_t crc, Bytes bytes);

// crc * x^(8 length) mod P, for any length.
std::uint32_t crc32Shift(std::uint32_t crc, std::uint64_t length);

// The same shift for one fixed length, precomputed as four byte tables so that joining many
// equal-sized pieces costs four lookups each.
struct Crc32ShiftTable {
  std::array<std::array<std::uint32_t, 256>, 4> bytes;
};

Crc32ShiftTable makeCrc32ShiftTable(std::uint64_t length);

inline std::uint32_t crc32Shift(const Crc32ShiftTable& table, std::uint32_t crc) {
  return table.bytes[0][crc & 0xff] ^ table.bytes[1][(crc >> 8) & 0xff] ^
         table.bytes[2][(crc >> 16) & 0xff] ^ table.bytes[3][crc >> 24];
}

}  // namespace tarvelmint::builder
