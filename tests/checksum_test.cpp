#include "checksum/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "checksum/cpu_features.h"
#include "checksum/crc32.h"
#include "checksum/crc32_keys.h"
#include "checksum/prefix_checksums.h"
#include "checksum/stored_checksum.h"
#include "reference_layout.h"

namespace tarvelmint::builder {
namespace {

Bytes asBytes(std::string_view text) {
  return std::as_bytes(std::span(text));
}

struct Vector {
  std::string_view type;
  std::string_view data;
  std::uint32_t expected;
};

const Vector kVectors[] = {
    {"sum32", "", 0},
    {"sum32", "\x01\x02\x03", 6},
    {"sum32", "123456789", 477},
    {"sum32", "\xff\xff", 510},
    {"crc32", "", 0},
    {"crc32", "123456789", 0xCBF43926},  // the published check value
    {"crc32", "a", 0xE8B7BE43},
    {"crc32", "The quick brown fox jumps over the lazy dog", 0x414FA339},
};

TEST(Checksum, KnownVectorsOneShotAndStreamed) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::string(v.type) + " of \"" + std::string(v.data) + "\"");
    const ChecksumKind kind = checksumKindOf(v.type);
    EXPECT_EQ(computeChecksum(kind, 0, asBytes(v.data)), v.expected);
    // Byte by byte through the chaining form.
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < v.data.size(); ++i) {
      value = computeChecksum(kind, value, asBytes(v.data.substr(i, 1)));
    }
    EXPECT_EQ(value, v.expected);
  }
}

TEST(Checksum, Sum32WrapsAroundModulo2To32) {
  // 16,843,010 bytes of 0xff sum to 2^32 + 254.
  const std::vector<std::byte> data(16'843'010, std::byte{0xff});
  EXPECT_EQ(computeChecksum(ChecksumKind::sum32, 0, data), 254u);
}

TEST(Checksum, AgreesWithSimpleLoopsOnRandomData) {
  std::mt19937 random(7);
  std::vector<std::byte> data(100'003);
  for (auto& b : data) b = static_cast<std::byte>(random());
  for (const std::size_t length : {1u, 15u, 16u, 17u, 255u, 4096u, 100'003u}) {
    const Bytes part = Bytes(data).first(length);
    EXPECT_EQ(computeChecksum(ChecksumKind::crc32, 0, part), testing::bitwiseCrc32(part)) << length;
    EXPECT_EQ(computeChecksum(ChecksumKind::sum32, 0, part), testing::plainSum32(part)) << length;
  }
}

// The vector sum takes 64 bytes, then 16, at a step: every length around those steps, at every
// alignment, and bytes of 0xff, whose lanes fill fastest.
TEST(Checksum, Sum32AgreesWithTheSimpleLoopForEveryLengthAndAlignment) {
  std::mt19937 random(15);
  std::vector<std::byte> data(300);
  for (auto& b : data) b = static_cast<std::byte>(random());
  for (const bool ones : {false, true}) {
    if (ones) std::fill(data.begin(), data.end(), std::byte{0xff});
    for (std::size_t offset = 0; offset < 16; ++offset) {
      for (std::size_t length = 0; offset + length <= data.size(); ++length) {
        const Bytes part = Bytes(data).subspan(offset, length);
        ASSERT_EQ(computeChecksum(ChecksumKind::sum32, 7, part), 7 + testing::plainSum32(part))
            << length << " at " << offset;
      }
    }
  }
}

TEST(Checksum, ShortCrcAgreesWithTheBitwiseLoopForEveryLength) {
  std::mt19937 random(5);
  std::vector<unsigned char> data(70);
  for (auto& b : data) b = static_cast<unsigned char>(random());
  for (std::size_t length = 0; length <= data.size(); ++length) {
    const auto bytes = std::as_bytes(std::span(data).first(length));
    EXPECT_EQ(crc32Short(0, data.data(), length), testing::bitwiseCrc32(bytes)) << length;
    // Chained from a CRC of something else, as the platform routine chains.
    EXPECT_EQ(crc32Short(0xCBF43926, data.data(), length), crc32Update(0xCBF43926, bytes))
        << length;
  }
}

TEST(Checksum, BlockCrcsAgreeWithTheBitwiseLoop) {
  if (!crc32BlocksAvailable()) GTEST_SKIP() << "no carry-less multiplication on this processor";
  std::mt19937 random(9);
  std::vector<std::byte> data(16 * 300);
  for (auto& b : data) b = static_cast<std::byte>(random());
  std::fill_n(data.begin(), 16, std::byte{0});          // all zeros
  std::fill_n(data.begin() + 16, 16, std::byte{0xff});  // all ones
  std::vector<std::uint32_t> crcs(300);
  crc32Blocks16(data.data(), crcs.size(), crcs.data());
  for (std::size_t i = 0; i < crcs.size(); ++i) {
    EXPECT_EQ(crcs[i], testing::bitwiseCrc32(Bytes(data).subspan(16 * i, 16))) << i;
  }
  // Blocks taken in fours and pairs where the processor can: 239 leaves a pair and one alone;
  // records of 20 bytes have their blocks 20 apart.
  std::vector<std::uint32_t> odd(239);
  crc32Blocks16(data.data() + 3, odd.size(), odd.data(), 20);
  for (std::size_t i = 0; i < odd.size(); ++i) {
    EXPECT_EQ(odd[i], testing::bitwiseCrc32(Bytes(data).subspan(3 + 20 * i, 16))) << i;
  }
}

// Records of a 16-byte chunk and its stored checksum, 3 bytes into their buffer: stored
// little-endian, big-endian, or damaged (one bit off, or not written); one chunk all zeros.
struct Records {
  std::vector<std::byte> bytes;
  std::vector<std::byte> chunks;  // side by side
  std::uint64_t little = 0;       // the records that hold their chunk's checksum so
  std::uint64_t big = 0;
  const std::byte* first() const { return bytes.data() + 3; }
};

Records recordsOf(ChecksumKind kind) {
  std::mt19937 random(17);
  Records records;
  records.bytes.resize(20 * kRecordsAtMost + 7);
  for (auto& b : records.bytes) b = static_cast<std::byte>(random());
  for (std::size_t j = 0; j < kRecordsAtMost; ++j) {
    std::byte* record = records.bytes.data() + 3 + 20 * j;
    if (j == 5) std::fill_n(record, 16, std::byte{0});
    const Bytes chunk(record, 16);
    records.chunks.insert(records.chunks.end(), chunk.begin(), chunk.end());
    const std::uint32_t checksum = computeChecksum(kind, 0, chunk);
    const std::size_t form = j * 7 % 4;
    if (form < 3) {
      const auto bytes = checksumBytes(checksum ^ (form == 2 ? 0x100u : 0u),
                                       form == 1 ? ByteOrder::big : ByteOrder::little);
      std::copy(bytes.begin(), bytes.end(), record + 16);
    }
    records.little |= std::uint64_t{checksumValue(record + 16, ByteOrder::little) == checksum} << j;
    records.big |= std::uint64_t{checksumValue(record + 16, ByteOrder::big) == checksum} << j;
  }
  return records;
}

// The records' kernels at every count up to 64 and at each level that has them: the chunks'
// checksums, which records hold theirs in each order, and for crc32 the image CRC joined from
// the chunks' against the CRC of the chunks side by side.
TEST(Checksum, RecordsOf16ByteChunksMatchAndJoinAtEveryLevel) {
  for (const ChecksumKind kind : {ChecksumKind::crc32, ChecksumKind::sum32}) {
    const Records records = recordsOf(kind);
    ASSERT_NE(records.little, 0u);
    ASSERT_NE(records.big, 0u);
    ASSERT_NE(records.little | records.big, ~0ull);
    for (const CpuLevel level :
         {CpuLevel::sse, CpuLevel::avx2, CpuLevel::vpclmul, CpuLevel::avx512}) {
      limitCpuLevelForTests(level);
      const bool crc = kind == ChecksumKind::crc32;
      if (cpuLevel() != level || !(crc ? crc32BlocksAvailable() : sum32RecordsAvailable())) {
        continue;
      }
      SCOPED_TRACE(std::string(cpuLevelWord(level)) + (crc ? " crc32" : " sum32"));
      for (std::size_t count = 0; count <= kRecordsAtMost; ++count) {
        SCOPED_TRACE(count);
        std::vector<std::uint32_t> sums(count);
        const RecordMatches matches = crc ? crc32Records16(records.first(), count, sums.data())
                                          : sum32Records16(records.first(), count, sums.data());
        const std::uint64_t within = count == 64 ? ~0ull : (1ull << count) - 1;
        EXPECT_EQ(matches.little, records.little & within);
        EXPECT_EQ(matches.big, records.big & within);
        for (std::size_t j = 0; j < count; ++j) {
          ASSERT_EQ(sums[j], computeChecksum(kind, 0, Bytes(records.first() + 20 * j, 16))) << j;
        }
        if (!crc) continue;
        for (const std::uint32_t image : {0u, 0xFFFFFFFFu, 0x12345678u}) {
          const std::uint32_t joined = crc32Update(image, Bytes(records.chunks).first(16 * count));
          EXPECT_EQ(crc32JoinBlocks16(image, sums.data(), count), joined) << image;
        }
      }
    }
  }
  limitCpuLevelForTests(kTopCpuLevel);
}

// The wide kernel against the bitwise loop: lengths around its threshold and its 128-byte step,
// every alignment of a 32-byte load, chained from other CRCs, and runs of zeros and ones.
TEST(Checksum, WideCrcAgreesWithTheBitwiseLoop) {
  if (!crc32WideAvailable()) GTEST_SKIP() << "no 256-bit carry-less multiplication here";
  std::mt19937 random(13);
  std::vector<std::byte> data(70'000);
  for (auto& b : data) b = static_cast<std::byte>(random());
  std::fill_n(data.begin() + 40'000, 1000, std::byte{0});
  std::fill_n(data.begin() + 41'000, 1000, std::byte{0xff});
  const auto bitwise = [](std::uint32_t crc, Bytes bytes) {
    // The CRC of A, then B, from the CRC of A alone: shift it past B and add B's.
    return crc32Shift(crc, bytes.size()) ^ testing::bitwiseCrc32(bytes);
  };
  for (const std::size_t length :
       {0u, 1u, 511u, 512u, 513u, 639u, 640u, 641u, 1024u, 1151u, 4096u, 65'537u}) {
    for (const std::size_t offset : {0u, 1u, 5u, 16u, 31u, 40'000u - 300u}) {
      if (offset + length > data.size()) continue;
      for (const std::uint32_t preset : {0u, 0xCBF43926u, 0xFFFFFFFFu}) {
        const Bytes part = Bytes(data).subspan(offset, length);
        EXPECT_EQ(crc32Wide(preset, part, bitwise), bitwise(preset, part))
            << length << " at " << offset << " from " << preset;
      }
    }
  }
  EXPECT_EQ(crc32Update(0, data), testing::bitwiseCrc32(data));
}

TEST(Checksum, CombiningPiecesEqualsTheChecksumOfTheWhole) {
  std::mt19937 random(11);
  std::vector<std::byte> data(70'000);
  for (auto& b : data) b = static_cast<std::byte>(random());
  for (const char* type : {"sum32", "crc32"}) {
    const ChecksumKind kind = checksumKindOf(type);
    for (const std::size_t split : {0u, 1u, 1000u, 65'536u, 70'000u}) {
      const Bytes first = Bytes(data).first(split);
      const Bytes second = Bytes(data).subspan(split);
      EXPECT_EQ(combineChecksums(kind, computeChecksum(kind, 0, first),
                                 computeChecksum(kind, 0, second), second.size()),
                computeChecksum(kind, 0, data))
          << type << " split at " << split;
    }
  }
}

TEST(Checksum, ShiftTableMatchesTheGeneralShift) {
  for (const std::uint64_t length : {1ull, 16ull, 1024ull, 1ull << 30, 1ull << 62}) {
    const Crc32ShiftTable table = makeCrc32ShiftTable(length);
    for (const std::uint32_t crc : {0u, 1u, 0x80000000u, 0xCBF43926u, 0xFFFFFFFFu}) {
      EXPECT_EQ(crc32Shift(table, crc), crc32Shift(crc, length)) << length << " " << crc;
    }
    // Every entry: each byte value in each of the four places.
    for (unsigned lane = 0; lane < 4; ++lane) {
      for (std::uint32_t byte = 0; byte < 256; ++byte) {
        const std::uint32_t crc = byte << (8 * lane);
        ASSERT_EQ(table.bytes[lane][byte], crc32Shift(crc, length)) << length << " " << crc;
      }
    }
  }
  // Shifting by zero bytes changes nothing.
  EXPECT_EQ(crc32Shift(0x12345678u, 0), 0x12345678u);
}

TEST(Checksum, CarrylessProductMatchesTheBitwiseOneAtEveryLevel) {
  std::mt19937 random(7);
  for (const CpuLevel level : {CpuLevel::plain, CpuLevel::sse}) {
    limitCpuLevelForTests(level);
    for (const std::uint32_t a : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
      for (const std::uint32_t b : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0xEDB88320u}) {
        EXPECT_EQ(crc32Product(a, b), crc32Multiply(a, b)) << a << " " << b;
      }
    }
    for (int i = 0; i < 10000; ++i) {
      const std::uint32_t a = random();
      const std::uint32_t b = random();
      ASSERT_EQ(crc32Product(a, b), crc32Multiply(a, b)) << a << " " << b;
    }
  }
  limitCpuLevelForTests(kTopCpuLevel);
}

// Counts below, at and past a chain each, with a top at the last position and beyond it.
TEST(Checksum, ValuesMovedToTheTopMatchTheGeneralShiftAtEveryLevel) {
  std::mt19937 random(11);
  std::vector<unsigned char> data(5000);
  for (auto& byte : data) byte = static_cast<unsigned char>(random());
  std::vector<std::uint32_t> base(data.size());
  for (auto& value : base) value = random();
  for (const CpuLevel level : {CpuLevel::plain, CpuLevel::sse, CpuLevel::vpclmul}) {
    limitCpuLevelForTests(level);
    for (const std::size_t count : {1u, 7u, 8u, 9u, 16u, 64u, 100u, 4099u}) {
      for (const std::uint64_t top : {count - 1, count + 1000}) {
        std::vector<std::uint32_t> moved(base.begin(), base.begin() + count);
        crc32MoveToTop(moved.data(), count, top);
        std::vector<std::uint32_t> stored(2 * count);
        crc32MoveStoredToTop(data.data(), base.data(), count, top, stored.data());
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint32_t factor = crc32ShiftFactor(top - i);
          ASSERT_EQ(moved[i], crc32Multiply(base[i], factor)) << count << " " << top << " " << i;
          const std::uint32_t big =
              std::uint32_t{data[i]} << 24 | data[i + 1] << 16 | data[i + 2] << 8 | data[i + 3];
          ASSERT_EQ(stored[2 * i], base[i] ^ crc32Multiply(__builtin_bswap32(big), factor));
          ASSERT_EQ(stored[2 * i + 1], base[i] ^ crc32Multiply(big, factor));
        }
      }
    }
  }
  limitCpuLevelForTests(kTopCpuLevel);
}

TEST(Checksum, UnknownKindsGiveZeroAndTheirMessageHasNoLineBreak) {
  for (const char* type : {"Sum32", "", "md5", "CRC32", "sum32 "}) {
    EXPECT_EQ(checksumKindOf(type), ChecksumKind::unknown) << type;
    EXPECT_EQ(computeChecksum(checksumKindOf(type), 0, asBytes("\x01\x02\x03")), 0u);
    EXPECT_EQ(unknownKindMessage(type), "unKown type: " + std::string(type));
  }
}

}  // namespace
}  // namespace tarvelmint::builder
