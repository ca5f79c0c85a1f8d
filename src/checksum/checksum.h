// The two checksum kinds: "sum32", the byte sum modulo 2^32, and "crc32", the CRC-32 of
// IEEE 802.3 and zlib. Both chain: value = computeChecksum(kind, value, more), starting at 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvelmint {

using Bytes = std::span<const std::byte>;

enum class ChecksumKind { sum32, crc32, unknown };

// The kind named by a checksum type, compared byte for byte and case-sensitively.
ChecksumKind checksumKindOf(std::string_view type);

// The checksum of more bytes, extending `value` (the checksum of the bytes before them; 0 to
// start): what the builder takes for every chunk and for the image. An unknown kind gives 0;
// the builder reports unknownKindMessage once for each checksum it takes so.
std::uint32_t computeChecksum(ChecksumKind kind, std::uint32_t value, Bytes bytes);

// The byte sum of a few bytes added to `sum`, a byte at a time: for runs too short for the
// vector kernel behind computeChecksum, and for its last bytes.
inline std::uint32_t sum32Short(std::uint32_t sum, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) sum += data[i];
  return sum;
}

// The checksum of A followed by B, from the checksums of A and B and the length of B.
std::uint32_t combineChecksums(ChecksumKind kind, std::uint32_t first, std::uint32_t second,
                               std::uint64_t secondLength);

// Which of up to kRecordsAtMost records side by side hold the checksum of their chunk: bit j of
// `little` / `big` set when record j's last 4 bytes hold it in that byte order.
struct RecordMatches {
  std::uint64_t little = 0;
  std::uint64_t big = 0;
};
inline constexpr std::size_t kRecordsAtMost = 64;

// What the builder reports on standard error for each checksum of an unrecognised type, with
// no line break.
std::string unknownKindMessage(std::string_view type);

}  // namespace tarvelmint
