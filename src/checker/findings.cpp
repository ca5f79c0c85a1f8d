/*
 * Turns the results of reading a file in some layout into report lines, gathered facts and an exit
 * status. Bad chunks come first, through a sink that prints or holds them; once the pass has
 * finished, its totals yield the size, trailer and name text findings, whose short problem words
 * are joined into the verdict line. A settled file or one cut at its end reaches its verdict here
 * without the sink. The report's facts are shared state: the name text result must be stored there
 * before a good verdict is asked for, since that verdict reads it back to decide whether the end
 * is confirmed.
 */
#include "checker/findings.h"

#include <algorithm>
#include <tuple>

#include "checker/diagnosis.h"
#include "report/shown_name.h"

namespace tarvelmint::checker {

namespace {

// Limits the lines printed, not the count: the bad chunks past it appear as one "more bad chunks"
// line.
constexpr std::uint64_t kShownBadChunks = 10;
// Bad chunks a deferred sink keeps until the shifts are known.
constexpr std::size_t kKeptBadChunks = 1024;

// "1 byte missing, 2 bytes added: 17 chunks and the trailer bad for it".
std::string shiftProblem(const RecordFaults& faults, std::uint64_t shiftedChunks, bool trailerBad) {
  std::string text;
  for (const Shift& shift : faults.shifts) {
    // A negative shift means bytes are missing, a positive one that bytes were added; the sign
    // goes into the word, so the number is made positive first.
    const auto bytes = static_cast<std::uint64_t>(shift.bytes < 0 ? -shift.bytes : shift.bytes);
    text += (text.empty() ? "" : ", ") + plural(bytes, "byte") +
            (shift.bytes < 0 ? " missing" : " added");
  }
  // Shifts that made nothing after them bad are named alone, without a colon and a consequence.
  if (shiftedChunks == 0 && !trailerBad) return text;
  text += ": ";
  if (shiftedChunks > 0) text += plural(shiftedChunks, "chunk");
  if (trailerBad) text += std::string(shiftedChunks > 0 ? " and " : "") + "the trailer";
  return text + " bad for " + (faults.shifts.size() == 1 ? "it" : "them");
}

// The file size finding, when the size does not fit.
void reportSize(Report& report, const CheckTotals& totals) {
  report.facts().tooLongBy = totals.tooLongBy;
  report.facts().tooShortBy = totals.tooShortBy;
  const std::string size = "file size " + std::to_string(totals.fileBytes) + ": ";
  // Both can be set at once: a size between two fitting sizes is too long for the one and too
  // short for the other.
  if (totals.tooLongBy && totals.tooShortBy) {
    report.line(size + plural(*totals.tooLongBy, "byte") + " too long or " +
                plural(*totals.tooShortBy, "byte") + " too short for the layout");
  } else if (totals.tooShortBy) {
    report.line(size + plural(*totals.tooShortBy, "byte") + " too short for the layout");
  } else if (totals.tooLongBy) {
    report.line(size + plural(*totals.tooLongBy, "byte") + " too long for the layout");
  }
}

// "records 0..12 check", "record 0 checks", or nothing for no records.
std::string recordsCheck(std::uint64_t records) {
  // Zero has to leave here, because records - 1 below is unsigned and would wrap.
  if (records == 0) return {};
  if (records == 1) return "record 0 checks";
  return "records 0.." + std::to_string(records - 1) + " check";
}

// What is there of a cut reading's end.
std::string cutEndWords(const FoundLayout& cut) {
  const bool trailer = cut.layout.trailer;
  // A cut shorter than a checksum stays inside the trailer, so the records before it are complete:
  // cut by 1, the trailer has 4 - 1 = 3 bytes.
  if (trailer && cut.cutBy < kChecksumSize) {
    const std::string records = cut.chunks == 0 ? "the image is whole" : recordsCheck(cut.chunks);
    return records + ", the trailer has " + std::to_string(kChecksumSize - cut.cutBy) +
           " of its 4 bytes";
  }
  // Here the cut reaches the last chunk's checksum. With a trailer 8 bytes follow that chunk, so a
  // cut by 6 leaves 2 of its checksum and a cut by 4 leaves all 4; without a trailer a cut by 1
  // leaves 3. This relies on at least one chunk and on a cut no longer than those bytes, or the
  // unsigned subtractions wrap.
  const std::uint64_t present = (trailer ? 2 * kChecksumSize : kChecksumSize) - cut.cutBy;
  std::string text = recordsCheck(cut.chunks - 1);
  text += (text.empty() ? "" : ", ") + std::string("chunk ") + std::to_string(cut.chunks - 1) +
          " is whole and its checksum has " + std::to_string(present) + " of its 4 bytes";
  if (trailer) text += ", the trailer is missing";
  return text;
}

// Without a trailer, every record checking and a name's text that is no image checksum of
// them: a cut at a record boundary, most likely.
void reportBoundaryCut(Report& report, const UpgradeName& name, const Layout& layout,
                       std::uint64_t chunks) {
  // Section 0 is the image without records, so it has no record boundary to be cut at. With 13
  // chunks the line says that records 0..12 check and that the file ends early after record 12.
  if (layout.trailer || layout.section == 0 || chunks == 0 || !name.text) return;
  report.line(recordsCheck(chunks) +
              ", but the name's text is not their checksum: the file ends early after record " +
              std::to_string(chunks - 1) + ", or the name is another file's");
}

}  // namespace

// Returns a reference into the caller's vector, which must not be empty and must outlive the use
// of the result. On equal scores the first entry wins.
const FoundLayout& nearestCut(const std::vector<FoundLayout>& cuts) {
  const auto score = [](const FoundLayout& cut) {
    // The smallest tuple wins: false sorts before true, so an agreeing name leads, and the
    // complement reverses the order of compared, so 3 checksum bytes compared beat 1. The fewest
    // missing bytes decide last.
    return std::tuple(!cut.nameAgrees, ~cut.compared, cut.cutBy);
  };
  return *std::min_element(
      cuts.begin(), cuts.end(),
      [&](const FoundLayout& a, const FoundLayout& b) { return score(a) < score(b); });
}

ExitStatus reportCut(Report& report, const FoundLayout& cut) {
  const LayoutWords words = wordsOf(cut);
  FileResult& facts = report.facts();
  facts.layout = factsOf(words, cut.imageBytes, cut.chunks);
  // The whole chunks of a cut reading check, so the fault is told by the end and the trailer, not
  // by a count of bad chunks.
  facts.badChunks = 0;
  if (cut.layout.trailer) facts.trailerGood = false;
  facts.nameText = cut.nameAgrees ? NameText::ok : NameText::notChecked;
  // Positive for a file that ends early.
  facts.endOffBy = static_cast<std::int64_t>(cut.cutBy);
  const std::string early = "the file ends " + plural(cut.cutBy, "byte") + " early";
  report.line(early + " for " + describe(words) + ": " + cutEndWords(cut));
  return reportBad(report,
                   describe(words) + ", " + imageWords(cut.layout, cut.imageBytes, cut.chunks),
                   {early}, {});
}

ExitStatus reportUnconfirmedEnd(Report& report, const std::string& summary, bool standardInput) {
  FileResult& facts = report.facts();
  facts.endUnconfirmed = true;
  const std::string fits = "fits " + summary +
                           ", but nothing tells that the file ends there: cut after any of "
                           "its chunks, it would read the same";
  const std::string give = standardInput
                               ? "give -a 0 if it has no trailer, or the name it had with --name"
                               : "give -a 0 if it has no trailer, or check it under its final name";
  report.stopFile(fits);
  report.stopFile(give);
  // The facts carry both stop lines as one message, so a change to the wording reaches the two
  // outputs together.
  facts.message = fits + "; " + give;
  return kStopped;
}

ExitStatus reportSettled(Report& report, const UpgradeName& name, const FoundLayout& found,
                         const StoredBytes& last, EndKnown end) {
  const Layout& layout = found.layout;
  LayoutWords words = wordsOf(found);
  // When the records left the byte order open, the name's text may still tell it. That changes
  // just the words shown: the name check below gets the finder's own order and its orderTold, not
  // the order derived from the name.
  if (const auto order =
          found.orderTold ? std::nullopt : orderByName(name, layout, found.imageChecksum)) {
    words.layout.order = *order;
    words.orderTold = true;
  }
  const std::string summary =
      describe(words) + ", " + imageWords(layout, found.imageBytes, found.chunks);
  FileResult& facts = report.facts();
  facts.layout = factsOf(words, found.imageBytes, found.chunks);
  facts.badChunks = 0;
  if (layout.trailer) facts.trailerGood = true;
  const NameCheck named = checkNameText(name, layout, layout.trailer, last, found.imageChecksum,
                                        layout.order, found.orderTold);
  // Has to be set before reportGood, which takes NameText::ok as proof of where the file ends.
  facts.nameText = nameTextOf(named);
  if (!named.good) {
    report.line(named.line);
    reportBoundaryCut(report, name, layout, found.chunks);
    return reportBad(report, summary, {"name text disagrees"}, {});
  }
  return reportGood(report, summary, end);
}

void PrintingSink::badChunk(const BadChunk& chunk) {
  // Taken before the choice between printing and keeping, so the first bad chunk is in the facts
  // even if release() later leaves it unprinted as the effect of a shift.
  if (!report_.facts().firstBad) {
    report_.facts().firstBad = FirstBad{
        chunk.index,        chunk.imageStart,    chunk.length,
        chunk.recordOffset, hexOf(chunk.stored), checksumText(chunk.computed, chunk.order)};
  }
  if (!deferred_) {
    print(chunk);
  } else if (kept_.size() < kKeptBadChunks) {
    kept_.push_back(chunk);
  }
}

// Call it after finished(), since it may answer from the totals. With chunks 5, 9 and 30 kept and
// `before` 20, it prints two and returns 2; with 3000 bad and the 1024 kept all before the shift,
// it returns 3000. The count is of faults, not of printed lines, which print() limits.
std::uint64_t PrintingSink::release(std::uint64_t before) {
  std::uint64_t count = 0;
  for (const BadChunk& chunk : kept_) {
    // Stopping at the first later chunk relies on the chunks having come in rising index order.
    if (chunk.index >= before) break;
    print(chunk);
    ++count;
  }
  // Beyond those kept, all are counted as faults of their own.
  if (count == kept_.size()) count = totals_.badChunks;
  return count;
}

void PrintingSink::print(const BadChunk& chunk) {
  // Past the limit nothing happens, and shown_ stays at the number of lines really printed.
  if (shown_ < kShownBadChunks) {
    ++shown_;
    report_.line("chunk " + std::to_string(chunk.index) + " bad: image bytes " +
                 std::to_string(chunk.imageStart) + ".." +
                 std::to_string(chunk.imageStart + chunk.length - 1) + ", file offset " +
                 std::to_string(chunk.recordOffset) + ", stored " + hexOf(chunk.stored) +
                 ", computed " + checksumText(chunk.computed, chunk.order));
  }
}

std::vector<std::string> reportFindings(Report& report, const UpgradeName& name,
                                        const Layout& layout, const CheckTotals& totals,
                                        std::uint64_t shownBadChunks, const RecordFaults& faults) {
  std::vector<std::string> problems;
  // The faults count chunks bad of their own, while totals.badChunks also holds those a shift made
  // bad.
  const std::uint64_t badChunks = faults.badChunks;
  // With 25 bad chunks and 10 shown, the line speaks of 15 more.
  if (badChunks > shownBadChunks) {
    report.line(plural(badChunks - shownBadChunks, "more bad chunk"));
  }
  if (badChunks > 0) problems.push_back(plural(badChunks, "bad chunk"));
  const bool trailerBad = totals.trailer.present && !totals.trailer.good;
  if (!faults.shifts.empty()) {
    // The difference is what the shifts explain: 20 bad in all with 3 of their own leaves 17. The
    // total must not be below the own count, as the subtraction is unsigned.
    problems.push_back(shiftProblem(faults, totals.badChunks - badChunks, trailerBad));
  }
  if (!totals.sizeFits) {
    reportSize(report, totals);
    problems.push_back("size does not fit");
  }
  const TrailerResult& trailer = totals.trailer;
  if (trailer.present && !trailer.good) {
    report.line("trailer bad: file offset " + std::to_string(trailer.fileOffset) + ", stored " +
                hexOf(trailer.stored) + ", computed " +
                checksumText(trailer.computed, trailer.order));
    // With a shift, shiftProblem has already named the trailer as its effect; a second entry would
    // count one cause twice.
    if (faults.shifts.empty()) problems.push_back("bad trailer");
  }
  const NameCheck named = checkNameText(name, layout, trailer.present, trailer.stored,
                                        totals.imageChecksum, totals.order, totals.orderTold);
  FileResult& facts = report.facts();
  facts.badChunks = badChunks;
  if (trailer.present) facts.trailerGood = trailer.good;
  facts.nameText = nameTextOf(named);
  if (!named.good) {
    report.line(named.line);
    // A cut at a record boundary is suggested just when everything else checks, as another fault
    // would explain the name's disagreement too.
    if (badChunks == 0 && totals.badChunks == 0 && totals.sizeFits) {
      reportBoundaryCut(report, name, layout, totals.chunks);
    }
    problems.push_back("name text disagrees");
  }
  return problems;
}

std::string summaryOf(Report& report, const LayoutWords& words, const CheckTotals& totals) {
  // With a size that fits no image the image bytes read include the incomplete last chunk:
  // the chunks are those that hold them.
  const std::uint64_t chunks =
      totals.sizeFits ? totals.chunks : chunkCount(words.layout, totals.imageBytes);
  report.facts().layout = factsOf(words, totals.imageBytes, chunks);
  return describe(words) + ", " + imageWords(words.layout, totals.imageBytes, chunks);
}

void reportDiagnosis(Report& report, const UpgradeName& name, const LayoutWords& words,
                     const CheckTotals& totals, const std::vector<Shift>& shifts,
                     const StoredBytes& last) {
  FileResult& facts = report.facts();
  for (const Shift& shift : shifts) {
    report.line(shiftWords(shift));
    facts.shifts.push_back(shift);
  }
  // Empty when no distance can be told, and then no line is printed; whether shifts were found
  // goes into that answer.
  facts.endOffBy = endOffBy(name, words.layout, totals, last, !shifts.empty());
  if (facts.endOffBy) report.line(endWords(*facts.endOffBy, describe(words)));
}

// Joins problems with commas and sets the hint off with a semicolon: problems "1 bad chunk" and
// "bad trailer" with hint H give "bad: <summary>: 1 bad chunk, bad trailer; H". Without either,
// the colon goes too.
ExitStatus reportBad(Report& report, const std::string& summary,
                     const std::vector<std::string>& problems, const std::string& hint) {
  std::string joined;
  for (const std::string& problem : problems) joined += (joined.empty() ? "" : ", ") + problem;
  if (!hint.empty()) {
    joined += (joined.empty() ? "" : "; ") + hint;
    report.facts().hint = hint;
  }
  const std::string text = summary + (joined.empty() ? "" : ": " + joined);
  FileResult& facts = report.facts();
  // A message already there is not overwritten: it is extended when facts.nearest is set and
  // otherwise left alone, while the printed line below appears in each case.
  if (facts.message.empty()) {
    facts.message = text;
  } else if (facts.nearest) {
    facts.message += "; " + text;
  }
  report.line("bad: " + text);
  return kBad;
}

ExitStatus reportGood(Report& report, const std::string& summary, EndKnown end) {
  // An agreeing name text confirms the end even where the layout cannot, so both must fail before
  // the good verdict is withheld.
  if (!end.known && report.facts().nameText != NameText::ok) {
    return reportUnconfirmedEnd(report, summary, end.standardInput);
  }
  if (end.oneRecord) {
    report.facts().oneRecord = true;
    report.line("ok: " + summary +
                "; one record, taken as the image and its trailer (the first record of a "
                "longer file reads the same)");
    return kGood;
  }
  report.line("ok: " + summary);
  return kGood;
}

void reportExtracted(Report& report, std::uint64_t imageBytes, const std::string& path) {
  // The facts keep the path as given; the printed line takes it through shownName.
  report.facts().extracted = path;
  report.line(plural(imageBytes, "image byte") + " written to " + report::shownName(path));
}

}  // namespace tarvelmint::checker
