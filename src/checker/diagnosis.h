// What happened to a damaged file: which layout it is nearest to by the evidence of its records,
// where its records check again shifted (bytes missing or added), and by how much it ends early
// or late. Diagnosis only: a file it explains is still bad.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checker/check_report.h"
#include "checker/check_stream.h"
#include "checker/shared_pass.h"
#include "layout/names.h"
#include "layout/upgrade_layout.h"
#include "platform/file_io.h"

namespace tarvelmint::checker {

// What a pass over the file says of one layout, for choosing the nearest.
struct LayoutEvidence {
  std::uint64_t imageBytes = 0;   // in records that check, their chunks not a run of one value
  std::uint64_t badRecords = 0;   // bad chunks, a bad trailer, a last record that cannot fit
  bool damageAtEnd = false;       // something is bad, but no chunk before the last one
  std::uint64_t records = 0;      // whole records where the layout has them
  std::uint64_t goodRecords = 0;  // of those, the ones that check and tell the section
  bool trailerIsName = false;     // it has a trailer, and the last 4 bytes are the name's text
  // Its last chunk and its trailer are bad by the same amount: damage in the last chunk.
  bool trailerMatchesDamage = false;
  bool confirmed = false;  // the name's text or the trailer agrees with its image
};

// One pass over the re-readable source with every layout checked; what stops the check when
// the pass could not be made.
// The first layouts (the finder's nearest) and those from `followFrom` on (found by their
// records anywhere in the first bytes, as damage in chunk 0 leaves them) are also followed
// where their records check shifted.
// `alongside`: more consumers of the pass's bytes, fed first. With `helpers` > 0 the layouts
// and those consumers are fed on that many threads beside the caller's.
std::optional<std::string> gatherEvidence(const std::string& path, platform::FileHandle source,
                                          const UpgradeName& name,
                                          const std::vector<Layout>& layouts,
                                          std::vector<LayoutEvidence>& evidence,
                                          std::size_t followFrom,
                                          std::vector<SharedPass::Consumer> alongside = {},
                                          std::size_t helpers = 0);

// Whether what checks in the nearest layout is evidence of it: image bytes in records that
// check, for sum32 in a quarter of its records at least (records of small sections check by
// chance now and then), or a trailer that is the name's text.
bool isEvidence(const LayoutEvidence& evidence, ChecksumKind kind);

// The nearest: the most image bytes in records that check; ties to the layout whose trailer
// is the name's text, then to one whose trailer is off as its last chunk is, then to fewer bad
// records, then to one the name or trailer confirms.
std::size_t nearestByEvidence(const std::vector<LayoutEvidence>& evidence);

// Whole records at the places a layout has them, from file position `from` on, that all check:
// `bytes` of them.
struct CheckedRun {
  std::uint64_t from = 0;
  std::size_t bytes = 0;
};

// Walks the whole records of a chunked layout at the places the layout has them and adds up
// the chunk bytes of those that check and tell the section: not a record of one byte value
// throughout (its checksum bytes that value too), which every section reads alike, and for
// sum32 not the zeros a chunk starts with, which a chunk starting anywhere among them sums alike.
// Only the layout's kind, order and section matter. Fed in any pieces, it counts alike.
class EvidenceWalker {
 public:
  explicit EvidenceWalker(const Layout& layout);
  void feed(Bytes bytes);
  // Of the bytes last fed, from the first record that lies whole in them: the records that all
  // check there (fill or not) in the layout's order, as a RecordTracker of the same kind, order
  // and section, the order known, would find them; none when no record lies whole in them.
  std::optional<CheckedRun> checked() const { return checked_; }
  std::uint64_t evidence() const { return evidence_; }
  std::uint64_t records() const { return records_; }
  std::uint64_t goodRecords() const { return goodRecords_; }

 private:
  // At a record's start: the records that lie whole in `bytes`, their checksums in batches;
  // the bytes they take (and in checkedWhole_ the bytes of those from the start that check).
  std::size_t takeWhole(Bytes bytes);
  // A whole record in place that checks: counted unless it is fill.
  void countGood(const unsigned char* record);
  // A record's bytes a piece at a time, where it spans the bytes fed.
  void takeChunk(Bytes piece);
  void closeRecord();

  Layout layout_;
  bool blocks_;           // crc32 chunks of 16 bytes by carry-less multiplication
  std::uint64_t at_ = 0;  // in the current record
  std::uint32_t checksum_ = 0;
  unsigned char first_ = 0;
  bool constant_ = true;
  std::uint64_t leading_ = 0;  // zeros the chunk starts with
  unsigned char stored_[4] = {};
  std::uint64_t evidence_ = 0;
  std::uint64_t records_ = 0;
  std::uint64_t goodRecords_ = 0;
  std::size_t checkedWhole_ = 0;  // of the bytes takeWhole last took, the records that all check
  std::uint64_t position_ = 0;    // in the file
  std::optional<CheckedRun> checked_;
};

// Sections up to this are followed for shifts (their last bytes are kept).
inline constexpr std::uint64_t kTrackedSection = 1 << 20;

// Follows the records of a chunked layout where the layout has them, a chunk checksum each;
// from a record that does not check on, at every file position, until records check again two
// in a row, at the same place (bad chunks) or shifted.
class RecordTracker {
 public:
  // `patience`: records' worth of bytes searched in vain before it stops following (0: never),
  // for a layout that may be the wrong one.
  RecordTracker(const Layout& layout, bool orderKnown, std::uint64_t patience = 0);
  void feed(Bytes bytes);
  // As feed(bytes), with `checked` from an EvidenceWalker of this tracker's kind, order and
  // section fed the same bytes (this tracker's order known): records that it found to check
  // are not checked again.
  void feed(Bytes bytes, std::optional<CheckedRun> checked);
  // The end of the file: a record that checked at a new place and the short last record after
  // it (with the trailer) that checks there too are two in a row.
  void finish();
  // A copy fed as this one was, for `layout`, which differs from this one's in the trailer at
  // most: what the bytes show does not depend on it, only what finish() makes of the end.
  RecordTracker fedAs(const Layout& layout) const;
  const std::vector<Shift>& shifts() const { return shifts_; }
  // Records that checked shifted from where the layout has them: evidence of the layout that
  // its places alone do not show (damage in chunk 0).
  std::uint64_t shiftedRecords() const { return shiftedRecords_; }

 private:
  // Whether `checksum` is stored in the 4 bytes at x, in the orders allowed.
  bool storedAt(std::uint64_t x, std::uint32_t checksum) const;
  // Whether bytes [from, to) all hold one value.
  bool fillBetween(std::uint64_t from, std::uint64_t to) const;
  void checkExpected();
  void startSearch();
  void searchAt(std::uint64_t x);
  // Whether the file's last bytes from `start` are a short last record that checks (then the
  // trailer, if the layout has one).
  bool shortRecordAt(std::uint64_t start) const;
  // Records check again from `again` on, at `phase`, up to `end`.
  void nameShift(std::uint64_t again, std::uint64_t phase, std::uint64_t end);

  Layout layout_;
  bool orderKnown_;
  bool active_;
  std::uint64_t record_;
  std::uint64_t mask_ = 0;
  std::vector<unsigned char> bytes_;     // the last bytes, by file position & mask_
  std::vector<std::uint32_t> prefixes_;  // searching: prefix checksums from the search's start
  Crc32ShiftTable shift_{};
  std::uint64_t position_ = 0;
  std::uint32_t prefix_ = 0;
  bool searching_ = false;
  std::uint64_t nextEnd_ = 0;  // not searching: where the next record of the layout ends
  std::uint64_t phase_ = 0;    // where records start, modulo the record size
  std::int64_t total_ = 0;     // the shifts so far
  std::uint64_t lastGoodEnd_ = 0;
  std::optional<std::uint64_t> pending_;  // a record that checked at another phase
  std::vector<Shift> shifts_;
  std::uint64_t shiftedRecords_ = 0;
  std::uint64_t patience_ = 0;
  std::uint64_t searchStart_ = 0;
};

// "1 byte missing between file offsets 4112 and 5139; records check again from chunk 5".
std::string shiftWords(const Shift& shift);

// The k of 0..3 for which the file's last 4 - k bytes are the first bytes of the name's text
// (0: the last 4 bytes are the text), if any: a trailer, cut by k bytes or not.
std::optional<std::uint64_t> nameTailCut(const UpgradeName& name, const StoredBytes& last);

// By how many bytes the file ends early (positive) or late (negative) for the layout, when that
// is known: from the name's text, which the last bytes of a trailer begin with or which is the
// image checksum with the last 4 bytes as image bytes, else from the one way the size misses.
std::optional<std::int64_t> endOffBy(const UpgradeName& name, const Layout& layout,
                                     const CheckTotals& totals, const StoredBytes& last,
                                     bool shifted);

// "the file ends 1 byte early for crc32, section 1024, little-endian, trailer".
std::string endWords(std::int64_t offBy, const std::string& layout);

}  // namespace tarvelmint::checker
