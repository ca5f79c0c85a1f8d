// The upgrade file, described once for the builder that writes it and the checker that reads it.
//
// Words used for its parts, here and wherever the file is written or read:
//   image    the firmware bytes the file carries, N of them.
//   section  the chunk size; 0 means the image is not cut into chunks.
//   chunk    a run of `section` image bytes; the last one holds the remaining 1..section bytes.
//            An empty image has no chunk.
//   checksum 4 bytes: a value of the layout's kind in the layout's byte order.
//   record   a chunk followed by the checksum of its bytes.
//   trailer  the checksum of the whole image (never of the inserted checksums), after the
//            last record, present only when the layout asks for it.
// Without chunks the file is the image followed by the trailer; with chunks it is the records
// followed by the trailer. Nothing else: no header, length field or filler.
//
// File size for an image of N bytes: N + 4 ceil(N / section) (+ 4 with the trailer).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "checksum/checksum.h"
#include "layout/names.h"

namespace tarvelmint {

inline constexpr std::uint64_t kChecksumSize = 4;

struct Layout {
  ChecksumKind kind = ChecksumKind::sum32;
  ByteOrder order = ByteOrder::little;
  std::uint64_t section = 0;  // chunk size; 0: no chunks. Below 2^63.
  bool trailer = true;

  friend bool operator==(const Layout&, const Layout&) = default;
};

// The section the builder's signed option value stands for: 0 or negative means no chunks.
inline std::uint64_t sectionOf(std::int64_t option) {
  return option > 0 ? static_cast<std::uint64_t>(option) : 0;
}

// Chunks of an image of `imageSize` bytes: ceil(N / section), 0 without chunks.
std::uint64_t chunkCount(const Layout& layout, std::uint64_t imageSize);

// How a file size fits a layout. Not every size is possible: with a trailer a file holds at
// least 4 bytes, and a record holds at least 5 (one chunk byte and its checksum), so a file
// whose last record would hold 1..4 bytes fits no image.
struct SizeFit {
  std::optional<std::uint64_t> imageSize;  // the image whose file has exactly this size
  // Otherwise the nearest possible file sizes: the largest below (none when the file is
  // shorter than the trailer) and the smallest above.
  std::optional<std::uint64_t> fileBelow;
  std::optional<std::uint64_t> fileAbove;
};

// The image size for a file of `fileSize` bytes, or the nearest sizes that would fit.
SizeFit imageSizeFor(const Layout& layout, std::uint64_t fileSize);

}  // namespace tarvelmint
