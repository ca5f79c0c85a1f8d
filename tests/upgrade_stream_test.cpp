#include "builder/upgrade_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "memory_run.h"
#include "reference_layout.h"

namespace tarvelmint::builder {
namespace {

using ByteVector = std::vector<std::byte>;
using testing::MemoryRun;

ByteVector bytesOf(std::initializer_list<int> values) {
  ByteVector out;
  for (const int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// The layout as the builder's options give it: a section of 0 or less means no chunks.
Layout layoutOf(std::string_view type, bool big, std::int64_t section, bool trailer) {
  return {checksumKindOf(type), big ? ByteOrder::big : ByteOrder::little, sectionOf(section),
          trailer};
}

TEST(UpgradeStream, SmallLayoutsByteForByte) {
  const ByteVector input = bytesOf({1, 2, 3});
  struct Case {
    bool big;
    std::int64_t section;
    bool trailer;
    ByteVector expected;
  };
  const Case cases[] = {
      {false, 2, true, bytesOf({1, 2, 3, 0, 0, 0, 3, 3, 0, 0, 0, 6, 0, 0, 0})},
      {true, 2, true, bytesOf({1, 2, 0, 0, 0, 3, 3, 0, 0, 0, 3, 0, 0, 0, 6})},
      {false, 0, true, bytesOf({1, 2, 3, 6, 0, 0, 0})},
      {true, 0, true, bytesOf({1, 2, 3, 0, 0, 0, 6})},
      {false, 0, false, bytesOf({1, 2, 3})},
      {false, -5, false, bytesOf({1, 2, 3})},
      {false, 1000, false, bytesOf({1, 2, 3, 6, 0, 0, 0})},          // one chunk holds everything
      {false, 3, true, bytesOf({1, 2, 3, 6, 0, 0, 0, 6, 0, 0, 0})},  // no empty last record
      {false, std::int64_t{1} << 62, true, bytesOf({1, 2, 3, 6, 0, 0, 0, 6, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    MemoryRun memory(input);
    const StreamResult result = memory.run(layoutOf("sum32", c.big, c.section, c.trailer));
    EXPECT_EQ(result.failure, StreamFailure::none);
    EXPECT_EQ(result.checksum, 6u);
    EXPECT_EQ(memory.output, c.expected) << "section " << c.section << " big " << c.big;
  }
}

TEST(UpgradeStream, EmptyInputGetsOnlyTheTrailer) {
  for (const std::int64_t section : {0, 1024}) {
    MemoryRun memory;
    EXPECT_EQ(memory.run(layoutOf("crc32", false, section, true)).checksum, 0u);
    EXPECT_EQ(memory.output, bytesOf({0, 0, 0, 0}));
    MemoryRun bare;
    bare.run(layoutOf("crc32", false, section, false));
    EXPECT_TRUE(bare.output.empty());
  }
}

// Every combination of size, chunk size, kind, order and read pattern agrees with the simple
// model; the read pattern (pipes deliver any amount) never changes the output.
TEST(UpgradeStream, AgreesWithTheReferenceForAnyReadPattern) {
  std::mt19937 random(2024);
  const std::size_t sizes[] = {1, 511, 512, 4096, (1u << 20) + 3, 3u << 20};
  const std::int64_t sections[] = {0, 1, 16, 511, 512, 1000, 16384, 16385, 1 << 20, (1 << 20) + 1};
  const std::vector<std::vector<std::size_t>> readPatterns = {{SIZE_MAX}, {1, 7, 4093}, {65536}};
  for (const std::size_t size : sizes) {
    ByteVector input(size);
    for (auto& b : input) b = static_cast<std::byte>(random());
    for (const std::int64_t section : sections) {
      for (const char* type : {"sum32", "crc32"}) {
        const bool big = (section / 16) % 2 == 1;
        const ByteVector expected = testing::referenceLayout(input, type, big, section, true);
        for (const auto& pattern : readPatterns) {
          if (pattern.front() == 1 && size > 5000 && section < 512) continue;  // slow, no new path
          // Written in place, and by a writer behind: records of up to 16 KiB are then
          // assembled, and every batch is written while the next is filled.
          for (const bool behind : {false, true}) {
            if (behind && pattern.front() == 1) continue;  // each tiny read waits for the writes
            MemoryRun memory(input, pattern);
            memory.behind = behind;
            const StreamResult result = memory.run(layoutOf(type, big, section, true));
            ASSERT_EQ(result.failure, StreamFailure::none);
            EXPECT_EQ(result.checksum, testing::referenceChecksum(type, input));
            ASSERT_TRUE(memory.output == expected)
                << type << " size " << size << " section " << section << " reads "
                << pattern.front() << (behind ? " behind" : "");
          }
        }
      }
    }
  }
}

TEST(UpgradeStream, WritesInLargeBatchesNotOneCallPerChunk) {
  MemoryRun memory(ByteVector(1 << 20, std::byte{1}));
  memory.run(layoutOf("sum32", false, 16, true));
  EXPECT_EQ(memory.output.size(), (1u << 20) + 4 * (1u << 16) + 4);
  EXPECT_LE(memory.writes, 32u);  // for 65,536 chunk records
}

TEST(UpgradeStream, UnknownKindGivesZeroChecksumsAndOneReportPerChecksum) {
  MemoryRun chunked(bytesOf({1, 2, 3, 4, 5}));
  const StreamResult result = chunked.run(layoutOf("md5", false, 2, true));
  EXPECT_EQ(result.checksum, 0u);
  EXPECT_EQ(chunked.unknownChecksums, 4u);  // three chunks and the whole image
  EXPECT_EQ(chunked.output,
            bytesOf({1, 2, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}));

  MemoryRun whole(bytesOf({1, 2, 3}));
  whole.run(layoutOf("", false, 0, false));
  EXPECT_EQ(whole.unknownChecksums, 1u);
}

TEST(UpgradeStream, ReadFailureStopsAndKeepsWhatWasWritten) {
  for (const bool behind : {false, true}) {
    MemoryRun memory(ByteVector(10, std::byte{7}), {4});
    memory.failReadAt = 2;
    memory.behind = behind;
    const StreamResult result = memory.run(layoutOf("sum32", false, 0, true));
    EXPECT_EQ(result.failure, StreamFailure::read);
    EXPECT_EQ(result.reason, "Input/output error");
    EXPECT_EQ(memory.output, ByteVector(8, std::byte{7}));  // no trailer
  }
}

TEST(UpgradeStream, WriteFailureStopsAtOnce) {
  for (const bool behind : {false, true}) {
    for (const std::size_t failing : {0u, 1u}) {
      MemoryRun memory(ByteVector(3 << 20, std::byte{7}));
      memory.failWriteAt = failing;
      memory.behind = behind;
      const StreamResult result = memory.run(layoutOf("crc32", false, 1024, true));
      EXPECT_EQ(result.failure, StreamFailure::write);
      EXPECT_EQ(result.reason, "No space left on device");
      EXPECT_EQ(memory.writes, failing + 1);  // nothing tried after the failure
    }
  }
}

// A write behind that fails before a later read does is the failure reported: it came first.
TEST(UpgradeStream, WriteFailureBehindComesBeforeALaterReadFailure) {
  for (const bool behind : {false, true}) {
    MemoryRun memory(ByteVector(3 << 20, std::byte{7}), {1 << 20});
    memory.failWriteAt = 0;
    memory.failReadAt = 1;
    memory.behind = behind;
    const StreamResult result = memory.run(layoutOf("sum32", false, 0, true));
    EXPECT_EQ(result.failure, StreamFailure::write);
    EXPECT_EQ(result.reason, "No space left on device");
    EXPECT_TRUE(memory.output.empty());
  }
}

}  // namespace
}  // namespace tarvelmint::builder
