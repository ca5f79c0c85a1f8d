// Where things stand in a file of a layout, for tests that plant damage or check offsets. The
// tools walk the file record by record and never need these.
#pragma once

#include <cstdint>

#include "layout/upgrade_layout.h"

namespace tarvelmint {

// Size of the upgrade file for an image of `imageSize` bytes (below 2^61).
inline std::uint64_t fileSizeFor(const Layout& layout, std::uint64_t imageSize) {
  return imageSize + kChecksumSize * chunkCount(layout, imageSize) +
         (layout.trailer ? kChecksumSize : 0);
}

// Chunk k (k < chunkCount): where it starts in the image and in the file. Its checksum follows
// its image bytes.
inline std::uint64_t chunkImageStart(const Layout& layout, std::uint64_t k) {
  return k * layout.section;
}
inline std::uint64_t chunkFileStart(const Layout& layout, std::uint64_t k) {
  return k * (layout.section + kChecksumSize);
}

}  // namespace tarvelmint
