// The vector steps the kernels of 16-byte records share (a chunk followed by its stored
// checksum, 20 bytes each): gathering the stored words and comparing them, in either byte
// order, with the chunks' checksums.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checksum/checksum.h"
#include "platform/vector_kernels.h"

#ifdef TARVELMINT_X86_KERNELS
#include <immintrin.h>

namespace tarvelmint::record_kernels {

inline constexpr std::size_t kRecord = 20;

// The stored words of four records from `records`: record k's is dword k of the 16 bytes from
// 16 + 16 k (its bytes 20 k + 16 .. 20 k + 20), so that three blends gather them.
__attribute__((target("sse4.1"))) inline __m128i storedOfFour(const std::byte* records) {
  const auto* from = reinterpret_cast<const __m128i*>(records + 16);
  const __m128i two = _mm_blend_epi16(_mm_loadu_si128(from), _mm_loadu_si128(from + 1), 0x0c);
  const __m128i three = _mm_blend_epi16(two, _mm_loadu_si128(from + 2), 0x30);
  return _mm_blend_epi16(three, _mm_loadu_si128(from + 3), 0xc0);
}

// Sets bits j .. j + 3 of `matches` for the records whose stored words hold their checksums
// (dword k of `sums` record j + k's), read little-endian and byte-swapped.
__attribute__((target("sse4.1"))) inline void matchFour(__m128i sums, __m128i stored, std::size_t j,
                                                        RecordMatches& matches) {
  const __m128i swap = _mm_set_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  const auto little =
      static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(sums, stored))));
  const auto big = static_cast<unsigned>(
      _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(sums, _mm_shuffle_epi8(stored, swap)))));
  matches.little |= std::uint64_t{little} << j;
  matches.big |= std::uint64_t{big} << j;
}

#ifdef TARVELMINT_X86_SPILLED_AVX2

// The 16 bytes at `at` in the low half and those at `at + apart` in the high half.
__attribute__((target("avx2"))) inline __m256i loadTwo(const std::byte* at, std::size_t apart) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + apart)), 1);
}

// storedOfFour for eight records: records 0 .. 3 in the low half, 4 .. 7 in the high.
__attribute__((target("avx2"))) inline __m256i storedOfEight(const std::byte* records) {
  const std::byte* from = records + 16;
  const __m256i two =
      _mm256_blend_epi32(loadTwo(from, 4 * kRecord), loadTwo(from + 16, 4 * kRecord), 0x22);
  const __m256i three = _mm256_blend_epi32(two, loadTwo(from + 32, 4 * kRecord), 0x44);
  return _mm256_blend_epi32(three, loadTwo(from + 48, 4 * kRecord), 0x88);
}

// matchFour for eight records, dword k of `sums` record j + k's.
__attribute__((target("avx2"))) inline void matchEight(__m256i sums, __m256i stored, std::size_t j,
                                                       RecordMatches& matches) {
  const __m256i swap = _mm256_set_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203, 0x0c0d0e0f,
                                        0x08090a0b, 0x04050607, 0x00010203);
  const auto little = static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(sums, stored))));
  const auto big = static_cast<unsigned>(_mm256_movemask_ps(
      _mm256_castsi256_ps(_mm256_cmpeq_epi32(sums, _mm256_shuffle_epi8(stored, swap)))));
  matches.little |= std::uint64_t{little} << j;
  matches.big |= std::uint64_t{big} << j;
}

#endif

}  // namespace tarvelmint::record_kernels

#endif
