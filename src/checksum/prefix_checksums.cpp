#include "checksum/prefix_checksums.h"

#include <array>
#include <cstring>

#include "checksum/cpu_features.h"
#include "checksum/crc32.h"
#include "checksum/crc32_product.h"
#include "checksum/record_words.h"
#include "checksum/stored_checksum.h"
#include "platform/vector_kernels.h"

#ifdef TARVELMINT_X86_KERNELS
#include <immintrin.h>
#endif

#ifdef TARVELMINT_X86_SPILLED_AVX2
#define TARVELMINT_AVX2 1
#endif

namespace tarvelmint {

namespace {

bool holdsEitherOrder(const unsigned char* bytes, std::uint32_t prefix) {
  const std::uint32_t stored = fileOrderValue(bytes);
  return prefix == storedIn(stored, ByteOrder::big) ||
         prefix == storedIn(stored, ByteOrder::little);
}

void sum32PrefixesPlain(const unsigned char* data, std::size_t size, std::uint32_t start,
                        std::uint32_t* out) {
  for (std::size_t i = 0; i < size; ++i) out[i + 1] = start += data[i];
}

void matchPrefixesPlain(const unsigned char* bytes, const std::uint32_t* prefixes, std::size_t from,
                        std::size_t count, std::uint32_t* masks) {
  for (std::size_t i = from; i < count; ++i) {
    if (holdsEitherOrder(bytes + i, prefixes[i])) masks[i / 32] |= std::uint32_t{1} << (i % 32);
  }
}

// sum32Records16's records one at a time from `from` on.
void sum32RecordsPlain(const std::byte* records, std::size_t from, std::size_t count,
                       std::uint32_t* sums, RecordMatches& matches) {
  for (std::size_t j = from; j < count; ++j) {
    const auto* record =
        reinterpret_cast<const unsigned char*>(records + j * record_kernels::kRecord);
    sums[j] = sum32Short(0, record, 16);
    const std::uint32_t stored = fileOrderValue(record + 16);
    matches.little |= std::uint64_t{sums[j] == storedIn(stored, ByteOrder::little)} << j;
    matches.big |= std::uint64_t{sums[j] == storedIn(stored, ByteOrder::big)} << j;
  }
}

void crc32LaneStartsPlain(const unsigned char* data, std::size_t lane, std::uint32_t start,
                          std::uint32_t* starts) {
  for (std::size_t l = 0; l < kCrcLanes; ++l) {
    starts[l] = start;
    start = crc32Update(start, Bytes(reinterpret_cast<const std::byte*>(data + l * lane), lane));
  }
}

}  // namespace

#ifdef TARVELMINT_X86_KERNELS

namespace {

// The sums of the 16 bytes in `chunk`'s two halves, in dwords 0 and 2.
__attribute__((target("sse4.1"))) inline __m128i halfSums(const std::byte* chunk) {
  return _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk)),
                      _mm_setzero_si128());
}

// sum32, four records at a step from record `from` on: each chunk's halves summed by sums of
// absolute differences against zero, the four sums gathered into one register, the stored
// words by blends. Returns the records done.
__attribute__((target("sse4.1"))) std::size_t sum32RecordsFour(const std::byte* records,
                                                               std::size_t from, std::size_t count,
                                                               std::uint32_t* sums,
                                                               RecordMatches& matches) {
  using record_kernels::kRecord;
  std::size_t j = from;
  for (; j + 4 <= count; j += 4) {
    const std::byte* at = records + j * kRecord;
    // [a0 a1 b0 b1] and [a2 a3 b2 b3], a and b the halves' sums.
    const __m128i first = _mm_or_si128(halfSums(at), _mm_slli_epi64(halfSums(at + kRecord), 32));
    const __m128i second =
        _mm_or_si128(halfSums(at + 2 * kRecord), _mm_slli_epi64(halfSums(at + 3 * kRecord), 32));
    const __m128i four =
        _mm_add_epi32(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + j), four);
    record_kernels::matchFour(four, record_kernels::storedOfFour(at), j, matches);
  }
  return j;
}

}  // namespace

Crc32ProductRoutine crc32ProductRoutine() {
  return cpuAllows(CpuLevel::sse) ? crc32ProductClmul : crc32Multiply;
}

std::uint32_t crc32Product(std::uint32_t a, std::uint32_t b) {
  return crc32ProductRoutine()(a, b);
}

#else

Crc32ProductRoutine crc32ProductRoutine() {
  return crc32Multiply;
}

std::uint32_t crc32Product(std::uint32_t a, std::uint32_t b) {
  return crc32Multiply(a, b);
}

#endif

#ifdef TARVELMINT_AVX2

bool prefixKernelsAvailable() {
  return cpuAllows(CpuLevel::avx2);
}

namespace {

// Byte k of the table entries for the low nibble (n) and the high nibble (n << 4).
struct NibbleTables {
  alignas(16) unsigned char low[4][16];
  alignas(16) unsigned char high[4][16];
};

NibbleTables makeNibbleTables() {
  NibbleTables tables{};
  for (unsigned k = 0; k < 4; ++k) {
    for (unsigned n = 0; n < 16; ++n) {
      tables.low[k][n] = static_cast<unsigned char>(kCrc32Slices[0][n] >> (8 * k));
      tables.high[k][n] = static_cast<unsigned char>(kCrc32Slices[0][n << 4] >> (8 * k));
    }
  }
  return tables;
}

// Byte i of each lane for 16 steps from `step`: rows[32 (step + s) + l], lanes 0..15 in the
// low half and 16..31 in the high half of each row. Four rounds of interleaving transpose
// both 16 x 16 halves at once.
// `complement`: the rows hold the bytes' complements.
__attribute__((target("avx2"))) void transposeTile(const unsigned char* data, std::size_t lane,
                                                   std::size_t step, unsigned char* rows,
                                                   bool complement = false) {
  const __m256i flip = complement ? _mm256_set1_epi8(-1) : _mm256_setzero_si256();
  __m256i x[16];
  for (std::size_t r = 0; r < 16; ++r) {
    x[r] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(data + (16 + r) * lane + step),
                               reinterpret_cast<const __m128i*>(data + r * lane + step));
  }
  __m256i a[16];
  for (int k = 0; k < 8; ++k) {
    a[k] = _mm256_unpacklo_epi8(x[2 * k], x[2 * k + 1]);
    a[k + 8] = _mm256_unpackhi_epi8(x[2 * k], x[2 * k + 1]);
  }
  __m256i b[16];
  for (int h = 0; h < 16; h += 8) {
    for (int k = 0; k < 4; ++k) {
      b[h + k] = _mm256_unpacklo_epi16(a[h + 2 * k], a[h + 2 * k + 1]);
      b[h + k + 4] = _mm256_unpackhi_epi16(a[h + 2 * k], a[h + 2 * k + 1]);
    }
  }
  __m256i c[16];
  for (int g = 0; g < 16; g += 4) {
    for (int m = 0; m < 2; ++m) {
      c[g + 2 * m] = _mm256_unpacklo_epi32(b[g + 2 * m], b[g + 2 * m + 1]);
      c[g + 2 * m + 1] = _mm256_unpackhi_epi32(b[g + 2 * m], b[g + 2 * m + 1]);
    }
  }
  // c[g + 2m + e]: rows 8m.. 8m+7, columns g + 2e and g + 2e + 1.
  for (int g = 0; g < 16; g += 4) {
    for (int e = 0; e < 2; ++e) {
      const __m256i first = _mm256_xor_si256(_mm256_unpacklo_epi64(c[g + e], c[g + 2 + e]), flip);
      const __m256i second = _mm256_xor_si256(_mm256_unpackhi_epi64(c[g + e], c[g + 2 + e]), flip);
      _mm256_store_si256(reinterpret_cast<__m256i*>(rows + 32 * (step + g + 2 * e)), first);
      _mm256_store_si256(reinterpret_cast<__m256i*>(rows + 32 * (step + g + 2 * e + 1)), second);
    }
  }
}

// The step's table lookup as affine byte transforms: the table entry is linear in its index,
// so byte k of it is an 8 x 8 bit matrix times the index, which GF2P8AFFINEQB applies to every
// byte at once. Row i of the matrix (byte 7 - i of the word) takes bit i of the result.
std::array<std::uint64_t, 4> makeAffineTables() {
  std::array<std::uint64_t, 4> matrices{};
  for (unsigned k = 0; k < 4; ++k) {
    for (unsigned i = 0; i < 8; ++i) {
      std::uint64_t row = 0;
      for (unsigned j = 0; j < 8; ++j)
        row |= std::uint64_t{(kCrc32Slices[0][1u << j] >> (8 * k + i)) & 1} << j;
      matrices[k] |= row << (8 * (7 - i));
    }
  }
  return matrices;
}

// Byte k of the table entry of 0xff: the rows below hold complemented bytes, and an entry of the
// complement of an index is the entry of the index xor this.
constexpr std::uint32_t kEntryOfAllOnes = 0x2D02EF8D;
#define TARVELMINT_ALL_ONES_BYTE(k) static_cast<int>((kEntryOfAllOnes >> (8 * (k))) & 0xff)

// crc32LanePrefixes with the lookups as affine transforms and the filter in mask registers.
__attribute__((target("avx512f,avx512bw,avx512vl,gfni,avx2"))) std::uint32_t crc32LanePrefixesGfni(
    const unsigned char* data, std::size_t lane, const std::uint32_t* starts, unsigned char* planes,
    std::uint32_t* masks) {
  static const std::array<std::uint64_t, 4> matrices = makeAffineTables();
  constexpr std::size_t kMaxLane = 512;
  alignas(32) unsigned char rows[32 * (kMaxLane + 3)];
  for (std::size_t step = 0; step < lane; step += 16) transposeTile(data, lane, step, rows, true);
  for (std::size_t k = 0; k < 3; ++k) {
    std::memcpy(rows + 32 * (lane + k), rows + 32 * k + 1, 31);
    rows[32 * (lane + k) + 31] = 0;
  }
  __m256i a[4];
  for (int k = 0; k < 4; ++k) a[k] = _mm256_set1_epi64x(static_cast<long long>(matrices[k]));
  alignas(32) unsigned char start[4][32];
  for (std::size_t l = 0; l < kCrcLanes; ++l) {
    const std::uint32_t reg = ~starts[l];
    for (int k = 0; k < 4; ++k) start[k][l] = static_cast<unsigned char>(reg >> (8 * k));
  }
  __m256i p[4];
  for (int k = 0; k < 4; ++k) p[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(start[k]));
#define TARVELMINT_ROW(i) _mm256_load_si256(reinterpret_cast<const __m256i*>(rows + 32 * (i)))
#define TARVELMINT_ENTRY(k) _mm256_gf2p8affine_epi64_epi8(x, a[k], TARVELMINT_ALL_ONES_BYTE(k))
  for (std::size_t i = 0; i < lane; ++i) {
    const __m256i row = TARVELMINT_ROW(i);
    // The register's complement is the CRC: a byte of it equals a file byte where the
    // register's byte equals the complemented file byte. Bytes 0 and 1 filter both orders.
    const __mmask32 little =
        _mm256_mask_cmpeq_epi8_mask(_mm256_cmpeq_epi8_mask(p[0], row), p[1], TARVELMINT_ROW(i + 1));
    const __mmask32 big = _mm256_mask_cmpeq_epi8_mask(
        _mm256_cmpeq_epi8_mask(p[0], TARVELMINT_ROW(i + 3)), p[1], TARVELMINT_ROW(i + 2));
    masks[i] = static_cast<std::uint32_t>(little | big);
    for (int k = 0; k < 4; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + 128 * i + 32 * k), p[k]);
    }
    // The register's byte xor the file byte, complemented.
    const __m256i x = _mm256_xor_si256(p[0], row);
    p[0] = _mm256_xor_si256(p[1], TARVELMINT_ENTRY(0));
    p[1] = _mm256_xor_si256(p[2], TARVELMINT_ENTRY(1));
    p[2] = _mm256_xor_si256(p[3], TARVELMINT_ENTRY(2));
    p[3] = TARVELMINT_ENTRY(3);
  }
#undef TARVELMINT_ENTRY
#undef TARVELMINT_ROW
  alignas(32) unsigned char end[4][32];
  for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(end[k]), p[k]);
  return ~(std::uint32_t{end[0][31]} | std::uint32_t{end[1][31]} << 8 |
           std::uint32_t{end[2][31]} << 16 | std::uint32_t{end[3][31]} << 24);
}
#undef TARVELMINT_ALL_ONES_BYTE

}  // namespace

__attribute__((target("avx2"))) std::uint32_t crc32LanePrefixes(const unsigned char* data,
                                                                std::size_t lane,
                                                                const std::uint32_t* starts,
                                                                unsigned char* planes,
                                                                std::uint32_t* masks) {
  if (cpuAllows(CpuLevel::avx512)) return crc32LanePrefixesGfni(data, lane, starts, planes, masks);
  static const NibbleTables tables = makeNibbleTables();
  constexpr std::size_t kMaxLane = 512;
  // Rows of the lanes' bytes, and 3 more: the first bytes of the next lane, which the tests of
  // a lane's last positions read (the last lane's are unknown and never tested).
  alignas(32) unsigned char rows[32 * (kMaxLane + 3)];
  for (std::size_t step = 0; step < lane; step += 16) transposeTile(data, lane, step, rows);
  for (std::size_t k = 0; k < 3; ++k) {
    std::memcpy(rows + 32 * (lane + k), rows + 32 * k + 1, 31);
    rows[32 * (lane + k) + 31] = 0;
  }

  __m256i low[4];
  __m256i high[4];
  for (int k = 0; k < 4; ++k) {
    low[k] = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(tables.low[k])));
    high[k] = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(tables.high[k])));
  }
  alignas(32) unsigned char start[4][32];
  for (std::size_t l = 0; l < kCrcLanes; ++l) {
    const std::uint32_t reg = ~starts[l];
    for (int k = 0; k < 4; ++k) start[k][l] = static_cast<unsigned char>(reg >> (8 * k));
  }
  __m256i p[4];
  for (int k = 0; k < 4; ++k) p[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(start[k]));
  const __m256i ones = _mm256_set1_epi8(-1);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  // (No lambdas here: they would not take the function's target.)
#define TARVELMINT_ROW(i) _mm256_load_si256(reinterpret_cast<const __m256i*>(rows + 32 * (i)))
#define TARVELMINT_ENTRY(k) \
  _mm256_xor_si256(_mm256_shuffle_epi8(low[k], lo), _mm256_shuffle_epi8(high[k], hi))
  for (std::size_t i = 0; i < lane; ++i) {
    const __m256i x = _mm256_xor_si256(p[0], TARVELMINT_ROW(i));
    // The register's complement is the CRC: a byte of it equals a file byte where the
    // register's byte xor the file byte is all ones. Bytes 0 and 1 filter both orders.
    const __m256i little =
        _mm256_and_si256(_mm256_cmpeq_epi8(x, ones),
                         _mm256_cmpeq_epi8(_mm256_xor_si256(p[1], TARVELMINT_ROW(i + 1)), ones));
    const __m256i big =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_xor_si256(p[0], TARVELMINT_ROW(i + 3)), ones),
                         _mm256_cmpeq_epi8(_mm256_xor_si256(p[1], TARVELMINT_ROW(i + 2)), ones));
    masks[i] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(little, big)));
    for (int k = 0; k < 4; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + 128 * i + 32 * k), p[k]);
    }
    const __m256i lo = _mm256_and_si256(x, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
    p[0] = _mm256_xor_si256(p[1], TARVELMINT_ENTRY(0));
    p[1] = _mm256_xor_si256(p[2], TARVELMINT_ENTRY(1));
    p[2] = _mm256_xor_si256(p[3], TARVELMINT_ENTRY(2));
    p[3] = TARVELMINT_ENTRY(3);
  }
#undef TARVELMINT_ENTRY
#undef TARVELMINT_ROW
  alignas(32) unsigned char end[4][32];
  for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(end[k]), p[k]);
  return ~(std::uint32_t{end[0][31]} | std::uint32_t{end[1][31]} << 8 |
           std::uint32_t{end[2][31]} << 16 | std::uint32_t{end[3][31]} << 24);
}

namespace {

// The sums within 8 bytes (x: the bytes widened), each lane the sum up to and with its byte.
__attribute__((target("avx2"))) inline __m256i sumsWithin8(__m256i x) {
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
  // The low half's total into the high half.
  const __m256i total = _mm256_shuffle_epi32(x, 0xff);
  return _mm256_add_epi32(x, _mm256_permute2x128_si256(total, total, 0x08));
}

__attribute__((target("avx2"))) void sum32PrefixesAvx2(const unsigned char* data, std::size_t size,
                                                       std::uint32_t start, std::uint32_t* out) {
  __m256i carry = _mm256_set1_epi32(static_cast<int>(start));
  const __m256i last = _mm256_set1_epi32(7);
  std::size_t i = 0;
  // 32 bytes at a step, the sums within each 8 in 16-bit lanes (8 bytes to a half, fewer
  // shuffles than in dwords) and widened after: they do not wait on anything, and the carry
  // from one 8 to the next is a single add.
  for (; i + 32 <= size; i += 32) {
    __m256i x[4];
    for (int k = 0; k < 2; ++k) {
      __m256i w = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16 * k)));
      w = _mm256_add_epi16(w, _mm256_slli_si256(w, 2));
      w = _mm256_add_epi16(w, _mm256_slli_si256(w, 4));
      w = _mm256_add_epi16(w, _mm256_slli_si256(w, 8));
      x[2 * k] = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(w));
      x[2 * k + 1] = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(w, 1));
    }
    for (int k = 0; k < 4; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8 * k + 1),
                          _mm256_add_epi32(x[k], carry));
      carry = _mm256_add_epi32(carry, _mm256_permutevar8x32_epi32(x[k], last));
    }
  }
  for (; i + 8 <= size; i += 8) {
    const __m256i x = sumsWithin8(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + i))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 1), _mm256_add_epi32(x, carry));
    carry = _mm256_add_epi32(carry, _mm256_permutevar8x32_epi32(x, last));
  }
  sum32PrefixesPlain(data + i, size - i, static_cast<std::uint32_t>(_mm256_extract_epi32(carry, 0)),
                     out + i);
}

__attribute__((target("avx2"))) void matchPrefixesAvx2(const unsigned char* bytes,
                                                       const std::uint32_t* prefixes,
                                                       std::size_t count, std::uint32_t* masks) {
  // The words at i .. i + 3 from the low half (bytes i ..), at i + 4 .. i + 7 from the high
  // half (bytes i + 4 ..), in file order and swapped.
  const __m256i asLoaded = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 0, 1, 2,
                                            3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6);
  const __m256i swapped = _mm256_setr_epi8(3, 2, 1, 0, 4, 3, 2, 1, 5, 4, 3, 2, 6, 5, 4, 3, 3, 2, 1,
                                           0, 4, 3, 2, 1, 5, 4, 3, 2, 6, 5, 4, 3);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i raw = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(bytes + i + 4),
                                            reinterpret_cast<const __m128i*>(bytes + i));
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefixes + i));
    const __m256i equal = _mm256_or_si256(_mm256_cmpeq_epi32(p, _mm256_shuffle_epi8(raw, asLoaded)),
                                          _mm256_cmpeq_epi32(p, _mm256_shuffle_epi8(raw, swapped)));
    const auto found = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(equal)));
    if (found != 0) masks[i / 32] |= found << (i % 32);
  }
  matchPrefixesPlain(bytes, prefixes, i, count, masks);
}

// The lanes' own CRCs, four at a time in 512-bit registers, each lane folded 64 bytes at a step
// as crc32Wide folds (see there): the 16 bytes left of a lane have from a zero register the
// register the lane leaves from a zero register, which a Barrett step as in crc32Blocks16 takes
// out. The registers at the lanes' starts are then chained: a lane's start moved over the
// lane, xor the lane's own.
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul"))) void crc32LaneStartsWide(
    const unsigned char* data, std::size_t lane, std::uint32_t start, std::uint32_t* starts) {
  // The constants that move a 16-byte piece forward by `bits`, low lane then high lane.
  const auto foldBy = [](std::uint64_t bits) {
    return std::array<long long, 2>{static_cast<long long>(crc32XPower(bits + 31)),
                                    static_cast<long long>(crc32XPower(bits - 33))};
  };
  static const std::array<long long, 2> step = foldBy(512);
  static const std::array<long long, 2> by384 = foldBy(384);
  static const std::array<long long, 2> by256 = foldBy(256);
  static const std::array<long long, 2> by128 = foldBy(128);
  static const std::array<long long, 2> barrett = {0x1F7011641, 0x1DB710641};  // mu, P
  static const std::array<long long, 2> reduce = {static_cast<long long>(crc32XPower(95)),
                                                  static_cast<long long>(crc32XPower(63))};
  const __m512i steps =
      _mm512_set_epi64(step[1], step[0], step[1], step[0], step[1], step[0], step[1], step[0]);
  // Pieces 0, 1, 2 of the last step moved onto piece 3.
  const __m512i toLast =
      _mm512_set_epi64(0, 0, by128[1], by128[0], by256[1], by256[0], by384[1], by384[0]);
  const __m512i factors = _mm512_set_epi64(reduce[1], reduce[0], reduce[1], reduce[0], reduce[1],
                                           reduce[0], reduce[1], reduce[0]);
  const __m512i mu = _mm512_set_epi64(barrett[1], barrett[0], barrett[1], barrett[0], barrett[1],
                                      barrett[0], barrett[1], barrett[0]);
  const __m512i low32 =
      _mm512_set_epi64(0, 0xffffffff, 0, 0xffffffff, 0, 0xffffffff, 0, 0xffffffff);
  const std::size_t pieces = lane / 64;
  alignas(64) std::uint32_t own[kCrcLanes * 4];  // lane l's register in dword 4 l + 1
  for (std::size_t l0 = 0; l0 < kCrcLanes; l0 += 4) {
    __m512i left[4];
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned char* at = data + (l0 + k) * lane;
      __m512i a = _mm512_loadu_si512(at);
      for (std::size_t q = 1; q < pieces; ++q) {
        a = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, steps, 0x00),
                                      _mm512_clmulepi64_epi128(a, steps, 0x11),
                                      _mm512_loadu_si512(at + 64 * q), 0x96);
      }
      const __m512i moved = _mm512_xor_si512(_mm512_clmulepi64_epi128(a, toLast, 0x00),
                                             _mm512_clmulepi64_epi128(a, toLast, 0x11));
      left[k] = _mm512_mask_mov_epi64(moved, 0xc0, a);  // piece 3 stays as it is
    }
    // Each lane's four pieces xored into one: lane l0 + k in 128-bit part k.
    const __m512i a01 = _mm512_xor_si512(_mm512_maskz_shuffle_i64x2(0xff, left[0], left[1], 0x44),
                                         _mm512_maskz_shuffle_i64x2(0xff, left[0], left[1], 0xee));
    const __m512i a23 = _mm512_xor_si512(_mm512_maskz_shuffle_i64x2(0xff, left[2], left[3], 0x44),
                                         _mm512_maskz_shuffle_i64x2(0xff, left[2], left[3], 0xee));
    const __m512i d = _mm512_xor_si512(_mm512_maskz_shuffle_i64x2(0xff, a01, a23, 0x88),
                                       _mm512_maskz_shuffle_i64x2(0xff, a01, a23, 0xdd));
    const __m512i t =
        _mm512_xor_si512(_mm512_clmulepi64_epi128(d, factors, 0x00), _mm512_bsrli_epi128(d, 8));
    const __m512i u =
        _mm512_xor_si512(_mm512_clmulepi64_epi128(_mm512_and_si512(t, low32), factors, 0x10),
                         _mm512_bsrli_epi128(t, 4));
    const __m512i q =
        _mm512_and_si512(_mm512_clmulepi64_epi128(_mm512_and_si512(u, low32), mu, 0x00), low32);
    _mm512_store_si512(own + 4 * l0, _mm512_xor_si512(u, _mm512_clmulepi64_epi128(q, mu, 0x10)));
  }
  static thread_local std::size_t tableLane = 0;
  static thread_local Crc32ShiftTable overLane;
  if (tableLane != lane) {
    overLane = makeCrc32ShiftTable(lane);
    tableLane = lane;
  }
  std::uint32_t reg = ~start;
  for (std::size_t l = 0; l < kCrcLanes; ++l) {
    starts[l] = ~reg;
    reg = crc32Shift(overLane, reg) ^ own[4 * l + 1];
  }
}

// crc32LaneStartsWide in 256-bit registers, where the processor has VPCLMULQDQ without
// AVX-512: each lane folded 32 bytes at a step, two lanes to a register for the Barrett step.
__attribute__((target("vpclmulqdq,avx2,pclmul"))) void crc32LaneStartsPairs(
    const unsigned char* data, std::size_t lane, std::uint32_t start, std::uint32_t* starts) {
  const auto foldBy = [](std::uint64_t bits) {
    return std::array<long long, 2>{static_cast<long long>(crc32XPower(bits + 31)),
                                    static_cast<long long>(crc32XPower(bits - 33))};
  };
  static const std::array<long long, 2> step = foldBy(256);
  static const std::array<long long, 2> by128 = foldBy(128);
  static const std::array<long long, 2> reduce = {static_cast<long long>(crc32XPower(95)),
                                                  static_cast<long long>(crc32XPower(63))};
  const __m256i steps = _mm256_set_epi64x(step[1], step[0], step[1], step[0]);
  // Piece 0 of the last step moved onto piece 1.
  const __m256i toLast = _mm256_set_epi64x(0, 0, by128[1], by128[0]);
  const __m256i factors = _mm256_set_epi64x(reduce[1], reduce[0], reduce[1], reduce[0]);
  const __m256i mu = _mm256_set_epi64x(0x1DB710641, 0x1F7011641, 0x1DB710641, 0x1F7011641);
  const __m256i low32 = _mm256_set_epi64x(0, 0xffffffff, 0, 0xffffffff);
  const std::size_t pieces = lane / 32;
  alignas(32) std::uint32_t own[kCrcLanes * 4];  // lane l's register in dword 4 l + 1
  for (std::size_t l0 = 0; l0 < kCrcLanes; l0 += 2) {
    __m256i left[2];
    for (std::size_t k = 0; k < 2; ++k) {
      const unsigned char* at = data + (l0 + k) * lane;
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      for (std::size_t q = 1; q < pieces; ++q) {
        a = _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(a, steps, 0x00),
                                              _mm256_clmulepi64_epi128(a, steps, 0x11)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32 * q)));
      }
      const __m256i moved = _mm256_xor_si256(_mm256_clmulepi64_epi128(a, toLast, 0x00),
                                             _mm256_clmulepi64_epi128(a, toLast, 0x11));
      left[k] = _mm256_blend_epi32(moved, a, 0xf0);  // piece 1 stays as it is
    }
    // Each lane's two pieces xored into one: lane l0 + k in half k.
    const __m256i d = _mm256_xor_si256(_mm256_permute2x128_si256(left[0], left[1], 0x20),
                                       _mm256_permute2x128_si256(left[0], left[1], 0x31));
    const __m256i t =
        _mm256_xor_si256(_mm256_clmulepi64_epi128(d, factors, 0x00), _mm256_srli_si256(d, 8));
    const __m256i u =
        _mm256_xor_si256(_mm256_clmulepi64_epi128(_mm256_and_si256(t, low32), factors, 0x10),
                         _mm256_srli_si256(t, 4));
    const __m256i q =
        _mm256_and_si256(_mm256_clmulepi64_epi128(_mm256_and_si256(u, low32), mu, 0x00), low32);
    _mm256_store_si256(reinterpret_cast<__m256i*>(own + 4 * l0),
                       _mm256_xor_si256(u, _mm256_clmulepi64_epi128(q, mu, 0x10)));
  }
  static thread_local std::size_t tableLane = 0;
  static thread_local Crc32ShiftTable overLane;
  if (tableLane != lane) {
    overLane = makeCrc32ShiftTable(lane);
    tableLane = lane;
  }
  std::uint32_t reg = ~start;
  for (std::size_t l = 0; l < kCrcLanes; ++l) {
    starts[l] = ~reg;
    reg = crc32Shift(overLane, reg) ^ own[4 * l + 1];
  }
}

// Sixteen records (320 bytes, five 512-bit loads) a step: their chunks four to a register by
// dword permutes (record j's chunk is dwords 5j .. 5j + 3, its stored sum dword 5j + 4), each
// chunk's sum by sums of absolute differences against zero.
__attribute__((target("avx512f,avx512bw,avx512vl"))) std::size_t sum32RecordsWide(
    const std::byte* records, std::size_t count, std::uint32_t* sums, RecordMatches& matches) {
  using record_kernels::kRecord;
  // Dword 0 of each 128-bit part of two registers.
  const __m512i sumAt = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i zero = _mm512_setzero_si512();
  std::size_t j = 0;
  for (; j + 16 <= count; j += 16, records += 16 * kRecord) {
    const record_kernels::SixteenRecords z = record_kernels::loadSixteen(records);
    __m512i s[4];
    for (int q = 0; q < 4; ++q) {
      const __m512i halves = _mm512_sad_epu8(record_kernels::chunksOfFour(z, q), zero);
      s[q] = _mm512_add_epi64(halves, _mm512_bsrli_epi128(halves, 8));
    }
    const __m512i sixteen =
        _mm512_maskz_shuffle_i64x2(0xff, _mm512_permutex2var_epi32(s[0], sumAt, s[1]),
                                   _mm512_permutex2var_epi32(s[2], sumAt, s[3]), 0x44);
    _mm512_storeu_si512(sums + j, sixteen);
    record_kernels::matchSixteen(sixteen, z, j, matches);
  }
  return j;
}

// The sums of the halves of the chunk at `chunk` (low half) and of the one 4 records on.
__attribute__((target("avx2"))) inline __m256i halfSumsOfTwo(const std::byte* chunk) {
  return _mm256_sad_epu8(record_kernels::loadTwo(chunk, 4 * record_kernels::kRecord),
                         _mm256_setzero_si256());
}

// sum32RecordsFour eight records at a step, records k and k + 4 in the two halves of one
// register, so that the steps within the halves leave the sums of records 0 .. 3 in the low
// half and 4 .. 7 in the high.
__attribute__((target("avx2"))) std::size_t sum32RecordsEight(const std::byte* records,
                                                              std::size_t from, std::size_t count,
                                                              std::uint32_t* sums,
                                                              RecordMatches& matches) {
  using record_kernels::kRecord;
  std::size_t j = from;
  for (; j + 8 <= count; j += 8) {
    const std::byte* at = records + j * kRecord;
    const __m256i first =
        _mm256_or_si256(halfSumsOfTwo(at), _mm256_slli_epi64(halfSumsOfTwo(at + kRecord), 32));
    const __m256i second = _mm256_or_si256(halfSumsOfTwo(at + 2 * kRecord),
                                           _mm256_slli_epi64(halfSumsOfTwo(at + 3 * kRecord), 32));
    const __m256i eight = _mm256_add_epi32(_mm256_unpacklo_epi64(first, second),
                                           _mm256_unpackhi_epi64(first, second));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + j), eight);
    record_kernels::matchEight(eight, record_kernels::storedOfEight(at), j, matches);
  }
  return j;
}

// The prefix sums of 16 bytes widened to dwords, each lane the sum up to and with its byte.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512i sumsWithin16(__m512i x) {
  const __m512i zero = _mm512_setzero_si512();
  x = _mm512_add_epi32(x,
                       _mm512_maskz_alignr_epi32(0xffff, x, zero, 15));  // the lanes moved up by 1
  x = _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(0xffff, x, zero, 14));  // by 2
  x = _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(0xffff, x, zero, 12));  // by 4
  return _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(0xffff, x, zero, 8));
}

// sum32PrefixesAvx2 16 bytes to a register, 64 at a step.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void sum32PrefixesAvx512(
    const unsigned char* data, std::size_t size, std::uint32_t start, std::uint32_t* out) {
  __m512i carry = _mm512_set1_epi32(static_cast<int>(start));
  const __m512i last = _mm512_set1_epi32(15);
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    __m512i x[4];
    for (int k = 0; k < 4; ++k) {
      x[k] = sumsWithin16(_mm512_maskz_cvtepu8_epi32(
          0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16 * k))));
    }
    for (int k = 0; k < 4; ++k) {
      _mm512_storeu_si512(out + i + 16 * k + 1, _mm512_add_epi32(x[k], carry));
      carry = _mm512_add_epi32(carry, _mm512_maskz_permutexvar_epi32(0xffff, last, x[k]));
    }
  }
  sum32PrefixesPlain(data + i, size - i, static_cast<std::uint32_t>(_mm512_cvtsi512_si32(carry)),
                     out + i);
}

// matchPrefixesAvx2 32 positions at a step: the words at each position gathered from the 35
// bytes there by byte permutes, in file order and swapped.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) void matchPrefixesAvx512(
    const unsigned char* bytes, const std::uint32_t* prefixes, std::size_t count,
    std::uint32_t* masks) {
  alignas(64) unsigned char order[4][64];
  for (unsigned j = 0; j < 16; ++j) {
    for (unsigned b = 0; b < 4; ++b) {
      order[0][4 * j + b] = static_cast<unsigned char>(j + b);
      order[1][4 * j + b] = static_cast<unsigned char>(16 + j + b);
      order[2][4 * j + b] = static_cast<unsigned char>(j + 3 - b);
      order[3][4 * j + b] = static_cast<unsigned char>(16 + j + 3 - b);
    }
  }
  __m512i at[4];
  for (int k = 0; k < 4; ++k) at[k] = _mm512_load_si512(order[k]);
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m512i raw = _mm512_maskz_loadu_epi8(0x7ffffffffull, bytes + i);
    const __m512i low = _mm512_loadu_si512(prefixes + i);
    const __m512i high = _mm512_loadu_si512(prefixes + i + 16);
    const auto first = static_cast<std::uint32_t>(
        _mm512_cmpeq_epi32_mask(low, _mm512_maskz_permutexvar_epi8(~0ull, at[0], raw)) |
        _mm512_cmpeq_epi32_mask(low, _mm512_maskz_permutexvar_epi8(~0ull, at[2], raw)));
    const auto second = static_cast<std::uint32_t>(
        _mm512_cmpeq_epi32_mask(high, _mm512_maskz_permutexvar_epi8(~0ull, at[1], raw)) |
        _mm512_cmpeq_epi32_mask(high, _mm512_maskz_permutexvar_epi8(~0ull, at[3], raw)));
    masks[i / 32] = first | second << 16;
  }
  matchPrefixesPlain(bytes, prefixes, i, count, masks);
}

}  // namespace

void crc32LaneStarts(const unsigned char* data, std::size_t lane, std::uint32_t start,
                     std::uint32_t* starts) {
  if (cpuAllows(CpuLevel::avx512) && lane % 64 == 0 && lane > 0) {
    crc32LaneStartsWide(data, lane, start, starts);
  } else if (cpuAllows(CpuLevel::vpclmul) && lane % 32 == 0 && lane > 0) {
    crc32LaneStartsPairs(data, lane, start, starts);
  } else {
    crc32LaneStartsPlain(data, lane, start, starts);
  }
}

void sum32Prefixes(const unsigned char* data, std::size_t size, std::uint32_t start,
                   std::uint32_t* out) {
  if (cpuAllows(CpuLevel::avx512)) {
    sum32PrefixesAvx512(data, size, start, out);
  } else if (prefixKernelsAvailable()) {
    sum32PrefixesAvx2(data, size, start, out);
  } else {
    sum32PrefixesPlain(data, size, start, out);
  }
}

void matchPrefixes(const unsigned char* bytes, const std::uint32_t* prefixes, std::size_t count,
                   std::uint32_t* masks) {
  std::memset(masks, 0, (count + 31) / 32 * sizeof(std::uint32_t));
  if (cpuAllows(CpuLevel::avx512)) {
    matchPrefixesAvx512(bytes, prefixes, count, masks);
  } else if (prefixKernelsAvailable()) {
    matchPrefixesAvx2(bytes, prefixes, count, masks);
  } else {
    matchPrefixesPlain(bytes, prefixes, 0, count, masks);
  }
}

#else

bool prefixKernelsAvailable() {
  return false;
}

void crc32LaneStarts(const unsigned char* data, std::size_t lane, std::uint32_t start,
                     std::uint32_t* starts) {
  crc32LaneStartsPlain(data, lane, start, starts);
}

std::uint32_t crc32LanePrefixes(const unsigned char*, std::size_t, const std::uint32_t*,
                                unsigned char*, std::uint32_t*) {
  return 0;
}

void sum32Prefixes(const unsigned char* data, std::size_t size, std::uint32_t start,
                   std::uint32_t* out) {
  sum32PrefixesPlain(data, size, start, out);
}

void matchPrefixes(const unsigned char* bytes, const std::uint32_t* prefixes, std::size_t count,
                   std::uint32_t* masks) {
  std::memset(masks, 0, (count + 31) / 32 * sizeof(std::uint32_t));
  matchPrefixesPlain(bytes, prefixes, 0, count, masks);
}

#endif

#ifdef TARVELMINT_X86_KERNELS

bool sum32RecordsAvailable() {
  return cpuAllows(CpuLevel::sse);
}

RecordMatches sum32Records16(const std::byte* records, std::size_t count, std::uint32_t* sums) {
  RecordMatches matches;
  std::size_t done = 0;
#ifdef TARVELMINT_AVX2
  if (cpuAllows(CpuLevel::avx512)) {
    done = sum32RecordsWide(records, count, sums, matches);
  } else if (cpuAllows(CpuLevel::avx2)) {
    done = sum32RecordsEight(records, 0, count, sums, matches);
  }
#endif
  done = sum32RecordsFour(records, done, count, sums, matches);
  sum32RecordsPlain(records, done, count, sums, matches);
  return matches;
}

#else

bool sum32RecordsAvailable() {
  return false;
}

RecordMatches sum32Records16(const std::byte*, std::size_t, std::uint32_t*) {
  return {};
}

#endif

}  // namespace tarvelmint
