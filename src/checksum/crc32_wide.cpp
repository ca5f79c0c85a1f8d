// CRC-32 of long runs by folding 128 bytes at a step with 256-bit carry-less multiplication
// (x86-64 VPCLMULQDQ with AVX2), where the platform routine folds 128 bits at a time only.
//
// A 16-byte piece X loaded little-endian has bit m for x^(127 - m): its low half h holds the
// high-degree terms, X = h x^64 + l. Moving X forward by D bits, onto the piece D bits later,
// is X x^D = h x^(64 + D) + l x^D, taken mod P: two products of 64 by 32 bits that fit the 128
// bits of that piece. A reflected product of two 64-bit lanes comes out multiplied by x, and a
// 32-bit reflected constant in the low half of a lane is multiplied by x^32, so the lanes hold
// x^(D + 31) and x^(D - 33) mod P. The preset goes into the first 4 bytes; what is left after
// the last fold is 16 bytes whose CRC from a zero register is that of everything folded.
#include <array>

#include "checksum/cpu_features.h"
#include "checksum/crc32.h"
#include "platform/vector_kernels.h"

#ifdef TARVELMINT_X86_KERNELS
#include <immintrin.h>
#define TARVELMINT_WIDE_CLMUL 1
#endif

namespace tarvelmint {

#ifdef TARVELMINT_WIDE_CLMUL

namespace {

constexpr std::size_t kStep = 128;  // four 256-bit registers

#define TARVELMINT_WIDE_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

// The lane constants that move a 16-byte piece forward by `bits`: high lane, low lane.
struct Factors {
  long long high;
  long long low;
};

Factors foldBy(std::uint64_t bits) {
  return {crc32XPower(bits - 33), crc32XPower(bits + 31)};
}

TARVELMINT_WIDE_TARGET inline __m128i fold128(__m128i x, Factors factors) {
  const __m128i f = _mm_set_epi64x(factors.high, factors.low);
  return _mm_xor_si128(_mm_clmulepi64_si128(x, f, 0x00), _mm_clmulepi64_si128(x, f, 0x11));
}

// x moved forward by one step onto the 32 bytes at next.
TARVELMINT_WIDE_TARGET inline __m256i fold256(__m256i x, __m256i factors, const __m256i* next) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, factors, 0x00),
                                           _mm256_clmulepi64_epi128(x, factors, 0x11)),
                          _mm256_loadu_si256(next));
}

}  // namespace

bool crc32WideAvailable() {
  return cpuAllows(CpuLevel::vpclmul);
}

TARVELMINT_WIDE_TARGET std::uint32_t crc32Wide(std::uint32_t crc, Bytes bytes,
                                               std::uint32_t (*narrow)(std::uint32_t, Bytes)) {
  static_assert(kCrc32WideFrom >= kStep);
  if (bytes.size() < kCrc32WideFrom) return narrow(crc, bytes);
  static const Factors step = foldBy(kStep * 8);
  // Moving each of the eight pieces of the last step onto the last one.
  static const std::array<Factors, 7> toLast = [] {
    std::array<Factors, 7> factors{};
    for (std::size_t i = 0; i < 7; ++i) factors[i] = foldBy((kStep - 16 - 16 * i) * 8);
    return factors;
  }();
  const __m256i steps2 = _mm256_set_epi64x(step.high, step.low, step.high, step.low);
  const auto* at = reinterpret_cast<const __m256i*>(bytes.data());
  const std::size_t steps = bytes.size() / kStep;
  __m256i a0 = _mm256_loadu_si256(at);
  __m256i a1 = _mm256_loadu_si256(at + 1);
  __m256i a2 = _mm256_loadu_si256(at + 2);
  __m256i a3 = _mm256_loadu_si256(at + 3);
  a0 = _mm256_xor_si256(a0, _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(~crc)));
  for (std::size_t i = 1; i < steps; ++i) {
    at += 4;
    a0 = fold256(a0, steps2, at);
    a1 = fold256(a1, steps2, at + 1);
    a2 = fold256(a2, steps2, at + 2);
    a3 = fold256(a3, steps2, at + 3);
  }
  const __m128i pieces[8] = {
      _mm256_castsi256_si128(a0), _mm256_extracti128_si256(a0, 1),
      _mm256_castsi256_si128(a1), _mm256_extracti128_si256(a1, 1),
      _mm256_castsi256_si128(a2), _mm256_extracti128_si256(a2, 1),
      _mm256_castsi256_si128(a3), _mm256_extracti128_si256(a3, 1),
  };
  __m128i last = pieces[7];
  for (std::size_t i = 0; i < 7; ++i) last = _mm_xor_si128(last, fold128(pieces[i], toLast[i]));
  alignas(16) std::byte folded[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), last);
  const std::uint32_t sofar = narrow(0xFFFFFFFF, Bytes(folded, 16));
  return narrow(sofar, bytes.subspan(steps * kStep));
}

#else

bool crc32WideAvailable() {
  return false;
}

std::uint32_t crc32Wide(std::uint32_t crc, Bytes bytes,
                        std::uint32_t (*narrow)(std::uint32_t, Bytes)) {
  return narrow(crc, bytes);
}

#endif

}  // namespace tarvelmint
