#include "checksum/checksum.h"

#include <cstdio>

#include "checksum/crc32.h"

namespace tarvelmint {

namespace {

std::uint32_t sum32Update(std::uint32_t sum, Bytes bytes) {
  // Byte lanes summed in 32-bit accumulators; the compiler turns this into vector adds.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size(); ++i) sum += data[i];
  return sum;
}

}  // namespace

ChecksumKind checksumKindOf(std::string_view type) {
  if (type == "sum32") return ChecksumKind::sum32;
  if (type == "crc32") return ChecksumKind::crc32;
  return ChecksumKind::unknown;
}

std::uint32_t updateChecksum(ChecksumKind kind, std::uint32_t value, Bytes bytes) {
  switch (kind) {
    case ChecksumKind::sum32:
      return sum32Update(value, bytes);
    case ChecksumKind::crc32:
      return crc32Update(value, bytes);
    case ChecksumKind::unknown:
      break;
  }
  return 0;
}

std::uint32_t combineChecksums(ChecksumKind kind, std::uint32_t first, std::uint32_t second,
                               std::uint64_t secondLength) {
  switch (kind) {
    case ChecksumKind::sum32:
      return first + second;
    case ChecksumKind::crc32:
      return crc32Shift(first, secondLength) ^ second;
    case ChecksumKind::unknown:
      break;
  }
  return 0;
}

std::string unknownKindMessage(std::string_view type) {
  return "unKown type: " + std::string(type);
}

std::uint32_t computeChecksum(std::string_view type, Bytes data) {
  const ChecksumKind kind = checksumKindOf(type);
  if (kind == ChecksumKind::unknown) {
    const std::string message = unknownKindMessage(type);
    std::fwrite(message.data(), 1, message.size(), stderr);
    return 0;
  }
  return updateChecksum(kind, 0, data);
}

}  // namespace tarvelmint
