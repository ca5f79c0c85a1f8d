#include <libdeflate.h>

#include "checksum/crc32.h"

namespace tarvelmint {

std::uint32_t crc32Update(std::uint32_t crc, Bytes bytes) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace tarvelmint
