// The checksum of a chunk and of the whole image joined from its chunks, for the builder's
// stream, the check stream and the layout finder alike: every byte is checksummed once, and
// the image checksum is the chunks' checksums joined in order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checksum/checksum.h"
#include "checksum/crc32.h"

namespace tarvelmint {

// Sections below this size are taken whole records at a time (assembled by the builder, read
// in place by the checker), a chunk's checksum by chunkChecksum. Only a speed choice: larger
// or smaller, the checksums are the same.
inline constexpr std::uint64_t kSmallSectionBelow = 512;
// Chunks up to this size get their CRC from table lookups inline rather than a call: for so few
// bytes the call costs more.
inline constexpr std::size_t kInlineCrcUpTo = 16;

// The checksum of one chunk, on its own, for the chunks of small sections; `kKind` is sum32
// or crc32, known where the loop over the chunks is compiled.
template <ChecksumKind kKind>
inline std::uint32_t chunkChecksum(const std::byte* chunk, std::size_t size) {
  static_assert(kKind != ChecksumKind::unknown);
  const auto* bytes = reinterpret_cast<const unsigned char*>(chunk);
  if constexpr (kKind == ChecksumKind::sum32) {
    return sum32Short(0, bytes, size);
  } else {
    return size <= kInlineCrcUpTo ? crc32Short(0, bytes, size) : crc32Update(0, Bytes(chunk, size));
  }
}

// The checksum of `image` followed by a chunk of `length` bytes whose checksum is `chunk`.
// `shiftFull(crc)` shifts a CRC by `fullLength` bytes, the length of most chunks, faster than
// any length can be.
template <class ShiftFull>
std::uint32_t joinChunk(ChecksumKind kind, std::uint32_t image, std::uint32_t chunk,
                        std::uint64_t length, std::uint64_t fullLength,
                        const ShiftFull& shiftFull) {
  if (kind == ChecksumKind::crc32 && length == fullLength) return shiftFull(image) ^ chunk;
  return combineChecksums(kind, image, chunk, length);
}

// The checksum of the `length` bytes between two prefixes, from the checksums of the bytes up
// to each (`atFrom`, `atTo`): the inverse of joinChunk.
template <class ShiftFull>
std::uint32_t checksumBetween(ChecksumKind kind, std::uint32_t atFrom, std::uint32_t atTo,
                              std::uint64_t length, std::uint64_t fullLength,
                              const ShiftFull& shiftFull) {
  if (kind != ChecksumKind::crc32) return atTo - atFrom;
  return atTo ^ (length == fullLength ? shiftFull(atFrom) : crc32Shift(atFrom, length));
}

// The checksum of an image, extended by bytes or by chunks of a given full length (the
// section; 0: no chunks) and of any shorter length.
class ImageChecksum {
 public:
  ImageChecksum(ChecksumKind kind, std::uint64_t chunkLength);

  // More image bytes, checksummed here.
  void add(Bytes bytes) { value_ = computeChecksum(kind_, value_, bytes); }
  // A chunk of `length` bytes whose checksum is `chunk`.
  void join(std::uint32_t chunk, std::uint64_t length) {
    value_ = joinChunk(kind_, value_, chunk, length, chunkLength_,
                       [this](std::uint32_t crc) { return crc32Shift(fullShift_, crc); });
  }
  // A chunk of the full length, of the kind `kKind` (sum32 or crc32): no test of kind or length.
  template <ChecksumKind kKind>
  void joinFull(std::uint32_t chunk) {
    if constexpr (kKind == ChecksumKind::crc32) {
      value_ = crc32Shift(fullShift_, value_) ^ chunk;
    } else {
      value_ += chunk;
    }
  }
  std::uint32_t value() const { return value_; }

 private:
  ChecksumKind kind_;
  std::uint64_t chunkLength_;
  std::uint32_t value_ = 0;
  Crc32ShiftTable fullShift_{};  // crc32 with chunks: the shift by one full chunk
};

}  // namespace tarvelmint
