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

// Stored bytes in file order, as the name text shows them.
std::string hexOf(const StoredBytes& bytes);

// "20000 image bytes in 20 chunks" ("in ..." only for a layout with chunks).
std::string imageWords(const Layout& layout, std::uint64_t imageBytes, std::uint64_t chunks);

// "0x1a".
std::string hexByte(unsigned char value);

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

// The one byte order in which the name's text is the image checksum of a layout without a
// trailer, when only one is: what tells the order when no stored checksum does.
std::optional<ByteOrder> orderByName(const UpgradeName& name, const Layout& layout,
                                     std::uint32_t imageChecksum);

// The name text finding as the JSON object says it.
NameText nameTextOf(const NameCheck& check);

// The name shows no checksum kind, or one that is not known.
ExitStatus reportNoKind(Report& report, bool standardInput);
ExitStatus reportUnknownKind(Report& report, const std::string& type, bool given);

// "sum32, section 0, big-endian, trailer, its last 3 bytes missing": a reading as listed.
std::string readingWords(const FoundLayout& reading);

// Lists the readings that fit, whole ones and cut ones (the first ten), and asks for the
// options that tell them apart; `images`: how many different images the whole ones give,
// when known (else 0). A cut reading (another image than any whole one) is told apart only by
// the whole layout given.
ExitStatus reportSeveral(Report& report, const FinderResult& result, std::size_t images,
                         const std::vector<FoundLayout>& cuts = {});
// Several layouts that give the same image: listed, and the check goes on with the first.
void reportSameImage(Report& report, const FinderResult& result);
// No layout fits, and none came near enough to check against; `hint` as withoutOptionsWords.
ExitStatus reportNoneFits(Report& report, const std::string& type, const CheckOptions& options,
                          const std::string& hint);
// No layout fits and nothing in the file checks, but nothing disagrees either (no name text):
// a raw image, a file without checksums, or no upgrade file at all; kStopped.
ExitStatus reportUnchecked(Report& report, const std::string& type, bool standardInput);
// An empty input whose name's text is not that of an empty image: kBad. Without a name text:
// nothing tells an empty image from nothing sent; kStopped.
ExitStatus reportNoBytes(Report& report, const UpgradeName& name, bool standardInput);
// No layout fits; the check goes on against the nearest.
void reportNearest(Report& report, const std::string& type, const Layout& nearest);

// For a file that checks bad with settings given, and the one layout found without them: the
// words for the verdict ("checks ok as section 4096 without -s"), or nothing when it is the
// layout used.
std::string withoutOptionsWords(const CheckOptions& options, const FoundLayout& found,
                                const Layout& used);

}  // namespace tarvelmint::checker
