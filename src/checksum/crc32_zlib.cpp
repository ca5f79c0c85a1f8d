#include <zlib.h>

#include "checksum/crc32.h"

namespace tarvelmint {

namespace {

std::uint32_t narrow(std::uint32_t crc, Bytes bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace

std::uint32_t crc32Update(std::uint32_t crc, Bytes bytes) {
  if (bytes.size() >= kCrc32WideFrom && crc32WideAvailable()) {
    return crc32Wide(crc, bytes, narrow);
  }
  return narrow(crc, bytes);
}

}  // namespace tarvelmint
