// An independent, deliberately simple model of the upgrade file, for checking the builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvelmint::testing {

inline std::uint32_t bitwiseCrc32(std::span<const std::byte> data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::byte b : data) {
    crc ^= std::to_integer<std::uint32_t>(b);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}

inline std::uint32_t plainSum32(std::span<const std::byte> data) {
  std::uint32_t sum = 0;
  for (const std::byte b : data) sum += std::to_integer<std::uint32_t>(b);
  return sum;
}

inline std::uint32_t referenceChecksum(std::string_view type, std::span<const std::byte> data) {
  if (type == "sum32") return plainSum32(data);
  if (type == "crc32") return bitwiseCrc32(data);
  return 0;
}

// The image bytes in chunk k of an image of `imageSize` bytes cut into chunks of `section`
// bytes: `section`, fewer for the last chunk, 0 past the end or without chunks.
inline std::uint64_t chunkLengthOf(std::uint64_t section, std::uint64_t imageSize,
                                   std::uint64_t k) {
  if (section == 0 || k * section >= imageSize) return 0;
  const std::uint64_t left = imageSize - k * section;
  return left < section ? left : section;
}

inline void appendChecksum(std::vector<std::byte>& out, std::uint32_t value, bool big) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big ? 24 - 8 * i : 8 * i;
    out.push_back(static_cast<std::byte>(value >> shift));
  }
}

// The upgrade file for the data: chunks of `section` bytes each followed by its checksum
// (section > 0), then the checksum of all data when `trailer` is set.
inline std::vector<std::byte> referenceLayout(std::span<const std::byte> data,
                                              std::string_view type, bool big, std::int64_t section,
                                              bool trailer) {
  std::vector<std::byte> out;
  if (section <= 0) {
    out.assign(data.begin(), data.end());
  } else {
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(section, data.size() - at));
      const auto chunk = data.subspan(at, length);
      out.insert(out.end(), chunk.begin(), chunk.end());
      appendChecksum(out, referenceChecksum(type, chunk), big);
      at += length;
    }
  }
  if (trailer) appendChecksum(out, referenceChecksum(type, data), big);
  return out;
}

}  // namespace tarvelmint::testing
