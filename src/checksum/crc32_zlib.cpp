/*
 * Implements crc32Update on zlib, with long runs folded by crc32Wide where the processor can.
 */
#include <zlib.h>

#include "checksum/crc32.h"

namespace tarvelmint {

namespace {

std::uint32_t narrow(std::uint32_t crc, Bytes bytes) {
  // crc32_z takes a size_t length, so long runs need no splitting.
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace

std::uint32_t crc32Update(std::uint32_t crc, Bytes bytes) {
  return crc32WideOrNarrow(crc, bytes, narrow);
}

}  // namespace tarvelmint
