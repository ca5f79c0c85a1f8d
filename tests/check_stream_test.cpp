/*
 * Builds upgrade files with the tests' own model, feeds them in pieces to the check stream and
 * compares what the collecting sink was told with values worked out apart from the stream. Good
 * files must come back as the image they were made from; files with flipped bits, odd sizes or a
 * reversed trailer must be reported with the right place and amount. The last test runs the same
 * damaged files through a second, reference stream and asks for equal reports. The random data
 * comes from fixed seeds, so a failure can be repeated.
 */
#include "checker/check_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "check_sink.h"
#include "reference_check_stream.h"
#include "reference_layout.h"

namespace tarvelmint::checker {
namespace {

using testing::ByteVector;
using testing::CollectingSink;
using testing::fileOf;
using testing::randomBytes;
using testing::typeOf;

TEST(CheckStream, GoodFilesCheckGoodAndGiveTheImageBack) {
  // Section 0 gives a file with no chunk records, and 2^62 is larger than any image here, so a
  // non-empty image becomes one short chunk.
  const std::uint64_t sections[] = {0, 1, 16, 1000, 1024, std::uint64_t{1} << 62};
  // The sizes lie on and beside the section boundaries: with section 16, an image of 15 bytes is
  // one short chunk, 16 one full chunk, and 1000 ends in a chunk of 8.
  const std::size_t imageSizes[] = {0, 1, 15, 16, 1000, 1024, 2048, 4999};
  // Piece sizes are cycled and cut to what is left, so SIZE_MAX feeds the file at once. An empty
  // file is never fed: finish() alone has to produce the totals.
  const std::vector<std::vector<std::size_t>> pieceSizes = {{SIZE_MAX}, {1}, {3, 7}, {4093}};
  for (const ChecksumKind kind : {ChecksumKind::sum32, ChecksumKind::crc32}) {
    for (const ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
      for (const std::uint64_t section : sections) {
        for (const bool trailer : {true, false}) {
          for (const std::size_t size : imageSizes) {
            const ByteVector image = randomBytes(size, static_cast<unsigned>(size));
            const Layout layout{kind, order, section, trailer};
            const ByteVector file = fileOf(image, layout);
            for (const auto& pieces : pieceSizes) {
              for (const bool orderKnown : {true, false}) {
                SCOPED_TRACE(::testing::Message()
                             << typeOf(kind) << " big " << (order == ByteOrder::big) << " section "
                             << section << " trailer " << trailer << " image " << size << " pieces "
                             << pieces[0] << " known " << orderKnown);
                const CollectingSink sink =
                    testing::checkInPieces(layout, orderKnown, file, pieces);
                // An assertion, not an expectation: the totals are dereferenced next, and they are
                // empty if the stream never called finished().
                ASSERT_TRUE(sink.totals);
                const CheckTotals& totals = *sink.totals;
                EXPECT_TRUE(totals.good());
                EXPECT_TRUE(sink.bad.empty());
                EXPECT_EQ(totals.fileBytes, file.size());
                EXPECT_EQ(totals.imageBytes, size);
                EXPECT_EQ(totals.chunks, chunkCount(layout, size));
                EXPECT_EQ(totals.trailer.present, trailer);
                EXPECT_EQ(totals.imageChecksum, testing::referenceChecksum(typeOf(kind), image));
                EXPECT_EQ(sink.extracted, image);
                // An order nothing tells reads the same either way.
                if (totals.orderTold) {
                  EXPECT_EQ(totals.order, order);
                }
                // Holds even when no order was told and the reported one differs from the one
                // used. An empty image with a trailer stores 00000000, which is the same file in
                // both orders.
                EXPECT_EQ(fileOf(image, {kind, totals.order, section, trailer}), file);
              }
            }
          }
        }
      }
    }
  }
}

// Where a flipped bit lands: in the chunk bytes or the checksum of a record, or in the trailer.
struct Landing {
  // Counted from 0. It stays 0 and means nothing when inTrailer is set.
  std::uint64_t record;
  bool inChunk;
  bool inTrailer;
};

// Expects an offset inside the file. With section 16 and 40 image bytes the records start at 0, 20
// and 40, and the last holds 8 bytes and its checksum, so the trailer starts at 52. Offset 36 is
// past the chunk of record 1 (20 + 16) but before 40, so it lands in that record's checksum.
Landing landingOf(const Layout& layout, std::uint64_t imageSize, std::uint64_t offset) {
  const std::uint64_t records = chunkCount(layout, imageSize);
  for (std::uint64_t k = 0; k < records; ++k) {
    const std::uint64_t start = chunkFileStart(layout, k);
    const std::uint64_t length = testing::chunkLengthOf(layout.section, imageSize, k);
    // No lower bound is needed: the records are walked in file order, and an offset in an earlier
    // one has already returned.
    if (offset < start + length) return {k, true, false};
    if (offset < start + length + kChecksumSize) return {k, false, false};
  }
  // With section 0 the image stands in the file without checksums between its bytes, so the image
  // size alone separates it from the trailer.
  if (layout.section == 0 && offset < imageSize) return {0, true, false};
  return {0, false, true};
}

// One flip per file, so exactly one place can be wrong and the report can be checked against
// landingOf.
TEST(CheckStream, EveryFlippedBitIsNamedWhereItIs) {
  for (const ChecksumKind kind : {ChecksumKind::sum32, ChecksumKind::crc32}) {
    for (const std::uint64_t section : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{16}}) {
      for (const bool trailer : {true, false}) {
        if (section == 0 && !trailer) continue;  // nothing to check
        const ByteVector image = randomBytes(40, 7);
        const Layout layout{kind, ByteOrder::big, section, trailer};
        const ByteVector good = fileOf(image, layout);
        for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
          SCOPED_TRACE(::testing::Message() << typeOf(kind) << " section " << section << " trailer "
                                            << trailer << " bit " << bit);
          ByteVector file = good;
          // Bit 13, for example, is bit 5 of byte 1, counted from the least significant.
          file[bit / 8] ^= static_cast<std::byte>(1 << (bit % 8));
          const std::size_t pieces[] = {5};
          // The order is given as known, so that a damaged checksum is judged in the right order
          // and cannot take part in deciding it.
          const CollectingSink sink = testing::checkInPieces(layout, true, file, pieces);
          ASSERT_TRUE(sink.totals);
          EXPECT_FALSE(sink.totals->good());
          const Landing landing = landingOf(layout, image.size(), bit / 8);
          // The chunks are intact here, so no bad chunk may be named; the fault shows in the
          // totals only, with the offset of the trailer's first byte.
          if (landing.inTrailer) {
            EXPECT_TRUE(sink.bad.empty());
            EXPECT_FALSE(sink.totals->trailer.good);
            EXPECT_EQ(sink.totals->trailer.fileOffset, good.size() - 4);
            continue;
          }
          // A changed image byte also changes the image checksum the trailer is compared with.
          if (trailer) {
            // A flip in a record's stored checksum leaves the trailer good, because the trailer
            // covers the image bytes and not the checksums between them.
            EXPECT_EQ(sink.totals->trailer.good, !landing.inChunk);
          }
          // Without records there is no bad chunk to look at; the trailer has already caught the
          // flip.
          if (section == 0) continue;
          ASSERT_EQ(sink.bad.size(), 1u);
          const BadChunk& bad = sink.bad[0];
          EXPECT_EQ(bad.index, landing.record);
          EXPECT_EQ(bad.imageStart, chunkImageStart(layout, landing.record));
          EXPECT_EQ(bad.length,
                    testing::chunkLengthOf(layout.section, image.size(), landing.record));
          EXPECT_EQ(bad.recordOffset, chunkFileStart(layout, landing.record));
          // The stored checksum is reported as the four raw bytes of the damaged file, before any
          // byte order is applied, so a flip inside them must show.
          const auto checksumAt = static_cast<std::ptrdiff_t>(bad.recordOffset + bad.length);
          EXPECT_EQ(ByteVector(bad.stored.begin(), bad.stored.end()),
                    ByteVector(file.begin() + checksumAt, file.begin() + checksumAt + 4));
          // Taken from the damaged file, not from the image: computed is the checksum of the bytes
          // that were read.
          const std::span<const std::byte> chunk(file.data() + bad.recordOffset, bad.length);
          EXPECT_EQ(bad.computed, testing::referenceChecksum(typeOf(kind), chunk));
        }
      }
    }
  }
}

// Too long is the distance down to the nearest size that fits, too short the distance up. For 47
// bytes: less the trailer 43 are left, two records of 20 and 3 more. Dropping 3 bytes fits, and so
// does adding 2 to reach the smallest record of 5. A file shorter than its trailer has no fitting
// size below it, so tooLongBy stays empty.
TEST(CheckStream, SizesThatFitNoImageSayByHowMuch) {
  struct Case {
    std::uint64_t section;
    bool trailer;
    std::size_t fileSize;
    bool fits;
    std::optional<std::uint64_t> tooLongBy;
    std::optional<std::uint64_t> tooShortBy;
  };
  // Section 16: records of 20 bytes; a last record needs at least 5.
  const Case cases[] = {
      {16, true, 56, true, {}, {}},                                // 40 image bytes
      {16, true, 47, false, 3, 2},                                 // 2 records, then 3 bytes
      {16, true, 45, false, 1, 4},  {16, true, 49, true, {}, {}},  // last chunk of 1 byte
      {16, false, 41, false, 1, 4}, {16, true, 2, false, {}, 2},   // shorter than the trailer
      {16, true, 4, true, {}, {}},                                 // empty image
      {0, true, 3, false, {}, 1},   {0, true, 4, true, {}, {}},   {1, false, 7, false, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "section " << c.section << " size " << c.fileSize);
    const Layout layout{ChecksumKind::crc32, ByteOrder::little, c.section, c.trailer};
    // The content is random because only the size is judged; that is why nothing is said about
    // good() for the sizes that fit.
    const ByteVector file = randomBytes(c.fileSize, 3);
    const std::size_t pieces[] = {1};
    const CollectingSink sink = testing::checkInPieces(layout, true, file, pieces);
    ASSERT_TRUE(sink.totals);
    EXPECT_EQ(sink.totals->sizeFits, c.fits);
    EXPECT_EQ(sink.totals->tooLongBy, c.tooLongBy);
    EXPECT_EQ(sink.totals->tooShortBy, c.tooShortBy);
    if (!c.fits) {
      EXPECT_FALSE(sink.totals->good());
    }
  }
}

// Some of these sizes still fit an image. With section 16 the good file has 3756 bytes. Cut by 9,
// it leaves 3 bytes after 187 records, which fits nothing; cut by 4, it leaves 8, a valid shorter
// record, and only the checksums give it away.
TEST(CheckStream, CutAndGrownFilesAreBad) {
  const ByteVector image = randomBytes(3000, 11);
  for (const std::uint64_t section : {std::uint64_t{0}, std::uint64_t{16}, std::uint64_t{1024}}) {
    const Layout layout{ChecksumKind::crc32, ByteOrder::little, section, true};
    const ByteVector good = fileOf(image, layout);
    for (const int change : {-1, -4, -5, -9, -100, 1, 4, 5, 100}) {
      SCOPED_TRACE(::testing::Message() << "section " << section << " change " << change);
      ByteVector file = good;
      // Computed as signed so that a negative change subtracts; growing appends zero bytes.
      file.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(good.size()) + change),
                  std::byte{0});
      const std::size_t pieces[] = {SIZE_MAX};
      const CollectingSink sink = testing::checkInPieces(layout, true, file, pieces);
      ASSERT_TRUE(sink.totals);
      EXPECT_FALSE(sink.totals->good());
    }
  }
}

TEST(CheckStream, TheFirstChecksumThatTellsDecidesTheOrder) {
  // The first chunk sums to 0 (stored 00000000 either way); the second tells.
  ByteVector image(8, std::byte{0});
  // The second chunk is 00 01 02 00 and sums to 3, stored as 00 00 00 03, which reads differently
  // in the two orders.
  image[5] = std::byte{0x01};
  image[6] = std::byte{0x02};
  const Layout layout{ChecksumKind::sum32, ByteOrder::big, 4, true};
  const ByteVector file = fileOf(image, layout);
  const std::size_t pieces[] = {1};
  const CollectingSink sink = testing::checkInPieces(layout, false, file, pieces);
  ASSERT_TRUE(sink.totals);
  EXPECT_TRUE(sink.totals->good());
  EXPECT_TRUE(sink.totals->orderTold);
  EXPECT_EQ(sink.totals->order, ByteOrder::big);

  // Told big, a little-endian stored checksum after it is bad.
  ByteVector mixed = file;
  // The trailer is at bytes 16 to 19, after two records of 8. Reversed it is 03 00 00 00, which
  // read as big is not the image's sum of 3.
  std::swap(mixed[16], mixed[19]);
  std::swap(mixed[17], mixed[18]);
  const CollectingSink mixedSink = testing::checkInPieces(layout, false, mixed, pieces);
  ASSERT_TRUE(mixedSink.totals);
  EXPECT_EQ(mixedSink.totals->order, ByteOrder::big);
  EXPECT_FALSE(mixedSink.totals->trailer.good);
}

// No layout has a section of 2^63 bytes; a stream asked for one fails rather than check nothing.
TEST(CheckStream, ASectionTooLargeToCheckFails) {
  CollectingSink sink;
  const Layout layout{ChecksumKind::crc32, ByteOrder::little, std::uint64_t{1} << 63, true};
  // The constructor itself must throw, before any byte is fed. A section of 2^62 is accepted in
  // the first test.
  EXPECT_THROW(CheckStream(layout, true, sink), std::invalid_argument);
}

// The stream checks through the device library's core; the C++ stream it replaced is kept as the
// reference. Files damaged in several places, across the batches whole records are checked in
// and across the pieces: the same reports in every detail.
TEST(CheckStream, ReportsWhatTheReferenceStreamDoes) {
  const std::uint64_t sections[] = {0, 1, 5, 16, 100, 1024};
  const std::vector<std::vector<std::size_t>> pieceSizes = {{SIZE_MAX}, {7}, {4093}, {65536, 1}};
  // One generator runs through all the loops, so adding or removing a case changes the damage in
  // the cases after it.
  std::mt19937 random(21);
  for (const ChecksumKind kind : {ChecksumKind::sum32, ChecksumKind::crc32}) {
    for (const ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
      for (const std::uint64_t section : sections) {
        for (const bool trailer : {true, false}) {
          const Layout layout{kind, order, section, trailer};
          // Small sections: more records than one batch of whole records holds.
          const std::size_t records = section < 100 ? 700 : 20;
          // The 3 extra bytes leave a short last chunk for sections above 3: section 16 gives
          // 11203 bytes, 700 full chunks and one of 3.
          const std::size_t size = section ? records * static_cast<std::size_t>(section) + 3 : 5000;
          const ByteVector good = fileOf(randomBytes(size, 4), layout);
          // The number is also the count of flips: 0 is the good file, 4 also loses a byte
          // somewhere, and 5 also loses 1 to 6 bytes at the end.
          for (int damage = 0; damage < 6; ++damage) {
            ByteVector file = good;
            for (int flip = 0; flip < damage; ++flip) {
              file[random() % file.size()] ^= static_cast<std::byte>(1 << (random() % 8));
            }
            // Removing a byte shifts what follows, so later records no longer start where the
            // layout puts them.
            if (damage == 4)
              file.erase(file.begin() + static_cast<std::ptrdiff_t>(random() % file.size()));
            if (damage == 5) file.resize(file.size() - 1 - random() % 6);
            for (const bool orderKnown : {true, false}) {
              // The reference reads the file in one piece, and its report is the measure for all
              // the piece sizes. So the test also shows that the cutting of the input does not
              // change the report.
              const CollectingSink expected = testing::checkInPieces<testing::ReferenceCheckStream>(
                  layout, orderKnown, file, pieceSizes[0]);
              for (const auto& pieces : pieceSizes) {
                SCOPED_TRACE(::testing::Message()
                             << typeOf(kind) << " big " << (order == ByteOrder::big) << " section "
                             << section << " trailer " << trailer << " damage " << damage
                             << " pieces " << pieces[0] << " known " << orderKnown);
                const CollectingSink sink =
                    testing::checkInPieces(layout, orderKnown, file, pieces);
                EXPECT_TRUE(sink == expected)
                    << "bad chunks " << sink.bad.size() << " against " << expected.bad.size();
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvelmint::checker
