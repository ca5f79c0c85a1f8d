// A checksum as the upgrade file stores it: 4 bytes in a byte order. Written by checksumBytes
// and read back here alone, by every part of the tool that compares stored bytes (the device
// core, being C, keeps its own).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvelmint {

enum class ByteOrder { little, big };

// The checksum as the 4 bytes written to the upgrade file.
inline std::array<std::byte, 4> checksumBytes(std::uint32_t checksum, ByteOrder order) {
  std::array<std::byte, 4> bytes{};
  for (int i = 0; i < 4; ++i) {
    const int shift = order == ByteOrder::little ? 8 * i : 8 * (3 - i);
    bytes[i] = static_cast<std::byte>((checksum >> shift) & 0xff);
  }
  return bytes;
}

// 4 stored bytes in file order as one number, the first byte highest: what they hold read
// big-endian, and the byte swap of what they hold read little-endian.
inline std::uint32_t fileOrderValue(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// The checksum that stored bytes, taken as fileOrderValue, hold in `order`.
inline std::uint32_t storedIn(std::uint32_t fileOrder, ByteOrder order) {
  return order == ByteOrder::big ? fileOrder : __builtin_bswap32(fileOrder);
}

// The value of a checksum stored as 4 bytes in the given order (the inverse of checksumBytes).
inline std::uint32_t checksumValue(const std::byte* bytes, ByteOrder order) {
  return storedIn(fileOrderValue(reinterpret_cast<const unsigned char*>(bytes)), order);
}

}  // namespace tarvelmint
