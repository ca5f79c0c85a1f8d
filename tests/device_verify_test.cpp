// The device library against files the builder writes, whole and damaged, in the pieces a
// transfer brings. Built once for each CRC size (TMV_CRC_TABLE); every build must agree with
// the checker, so the three agree with each other.
#include <gtest/gtest.h>

#include <string>

#include "device_verify.h"
#include "memory_run.h"

namespace tarvelmint::testing {
namespace {

constexpr std::uint64_t kSections[] = {0, 1, 2, 3, 4, 5, 16, 1000, 1024, 4096};
const std::vector<std::size_t> kWhole = {SIZE_MAX};
const std::vector<std::vector<std::size_t>> kPieces = {kWhole, {1}, {3}, {244}, {4096}};

// The file the builder writes for `image` in `layout`.
ByteVector builtFile(const ByteVector& image, const Layout& layout) {
  const auto file = writtenFile(image, layout, 777);
  EXPECT_TRUE(file.has_value());
  return file.value_or(ByteVector{});
}

std::string nameOf(const Layout& layout) {
  return std::string(typeOf(layout.kind)) + (layout.order == ByteOrder::big ? " big" : " little") +
         " section " + std::to_string(layout.section) +
         (layout.trailer ? " trailer" : " no trailer");
}

std::vector<Layout> allLayouts() {
  std::vector<Layout> layouts;
  for (const ChecksumKind kind : {ChecksumKind::sum32, ChecksumKind::crc32}) {
    for (const ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
      for (const bool trailer : {true, false}) {
        for (const std::uint64_t section : kSections) {
          layouts.push_back({kind, order, section, trailer});
        }
      }
    }
  }
  return layouts;
}

// Image sizes around the multiples of the section, 0 among them.
std::vector<std::size_t> imageSizes(std::uint64_t section) {
  const std::size_t s = section == 0 ? 1000 : static_cast<std::size_t>(section);
  std::vector<std::size_t> sizes = {0, 1, s - 1, s, s + 1, 2 * s, 3 * s - 1};
  sizes.erase(std::remove(sizes.begin() + 1, sizes.end(), 0u), sizes.end());
  return sizes;
}

TEST(DeviceVerify, GoodFilesHandOutTheImageChunkByChunk) {
  for (const Layout& layout : allLayouts()) {
    for (const std::size_t size : imageSizes(layout.section)) {
      const ByteVector image = randomBytes(size, static_cast<unsigned>(size + layout.section));
      const ByteVector file = builtFile(image, layout);
      for (const auto& pieces : kPieces) {
        SCOPED_TRACE(nameOf(layout) + ", image " + std::to_string(size) + ", pieces of " +
                     std::to_string(pieces[0]));
        const DeviceRun run = verifyInPieces(layout, file, pieces);
        EXPECT_EQ(run.verdict.status, TMV_OK);
        EXPECT_TRUE(run.inOrder);
        EXPECT_TRUE(run.endKept);  // every later call refused, nothing changed
        EXPECT_TRUE(run.written == image);
        // The counts: the whole image, no record left open; the flags as given, the run's
        // own bits apart.
        EXPECT_EQ(run.verdict.imageBytes, size);
        EXPECT_EQ(run.recordBytes, 0u);
        EXPECT_EQ(run.flags, flagsOf(layout));
        if (layout.section != 0) {
          EXPECT_EQ(run.chunks, chunkCount(layout, size));
          // Handed out from the buffer: the same chunks, each from the buffer's start.
          const DeviceRun aligned =
              verifyInPieces(layout, file, pieces, SIZE_MAX, false, TMV_FROM_BUFFER);
          EXPECT_EQ(aligned.verdict.status, TMV_OK);
          EXPECT_TRUE(aligned.fromBuffer && aligned.inOrder && aligned.written == image);
        }
      }
      SCOPED_TRACE(nameOf(layout) + ", image " + std::to_string(size) + ", size announced");
      EXPECT_EQ(verifyInPieces(layout, file, kPieces[3], SIZE_MAX, true).verdict.status, TMV_OK);
    }
  }
}

TEST(DeviceVerify, TheChecksumsAreTheKnownOnes) {
  const auto* text = reinterpret_cast<const unsigned char*>("123456789");
  EXPECT_EQ(tmv_crc32(0, text, 9), 0xcbf43926u);
  EXPECT_EQ(tmv_crc32(tmv_crc32(0, text, 4), text + 4, 5), 0xcbf43926u);
  EXPECT_EQ(tmv_sum32(0, text, 9), 477u);
  EXPECT_EQ(tmv_crc32(0, text, 0), 0u);
}

// A damaged copy of a good file.
struct Damage {
  const char* what;
  ByteVector (*apply)(ByteVector file, const Layout& layout, std::size_t imageSize);
};

// File offset of chunk k's byte i, or of its checksum with i = its length.
std::size_t at(const Layout& layout, std::uint64_t k, std::size_t i) {
  return static_cast<std::size_t>(chunkFileStart(layout, k)) + i;
}

const Damage kDamages[] = {
    {"bit flipped in chunk 1's data",
     [](ByteVector f, const Layout& l, std::size_t) {
       f[l.section ? at(l, 1, 0) : 7] ^= std::byte{0x10};
       return f;
     }},
    {"bit flipped in the last chunk",
     [](ByteVector f, const Layout& l, std::size_t n) {
       f[l.section ? at(l, chunkCount(l, n) - 1, 0) : n - 1] ^= std::byte{0x01};
       return f;
     }},
    {"bit flipped in chunk 0's checksum",
     [](ByteVector f, const Layout& l, std::size_t) {
       f[l.section ? at(l, 0, static_cast<std::size_t>(l.section)) + 2 : 0] ^= std::byte{0x80};
       return f;
     }},
    {"bit flipped in the trailer",
     [](ByteVector f, const Layout&, std::size_t) {
       f[f.size() - 3] ^= std::byte{0x04};
       return f;
     }},
    {"last byte cut",
     [](ByteVector f, const Layout&, std::size_t) {
       f.pop_back();
       return f;
     }},
    {"byte cut in the middle",
     [](ByteVector f, const Layout&, std::size_t) {
       f.erase(f.begin() + static_cast<std::ptrdiff_t>(f.size() / 2));
       return f;
     }},
    {"byte added at the end",
     [](ByteVector f, const Layout&, std::size_t) {
       f.push_back(std::byte{0x5a});
       return f;
     }},
    {"byte added in the middle",
     [](ByteVector f, const Layout&, std::size_t) {
       f.insert(f.begin() + static_cast<std::ptrdiff_t>(f.size() / 2), std::byte{0xa5});
       return f;
     }},
};

// The first bad record or bad end, as the checker reports it; nothing bad handed out: what
// was written is the image's first chunks, up to the bad one.
TEST(DeviceVerify, DamageEndsTheRunWhereTheCheckerSeesIt) {
  for (const Layout& layout : allLayouts()) {
    if (layout.section > 16 && layout.section != 1000) continue;
    const std::size_t size = layout.section ? 3 * static_cast<std::size_t>(layout.section) + 2 : 40;
    const ByteVector image = randomBytes(size, static_cast<unsigned>(layout.section));
    const ByteVector good = builtFile(image, layout);
    for (const Damage& damage : kDamages) {
      const ByteVector file = damage.apply(good, layout, size);
      const Verdict expected = checkerVerdict(layout, file, kWhole);
      for (const auto& pieces : kPieces) {
        SCOPED_TRACE(nameOf(layout) + ", " + damage.what + ", pieces of " +
                     std::to_string(pieces[0]));
        const DeviceRun run = verifyInPieces(layout, file, pieces);
        EXPECT_TRUE(run.verdict == expected)
            << "status " << run.verdict.status << " chunk " << run.verdict.chunk
            << ", checker: status " << expected.status << " chunk " << expected.chunk;
        EXPECT_TRUE(run.inOrder);
        EXPECT_TRUE(run.endKept);           // the end stays, nothing checked or written again
        if (layout.section == 0) continue;  // handed out as it comes: only the end tells
        const DeviceRun aligned =
            verifyInPieces(layout, file, pieces, SIZE_MAX, false, TMV_FROM_BUFFER);
        EXPECT_TRUE(aligned.verdict == expected && aligned.fromBuffer);
        EXPECT_TRUE(aligned.written == run.written);
        ASSERT_LE(run.written.size(), image.size());
        EXPECT_TRUE(std::equal(run.written.begin(), run.written.end(), image.begin()));
        if (run.verdict.status == TMV_BAD_RECORD) {
          EXPECT_EQ(run.written.size(), run.verdict.chunk * layout.section);
        }
      }
    }
  }
}

// The checker's way (every bad record, the image as it comes, the order told by the file): the
// same reports as the checker's own C++ stream, in every detail.
TEST(DeviceVerify, TheCheckersWayReportsWhatTheCheckerDoes) {
  for (const Layout& layout : allLayouts()) {
    if (layout.section > 16 && layout.section != 1000) continue;
    const std::size_t size = layout.section ? 3 * static_cast<std::size_t>(layout.section) + 2 : 40;
    const ByteVector good = builtFile(randomBytes(size, 5), layout);
    std::vector<std::pair<const char*, ByteVector>> files = {{"good", good}};
    for (const Damage& damage : kDamages)
      files.emplace_back(damage.what, damage.apply(good, layout, size));
    // Two damages at once: all bad records count, not only the first.
    files.emplace_back("two damages",
                       kDamages[0].apply(kDamages[1].apply(good, layout, size), layout, size));
    for (const auto& [what, file] : files) {
      for (const bool orderKnown : {true, false}) {
        const CoreReport expected = referenceReport(layout, orderKnown, file);
        for (const auto& pieces : kPieces) {
          SCOPED_TRACE(nameOf(layout) + ", " + what + ", pieces of " + std::to_string(pieces[0]) +
                       (orderKnown ? ", order given" : ", order told by the file"));
          const CoreReport run = runTheCheckersWay(layout, orderKnown, file, pieces);
          EXPECT_TRUE(run == expected)
              << "status " << run.status << " bad " << run.bad.size() << " image "
              << run.image.size() << " trailer " << run.trailerGood << ", checker: status "
              << expected.status << " bad " << expected.bad.size() << " image "
              << expected.image.size() << " trailer " << expected.trailerGood;
        }
      }
    }
  }
}

// Where each damage must end a run, so that agreeing with the checker is not all there is.
TEST(DeviceVerify, DamageIsNamedExactly) {
  // Records of 20 bytes; images of 50 bytes end in a chunk of 2, of 48 in a whole one.
  const Layout layout{ChecksumKind::crc32, ByteOrder::big, 16, true};
  struct Case {
    std::size_t imageSize;
    std::size_t damage;
    int status;
    std::uint64_t chunk;
    std::uint64_t offset;
    std::uint64_t recordBytes;  // a bad record's chunk and checksum; an incomplete one's 1..4
    std::uint64_t imageBytes;   // the image bytes read: up to the bad chunk's end, or all
  };
  const Case cases[] = {
      {50, 0, TMV_BAD_RECORD, 1, 20, 20, 32}, {50, 1, TMV_BAD_RECORD, 3, 60, 6, 50},
      {50, 2, TMV_BAD_RECORD, 0, 0, 20, 16},  {50, 3, TMV_BAD_TRAILER, 0, 0, 0, 50},
      {50, 4, TMV_BAD_RECORD, 3, 60, 5, 49},  // the last record then holds 1 chunk byte
      {49, 4, TMV_BAD_SIZE, 0, 0, 4, 52},     // ... and here none: a checksum alone
      {48, 4, TMV_BAD_RECORD, 2, 40, 19, 47}, {48, 6, TMV_BAD_SIZE, 0, 0, 1, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kDamages[c.damage].what) + ", image " + std::to_string(c.imageSize));
    const ByteVector good = builtFile(randomBytes(c.imageSize, 3), layout);
    const DeviceRun run =
        verifyInPieces(layout, kDamages[c.damage].apply(good, layout, c.imageSize), kPieces[2]);
    EXPECT_EQ(run.verdict.status, c.status);
    EXPECT_EQ(run.verdict.chunk, c.chunk);
    EXPECT_EQ(run.verdict.offset, c.offset);
    EXPECT_EQ(run.recordBytes, c.recordBytes);
    EXPECT_EQ(run.verdict.imageBytes, c.imageBytes);
  }
}

TEST(DeviceVerify, ARefusedChunkStopsTheRun) {
  const Layout layout{ChecksumKind::sum32, ByteOrder::little, 5, true};
  const ByteVector image = randomBytes(23, 9);
  const ByteVector file = builtFile(image, layout);
  for (const std::size_t refused : {0u, 2u, 4u}) {  // the first, a middle and the last chunk
    for (const auto& pieces : kPieces) {
      const DeviceRun run = verifyInPieces(layout, file, pieces, refused);
      EXPECT_EQ(run.verdict.status, TMV_REFUSED);
      EXPECT_EQ(run.chunks, refused + 1);  // no write after the refused one
      EXPECT_EQ(run.written.size(), refused * 5);
    }
  }
  // Without chunks, the first piece refused ends it too.
  const Layout staged{ChecksumKind::crc32, ByteOrder::little, 0, true};
  const DeviceRun run = verifyInPieces(staged, builtFile(image, staged), kPieces[1], 0);
  EXPECT_EQ(run.verdict.status, TMV_REFUSED);
  EXPECT_EQ(run.chunks, 1u);
  // A later piece refused: the image bytes read stop at its offset. Pieces of 1 byte come out
  // one by one once the trailer's 4 are held.
  const DeviceRun later = verifyInPieces(staged, builtFile(image, staged), kPieces[1], 7);
  EXPECT_EQ(later.verdict.status, TMV_REFUSED);
  EXPECT_EQ(later.written.size(), 7u);
  EXPECT_EQ(later.verdict.imageBytes, 7u);
}

int ignore(void*, tmv_size, const unsigned char*, std::size_t) {
  return 0;
}

TEST(DeviceVerify, AnAnnouncedSizeIsHeldTo) {
  const Layout layout{ChecksumKind::crc32, ByteOrder::little, 4, true};
  const ByteVector file = builtFile(randomBytes(10, 1), layout);  // 10 + 12 + 4 bytes
  unsigned char buffer[4];
  tmv_verifier v;
  for (const tmv_size announced : {25u, 26u, 27u}) {
    ASSERT_EQ(tmv_init(&v, flagsOf(layout), 4, buffer, ignore, nullptr), TMV_OK);
    ASSERT_EQ(tmv_expect(&v, announced), TMV_OK);
    const int fed = tmv_feed(&v, file.data(), file.size());
    const int end = fed == TMV_OK ? tmv_finish(&v) : fed;
    EXPECT_EQ(end, announced == 25 ? TMV_TOO_LONG : announced == 26 ? TMV_OK : TMV_TOO_SHORT);
    EXPECT_EQ(v.status, end);
    // Bytes past the announced size are not taken, not even in the same feed.
    EXPECT_EQ(v.file_bytes, std::min<tmv_size>(announced, static_cast<tmv_size>(file.size())));
    EXPECT_EQ(v.flags, flagsOf(layout));  // the announced size is the run's state, not a flag
    // The run is over: a bad one stays bad, a good one takes no more.
    EXPECT_EQ(tmv_feed(&v, file.data(), 1), end == TMV_OK ? TMV_BAD_CALL : end);
  }
}

TEST(DeviceVerify, WrongCallsAreRefused) {
  unsigned char buffer[8];
  tmv_verifier v;
  EXPECT_EQ(tmv_init(&v, TMV_CRC32 | 0x80u, 8, buffer, ignore, nullptr), TMV_BAD_CALL);
  EXPECT_EQ(tmv_init(&v, TMV_CRC32, 8, nullptr, ignore, nullptr), TMV_BAD_CALL);
  EXPECT_EQ(tmv_feed(&v, buffer, 1), TMV_BAD_CALL);
  EXPECT_EQ(tmv_init(&v, TMV_CRC32, 0, nullptr, ignore, nullptr), TMV_OK);
  EXPECT_EQ(tmv_finish(&v), TMV_OK);  // an empty image without a trailer
  EXPECT_EQ(tmv_feed(&v, buffer, 1), TMV_BAD_CALL);
  EXPECT_EQ(tmv_init(&v, TMV_TRAILER, 0, nullptr, ignore, nullptr), TMV_OK);
  EXPECT_EQ(tmv_feed(&v, buffer, 3), TMV_OK);
  EXPECT_EQ(tmv_finish(&v), TMV_TOO_SHORT);
  // Without a buffer only as it comes; all bad records asked for only before the first byte.
  EXPECT_EQ(tmv_init(&v, TMV_AS_IT_COMES, 8, nullptr, nullptr, nullptr), TMV_OK);
  EXPECT_EQ(tmv_feed(&v, buffer, 1), TMV_OK);
  EXPECT_EQ(tmv_report_all(&v, nullptr), TMV_BAD_CALL);
}

}  // namespace
}  // namespace tarvelmint::testing
