// The evidence walk and the record search of a damaged file count alike however its bytes come:
// whole records checked in place in batches (and handed from the walk to the search) against the
// same records taken a byte at a time.
#include "checker/diagnosis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "check_sink.h"

namespace tarvelmint::checker {
namespace {

using testing::ByteVector;
using testing::fileOf;
using testing::randomBytes;
using testing::typeOf;

bool sameShifts(const std::vector<Shift>& a, const std::vector<Shift>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Shift& x, const Shift& y) {
    return x.bytes == y.bytes && x.from == y.from && x.to == y.to && x.chunk == y.chunk;
  });
}

// What the walk and the search of a layout find in a file.
struct Walked {
  std::uint64_t evidence = 0;
  std::uint64_t records = 0;
  std::uint64_t goodRecords = 0;
  std::vector<Shift> shifts;
  std::uint64_t shiftedRecords = 0;
  friend bool operator==(const Walked& a, const Walked& b) {
    return a.evidence == b.evidence && a.records == b.records && a.goodRecords == b.goodRecords &&
           sameShifts(a.shifts, b.shifts) && a.shiftedRecords == b.shiftedRecords;
  }
};

// `file` fed in pieces of the given sizes (cycled); the search takes the walk's checksums when
// `handed`, and is finished as `finishedAs` (which differs from `layout` in the trailer at most).
Walked walkInPieces(const Layout& layout, const Layout& finishedAs, std::span<const std::byte> file,
                    std::span<const std::size_t> pieces, bool handed) {
  EvidenceWalker walker(layout);
  RecordTracker tracker(layout, true, 16);
  std::size_t at = 0;
  for (std::size_t i = 0; at < file.size(); ++i) {
    const std::size_t size = std::min(pieces[i % pieces.size()], file.size() - at);
    walker.feed(file.subspan(at, size));
    if (handed) {
      tracker.feed(file.subspan(at, size), walker.checked());
    } else {
      tracker.feed(file.subspan(at, size));
    }
    at += size;
  }
  RecordTracker finished = tracker.fedAs(finishedAs);
  finished.finish();
  return {walker.evidence(), walker.records(), walker.goodRecords(), finished.shifts(),
          finished.shiftedRecords()};
}

// The file with one kind of damage: bits flipped, bytes missing or added, a run of one value
// (records of fill, and for sum32 chunks that start with zeros), or its end cut.
ByteVector damaged(const ByteVector& good, int damage, std::mt19937& random) {
  ByteVector file = good;
  const auto anywhere = [&] {
    return file.begin() + static_cast<std::ptrdiff_t>(random() % file.size());
  };
  switch (damage) {
    case 0:
      break;
    case 1:
      for (int flip = 0; flip < 3; ++flip) {
        file[random() % file.size()] ^= static_cast<std::byte>(1 << (random() % 8));
      }
      break;
    case 2:
      file.erase(anywhere());
      break;
    case 3:
      file.insert(anywhere(), 2, std::byte{0x5a});
      break;
    case 4: {
      const std::size_t from = random() % (file.size() / 2);
      std::fill(file.begin() + static_cast<std::ptrdiff_t>(from),
                file.begin() + static_cast<std::ptrdiff_t>(from + file.size() / 3), std::byte{0});
      break;
    }
    default:
      file.resize(file.size() - 1 - random() % 6);
      break;
  }
  return file;
}

TEST(Diagnosis, TheWalkAndTheSearchCountAlikeInAnyPieces) {
  const std::uint64_t sections[] = {1, 5, 16, 100, 1024};
  const std::vector<std::vector<std::size_t>> pieceSizes = {
      {SIZE_MAX}, {4093}, {65536, 1}, {20, 3}, {1}};
  std::mt19937 random(30);
  for (const ChecksumKind kind : {ChecksumKind::sum32, ChecksumKind::crc32}) {
    for (const ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
      for (const std::uint64_t section : sections) {
        for (const bool trailer : {true, false}) {
          const Layout layout{kind, order, section, trailer};
          const Layout other{kind, order, section, !trailer};
          // Small sections: more records than one batch of whole records holds.
          const std::size_t records = section < 100 ? 700 : 20;
          // Zeros first, through part of a chunk: records of fill, and for sum32 a record that
          // checks with zeros first.
          ByteVector image = randomBytes(records * static_cast<std::size_t>(section) + 3, 5);
          std::fill_n(image.begin(), 5 * section / 2, std::byte{0});
          const ByteVector good = fileOf(image, layout);
          for (int damage = 0; damage < 6; ++damage) {
            const ByteVector file = damaged(good, damage, random);
            for (const Layout& finishedAs : {layout, other}) {
              // A byte at a time: no record is whole in the bytes fed.
              const Walked expected =
                  walkInPieces(finishedAs, finishedAs, file, pieceSizes.back(), false);
              for (const auto& pieces : pieceSizes) {
                for (const bool handed : {false, true}) {
                  SCOPED_TRACE(::testing::Message()
                               << typeOf(kind) << " big " << (order == ByteOrder::big)
                               << " section " << section << " trailer " << finishedAs.trailer
                               << " damage " << damage << " pieces " << pieces[0] << " handed "
                               << handed);
                  const Walked walked = walkInPieces(layout, finishedAs, file, pieces, handed);
                  EXPECT_TRUE(walked == expected)
                      << "evidence " << walked.evidence << " against " << expected.evidence
                      << ", good records " << walked.goodRecords << " against "
                      << expected.goodRecords << ", shifted " << walked.shiftedRecords
                      << " against " << expected.shiftedRecords;
                }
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
