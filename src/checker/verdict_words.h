// The words of the checker's verdicts: how layouts, images, findings and hints are written, and
// the report that prints a file's lines and gathers its facts for the JSON object. The check
// itself (check_file.cpp) decides what to say; this says it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checker/check_file.h"
#include "checker/check_options.h"
#include "checker/check_report.h"
#include "checker/check_stream.h"
#include "checker/layout_finder.h"
#include "checker/temporary_file.h"
#include "layout/names.h"
#include "layout/upgrade_layout.h"

namespace tarvelmint::checker {

// "1 image byte", "2 image bytes".
std::string plural(std::uint64_t count, std::string_view word);

// The file's lines on out and its diagnostics on err; with JSON, the lines give way to one
// object made of the facts gathered meanwhile, printed by finish().
class Report {
 public:
  Report(const Console& console, std::string path, bool json);

  // A finding: "<path>: <text>" on out, unless the output is JSON.
  void line(std::string_view text) const;
  // What stops the check: "tarvelmint-check: <text>" on err; kStopped.
  ExitStatus stop(std::string_view text);
  // A diagnostic about the file itself: "tarvelmint-check: <path>: ..."; kStopped.
  ExitStatus stopFile(std::string_view text);

  FileResult& facts() { return facts_; }

  // The JSON object, when that is the output.
  void finish(ExitStatus status) const;

 private:
  const Console& console_;
  std::string path_;
  bool json_;
  FileResult facts_;
};

// How a layout is printed: "crc32, section 1024, little-endian, trailer".
struct LayoutWords {
  Layout layout;
  bool orderTold = true;
  bool anySection = false;  // one chunk or none: every section from layout.section on
  std::uint64_t chunks = 0;
};

std::string describe(const LayoutWords& words);
LayoutWords wordsOf(const FoundLayout& found);
LayoutFacts factsOf(const LayoutWords& words, std::uint64_t imageBytes, std::uint64_t chunks);

// Whether the text in the name is right; good when the name has none or it cannot be compared.
struct NameCheck {
  bool good = true;
  bool compared = false;
  std::string line;  // the finding, when bad
};

NameCheck checkNameText(const UpgradeName& name, const Layout& layout, bool trailerPresent,
                        const StoredBytes& trailer, std::uint32_t imageChecksum, ByteOrder order,
                        bool orderTold);

// The name shows no checksum kind, or one that is not known.
ExitStatus reportNoKind(Report& report, bool standardInput);
ExitStatus reportUnknownKind(Report& report, const std::string& type, bool given);

// Lists the layouts that fit (the first ten) and asks for the options that tell them apart;
// `images`: how many different images they give, when known (else 0).
ExitStatus reportSeveral(Report& report, const FinderResult& result, std::size_t images);
// Several layouts that give the same image: listed, and the check goes on with the first.
void reportSameImage(Report& report, const FinderResult& result);
// No layout fits, and none came near enough to check against; `hint` as withoutOptionsWords.
ExitStatus reportNoneFits(Report& report, const std::string& type, const CheckOptions& options,
                          const std::string& hint);
// No layout fits; the check goes on against the nearest.
void reportNearest(Report& report, const std::string& type, const Layout& nearest);

// Whether something besides a name text that agrees tells that the file ends where its layout
// says (a trailer that fits, or -a given), and whether the file is standard input (for the
// words of what to give when nothing does).
struct EndKnown {
  bool known = true;
  bool standardInput = false;
};

// A file that checks good in a layout whose end nothing confirms (no trailer, no -a, no name
// text that agrees): cut after any of its chunks it would read the same, so it is not called
// good. Says what fits and what to give; kStopped.
ExitStatus reportUnconfirmedEnd(Report& report, const std::string& summary, bool standardInput);

// A file the finder read to the end and settled on one layout: it followed every record, the
// size and the trailer, and knows the image checksum; only the name text is left to compare.
ExitStatus reportSettled(Report& report, const UpgradeName& name, const FoundLayout& found,
                         const StoredBytes& last, EndKnown end);

// For a file that checks bad with settings given, and the one layout found without them: the
// words for the verdict ("checks ok as section 4096 without -s"), or nothing when it is the
// layout used.
std::string withoutOptionsWords(const CheckOptions& options, const FoundLayout& found,
                                const Layout& used);

// Prints the bad chunks as they come (the first ten), gathers the first one's facts, writes
// the image when there is one to write and keeps the totals.
class PrintingSink : public CheckSink {
 public:
  PrintingSink(Report& report, TemporaryFile* image) : report_(report), image_(image) {}

  void badChunk(const BadChunk& chunk) override;
  void image(Bytes bytes) override { image_->write(bytes); }
  bool wantsImage() const override { return image_ != nullptr; }
  void finished(const CheckTotals& totals) override { totals_ = totals; }

  const CheckTotals& totals() const { return totals_; }
  std::uint64_t shown() const { return shown_; }

 private:
  Report& report_;
  TemporaryFile* image_;
  std::uint64_t shown_ = 0;
  CheckTotals totals_;
};

// Prints what the check pass found beyond the bad chunks it printed itself; returns the
// problems for the summary line.
std::vector<std::string> reportFindings(Report& report, const UpgradeName& name,
                                        const Layout& layout, const CheckTotals& totals,
                                        std::uint64_t shownBadChunks);

// The layout and image of a check pass as the summary shows them ("<layout>, <image>"), with
// the layout's facts gathered.
std::string summaryOf(Report& report, const LayoutWords& words, const CheckTotals& totals);
// The summary line of a file that checked bad: "bad: <summary>: <problems>[; <hint>]"; kBad.
ExitStatus reportBad(Report& report, const std::string& summary,
                     const std::vector<std::string>& problems, const std::string& hint);
// The summary line of a file that checked good: "ok: <summary>"; kGood. Unless its end is
// known, or the name text agrees: reportUnconfirmedEnd.
ExitStatus reportGood(Report& report, const std::string& summary, EndKnown end);
// The image written under its final name.
void reportExtracted(Report& report, std::uint64_t imageBytes, const std::string& path);

}  // namespace tarvelmint::checker
