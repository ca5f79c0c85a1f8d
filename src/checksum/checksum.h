// The two checksum kinds: "sum32", the byte sum modulo 2^32, and "crc32", the CRC-32 of
// IEEE 802.3 and zlib. Both chain: value = updateChecksum(kind, value, more), starting at 0.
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

// Extends a checksum over more bytes. An unknown kind stays 0.
std::uint32_t updateChecksum(ChecksumKind kind, std::uint32_t value, Bytes bytes);

// The byte sum of a few bytes added to `sum`, a byte at a time: for runs too short for the
// vector kernel behind updateChecksum, and for its last bytes.
inline std::uint32_t sum32Short(std::uint32_t sum, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) sum += data[i];
  return sum;
}

// The checksum of A followed by B, from the checksums of A and B and the length of B.
std::uint32_t combineChecksums(ChecksumKind kind, std::uint32_t first, std::uint32_t second,
                               std::uint64_t secondLength);

// What an unrecognised checksum type reports on standard error, with no line break.
std::string unknownKindMessage(std::string_view type);

// The checksum of the data for the named type. For an unrecognised type it writes the
// unknown-kind message to standard error and returns 0.
std::uint32_t computeChecksum(std::string_view type, Bytes data);

}  // namespace tarvelmint
