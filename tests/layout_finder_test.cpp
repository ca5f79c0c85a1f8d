#include "checker/layout_finder.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "check_sink.h"
#include "checker/check_stream.h"
#include "checker/record_search.h"
#include "checksum/cpu_features.h"
#include "checksum/crc32.h"
#include "checksum/prefix_checksums.h"
#include "layout_positions.h"
#include "reference_layout.h"

namespace tarvelmint::checker {
namespace {

using testing::ByteVector;
using testing::CollectingSink;
using testing::fileOf;
using testing::randomBytes;
using testing::typeOf;

// The piece size must not be 0, or the loop would not advance. An empty file goes to finish
// without any feed.
FinderResult find(const ByteVector& file, const FinderSettings& settings, std::size_t piece) {
  LayoutFinder finder(settings);
  for (std::size_t at = 0; at < file.size(); at += piece) {
    finder.feed(Bytes(file).subspan(at, std::min(piece, file.size() - at)));
  }
  return finder.finish();
}

// The found layout reads the file as good and gives back the image.
void expectReadsAs(const ByteVector& file, const Layout& found, const ByteVector& image) {
  // A piece of SIZE_MAX hands over the whole file at once.
  const std::size_t pieces[] = {SIZE_MAX};
  const CollectingSink sink = testing::checkInPieces(found, true, file, pieces);
  ASSERT_TRUE(sink.totals);
  EXPECT_TRUE(sink.totals->good());
  EXPECT_EQ(sink.extracted, image);
}

TEST(LayoutFinder, FindsTheLayoutABuiltFileHasOrOneThatReadsTheSame) {
  // The sections run from none through single bytes to 2^62, far beyond any image here, where the
  // whole image is one chunk.
  const std::uint64_t sections[] = {0, 1, 16, 1000, 1024, std::uint64_t{1} << 62};
  // The sizes lie on and around chunk ends: with section 16, an image of 15 leaves its chunk one
  // byte short, 16 fills it and 30 needs a second one.
  const std::size_t imageSizes[] = {0, 1, 15, 16, 30, 1000, 1024, 1998, 2046, 4999};
  for (const ChecksumKind kind : {ChecksumKind::sum32, ChecksumKind::crc32}) {
    for (const ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
      for (const std::uint64_t section : sections) {
        for (const bool trailer : {true, false}) {
          if (section == 0 && !trailer) continue;  // holds nothing to find it by
          for (const std::size_t size : imageSizes) {
            for (const bool sizeKnown : {true, false}) {
              SCOPED_TRACE(::testing::Message()
                           << typeOf(kind) << " big " << (order == ByteOrder::big) << " section "
                           << section << " trailer " << trailer << " image " << size
                           << " size known " << sizeKnown);
              // The seed depends only on size and section, so a failing combination gets the same
              // image on each run.
              const ByteVector image = randomBytes(size, static_cast<unsigned>(size + section));
              const Layout layout{kind, order, section, trailer};
              const ByteVector file = fileOf(image, layout);
              FinderSettings settings;
              settings.kind = kind;
              if (sizeKnown) settings.fileSize = file.size();
              // Pieces of 7 bytes make four-byte checksums straddle two feeds; 4096 covers the
              // larger steps.
              const FinderResult result = find(file, settings, sizeKnown ? 4096 : 7);
              ASSERT_EQ(result.outcome, FinderOutcome::one);
              const FoundLayout& found = result.layouts[0];
              EXPECT_EQ(found.imageBytes, size);
              // The order cannot always be told: an empty image has checksum 0, whose four bytes
              // read the same both ways.
              if (found.orderTold) {
                EXPECT_EQ(found.layout.order, order);
              }
              // The section shows only when the image is longer than it. An image of 15 bytes is a
              // single chunk under section 16 and under 1000, and both give the same file.
              if (!found.anySection && section != 0 && size > section) {
                EXPECT_EQ(found.layout.section, section);
              }
              expectReadsAs(file, found.layout, image);
            }
          }
        }
      }
    }
  }
}

TEST(LayoutFinder, GivenSettingsNarrowTheSearch) {
  const ByteVector image = randomBytes(5000, 5);
  const Layout layout{ChecksumKind::crc32, ByteOrder::big, 1024, true};
  const ByteVector file = fileOf(image, layout);
  struct Case {
    // An empty optional leaves that setting for the finder to work out.
    std::optional<std::uint64_t> section;
    std::optional<ByteOrder> order;
    std::optional<bool> trailer;
    bool fits;
  };
  // The first four cases agree with the built layout as far as they go. Each of the others gets
  // exactly one setting wrong, which must be enough to leave nothing that fits.
  const Case cases[] = {
      {1024, ByteOrder::big, true, true},
      {1024, {}, {}, true},
      {{}, ByteOrder::big, {}, true},
      {{}, {}, true, true},
      {1000, {}, {}, false},
      {0, {}, {}, false},
      {{}, ByteOrder::little, {}, false},
      {{}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "section " << c.section.value_or(99) << " order " << c.order.has_value()
                 << " trailer " << c.trailer.value_or(99));
    FinderSettings settings;
    settings.kind = ChecksumKind::crc32;
    settings.section = c.section;
    settings.order = c.order;
    settings.trailer = c.trailer;
    const FinderResult result = find(file, settings, 333);
    if (c.fits) {
      ASSERT_EQ(result.outcome, FinderOutcome::one);
      // The image of 5000 bytes spans five chunks of 1024, so even the settings left open have a
      // single answer.
      EXPECT_EQ(result.layouts[0].layout, layout);
    } else {
      EXPECT_EQ(result.outcome, FinderOutcome::none);
    }
  }
}

TEST(LayoutFinder, ZerosInSum32FitManySectionsOrTooManyToFollow) {
  // Zeros sum to 0, so any four zero bytes can pass as the stored checksum of the zeros before
  // them, and many sections fit.
  const ByteVector zeros(64, std::byte{0});
  FinderSettings settings;
  settings.kind = ChecksumKind::sum32;
  const FinderResult few = find(zeros, settings, 64);
  ASSERT_EQ(few.outcome, FinderOutcome::several);
  EXPECT_TRUE(few.differ.section);
  for (const FoundLayout& found : few.layouts) {
    // A stored checksum of 0 is the same in both byte orders.
    EXPECT_FALSE(found.orderTold);
    expectReadsAs(zeros, found.layout, ByteVector(found.imageBytes, std::byte{0}));
  }

  const ByteVector many(1 << 20, std::byte{0});
  EXPECT_EQ(find(many, settings, 1 << 16).outcome, FinderOutcome::tooMany);
  // The same 64 zeros that gave several layouts above now exceed the limit, so the outcome depends
  // on the limit and not only on the file.
  settings.maxCandidates = 16;
  EXPECT_EQ(find(zeros, settings, 64).outcome, FinderOutcome::tooMany);
  // Told the section, the zeros are one layout again.
  settings.section = 16;
  // With section 16 and a trailer the size settles the rest: 48 image bytes, three checksums of 4
  // and the trailer of 4 make 64.
  settings.trailer = true;
  EXPECT_EQ(find(zeros, settings, 64).outcome, FinderOutcome::one);
}

// The name's text of a layout's file: its trailer's bytes in file order, read big-endian; the
// image checksum stored in the layout's order without a trailer.
std::uint32_t nameTextOf(const ByteVector& image, const Layout& layout) {
  const auto stored = checksumBytes(computeChecksum(layout.kind, 0, Bytes(image)), layout.order);
  return fileOrderValue(reinterpret_cast<const unsigned char*>(stored.data()));
}

TEST(LayoutFinder, AFileCutInsideItsLastChecksumOrTrailerIsACutReading) {
  const std::size_t size = 2999;
  for (const ChecksumKind kind : {ChecksumKind::sum32, ChecksumKind::crc32}) {
    for (const ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
      for (const std::uint64_t section : {0, 16, 1000}) {
        for (const bool trailer : {true, false}) {
          if (section == 0 && !trailer) continue;
          const Layout layout{kind, order, section, trailer};
          const ByteVector image = randomBytes(size, static_cast<unsigned>(section + 7));
          const ByteVector whole = fileOf(image, layout);
          for (std::size_t cut = 1; cut < (trailer && section > 0 ? 8u : 4u); ++cut) {
            if (cut == 4) continue;  // the trailer gone whole: a whole file without one
            SCOPED_TRACE(::testing::Message()
                         << typeOf(kind) << " big " << (order == ByteOrder::big) << " section "
                         << section << " trailer " << trailer << " cut " << cut);
            const ByteVector file(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
            FinderSettings settings;
            settings.kind = kind;
            settings.fileSize = file.size();
            settings.nameChecksum = nameTextOf(image, layout);
            const FinderResult named = find(file, settings, 1000);
            // Cut inside the last checksum, the file is also the file of the same image with
            // (without) a trailer, cut by 4 bytes more (less); the name agrees with both. A
            // sum32 checksum that begins with zeros reads as more zero image bytes as well.
            const bool crc = kind == ChecksumKind::crc32;
            if (crc) {
              EXPECT_EQ(named.outcome, FinderOutcome::none);
            }
            const std::uint64_t otherCut = section == 0 ? 0
                                           : trailer    ? (cut > 4 ? cut - 4 : 0)
                                                        : cut + 4;
            bool seen = false;
            for (const FoundLayout& reading : named.cuts) {
              EXPECT_TRUE(rivals(reading, named, true));
              const bool asBuilt = reading.layout.trailer == trailer && reading.cutBy == cut;
              const bool asOther = reading.layout.trailer != trailer && reading.cutBy == otherCut;
              if (crc) {
                EXPECT_TRUE(asBuilt || asOther) << reading.cutBy;
                EXPECT_EQ(reading.imageBytes, size);
              }
              if (asBuilt) {
                EXPECT_EQ(reading.imageBytes, size);
                EXPECT_EQ(reading.layout.section, section);
                if (reading.orderTold) {
                  EXPECT_EQ(reading.layout.order, order);
                }
              }
              seen = seen || asBuilt;
            }
            EXPECT_TRUE(seen);
            // Without a name, a cut reading is as good as a whole one only where a whole
            // checksum of its cut end compared.
            settings.nameChecksum.reset();
            const FinderResult unnamed = find(file, settings, 1000);
            for (const FoundLayout& reading : unnamed.cuts) {
              EXPECT_EQ(rivals(reading, unnamed, false), reading.compared >= 4);
            }
            // A byte changed in the image is no cut reading the name agrees with.
            ByteVector damaged = file;
            damaged[10] ^= std::byte{0x40};
            settings.nameChecksum = nameTextOf(image, layout);
            const FinderResult changed = find(damaged, settings, 1000);
            for (const FoundLayout& reading : changed.cuts) {
              EXPECT_FALSE(reading.nameAgrees);
            }
          }
        }
      }
    }
  }
}

TEST(LayoutFinder, ADamagedFileFitsNothingButSuggestsTheNearest) {
  const ByteVector image = randomBytes(10000, 9);
  const Layout layout{ChecksumKind::sum32, ByteOrder::little, 1000, true};
  ByteVector file = fileOf(image, layout);
  // The damaged chunk is number 6 counted from 0, so six whole chunks come before it, the number
  // goodChunks must give. Changing one bit always changes a sum of bytes.
  file[chunkFileStart(layout, 6) + 17] ^= std::byte{0x40};
  FinderSettings settings;
  settings.kind = ChecksumKind::sum32;
  settings.fileSize = file.size();
  const FinderResult result = find(file, settings, 4096);
  EXPECT_EQ(result.outcome, FinderOutcome::none);
  ASSERT_TRUE(result.nearest);
  EXPECT_EQ(result.nearest->layout, layout);
  EXPECT_EQ(result.nearest->goodChunks, 6u);

  // Random bytes are no upgrade file.
  settings.fileSize.reset();
  // The size set before, 10044 bytes for the built file, would not match these 100000 bytes, hence
  // the reset.
  EXPECT_EQ(find(randomBytes(100000, 1), settings, 4096).outcome, FinderOutcome::none);
}

std::string textOf(const ByteVector& bytes) {
  // The length is passed along because the images are mostly zeros, and a plain C string would end
  // at the first one.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Every image that some layout (section 0 without a trailer aside) reads out of the file.
std::set<std::string> imagesOfEveryLayout(const ByteVector& file, ChecksumKind kind) {
  std::set<std::string> images;
  const std::size_t pieces[] = {SIZE_MAX};
  // An image is never longer than its file, so any section beyond the file size gives one chunk,
  // as the last ones tried do. Going further would add no image.
  for (std::uint64_t section = 0; section <= file.size() + 1; ++section) {
    for (const bool trailer : {false, true}) {
      if (section == 0 && !trailer) continue;
      for (const ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
        const CollectingSink sink =
            testing::checkInPieces({kind, order, section, trailer}, true, file, pieces);
        // Different layouts often read out the same image; the set keeps it once.
        if (sink.totals->good()) images.insert(textOf(sink.extracted));
      }
    }
  }
  return images;
}

// Small files of few distinct byte values, zeros mostly, fit many layouts at once: the finder's
// answer reads out exactly the images that trying every layout does.
TEST(LayoutFinder, FindsEveryImageThatSomeLayoutReadsOut) {
  // The standard fixes the numbers mt19937 gives for a seed, so a round named in a failure can be
  // repeated.
  std::mt19937 random(15);
  for (int round = 0; round < 1200; ++round) {
    const ChecksumKind kind = round % 4 == 3 ? ChecksumKind::crc32 : ChecksumKind::sum32;
    ByteVector file(5 + random() % 40);
    // The zeros at the front may cover none or all of the file. After them about one byte in three
    // is drawn from 0 to 2, so small sums, and with them chance matches, are common.
    const std::size_t zeros = random() % (file.size() + 1);
    for (std::size_t i = zeros; i < file.size(); ++i) {
      file[i] = static_cast<std::byte>(random() % 3 == 0 ? random() % 3 : 0);
    }
    if (random() % 2 == 0) {
      // A built file, whose image starts with zeros.
      ByteVector image(random() % 40);
      // The first half of the image keeps the zeros it was created with.
      for (std::size_t i = image.size() / 2; i < image.size(); ++i) {
        image[i] = static_cast<std::byte>(random());
      }
      file = fileOf(image, {kind, ByteOrder::little, random() % 12, random() % 2 == 0});
    }
    SCOPED_TRACE(::testing::Message() << typeOf(kind) << " round " << round);
    const std::set<std::string> expected = imagesOfEveryLayout(file, kind);
    for (const bool sizeKnown : {true, false}) {
      FinderSettings settings;
      settings.kind = kind;
      if (sizeKnown) settings.fileSize = file.size();
      // Pieces of 1 to 9 bytes, so feeds can also end inside a checksum.
      const FinderResult result = find(file, settings, 1 + random() % 9);
      std::set<std::string> images;
      for (const FoundLayout& found : result.layouts) {
        const std::size_t pieces[] = {SIZE_MAX};
        const CollectingSink sink =
            testing::checkInPieces(found.layout, found.orderTold, file, pieces);
        ASSERT_TRUE(sink.totals->good());
        EXPECT_EQ(sink.extracted.size(), found.imageBytes);
        EXPECT_EQ(computeChecksum(kind, 0, sink.extracted), found.imageChecksum);
        images.insert(textOf(sink.extracted));
      }
      // No answer is right only if trying every layout found no image either.
      if (result.outcome == FinderOutcome::none) {
        EXPECT_TRUE(expected.empty());
      } else {
        // Equal sets mean that the finder neither missed an image nor gave one that no layout
        // reads out.
        EXPECT_EQ(images, expected);
      }
    }
  }
}

TEST(PrefixKernels, GiveTheChecksumOfEveryPrefixAndLetEveryHeldChecksumThrough) {
  constexpr std::size_t lane = 64;
  ByteVector block = randomBytes(kCrcLanes * lane + 32, 21);
  // Plant checksums of their prefixes, in both orders, across lane ends and inside lanes.
  const std::size_t planted[] = {1, 57, 62, 66, 127, 1000, kCrcLanes * lane - 4};
  for (const ChecksumKind kind : {ChecksumKind::crc32, ChecksumKind::sum32}) {
    SCOPED_TRACE(typeOf(kind));
    for (std::size_t i = 0; i < std::size(planted); ++i) {
      const std::uint32_t checksum = computeChecksum(kind, 0, Bytes(block).first(planted[i]));
      const auto stored = checksumBytes(checksum, i % 2 ? ByteOrder::big : ByteOrder::little);
      std::copy(stored.begin(), stored.end(), block.begin() + planted[i]);
    }
    const auto* data = reinterpret_cast<const unsigned char*>(block.data());
    const std::size_t size = kCrcLanes * lane;
    std::vector<std::uint32_t> prefixes(size + 1);
    std::vector<bool> held(size);
    for (std::size_t at = 0; at < size; ++at) {
      prefixes[at] = computeChecksum(kind, 0, Bytes(block).first(at));
      const std::uint32_t big = checksumValue(block.data() + at, ByteOrder::big);
      held[at] = prefixes[at] == big || prefixes[at] == __builtin_bswap32(big);
    }
    prefixes[size] = computeChecksum(kind, 0, Bytes(block).first(size));
    for (const std::size_t at : planted) EXPECT_TRUE(held[at]) << at;
    if (kind == ChecksumKind::crc32) {
      // The lanes by nibble shuffles (avx2) and by affine transforms (avx512).
      for (const CpuLevel level : {CpuLevel::avx2, CpuLevel::avx512}) {
        limitCpuLevelForTests(level);
        if (!prefixKernelsAvailable() || cpuLevel() != level) continue;
        SCOPED_TRACE(std::string(cpuLevelWord(level)));
        std::uint32_t starts[kCrcLanes];
        crc32LaneStarts(data, lane, 0, starts);
        for (std::size_t l = 0; l < kCrcLanes; ++l) ASSERT_EQ(starts[l], prefixes[l * lane]) << l;
        std::vector<unsigned char> planes(4 * size);
        std::vector<std::uint32_t> masks(lane);
        EXPECT_EQ(crc32LanePrefixes(data, lane, starts, planes.data(), masks.data()),
                  computeChecksum(kind, 0, Bytes(block).first(size)));
        for (std::size_t at = 0; at < size; ++at) {
          ASSERT_EQ(crc32FromPlanes(planes.data(), lane, at), prefixes[at]) << at;
          // The last lane's last 3 reach beyond the block: the filter says nothing of them.
          if (held[at] && at + 4 <= size) {
            EXPECT_TRUE(masks[at % lane] >> (at / lane) & 1) << at;
          }
        }
      }
      limitCpuLevelForTests(kTopCpuLevel);
    } else {
      std::vector<std::uint32_t> sums(size + 1);
      sum32Prefixes(data, size, 0, sums.data());
      for (std::size_t at = 1; at <= size; ++at) ASSERT_EQ(sums[at], prefixes[at]) << at;
    }
    std::vector<std::uint32_t> masks(size / 32 + 1);
    matchPrefixes(data, prefixes.data(), size - 3, masks.data());
    for (std::size_t at = 0; at + 3 < size; ++at) {
      EXPECT_EQ(masks[at / 32] >> (at % 32) & 1, held[at] ? 1u : 0u) << at;
    }
  }
}

// The lanes' starts, folded side by side where the processor can, against one CRC run after
// another: lanes of one fold step and of several, after any CRC before them.
TEST(PrefixKernels, LaneStartsAreTheCrcsOfEverythingBefore) {
  const ByteVector block = randomBytes(kCrcLanes * 512, 23);
  const auto* data = reinterpret_cast<const unsigned char*>(block.data());
  for (const CpuLevel level : {CpuLevel::plain, CpuLevel::vpclmul, CpuLevel::avx512}) {
    limitCpuLevelForTests(level);
    SCOPED_TRACE(std::string(cpuLevelWord(cpuLevel())));
    for (const std::size_t lane : {32, 64, 96, 192, 512, 100}) {
      for (const std::uint32_t start : {0u, 0xFFFFFFFFu, 0x9E3779B9u}) {
        std::uint32_t starts[kCrcLanes];
        crc32LaneStarts(data, lane, start, starts);
        std::uint32_t crc = start;
        for (std::size_t l = 0; l < kCrcLanes; ++l) {
          ASSERT_EQ(starts[l], crc) << lane << " " << start << " " << l;
          crc = crc32Update(crc, Bytes(block).subspan(l * lane, lane));
        }
      }
    }
  }
  limitCpuLevelForTests(kTopCpuLevel);
}

// Files of whole blocks go through the vector kernels, pieces of a few bytes through the
// plain steps: both find the same, for records that straddle blocks and zeros that end inside.
TEST(LayoutFinder, WholeBlocksAndSmallPiecesFindTheSame) {
  const std::uint64_t sections[] = {1, 16, 1000, 16384, 20000};
  unsigned seed = 0;
  for (const ChecksumKind kind : {ChecksumKind::sum32, ChecksumKind::crc32}) {
    for (const std::uint64_t section : sections) {
      for (const std::size_t zeros : {0, 5000, 40000}) {
        SCOPED_TRACE(::testing::Message()
                     << typeOf(kind) << " section " << section << " zeros " << zeros);
        ByteVector image(zeros, std::byte{0});
        const ByteVector data = randomBytes(70000, ++seed);
        image.insert(image.end(), data.begin(), data.end());
        // The seed goes up with each case, so layouts with and without a trailer alternate.
        const Layout layout{kind, ByteOrder::big, section, seed % 2 == 0};
        const ByteVector file = fileOf(image, layout);
        FinderSettings settings;
        settings.kind = kind;
        settings.fileSize = file.size();
        // The largest file, section 1 with 110000 image bytes, is about 550000 bytes, so a piece
        // of 1 MiB holds any of them whole. Pieces of 4093 keep shifting against the blocks.
        const FinderResult blocks = find(file, settings, 1 << 20);
        const FinderResult pieces = find(file, settings, 4093);
        ASSERT_EQ(blocks.outcome, FinderOutcome::one);
        ASSERT_EQ(pieces.outcome, FinderOutcome::one);
        // The image has at least 70000 bytes, more than any section here, so the exact layout can
        // be asked for.
        EXPECT_EQ(blocks.layouts[0].layout, layout);
        EXPECT_EQ(pieces.layouts[0].layout, layout);
        EXPECT_EQ(blocks.layouts[0].imageChecksum, computeChecksum(kind, 0, image));
        EXPECT_EQ(pieces.layouts[0].imageChecksum, blocks.layouts[0].imageChecksum);
      }
    }
  }
  // Zeros alone fit no crc32 layout (the empty prefix's checksum before them is no record).
  const ByteVector zeros(70000, std::byte{0});
  FinderSettings settings;
  settings.kind = ChecksumKind::crc32;
  // Sum32 differs: there a run of zeros has checksum 0 and matches the zeros that follow it.
  EXPECT_EQ(find(zeros, settings, 1 << 20).outcome, FinderOutcome::none);
  EXPECT_EQ(find(zeros, settings, 4093).outcome, FinderOutcome::none);
}

}  // namespace
// What the finder says of a file, in one comparable value.
std::string summaryOf(const FinderResult& result) {
  std::string text = std::to_string(static_cast<int>(result.outcome));
  const auto layoutText = [](const Layout& layout) {
    return std::string(" ") + typeOf(layout.kind) + "/" +
           std::to_string(layout.order == ByteOrder::big) + "/" + std::to_string(layout.section) +
           "/" + std::to_string(layout.trailer);
  };
  for (const FoundLayout& found : result.layouts) {
    text += layoutText(found.layout) + " " + std::to_string(found.imageBytes) + " " +
            std::to_string(found.chunks) + " " + std::to_string(found.imageChecksum) + " " +
            std::to_string(found.orderTold);
  }
  if (result.nearest) {
    text += " nearest" + layoutText(result.nearest->layout) + " " +
            std::to_string(result.nearest->goodChunks);
  }
  for (const Layout& layout : result.nearLayouts) text += " near" + layoutText(layout);
  for (const Layout& layout : result.nearAll) text += " all" + layoutText(layout);
  return text;
}

// The kernels (prefixes in lanes, CRCs of 16-byte chunks in batches) change nothing the finder
// says: good, damaged and cut files of small sections read alike at every processor level and
// in any pieces, damage at a block's edge included.
TEST(LayoutFinder, EveryProcessorLevelFindsTheSame) {
  struct Damage {
    const char* what;
    std::uint64_t flipAt;  // file offset of a flipped bit, or none (UINT64_MAX)
    std::uint64_t cut;     // bytes cut from the end
  };
  const Damage damages[] = {
      {"none", UINT64_MAX, 0},      {"chunk 0", 3, 0},
      {"stored 0", 17, 0},          {"block edge", 16383, 0},
      {"after the edge", 16385, 0}, {"second block", 20000, 0},
      {"last record", 69990, 0},    {"cut 1", UINT64_MAX, 1},
      {"cut 13", UINT64_MAX, 13},
  };
  unsigned seed = 100;
  for (const ChecksumKind kind : {ChecksumKind::sum32, ChecksumKind::crc32}) {
    for (const std::uint64_t section : {std::uint64_t{16}, std::uint64_t{17}, std::uint64_t{1}}) {
      for (const Damage& damage : damages) {
        SCOPED_TRACE(::testing::Message()
                     << typeOf(kind) << " section " << section << " damage " << damage.what);
        const Layout layout{kind, ++seed % 2 == 0 ? ByteOrder::big : ByteOrder::little, section,
                            seed % 3 != 0};
        ByteVector file = fileOf(randomBytes(56000 + seed % 16, seed), layout);
        if (damage.flipAt < file.size()) file[damage.flipAt] ^= std::byte{0x10};
        file.resize(file.size() - damage.cut);
        FinderSettings settings;
        settings.kind = kind;
        settings.fileSize = file.size();
        limitCpuLevelForTests(CpuLevel::plain);
        const std::string plain = summaryOf(find(file, settings, 1 << 20));
        limitCpuLevelForTests(kTopCpuLevel);
        EXPECT_EQ(summaryOf(find(file, settings, 1 << 20)), plain);
        EXPECT_EQ(summaryOf(find(file, settings, 4093)), plain);
        EXPECT_EQ(summaryOf(find(file, settings, 7)), plain);
        settings.fileSize.reset();
        limitCpuLevelForTests(CpuLevel::plain);
        const std::string plainUnsized = summaryOf(find(file, settings, 999));
        limitCpuLevelForTests(kTopCpuLevel);
        EXPECT_EQ(summaryOf(find(file, settings, 1 << 16)), plainUnsized);
      }
    }
  }
}

// A head of random bytes with a run of one value in its middle.
ByteVector withRun(std::size_t size, std::size_t run, std::byte value, unsigned seed) {
  ByteVector bytes = randomBytes(size, seed);
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((size - run) / 2), run, value);
  return bytes;
}

// Damage in the first chunks hides a layout from the finder; the search of the head finds its
// section and order from the records after it, with runs of zeros or 0xFF in the image too,
// and runs alone are no records.
TEST(RecordSearch, FindsTheSectionWhoseRecordsCheckAfterTheDamage) {
  struct Case {
    ChecksumKind kind;
    std::uint64_t section;
    ByteOrder order;
    std::size_t run;
    std::byte value;
  };
  const Case cases[] = {
      {ChecksumKind::crc32, 16, ByteOrder::little, 0, std::byte{0}},
      {ChecksumKind::sum32, 16, ByteOrder::big, 0, std::byte{0}},
      {ChecksumKind::crc32, 1000, ByteOrder::big, 40000, std::byte{0}},
      {ChecksumKind::sum32, 1000, ByteOrder::little, 40000, std::byte{0}},
      {ChecksumKind::crc32, 4, ByteOrder::little, 40000, std::byte{0xff}},
      {ChecksumKind::sum32, 1024, ByteOrder::big, 40000, std::byte{0xff}},
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << typeOf(c.kind) << " section " << c.section << " run "
                                      << c.run << " of " << std::to_integer<int>(c.value));
    const Layout layout{c.kind, c.order, c.section, true};
    ByteVector file = fileOf(withRun(100000, c.run, c.value, ++seed), layout);
    for (std::uint64_t k = 0; k < 3; ++k) file[chunkFileStart(layout, k) + 1] ^= std::byte{4};
    const Bytes head = Bytes(file).first(std::min(file.size(), kSearchedHead));
    const std::vector<RecordSection> found = sectionsInHead(c.kind, head, std::nullopt, 4);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].section, c.section);
    EXPECT_EQ(found[0].order, c.order);
    const ByteOrder other = c.order == ByteOrder::big ? ByteOrder::little : ByteOrder::big;
    EXPECT_TRUE(sectionsInHead(c.kind, head, other, 4).empty());
    EXPECT_TRUE(sectionsInHead(c.kind, ByteVector(70000, c.value), std::nullopt, 4).empty());
  }
}

// A sum32 head in which every position of a run of zeros starts a record many times over:
// after 1 KiB of random bytes, `run` zeros and 4 bytes more, `words` 4-byte words, each the sum
// of the bytes after the zeros before it (little-endian), so that each word ends a record from
// every position of the run.
ByteVector zerosThenSums(std::size_t run, std::size_t words) {
  ByteVector bytes = randomBytes(1024, 3);
  bytes.resize(bytes.size() + run, std::byte{0});
  const std::byte after[] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  bytes.insert(bytes.end(), std::begin(after), std::end(after));
  std::uint32_t sum = 10;
  for (std::size_t i = 0; i < words; ++i) {
    const StoredBytes stored = checksumBytes(sum, ByteOrder::little);
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    for (const std::byte b : stored) sum += std::to_integer<std::uint32_t>(b);
  }
  return bytes;
}

// The work of the search (positions sorted, pairs tried) grows with the head's size and no
// faster, runs of zeros or 0xFF in it included: four times the bytes cost at most five times
// the work, and never more than a few steps a byte.
TEST(RecordSearch, WorkGrowsWithTheHeadNotWithItsRuns) {
  HeadSearchWork small;
  HeadSearchWork large;
  const ByteVector smallHead = zerosThenSums(64 << 10, 4 << 10);
  const ByteVector largeHead = zerosThenSums(256 << 10, 16 << 10);
  sectionsInHead(ChecksumKind::sum32, smallHead, std::nullopt, 4, &small);
  sectionsInHead(ChecksumKind::sum32, largeHead, std::nullopt, 4, &large);
  EXPECT_LE(large.sorted, 5 * small.sorted);
  EXPECT_LE(large.tried, 5 * small.tried);
  EXPECT_LE(large.tried, 16 * largeHead.size());
  // Upgrade files whose images hold long runs.
  for (const ChecksumKind kind : {ChecksumKind::sum32, ChecksumKind::crc32}) {
    for (const std::byte value : {std::byte{0}, std::byte{0xff}}) {
      SCOPED_TRACE(::testing::Message() << typeOf(kind) << " " << std::to_integer<int>(value));
      const ByteVector file =
          fileOf(withRun(400 << 10, 256 << 10, value, 1), {kind, ByteOrder::little, 1000, true});
      HeadSearchWork work;
      sectionsInHead(kind, file, std::nullopt, 4, &work);
      EXPECT_LE(work.sorted, 3 * file.size());
      EXPECT_LE(work.tried, 16 * file.size());
    }
  }
}

}  // namespace tarvelmint::checker
