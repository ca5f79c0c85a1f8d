// a * b mod P by one carry-less multiplication, inlined where products are taken position by
// position (a call through crc32ProductRoutine costs more than the product).
#pragma once

#include <cstdint>

#include "checksum/crc32.h"
#include "platform/vector_kernels.h"

#ifdef TARVELMINT_X86_KERNELS
#include <immintrin.h>

namespace tarvelmint {

// The reflected product of two 32-bit values is 63 bits wide: one shift left makes it 64, its
// high half the terms below x^32 and its low half those from x^32 on, which the slicing tables
// reduce (table k: a byte followed by k zero bytes).
__attribute__((target("pclmul,sse4.1"))) inline std::uint32_t crc32ProductClmul(std::uint32_t a,
                                                                                std::uint32_t b) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)),
                                               _mm_cvtsi32_si128(static_cast<int>(b)), 0);
  const auto wide = static_cast<std::uint64_t>(_mm_cvtsi128_si64(product)) << 1;
  const auto high = static_cast<std::uint32_t>(wide >> 32);
  const auto low = static_cast<std::uint32_t>(wide);
  const auto& t = kCrc32Slices;
  return high ^ t[3][low & 0xff] ^ t[2][(low >> 8) & 0xff] ^ t[1][(low >> 16) & 0xff] ^
         t[0][low >> 24];
}

}  // namespace tarvelmint

#endif
