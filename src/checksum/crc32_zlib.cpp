#include <zlib.h>

#include "checksum/crc32.h"

namespace tarvelmint {

std::uint32_t crc32Update(std::uint32_t crc, Bytes bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace tarvelmint
