// Finding the layouts an upgrade file fits, for a known checksum kind, from its bytes alone.
//
// One pass, any amount of bytes at a time, in bounded memory (a few MiB at most) and in time
// proportional to the file size. A chunked layout shows itself at its first record: the
// checksum of the first `section` bytes stands in the 4 bytes after them. Every position where
// that holds starts a candidate, which is then followed record by record and dropped at its
// first mismatch; what is left at the end, with a size and trailer that fit, is reported.
//
// Zeros at the start of a sum32 file fit every section up to their length (zero bytes sum to
// the zero checksum after them). Those sections are followed as one group, by arithmetic: they
// all fit until the zeros end, and each one's record that leaves the zeros fits exactly where
// a first record would. So a long run of zero padding costs nothing per section.
//
// The name's text takes part: when some of the layouts that fit the bytes agree with it, only
// those are the answer.
//
// Layouts that read the same bytes and extract the same image count as one:
//  - an image that fits one chunk: every section of at least its size;
//  - section 0 with a trailer and one chunk without a trailer (the image, then its checksum);
//    reported as section 0 with a trailer when the given settings allow it;
//  - byte orders that no stored checksum tells apart (reported little-endian, orderTold false);
//  - an empty image: every section.
// Section 0 without a trailer holds no checksum and fits any file: it is reported only when
// both are given, or when no other layout agrees with the name's text and that text is the
// checksum of the whole file.
//
// The prefix checksum at every position comes from vector kernels a block at a time
// (checksum/prefix_checksums.h) where the processor has them.
//
// The parts are in checker/finder/: the prefix scan, the following of candidates, and the
// layout rules that make the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "checksum/checksum.h"
#include "layout/names.h"
#include "layout/upgrade_layout.h"

namespace tarvelmint::checker {

// What is known before looking: the kind (sum32 or crc32) and whatever settings were given.
struct FinderSettings {
  ChecksumKind kind = ChecksumKind::sum32;
  std::optional<std::uint64_t> section;  // 0: no chunks
  std::optional<ByteOrder> order;
  std::optional<bool> trailer;
  // The file size, when known in advance (regular files): candidates whose size cannot fit
  // are never started. Without it they are followed to the end.
  std::optional<std::uint64_t> fileSize;
  // The text of a final name as 4 bytes read big-endian (the bytes in file order): of the
  // layouts that fit, those it agrees with are the answer. Section 0 without a trailer holds
  // no checksum of its own; when no other layout agrees, the name is what tells that the whole
  // file is the image, if it holds the file's checksum.
  std::optional<std::uint32_t> nameChecksum;
  // More layouts that can still fit at once than this (candidates being followed, or layouts
  // fitting the whole file) and the finder gives up (tooMany).
  std::size_t maxCandidates = 16384;
};

struct FoundLayout {
  Layout layout;
  bool orderTold = false;   // a stored checksum told the order; otherwise both read the same
  bool anySection = false;  // one chunk or none: every section >= layout.section reads the same
  std::uint64_t imageBytes = 0;
  std::uint64_t chunks = 0;
  std::uint32_t imageChecksum = 0;  // of the image, in the layout's kind
  bool nameAgrees = false;          // the name's text is what this layout gives
  // A cut reading: the file is this layout's file with its last `cutBy` bytes missing, inside
  // the last chunk's checksum or the trailer (0: the whole file). `compared`: the checksum
  // bytes of that cut end that were there and agreed.
  std::uint64_t cutBy = 0;
  std::uint64_t compared = 0;
};

enum class FinderOutcome {
  none,     // no layout fits: a damaged file, or no upgrade file of this kind
  one,      // layouts[0] is the one
  several,  // layouts lists the distinct ones; `differ` says which settings tell them apart
  tooMany,  // too many layouts fit, or may still fit, to follow them all
};

struct LayoutDifferences {
  bool section = false;
  bool order = false;
  bool trailer = false;
};

// For a file that fits nothing: the candidate that came closest, so that the settings can be
// suggested. Its first record fits, its size fits, and it verified the most records.
struct NearFit {
  Layout layout;
  // Records that matched before the first mismatch: also the index of the first that did not.
  std::uint64_t goodChunks = 0;
};

struct FinderResult {
  FinderOutcome outcome = FinderOutcome::none;
  std::vector<FoundLayout> layouts;  // one: one entry; several: each distinct layout
  // Layouts that fit the bytes but not the name's text, while others fit both: not the answer.
  std::vector<FoundLayout> ruledOutByName;
  LayoutDifferences differ;        // several: the settings whose values differ among layouts
  std::optional<NearFit> nearest;  // none: the closest candidate, if any got that far
  // none: the layouts of the candidates that came closest, with and without a trailer where
  // the size fits, for a check pass to tell which one the file is nearest to.
  std::vector<Layout> nearLayouts;
  // none: the layouts of all candidates that came closest, whatever the size (a file cut, or
  // with bytes missing or added, fits none of them).
  std::vector<Layout> nearAll;
  // The file read as a layout's file cut inside its last checksum or its trailer: every
  // record there checks and the bytes of the cut end agree. Kept when the name's text agrees,
  // or when at least 4 checksum bytes of the cut end agreed, or when the file is all zeros
  // (sum32), which any cut reads alike. Another image than a whole reading's: never ok beside
  // one of these that `rivals`.
  std::vector<FoundLayout> cuts;
  // sum32: every byte of the file is zero.
  bool allZeros = false;
};

// Whether a cut reading is as well confirmed as a whole one: the name's text agrees with it,
// or without a name text its cut end compared a whole checksum, or the file is zeros.
bool rivals(const FoundLayout& cut, const FinderResult& result, bool nameGiven);

class LayoutFinder {
 public:
  explicit LayoutFinder(const FinderSettings& settings);
  ~LayoutFinder();
  LayoutFinder(const LayoutFinder&) = delete;
  LayoutFinder& operator=(const LayoutFinder&) = delete;

  // The next bytes of the file, any amount.
  void feed(Bytes bytes);
  // The end of the file: the layouts that fit. Call once.
  FinderResult finish();

  // While the file is read: the layout of the one candidate being followed, if only one is
  // (no leading zeros' sections pending either), with whether a stored checksum told its
  // order. A guess of the answer, to extract the image in the same pass: the answer is what
  // finish() says. The trailer is the given one, else the one the file size allows, else true.
  std::optional<FoundLayout> onlyFollowed() const;

  // While the file is read: whether some chunked layout is being followed whose first two
  // records fitted and whose last one did too (or sum32's leading zeros still fit many, or too
  // many are followed to tell). A file it turns false for before its end is damaged, or not of
  // this kind, unless a record of one large chunk still fits it.
  bool followsAny() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Which settings differ among the layouts.
LayoutDifferences differencesOf(const std::vector<FoundLayout>& layouts);

}  // namespace tarvelmint::checker
