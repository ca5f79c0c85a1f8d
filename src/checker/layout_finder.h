// Finding the layouts an upgrade file fits, for a known checksum kind, from its bytes alone.
//
// One pass, any amount of bytes at a time, in bounded memory (a few MiB at most) and in time
// proportional to the file size. A chunked layout shows itself at its first record: the
// checksum of the first `section` bytes stands in the 4 bytes after them. Every position where
// that holds starts a candidate, which is then followed record by record and dropped at its
// first mismatch; what is left at the end, with a size and trailer that fit, is reported.
//
// Layouts that read the same bytes and extract the same image count as one:
//  - an image that fits one chunk: every section of at least its size;
//  - section 0 with a trailer and one chunk without a trailer (the image, then its checksum);
//    reported as section 0 with a trailer when the given settings allow it;
//  - byte orders that no stored checksum tells apart (reported little-endian, orderTold false);
//  - an empty image: every section.
// Section 0 without a trailer holds no checksum and fits any file: it is reported only when
// both are given.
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
  // More candidates alive at once than this and the finder gives up (tooMany).
  std::size_t maxCandidates = 16384;
};

struct FoundLayout {
  Layout layout;
  bool orderTold = false;   // a stored checksum told the order; otherwise both read the same
  bool anySection = false;  // one chunk or none: every section >= layout.section reads the same
  std::uint64_t imageBytes = 0;
  std::uint64_t chunks = 0;
};

enum class FinderOutcome {
  none,     // no layout fits: a damaged file, or no upgrade file of this kind
  one,      // layouts[0] is the one
  several,  // layouts lists the distinct ones; `differ` says which settings tell them apart
  tooMany,  // too many candidates fit at once to follow (e.g. a long run of zeros in sum32)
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
  std::uint64_t goodChunks = 0;     // records that matched before the first mismatch
  std::uint64_t firstBadChunk = 0;  // the first record that did not
};

struct FinderResult {
  FinderOutcome outcome = FinderOutcome::none;
  std::vector<FoundLayout> layouts;  // one: one entry; several: each distinct layout
  LayoutDifferences differ;          // several: the settings whose values differ among layouts
  std::optional<NearFit> nearest;    // none: the closest candidate, if any got that far
};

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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Which settings differ among the layouts.
LayoutDifferences differencesOf(const std::vector<FoundLayout>& layouts);

}  // namespace tarvelmint::checker
