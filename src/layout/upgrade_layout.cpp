/*
 * Does the size arithmetic of the upgrade file in both directions, from image size to number of
 * chunks and from file size back to image size.
 */
#include "layout/upgrade_layout.h"

namespace tarvelmint {

std::uint64_t chunkCount(const Layout& layout, std::uint64_t imageSize) {
  if (layout.section == 0) return 0;
  // Rounds up without adding to imageSize first, which could overflow.
  return imageSize / layout.section + (imageSize % layout.section != 0 ? 1 : 0);
}

SizeFit imageSizeFor(const Layout& layout, std::uint64_t fileSize) {
  const std::uint64_t trailer = layout.trailer ? kChecksumSize : 0;
  if (fileSize < trailer) return {std::nullopt, std::nullopt, trailer};
  const std::uint64_t body = fileSize - trailer;
  if (layout.section == 0) return {body, std::nullopt, std::nullopt};
  const std::uint64_t record = layout.section + kChecksumSize;
  const std::uint64_t records = body / record;
  const std::uint64_t rest = body % record;
  if (rest == 0) return {records * layout.section, std::nullopt, std::nullopt};
  if (rest > kChecksumSize) {
    // With section 1024 and a trailer, a file of 2516 bytes has a body of 2512: 2 records of 1028
    // and 456 left, so the image has 2048 + 452 = 2500 bytes.
    return {records * layout.section + rest - kChecksumSize, std::nullopt, std::nullopt};
  }
  // 1..4 bytes after the last whole record: too few for a chunk byte and its checksum.
  const std::uint64_t below = records * record + trailer;
  return {std::nullopt, below, below + kChecksumSize + 1};
}

}  // namespace tarvelmint
