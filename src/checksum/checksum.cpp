#include "checksum/checksum.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "checksum/crc32.h"

namespace tarvelmint {

namespace {

// Runs up to this many bytes: by crc32Short.
constexpr std::size_t kCrc32ShortRun = 32;

std::uint32_t sum32Update(std::uint32_t sum, Bytes bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
#ifdef __SSE2__
  // Sums of absolute differences against zero add 8 bytes into a 64-bit lane at a time: three
  // times the speed of bytes widened to 32-bit lanes. The lanes cannot overflow, and the sum
  // modulo 2^32 is that of their low halves.
  const __m128i zero = _mm_setzero_si128();
  __m128i lanes[4] = {zero, zero, zero, zero};
  // For 150 bytes, two turns here take 128, the next loop takes 16, and sum32Short adds the last
  // 6. Without SSE2 it adds them all.
  for (; i + 64 <= bytes.size(); i += 64) {
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16 * k));
      lanes[k] = _mm_add_epi64(lanes[k], _mm_sad_epu8(v, zero));
    }
  }
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    lanes[0] = _mm_add_epi64(lanes[0], _mm_sad_epu8(v, zero));
  }
  const __m128i all =
      _mm_add_epi64(_mm_add_epi64(lanes[0], lanes[1]), _mm_add_epi64(lanes[2], lanes[3]));
  // Each of the two 64-bit lanes gives its low 32 bits; the shift by 8 bytes brings the upper lane
  // down.
  sum += static_cast<std::uint32_t>(_mm_cvtsi128_si32(all)) +
         static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(all, 8)));
#endif
  return sum32Short(sum, data + i, bytes.size() - i);
}

}  // namespace

// The match is exact, so "CRC32" is unknown.
ChecksumKind checksumKindOf(std::string_view type) {
  if (type == "sum32") return ChecksumKind::sum32;
  if (type == "crc32") return ChecksumKind::crc32;
  return ChecksumKind::unknown;
}

std::uint32_t computeChecksum(ChecksumKind kind, std::uint32_t value, Bytes bytes) {
  switch (kind) {
    case ChecksumKind::sum32:
      return sum32Update(value, bytes);
    case ChecksumKind::crc32:
      // A call into the platform routine costs more than a few table steps on a short run.
      if (bytes.size() <= kCrc32ShortRun) {
        return crc32Short(value, reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size());
      }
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
      // The second sum must have started from zero, or its starting value would be counted as
      // data.
      return first + second;
    case ChecksumKind::crc32:
      // Shifting accounts for the secondLength bytes that follow the first part, so the length
      // must be exact.
      return crc32Shift(first, secondLength) ^ second;
    case ChecksumKind::unknown:
      break;
  }
  return 0;
}

std::string unknownKindMessage(std::string_view type) {
  return "unKown type: " + std::string(type);
}

}  // namespace tarvelmint
