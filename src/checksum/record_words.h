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

// Sixteen records (320 bytes) in five 512-bit loads: record j's chunk is dwords 5j .. 5j + 3,
// its stored word dword 5j + 4.
struct SixteenRecords {
  __m512i load[5];
};

__attribute__((target("avx512f"))) inline SixteenRecords loadSixteen(const std::byte* records) {
  SixteenRecords r;
  for (int q = 0; q < 5; ++q) r.load[q] = _mm512_loadu_si512(records + 64 * q);
  return r;
}

// The chunks of records 4q .. 4q + 3, one to each 128-bit part, from loads q and q + 1
// (load q starts at dword 16q).
__attribute__((target("avx512f"))) inline __m512i chunksOfFour(const SixteenRecords& r, int q) {
  const __m512i chunkAt[4] = {
      _mm512_setr_epi32(0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 18),
      _mm512_setr_epi32(4, 5, 6, 7, 9, 10, 11, 12, 14, 15, 16, 17, 19, 20, 21, 22),
      _mm512_setr_epi32(8, 9, 10, 11, 13, 14, 15, 16, 18, 19, 20, 21, 23, 24, 25, 26),
      _mm512_setr_epi32(12, 13, 14, 15, 17, 18, 19, 20, 22, 23, 24, 25, 27, 28, 29, 30)};
  return _mm512_permutex2var_epi32(r.load[q], chunkAt[q], r.load[q + 1]);
}

// Sets bits j .. j + 15 of `matches` for the records whose stored words hold their checksums
// (dword k of `sums` record j + k's), read little-endian and byte-swapped. Records 0..5 take
// theirs from loads 0 and 1, 6..11 from 2 and 3, 12..15 from 4.
__attribute__((target("avx512f,avx512bw"))) inline void matchSixteen(__m512i sums,
                                                                     const SixteenRecords& r,
                                                                     std::size_t j,
                                                                     RecordMatches& matches) {
  const __m512i storedAt01 = _mm512_setr_epi32(4, 9, 14, 19, 24, 29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i storedAt23 = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 2, 7, 12, 17, 22, 27, 0, 0, 0, 0);
  const __m512i storedAt4 = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 10, 15);
  const __m512i swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  __m512i stored = _mm512_permutex2var_epi32(r.load[0], storedAt01, r.load[1]);
  stored = _mm512_mask_mov_epi32(stored, 0x0fc0,
                                 _mm512_permutex2var_epi32(r.load[2], storedAt23, r.load[3]));
  stored = _mm512_mask_permutexvar_epi32(stored, 0xf000, storedAt4, r.load[4]);
  const auto little = static_cast<std::uint64_t>(_mm512_cmpeq_epi32_mask(sums, stored));
  const auto big =
      static_cast<std::uint64_t>(_mm512_cmpeq_epi32_mask(sums, _mm512_shuffle_epi8(stored, swap)));
  matches.little |= little << j;
  matches.big |= big << j;
}

#endif

}  // namespace tarvelmint::record_kernels

#endif
