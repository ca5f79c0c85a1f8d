#include <libdeflate.h>

#include "checksum/crc32.h"

namespace tarvelmint {

namespace {

std::uint32_t narrow(std::uint32_t crc, Bytes bytes) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace

std::uint32_t crc32Update(std::uint32_t crc, Bytes bytes) {
  // The library folds 16 bytes at a time; where the processor has 256-bit carry-less
  // multiplication, long runs go twice as fast folded 128 bytes at a time.
  return crc32WideOrNarrow(crc, bytes, narrow);
}

}  // namespace tarvelmint
