/*
 * Turns the results of a check into text lines and into the facts behind the JSON object. The
 * report functions take a Report, fill its facts and print through line() or stopFile(); those
 * that end the check return the exit status the caller passes on, the others let it go on. Small
 * builders such as describe(), plural() and settingsHint() supply the words, so text and JSON name
 * a layout from the same LayoutWords. stop() and stopFile() keep only the first message, so a
 * function with a longer message for the JSON sets it itself. finish() comes last, because it
 * prints the facts gathered until then.
 */
#include "checker/verdict_words.h"

#include <algorithm>
#include <cctype>

#include "report/shown_name.h"

namespace tarvelmint::checker {

namespace {

constexpr std::string_view kProgram = "tarvelmint-check: ";
// Bounds both the printed list and the layouts in the facts; the full count is told beside them.
constexpr std::size_t kListedLayouts = 10;

// Ignores case, so "1A2B3C4D" in a name matches "1a2b3c4d". The sizes are compared first because
// std::equal would otherwise read past a shorter b. The casts are needed because tolower is
// undefined for a negative char.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string kindName(ChecksumKind kind) {
  return kind == ChecksumKind::crc32 ? "crc32" : "sum32";
}

std::string orderName(ByteOrder order) {
  return order == ByteOrder::big ? "big-endian" : "little-endian";
}

// Names the options in which the fitting layouts differ: two give "-s or -a", three give "-s, -e
// or -a". With no difference marked it falls back to the pair "-s and -a", so the advice is never
// blank.
std::string settingsHint(const LayoutDifferences& differ) {
  std::vector<std::string> options;
  if (differ.section) options.push_back("-s");
  if (differ.order) options.push_back("-e");
  if (differ.trailer) options.push_back("-a");
  if (options.empty()) return "-s and -a";
  std::string text;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) text += i + 1 == options.size() ? " or " : ", ";
    text += options[i];
  }
  return text;
}

// The readings that fit, as many as the text lists, and how many fit.
void listLayouts(FileResult& facts, const std::vector<FoundLayout>& readings) {
  // Set before the loop can stop early: with 14 readings layoutsFit is 14 while layouts holds 10.
  facts.layoutsFit = readings.size();
  for (const FoundLayout& fits : readings) {
    if (facts.layouts.size() == kListedLayouts) break;
    facts.layouts.push_back(factsOf(wordsOf(fits), fits.imageBytes, fits.chunks));
    facts.layouts.back().cutBy = fits.cutBy;
  }
}

// How many different images the cut readings give: by size and checksum.
std::size_t cutImages(const std::vector<FoundLayout>& cuts) {
  std::size_t images = 0;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const auto same = [&](const FoundLayout& other) {
      return other.imageBytes == cuts[i].imageBytes && other.imageChecksum == cuts[i].imageChecksum;
    };
    // Adds 1 only when no earlier reading has the same size and checksum, so images A, B, A count
    // as 1 + 1 + 0 = 2.
    images += std::none_of(cuts.begin(), cuts.begin() + static_cast<std::ptrdiff_t>(i), same);
  }
  return images;
}

}  // namespace

// Stored bytes in file order, as the name text shows them.
std::string hexOf(const StoredBytes& bytes) {
  // Reading and writing in the same order cancel out, so the digits follow the stored bytes
  // whatever order the layout uses.
  return checksumText(checksumValue(bytes.data(), ByteOrder::little), ByteOrder::little);
}

std::string imageWords(const Layout& layout, std::uint64_t imageBytes, std::uint64_t chunks) {
  std::string text = plural(imageBytes, "image byte");
  if (layout.section != 0) text += " in " + plural(chunks, "chunk");
  return text;
}

NameText nameTextOf(const NameCheck& check) {
  // A check that compared nothing is still good by default, so good alone does not mean ok;
  // compared tells the two apart.
  if (!check.good) return NameText::disagrees;
  return check.compared ? NameText::ok : NameText::notChecked;
}

std::string hexByte(unsigned char value) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The std::string comes first so that + joins text; a bare literal plus a char would be pointer
  // arithmetic. For 0x1a the two indexes are 1 and 10.
  return std::string("0x") + kHex[value >> 4] + kHex[value & 0xf];
}

std::string plural(std::uint64_t count, std::string_view word) {
  // Only for words that take a plain "s"; zero is plural too, as in "0 chunks".
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

// The console is held by reference and must outlive the report. The file fact is copied from
// path_, as the parameter has been moved from.
Report::Report(const Console& console, std::string path, bool json)
    : console_(console), path_(std::move(path)), json_(json) {
  facts_.file = path_;
}

void Report::line(std::string_view text) const {
  // With JSON the text is dropped, so a caller must also put what matters into the facts.
  if (!json_) console_.out(report::shownName(path_) + ": " + std::string(text) + "\n");
}

ExitStatus Report::stop(std::string_view text) {
  // The first text stays as the JSON message; later calls still print on err, with JSON too.
  if (facts_.message.empty()) facts_.message = text;
  console_.err(std::string(kProgram) + report::oneLine(text) + "\n");
  return kStopped;
}

ExitStatus Report::stopFile(std::string_view text) {
  if (facts_.message.empty()) facts_.message = text;
  console_.err(std::string(kProgram) + report::shownName(path_) + ": " + report::oneLine(text) +
               "\n");
  return kStopped;
}

// The later tests win: unchecked over endUnconfirmed over ambiguous. These flags count only with
// kStopped, so one left set does not change an ok or bad verdict; kStopped without any of them is
// an error.
void Report::finish(ExitStatus status) const {
  if (!json_) return;
  Verdict verdict = Verdict::error;
  if (status == kGood) verdict = Verdict::ok;
  if (status == kBad) verdict = Verdict::bad;
  if (status == kStopped && facts_.ambiguous) verdict = Verdict::ambiguous;
  if (status == kStopped && facts_.endUnconfirmed) verdict = Verdict::unconfirmed;
  if (status == kStopped && facts_.unchecked) verdict = Verdict::unchecked;
  console_.out(jsonLine(facts_, verdict));
}

std::string describe(const LayoutWords& words) {
  const Layout& layout = words.layout;
  std::string text = kindName(layout.kind) + ", ";
  // Without chunks no section size can be told at all. With one chunk the size is a lower bound,
  // as in "section 1024 or more".
  if (words.anySection && words.chunks == 0) {
    text += "any section";
  } else if (layout.section == 0) {
    text += "section 0";
  } else {
    text += "section " + std::to_string(layout.section) + (words.anySection ? " or more" : "");
  }
  text += ", " + (words.orderTold ? orderName(layout.order) : std::string("either byte order"));
  text += layout.trailer ? ", trailer" : ", no trailer";
  return text;
}

LayoutWords wordsOf(const FoundLayout& found) {
  return {found.layout, found.orderTold, found.anySection, found.chunks};
}

LayoutFacts factsOf(const LayoutWords& words, std::uint64_t imageBytes, std::uint64_t chunks) {
  const Layout& layout = words.layout;
  LayoutFacts facts{layout.kind, layout.section, words.anySection, std::nullopt, layout.trailer,
                    imageBytes,  chunks};
  // Stays empty when nothing told the order, so that the JSON does not present a guess as a
  // finding.
  if (words.orderTold) facts.order = layout.order;
  return facts;
}

// Has three outcomes: not compared (good, no line), compared and right, compared and wrong. Where
// a comparison is made, line is filled even when the text is right, so use it only when good is
// false.
NameCheck checkNameText(const UpgradeName& name, const Layout& layout, bool trailerPresent,
                        const StoredBytes& trailer, std::uint32_t imageChecksum, ByteOrder order,
                        bool orderTold) {
  NameCheck check;
  if (name.malformedText) {
    // A final name holds exactly 8 hex digits: whatever else is there cannot be right.
    check.good = false;
    check.compared = true;
    check.line = "name text [" + *name.malformedText + "] is not 8 hex digits";
    return check;
  }
  if (!name.text) return check;
  if (layout.trailer) {
    if (!trailerPresent) return check;  // the size finding says enough
    // With a trailer the name repeats the trailer's stored bytes, so the image checksum and the
    // byte order play no part here.
    const std::string expected = hexOf(trailer);
    check.compared = true;
    check.good = sameText(*name.text, expected);
    check.line = "name text " + *name.text + " is not the trailer " + expected;
    return check;
  }
  const std::string expected = checksumText(imageChecksum, order);
  // With nothing that tells the order, the other order's text is as good.
  const ByteOrder other = order == ByteOrder::big ? ByteOrder::little : ByteOrder::big;
  check.compared = true;
  // For checksum 0x01020304 with the order unknown, both "01020304" and "04030201" pass. The
  // finding below still quotes only the text in the given order.
  check.good = sameText(*name.text, expected) ||
               (!orderTold && sameText(*name.text, checksumText(imageChecksum, other)));
  check.line = "name text " + *name.text + " is not the image checksum " + expected;
  return check;
}

std::optional<ByteOrder> orderByName(const UpgradeName& name, const Layout& layout,
                                     std::uint32_t imageChecksum) {
  if (layout.trailer || !name.text) return std::nullopt;
  const bool little = sameText(*name.text, checksumText(imageChecksum, ByteOrder::little));
  const bool big = sameText(*name.text, checksumText(imageChecksum, ByteOrder::big));
  // Equal means neither order matches, or both do because the checksum reads the same in either,
  // such as 0x11111111; in both cases the name tells nothing.
  if (little == big) return std::nullopt;
  return little ? ByteOrder::little : ByteOrder::big;
}

ExitStatus reportNoKind(Report& report, bool standardInput) {
  if (standardInput) {
    return report.stopFile(
        "standard input has no name to show the checksum kind; "
        "give -t sum32 or -t crc32");
  }
  return report.stopFile(
      "the name shows no checksum kind (base.KIND or base.KIND[text]); "
      "give -t sum32 or -t crc32");
}

ExitStatus reportUnknownKind(Report& report, const std::string& type, bool given) {
  return report.stopFile("unknown checksum kind " + type + (given ? "" : " in the name") +
                         "; give -t sum32 or -t crc32");
}

std::string readingWords(const FoundLayout& reading) {
  std::string text = describe(wordsOf(reading));
  if (reading.cutBy > 0) text += ", its last " + plural(reading.cutBy, "byte") + " missing";
  return text;
}

ExitStatus reportSeveral(Report& report, const FinderResult& result, std::size_t images,
                         const std::vector<FoundLayout>& cuts) {
  FileResult& facts = report.facts();
  facts.ambiguous = true;
  std::vector<FoundLayout> readings = result.layouts;
  readings.insert(readings.end(), cuts.begin(), cuts.end());
  listLayouts(facts, readings);
  // Zero means unknown and must stay so, not become the count of the cuts alone. The sum holds
  // because a cut reading gives another image than any whole one: 2 whole images and 1 cut image
  // make 3.
  if (images > 0) images += cutImages(cuts);
  if (images > 0) facts.images = images;
  // Cut readings can share their settings with others, so single differing options are not enough
  // to choose; the whole layout is asked for.
  const std::string hint = cuts.empty() ? settingsHint(result.differ) : "-s and -a";
  const std::string fit = std::to_string(readings.size()) +
                          (cuts.empty() ? " layouts" : " readings") + " fit and give " +
                          (images > 1 ? std::to_string(images) + " " : "") + "different images";
  // Set before the first stopFile(), which would otherwise store only the heading with its colon
  // as the message.
  facts.message = fit + "; give " + hint + " to choose one";
  report.stopFile(fit + ":");
  const std::size_t listed = std::min(readings.size(), kListedLayouts);
  for (std::size_t i = 0; i < listed; ++i) {
    const FoundLayout& candidate = readings[i];
    report.stopFile("  " + readingWords(candidate) + ": " +
                    imageWords(candidate.layout, candidate.imageBytes, candidate.chunks));
  }
  // With 14 readings ten are listed and this says "and 4 more".
  if (listed < readings.size()) {
    report.stopFile("  and " + std::to_string(readings.size() - listed) + " more");
  }
  return report.stopFile("give " + hint + " to choose one");
}

void reportSameImage(Report& report, const FinderResult& result) {
  report.line(std::to_string(result.layouts.size()) + " layouts fit and give the same image:");
  // Prints all the layouts, while the list in the facts stops at kListedLayouts.
  for (const FoundLayout& fits : result.layouts) report.line("  " + describe(wordsOf(fits)));
  listLayouts(report.facts(), result.layouts);
  report.facts().images = 1;
}

ExitStatus reportNoneFits(Report& report, const std::string& type, const CheckOptions& options,
                          const std::string& hint) {
  // The kind in the name that checks: a wrong -t, not damage.
  const bool kindHint = hint.starts_with("the name says ");
  const std::string text =
      "no " + type + " layout fits" +
      (kindHint ? ""
                : std::string(": damaged, or not an upgrade file") +
                      (options.section ? "" : " (with -s and -a the check names the bad chunks)")) +
      (hint.empty() ? "" : "; " + hint);
  FileResult& facts = report.facts();
  if (!hint.empty()) facts.hint = hint;
  // An earlier message is kept for the JSON, while the printed line carries this text in any case.
  if (facts.message.empty()) facts.message = text;
  report.line("bad: " + text);
  return kBad;
}

ExitStatus reportUnchecked(Report& report, const std::string& type, bool standardInput) {
  FileResult& facts = report.facts();
  facts.unchecked = true;
  const std::string nothing = "nothing in it checks as " + type +
                              ", and nothing disagrees: a raw image, a file without checksums "
                              "(section 0, no trailer), or not an upgrade file";
  const std::string give =
      std::string("give -s 0 -a 0 to take it as an image without checksums, ") +
      (standardInput ? "or the name it had with --name" : "or check it under its final name");
  report.stopFile(nothing);
  report.stopFile(give);
  // Replaces what the first stopFile() may have stored, so that the JSON has both the finding and
  // the advice in one message.
  facts.message = nothing + "; " + give;
  return kStopped;
}

ExitStatus reportNoBytes(Report& report, const UpgradeName& name, bool standardInput) {
  FileResult& facts = report.facts();
  // Nothing is compared here: any text in the name counts as wrong, so the caller must already
  // know it is not that of an empty image. Malformed text is shown in brackets.
  if (name.malformedText || name.text) {
    const std::string text = name.malformedText ? "[" + *name.malformedText + "]" : *name.text;
    facts.nameText = NameText::disagrees;
    facts.message = "no bytes arrived; the name text " + text + " is not that of an empty image";
    report.line("bad: " + facts.message);
    return kBad;
  }
  facts.endUnconfirmed = true;
  const std::string give = standardInput
                               ? "give -a 0 if it is an empty image without a trailer, or the "
                                 "name it had with --name"
                               : "give -a 0 if it is an empty image without a trailer";
  report.stopFile("no bytes arrived");
  report.stopFile(give);
  facts.message = "no bytes arrived; " + give;
  return kStopped;
}

void reportNearest(Report& report, const std::string& type, const Layout& nearest) {
  const std::string text =
      "no " + type + " layout fits; the nearest is " + describe({nearest, true, false, 0});
  // The nearest layout is described with its order told and one exact section, since the check
  // goes on against just that layout. The line has no "bad:", as the verdict is still to come.
  report.facts().nearest = true;
  report.facts().message = text;
  report.line(text);
}

// Looks only at options that were given and whose value differs from the layout found. Each
// difference adds one entry to both lists, so an empty first list means there is nothing to
// suggest.
std::string withoutOptionsWords(const CheckOptions& options, const FoundLayout& found,
                                const Layout& used) {
  std::vector<std::string> as;
  std::vector<std::string> without;
  // A found layout that stands for every section from 1024 on already covers a used section of
  // 4096, so -s is not blamed; a used section of 512 lies below it and is.
  if (options.section && found.layout.section != used.section &&
      !(found.anySection && used.section >= found.layout.section)) {
    as.push_back("section " + std::to_string(found.layout.section));
    without.push_back("-s");
  }
  // An order that nothing told cannot contradict the one given with -e.
  if (options.order && found.orderTold && found.layout.order != used.order) {
    as.push_back(orderName(found.layout.order));
    without.push_back("-e");
  }
  if (options.trailer && found.layout.trailer != used.trailer) {
    as.push_back(found.layout.trailer ? "trailer" : "no trailer");
    without.push_back("-a");
  }
  if (as.empty()) return {};
  std::string text = "checks ok as ";
  for (std::size_t i = 0; i < as.size(); ++i) text += (i == 0 ? "" : ", ") + as[i];
  text += " without ";
  // Two options give "without -s and -e", three give "without -s, -e and -a".
  for (std::size_t i = 0; i < without.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == without.size() ? " and " : ", ") + without[i];
  }
  return text;
}

}  // namespace tarvelmint::checker
