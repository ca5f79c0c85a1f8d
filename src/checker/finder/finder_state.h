// The finder's state, shared by its parts: the prefix scan (prefix_scan.cpp), the following of
// candidates (candidates.cpp) and the layout rules that make the answer (layout_rules.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <queue>
#include <vector>

#include "checker/layout_finder.h"
#include "checksum/image_checksum.h"
#include "checksum/prefix_checksums.h"

namespace tarvelmint::checker {

namespace finder {

// Byte orders as a set: which orders the stored checksums so far are read right in.
using Orders = unsigned;
constexpr Orders kLittle = 1;
constexpr Orders kBig = 2;

// Most CRC candidates that get a shift table of their own (4 KiB each); the rest multiply.
constexpr std::size_t kMaxShiftTables = 256;
// Dropped candidates kept to suggest the settings of a damaged file.
constexpr std::size_t kNearFits = 8;
// Bytes whose prefix checksums are worked out at once, and the positions kept from the block
// before (a checksum ending in a block may have begun in the one before).
constexpr std::size_t kBlock = 16384;
constexpr std::size_t kBack = 8;
constexpr std::size_t kPadding = 32;  // readable bytes after a block, for the vector loads
// Independent register chains over one block: each step waits on the one before it in the same
// chain only, so the chains overlap.
constexpr std::size_t kLanes = 8;

// An array of values each written before it is read, past its first `cleared` (which start
// out zero): a finder is made for every file, and clearing the rest would cost small files
// more than their checking.
template <class T>
class Scratch {
 public:
  Scratch(std::size_t size, std::size_t cleared)
      : values_(std::make_unique_for_overwrite<T[]>(size)) {
    std::fill(values_.get(), values_.get() + cleared, T{});
  }
  T* data() { return values_.get(); }
  const T* data() const { return values_.get(); }
  T& operator[](std::size_t i) { return values_[i]; }
  const T& operator[](std::size_t i) const { return values_[i]; }

 private:
  std::unique_ptr<T[]> values_;
};

// The shift table by 32 bytes, made once.
inline const Crc32ShiftTable& shiftByTwoChunks() {
  static const Crc32ShiftTable table = makeCrc32ShiftTable(32);
  return table;
}

// The orders in which `stored` (4 file bytes as fileOrderValue) holds `checksum`.
inline Orders ordersOf(std::uint32_t checksum, std::uint32_t stored) {
  return (checksum == storedIn(stored, ByteOrder::big) ? kBig : 0) |
         (checksum == storedIn(stored, ByteOrder::little) ? kLittle : 0);
}

// The order a layout is reported in: the given one, else big when only big fits, else little.
inline ByteOrder orderOf(Orders orders, const FinderSettings& settings) {
  if (settings.order) return *settings.order;
  return orders == kBig ? ByteOrder::big : ByteOrder::little;
}

// How far a chunked layout has been followed: the records that fitted and where the next
// one starts.
struct Progress {
  std::uint64_t recordStart = 0;
  std::uint64_t records = 0;
  std::uint32_t prefixAtStart = 0;  // checksum of the file bytes before recordStart
  std::uint32_t image = 0;          // checksum of the chunks so far
  Orders orders = 0;
};

// A chunked layout being followed, from a first record that fitted at `section`.
struct Candidate {
  std::uint64_t section = 0;
  Progress now;
  // Where it stood before the last record. Until `beforeUntil` the file may still end there in
  // a short record and a trailer, which the last whole record read overlapped.
  Progress before;
  std::uint64_t beforeUntil = 0;
  bool failing = false;  // the last record did not fit: only `before` may still end the file
  std::uint32_t shiftFactor = 0;  // crc32: x^(8 section) mod P
  int shiftTable = -1;
  bool live = false;
};

struct Event {
  std::uint64_t at;
  std::size_t candidate;
  bool operator>(const Event& other) const { return at > other.at; }
};

// The layouts that fit the whole file, gathered at its end.
struct Found {
  const FinderSettings& settings;
  std::uint64_t fileSize = 0;
  std::uint32_t last = 0;        // the stored value at [F-4, F)
  std::uint32_t beforeLast = 0;  // at [F-8, F-4)
  std::vector<FoundLayout> layouts;
  std::vector<FoundLayout> cuts;

  // A layout that fits in `orders`, with whether the name's text agrees with it.
  void add(std::uint64_t section, Orders orders, bool trailer, std::uint64_t image,
           std::uint64_t chunks, bool anySection, std::uint32_t checksum);
  // A cut reading (FoundLayout::cutBy) that agrees in `orders`.
  void addCut(std::uint64_t section, Orders orders, bool trailer, std::uint64_t image,
              std::uint64_t chunks, std::uint32_t checksum, std::uint64_t cut,
              std::uint64_t compared);
};

}  // namespace finder

struct LayoutFinder::State {
  using Orders = finder::Orders;
  using Progress = finder::Progress;
  using Candidate = finder::Candidate;

  FinderSettings settings;
  bool crc = false;
  Orders allowedOrders = finder::kLittle | finder::kBig;
  bool trailerAllowed[2] = {true, true};  // index: trailer

  // The block being worked on starts at file position blockStart: window[kBack + i] is its byte
  // i, prefixes[kBack + i] the checksum of the file bytes before it; the kBack entries before
  // those are carried over from the block before. The window is the bytes fed where they
  // reach kBack before the block and kPadding after it (no copy), else `bytes`, which also
  // holds the last kBack bytes between blocks.
  std::uint64_t blockStart = 0;
  std::vector<unsigned char> bytes =
      std::vector<unsigned char>(finder::kBack + finder::kBlock + finder::kPadding);
  const unsigned char* window = bytes.data();
  // Only the kBack + 1 entries before the first block start out known (the checksum of
  // nothing); the rest are written by each block before they are read.
  finder::Scratch<std::uint32_t> prefixes =
      finder::Scratch<std::uint32_t>(finder::kBack + finder::kBlock + 1, finder::kBack + 1);
  // crc32 with the vector kernel: the prefixes inside the block are in planes instead.
  bool inPlanes = false;
  finder::Scratch<unsigned char> planes = finder::Scratch<unsigned char>(4 * finder::kBlock, 0);
  finder::Scratch<std::uint32_t> masks = finder::Scratch<std::uint32_t>(finder::kBlock / 32 + 2, 0);
  std::vector<std::size_t> hits;  // this block's first-record tests that held

  // sum32: the zeros the file starts with (all bytes so far while zerosOpen), and the work
  // spent on finding which of their sections a record leaving them revives.
  bool zerosOpen = true;
  std::uint64_t zeros = 0;
  std::uint64_t revivalWork = 0;

  std::vector<Candidate> candidates;
  std::vector<std::size_t> freeSlots;
  std::size_t liveCount = 0;
  std::priority_queue<finder::Event, std::vector<finder::Event>, std::greater<finder::Event>>
      events;
  std::vector<Crc32ShiftTable> tables;
  // The shift by two chunks of 16 bytes, for following records of section 16 in batches.
  const Crc32ShiftTable& byTwoChunks = finder::shiftByTwoChunks();
  std::vector<int> freeTables;
  bool tooMany = false;

  std::vector<NearFit> nearFits;

  // The prefix scan (prefix_scan.cpp).

  // The prefix checksum at `at`: valid from blockStart - kBack up to the end of the bytes taken.
  std::uint32_t prefixAt(std::uint64_t at) const;
  // The 4 bytes at `at` as fileOrderValue, within the same range.
  std::uint32_t storedAt(std::uint64_t at) const;
  // One block of at most kBlock bytes: its prefix checksums, its first-record tests, and the
  // events of the candidates up to its end.
  // `inPlace`: the bytes fed reach kBack before data and kPadding after the block.
  void take(const unsigned char* data, std::size_t size, bool inPlace);
  template <bool kCrc>
  void computePrefixes(std::size_t size);
  void computeLanes();
  void trackZeros(const unsigned char* data, std::size_t size);
  void findHits(std::size_t size, bool lanes);
  void test(std::size_t k);
  void carryOver(std::size_t size);

  // The following of candidates (candidates.cpp).

  // Checksum of the file bytes [from, to) from the prefix checksums at both ends.
  std::uint32_t between(const Candidate& c, std::uint32_t atFrom, std::uint32_t atTo,
                        std::uint64_t length) const;
  // The image checksum `image` followed by a chunk of `length` bytes with checksum `chunk`.
  std::uint32_t join(const Candidate& c, std::uint32_t image, std::uint32_t chunk,
                     std::uint64_t length) const;
  std::uint32_t shift(const Candidate& c, std::uint32_t value) const;
  // Whether a layout of this section may still fit the settings and the file size.
  bool mayFollow(std::uint64_t section) const;
  bool sizeCanFit(std::uint64_t section, std::uint64_t fileSize, bool moreThanOneChunk) const;
  // Starts following a layout whose records up to now.recordStart fitted.
  void follow(std::uint64_t section, const Progress& now, const Progress* before);
  void giveShiftTable(Candidate& c);
  // Keeps a dropped candidate among the near fits, the most records first.
  void remember(const Candidate& c);
  void drop(std::size_t index);
  // The events up to `until`: at each, a record of the candidate ends, its chunk 4 bytes
  // before and its checksum there.
  void handleEvents(std::uint64_t until);
  void followRecords(std::size_t index, std::uint64_t at, std::uint64_t until);
  template <bool kCrc, bool kBatches>
  void followRecordsOf(std::size_t index, std::uint64_t at, std::uint64_t until);
  // Section 16: the records from the one ending at `at` in one batch, up to `until` or the
  // next other event; true when the following stops (a record failed, or the next record ends
  // beyond either), with `at` and `next` as followRecordsOf leaves them.
  template <bool kCrc>
  bool followBatch(const Candidate& c, std::uint64_t& at, std::uint64_t until, Progress& now,
                   Progress& before, bool& failing, std::uint64_t& next);
  // A first record whose checksum ends at `at` fitted in `orders`.
  void firstRecordAt(std::uint64_t at, Orders orders);
  void revive(std::uint64_t at, Orders orders);

  // The layout rules (layout_rules.cpp).

  // The answer at the end of the file.
  FinderResult finish();
  // Section 0 and no trailer, both given: the whole file is the image.
  bool plainImageGiven() const;
  // The layouts of no chunk or one: the empty image, the image and its checksum, one chunk.
  void addShortLayouts(finder::Found& found) const;
  // The candidates that end the file, from where they stand (`p`), with or without a trailer.
  bool ends(finder::Found& found, const Candidate& c, const Progress& p, bool trailer) const;
  void addFollowed(finder::Found& found);
  void addZerosSections(finder::Found& found) const;
  void addWholeFileByName(finder::Found& found) const;
  // The orders in which the `count` file bytes at `at` are the first bytes of `checksum`.
  Orders prefixOrders(std::uint32_t checksum, std::uint64_t at, std::uint64_t count) const;
  // Cut readings: the file as this candidate's file with its last 1..3 bytes (with a trailer
  // also 5..7) missing, from where it stands (`p`).
  void cutEnds(finder::Found& found, const Candidate& c, const Progress& p, bool trailer) const;
  // Cut readings of the image and its trailer (section 0), or of one chunk without a trailer.
  void addShortCuts(finder::Found& found) const;
  // No layout fits: the near fits whose size fits, for suggesting the settings.
  void placeNearFits(FinderResult& result, std::uint64_t fileSize) const;
};

// Inline: the following of candidates asks for them at every record.
inline std::uint32_t LayoutFinder::State::prefixAt(std::uint64_t at) const {
  const std::uint64_t inBlock = at - blockStart;  // wraps for the positions carried over
  if (inPlanes && inBlock < finder::kBlock) {
    return crc32FromPlanes(planes.data(), finder::kBlock / kCrcLanes,
                           static_cast<std::size_t>(inBlock));
  }
  return prefixes[static_cast<std::size_t>(inBlock + finder::kBack)];
}

inline std::uint32_t LayoutFinder::State::storedAt(std::uint64_t at) const {
  return fileOrderValue(window + (at + finder::kBack - blockStart));
}

}  // namespace tarvelmint::checker
