// The lines of a check's findings and its verdict: the bad chunks as they come, the size,
// trailer and name text, and the summary line (ok, bad, or an end that nothing confirms).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checker/verdict_words.h"

namespace tarvelmint::checker {

// Whether something besides a name text that agrees tells that the file ends where its layout
// says (a trailer that fits, or -a given), and whether the file is standard input (for the
// words of what to give when nothing does).
struct EndKnown {
  bool known = true;
  bool standardInput = false;
  // The file is one record, found as the image and its trailer: the first record of a longer
  // file reads the same, so that a whole file is assumed (and said).
  bool oneRecord = false;
};

// A file that checks good in a layout whose end nothing confirms (no trailer, no -a, no name
// text that agrees): cut after any of its chunks it would read the same, so it is not called
// good. Says what fits and what to give; kStopped.
ExitStatus reportUnconfirmedEnd(Report& report, const std::string& summary, bool standardInput);

// A file the finder read to the end and settled on one layout: it followed every record, the
// size and the trailer, and knows the image checksum; only the name text is left to compare.
ExitStatus reportSettled(Report& report, const UpgradeName& name, const FoundLayout& found,
                         const StoredBytes& last, EndKnown end);

// Prints the bad chunks as they come (the first ten), gathers the first one's facts, writes
// the image when there is one to write and keeps the totals. Deferred (a damaged file whose
// records may check again shifted), the bad chunks are kept and printed by release().
class PrintingSink : public CheckSink {
 public:
  PrintingSink(Report& report, TemporaryFile* image, bool deferred = false)
      : report_(report), image_(image), deferred_(deferred) {}

  void badChunk(const BadChunk& chunk) override;
  void image(Bytes bytes) override { image_->write(bytes); }
  bool wantsImage() const override { return image_ != nullptr; }
  void finished(const CheckTotals& totals) override { totals_ = totals; }

  // Prints the kept bad chunks before chunk `before` (those after a shift are its effect, not
  // faults of their own); returns how many of them there are.
  std::uint64_t release(std::uint64_t before);

  const CheckTotals& totals() const { return totals_; }
  std::uint64_t shown() const { return shown_; }

 private:
  void print(const BadChunk& chunk);

  Report& report_;
  TemporaryFile* image_;
  bool deferred_;
  std::vector<BadChunk> kept_;
  std::uint64_t shown_ = 0;
  CheckTotals totals_;
};

// What the check pass found of a damaged file's records: how many chunks are bad of their
// own, and the shifts that make the records after them bad where the layout has them.
struct RecordFaults {
  std::uint64_t badChunks = 0;
  std::vector<Shift> shifts;
};

// Prints what the check pass found beyond the bad chunks it printed itself; returns the
// problems for the summary line, a shift as the cause of what fails after it.
std::vector<std::string> reportFindings(Report& report, const UpgradeName& name,
                                        const Layout& layout, const CheckTotals& totals,
                                        std::uint64_t shownBadChunks, const RecordFaults& faults);

// The layout and image of a check pass as the summary shows them ("<layout>, <image>"), with
// the layout's facts gathered.
std::string summaryOf(Report& report, const LayoutWords& words, const CheckTotals& totals);
// For a damaged file checked against its nearest layout: where its records check again shifted
// and by how much it ends early or late, as lines and facts.
void reportDiagnosis(Report& report, const UpgradeName& name, const LayoutWords& words,
                     const CheckTotals& totals, const std::vector<Shift>& shifts,
                     const StoredBytes& last);
// The summary line of a file that checked bad: "bad: <summary>: <problems>[; <hint>]"; kBad.
ExitStatus reportBad(Report& report, const std::string& summary,
                     const std::vector<std::string>& problems, const std::string& hint);
// The summary line of a file that checked good: "ok: <summary>"; kGood. Unless its end is
// known, or the name text agrees: reportUnconfirmedEnd.
ExitStatus reportGood(Report& report, const std::string& summary, EndKnown end);
// Of the cut readings that fit a file no whole layout fits, the one to name: the name's text
// agrees, then the most checksum bytes compared at the cut end, then the fewest bytes missing.
const FoundLayout& nearestCut(const std::vector<FoundLayout>& cuts);
// A file that is a layout's file with its last bytes missing: "the file ends 1 byte early for
// <layout>: records 0..19 check, the trailer has 3 of its 4 bytes", and the summary; kBad.
ExitStatus reportCut(Report& report, const FoundLayout& cut);

// The image written under its final name.
void reportExtracted(Report& report, std::uint64_t imageBytes, const std::string& path);

}  // namespace tarvelmint::checker
