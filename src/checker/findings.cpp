#include "checker/findings.h"

#include "checker/diagnosis.h"
#include "report/shown_name.h"

namespace tarvelmint::checker {

namespace {

constexpr std::uint64_t kShownBadChunks = 10;

// The file size finding, when the size does not fit.
void reportSize(Report& report, const CheckTotals& totals) {
  report.facts().tooLongBy = totals.tooLongBy;
  report.facts().tooShortBy = totals.tooShortBy;
  const std::string size = "file size " + std::to_string(totals.fileBytes) + ": ";
  if (totals.tooLongBy && totals.tooShortBy) {
    report.line(size + plural(*totals.tooLongBy, "byte") + " too long or " +
                plural(*totals.tooShortBy, "byte") + " too short for the layout");
  } else if (totals.tooShortBy) {
    report.line(size + plural(*totals.tooShortBy, "byte") + " too short for the layout");
  } else if (totals.tooLongBy) {
    report.line(size + plural(*totals.tooLongBy, "byte") + " too long for the layout");
  }
}

}  // namespace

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
  facts.message = fits + "; " + give;
  return kStopped;
}

ExitStatus reportSettled(Report& report, const UpgradeName& name, const FoundLayout& found,
                         const StoredBytes& last, EndKnown end) {
  const Layout& layout = found.layout;
  LayoutWords words = wordsOf(found);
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
  facts.nameText = nameTextOf(named);
  if (!named.good) {
    report.line(named.line);
    return reportBad(report, summary, {"name text disagrees"}, {});
  }
  return reportGood(report, summary, end);
}

void PrintingSink::badChunk(const BadChunk& chunk) {
  if (!report_.facts().firstBad) {
    report_.facts().firstBad = FirstBad{
        chunk.index,        chunk.imageStart,    chunk.length,
        chunk.recordOffset, hexOf(chunk.stored), checksumText(chunk.computed, chunk.order)};
  }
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
                                        std::uint64_t shownBadChunks) {
  std::vector<std::string> problems;
  if (totals.badChunks > shownBadChunks) {
    report.line(plural(totals.badChunks - shownBadChunks, "more bad chunk"));
  }
  if (totals.badChunks > 0) problems.push_back(plural(totals.badChunks, "bad chunk"));
  if (!totals.sizeFits) {
    reportSize(report, totals);
    problems.push_back("size does not fit");
  }
  const TrailerResult& trailer = totals.trailer;
  if (trailer.present && !trailer.good) {
    report.line("trailer bad: file offset " + std::to_string(trailer.fileOffset) + ", stored " +
                hexOf(trailer.stored) + ", computed " +
                checksumText(trailer.computed, trailer.order));
    problems.push_back("bad trailer");
  }
  const NameCheck named = checkNameText(name, layout, trailer.present, trailer.stored,
                                        totals.imageChecksum, totals.order, totals.orderTold);
  FileResult& facts = report.facts();
  facts.badChunks = totals.badChunks;
  if (trailer.present) facts.trailerGood = trailer.good;
  facts.nameText = nameTextOf(named);
  if (!named.good) {
    report.line(named.line);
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
  facts.endOffBy = endOffBy(name, words.layout, totals, last, !shifts.empty());
  if (facts.endOffBy) report.line(endWords(*facts.endOffBy, describe(words)));
}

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
  if (facts.message.empty()) {
    facts.message = text;
  } else if (facts.nearest) {
    facts.message += "; " + text;
  }
  report.line("bad: " + text);
  return kBad;
}

ExitStatus reportGood(Report& report, const std::string& summary, EndKnown end) {
  if (!end.known && report.facts().nameText != NameText::ok) {
    return reportUnconfirmedEnd(report, summary, end.standardInput);
  }
  report.line("ok: " + summary);
  return kGood;
}

void reportExtracted(Report& report, std::uint64_t imageBytes, const std::string& path) {
  report.facts().extracted = path;
  report.line(plural(imageBytes, "image byte") + " written to " + report::shownName(path));
}

}  // namespace tarvelmint::checker
