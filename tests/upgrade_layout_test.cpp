/*
 * Checks the arithmetic between image sizes and upgrade file sizes, the places where chunks start,
 * and the byte order of stored checksums. The size test tabulates what fileSizeFor gives and holds
 * imageSizeFor to that table. The other tests use fixed numbers.
 */
#include "layout/upgrade_layout.h"

#include <gtest/gtest.h>

#include <map>

#include "layout_positions.h"
#include "reference_layout.h"

namespace tarvelmint {
namespace {

// Against every file size that some image gives, found by building them all.
TEST(UpgradeLayout, FileSizesAndImageSizesAreInverse) {
  for (const std::uint64_t section : {0, 1, 2, 3, 4, 5, 7, 16}) {
    for (const bool trailer : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "section " << section << " trailer " << trailer);
      const Layout layout{ChecksumKind::crc32, ByteOrder::little, section, trailer};
      std::map<std::uint64_t, std::uint64_t> imageOfFile;
      // A file is never smaller than its image, so images up to 199 cover every file size below
      // 150 and leave a larger entry for upper_bound to find.
      for (std::uint64_t image = 0; image < 200; ++image) {
        imageOfFile[fileSizeFor(layout, image)] = image;
      }
      for (std::uint64_t file = 0; file < 150; ++file) {
        const SizeFit fit = imageSizeFor(layout, file);
        const auto exact = imageOfFile.find(file);
        if (exact != imageOfFile.end()) {
          EXPECT_EQ(fit.imageSize, exact->second) << file;
          continue;
        }
        // With chunks of 4 and no trailer, images of 4 and 5 bytes give files of 8 and 13, so a
        // file of 10 must report 8 below and 13 above.
        EXPECT_FALSE(fit.imageSize) << file;
        const auto above = imageOfFile.upper_bound(file);
        ASSERT_TRUE(fit.fileAbove);
        EXPECT_EQ(*fit.fileAbove, above->first) << file;
        // With a trailer the smallest file is 4 bytes, so sizes 0 to 3 have nothing below.
        if (above == imageOfFile.begin()) {
          EXPECT_FALSE(fit.fileBelow) << file;
        } else {
          EXPECT_EQ(fit.fileBelow, std::prev(above)->first) << file;
        }
      }
    }
  }
}

TEST(UpgradeLayout, ChunksStartWhereTheRecordsBeforeThemEnd) {
  const Layout layout{ChecksumKind::sum32, ByteOrder::big, 1000, true};
  const std::uint64_t image = 2500;
  ASSERT_EQ(chunkCount(layout, image), 3u);
  // Two records of 1000 + 4 bytes come first.
  EXPECT_EQ(chunkFileStart(layout, 2), 2008u);
  EXPECT_EQ(chunkImageStart(layout, 2), 2000u);
  EXPECT_EQ(testing::chunkLengthOf(layout.section, image, 1), 1000u);
  EXPECT_EQ(testing::chunkLengthOf(layout.section, image, 2), 500u);
  // 2500 image bytes, 3 * 4 for the chunk checksums and 4 for the trailer.
  EXPECT_EQ(fileSizeFor(layout, image), 2516u);
  EXPECT_EQ(chunkCount({ChecksumKind::sum32, ByteOrder::big, std::uint64_t{1} << 62, false}, image),
            1u);
}

TEST(UpgradeLayout, StoredChecksumsReadBackAndTellTheOrderUnlessSymmetric) {
  for (const std::uint32_t value : {0u, 0x12345678u, 0xFF0000FFu, 0x12343412u, 0x00000001u}) {
    for (const ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
      EXPECT_EQ(checksumValue(checksumBytes(value, order).data(), order), value);
    }
  }
  const auto orderTells = [](std::uint32_t value) {
    return checksumBytes(value, ByteOrder::little) != checksumBytes(value, ByteOrder::big);
  };
  // 0x12343412 is stored as 12 34 34 12 in either order, so its bytes cannot reveal which was
  // used.
  EXPECT_FALSE(orderTells(0));
  EXPECT_FALSE(orderTells(0x12343412));
  EXPECT_TRUE(orderTells(0x12345678));
  EXPECT_TRUE(orderTells(1));
  EXPECT_EQ(sectionOf(-5), 0u);
  EXPECT_EQ(sectionOf(1024), 1024u);
}

}  // namespace
}  // namespace tarvelmint
