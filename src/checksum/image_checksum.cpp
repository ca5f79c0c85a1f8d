/*
 * Builds once the CRC shift table that joining full-length chunks reuses.
 */
#include "checksum/image_checksum.h"

namespace tarvelmint {

ImageChecksum::ImageChecksum(ChecksumKind kind, std::uint64_t chunkLength)
    : kind_(kind), chunkLength_(chunkLength) {
  // Sums join by plain addition and need no table.
  if (kind == ChecksumKind::crc32 && chunkLength > 0) {
    fullShift_ = makeCrc32ShiftTable(chunkLength);
  }
}

}  // namespace tarvelmint
