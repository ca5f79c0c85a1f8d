// CRC-32 (reflected polynomial 0xEDB88320, preset and final complement all ones).
//
// crc32Update chains: crc32Update(crc32Update(0, a), b) is the CRC of a followed by b. The
// routine behind it is the platform's fastest; the shift below does the GF(2) algebra that
// lets checksums of consecutive pieces be joined without reading the bytes again:
//   crc(A B) = crc(A) * x^(8 |B|) mod P  xor  crc(B)
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "checksum/checksum.h"

namespace tarvelmint {

std::uint32_t crc32Update(std::uint32_t crc, Bytes bytes);

// The same CRC by table lookups, eight bytes at a step: for runs of a few bytes, where a
// call into the platform routine costs more than the bytes themselves.
extern const std::array<std::array<std::uint32_t, 256>, 8> kCrc32Slices;

inline std::uint32_t crc32Short(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  const auto& t = kCrc32Slices;
  crc = ~crc;
  for (; size >= 8; size -= 8, data += 8) {
    std::uint32_t low;
    std::uint32_t high;
    std::memcpy(&low, data, 4);  // little-endian load
    std::memcpy(&high, data + 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      low = __builtin_bswap32(low);
      high = __builtin_bswap32(high);
    }
    low ^= crc;
    crc = t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^ t[5][(low >> 16) & 0xff] ^ t[4][low >> 24] ^
          t[3][high & 0xff] ^ t[2][(high >> 8) & 0xff] ^ t[1][(high >> 16) & 0xff] ^
          t[0][high >> 24];
  }
  for (; size > 0; --size, ++data) crc = (crc >> 8) ^ t[0][(crc ^ *data) & 0xff];
  return ~crc;
}

// CRCs of `count` 16-byte blocks, each on its own, by carry-less multiplication; each block
// starts `stride` bytes after the one before (16: side by side; 20: the chunks of records).
// Only where crc32BlocksAvailable() says the processor can (cpuAllows(CpuLevel::sse)).
bool crc32BlocksAvailable();
void crc32Blocks16(const std::byte* blocks, std::size_t count, std::uint32_t* crcs,
                   std::size_t stride = 16);

// Records of a 16-byte chunk followed by its stored CRC (20 bytes each, side by side from
// `records`), count <= kRecordsAtMost of them: each chunk's CRC into crcs, and which records
// hold it (RecordMatches). Where crc32BlocksAvailable().
RecordMatches crc32Records16(const std::byte* records, std::size_t count, std::uint32_t* crcs);

// The CRC of an image of CRC `image` followed by `count` <= 64 chunks of 16 bytes whose CRCs
// are crcs[0 .. count): a carry-less product per chunk and one reduction, where
// crc32BlocksAvailable().
std::uint32_t crc32JoinBlocks16(std::uint32_t image, const std::uint32_t* crcs, std::size_t count);

// The CRC of long runs by 256-bit carry-less multiplication, 128 bytes at a step, where
// crc32WideAvailable() says the processor can; `narrow` (the platform routine) takes runs
// shorter than kCrc32WideFrom, the last bytes and what the folds leave. Chains like
// crc32Update.
inline constexpr std::size_t kCrc32WideFrom = 512;
bool crc32WideAvailable();
std::uint32_t crc32Wide(std::uint32_t crc, Bytes bytes,
                        std::uint32_t (*narrow)(std::uint32_t, Bytes));

// crc32Update over a platform routine `narrow`: long runs by crc32Wide where the processor
// can, the rest by `narrow`.
inline std::uint32_t crc32WideOrNarrow(std::uint32_t crc, Bytes bytes,
                                       std::uint32_t (*narrow)(std::uint32_t, Bytes)) {
  if (bytes.size() >= kCrc32WideFrom && crc32WideAvailable()) {
    return crc32Wide(crc, bytes, narrow);
  }
  return narrow(crc, bytes);
}

// x^exponent mod P, in the reflected representation.
std::uint32_t crc32XPower(std::uint64_t exponent);

// a * b mod P, in the reflected representation.
std::uint32_t crc32Multiply(std::uint32_t a, std::uint32_t b);

// x^(8 length) mod P: the factor that shifts a CRC by `length` bytes, for any length.
std::uint32_t crc32ShiftFactor(std::uint64_t length);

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

}  // namespace tarvelmint
