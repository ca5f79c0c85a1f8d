#include "checker/check_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "checker/check_report.h"
#include "checker/check_stream.h"
#include "checker/layout_finder.h"
#include "checker/temporary_file.h"
#include "checksum/crc32.h"
#include "layout/names.h"
#include "layout/upgrade_layout.h"
#include "platform/file_io.h"

namespace tarvelmint::checker {

namespace {

constexpr std::string_view kProgram = "tarvelmint-check: ";
constexpr std::uint64_t kShownBadChunks = 10;
constexpr std::size_t kListedLayouts = 10;

std::string failureText(std::string_view operation, std::string_view path,
                        const std::string& reason) {
  return std::string(operation) + " " + std::string(path) + ": " + reason;
}

std::string plural(std::uint64_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

// Stored bytes in file order, as the name text shows them.
std::string hexOf(const StoredBytes& bytes) {
  return checksumText(checksumValue(bytes.data(), ByteOrder::little), ByteOrder::little);
}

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

// How a layout is printed: "crc32, section 1024, little-endian, trailer".
struct LayoutWords {
  Layout layout;
  bool orderTold = true;
  bool anySection = false;  // one chunk or none: every section from layout.section on
  std::uint64_t chunks = 0;
};

std::string describe(const LayoutWords& words) {
  const Layout& layout = words.layout;
  std::string text = kindName(layout.kind) + ", ";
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

std::string imageWords(const Layout& layout, std::uint64_t imageBytes, std::uint64_t chunks) {
  std::string text = plural(imageBytes, "image byte");
  if (layout.section != 0) text += " in " + plural(chunks, "chunk");
  return text;
}

// Closes an open file when the check of it ends, however it ends; standard input stays open.
class Closer {
 public:
  explicit Closer(platform::FileHandle file, bool keep = false) : file_(file), keep_(keep) {}
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer() {
    if (!keep_) platform::closeFile(file_);
  }

 private:
  platform::FileHandle file_;
  bool keep_;
};

// The file's lines on out and its diagnostics on err; with JSON, the lines give way to one
// object made of the facts gathered meanwhile, printed by finish().
class Report {
 public:
  Report(const Console& console, std::string path, bool json)
      : console_(console), path_(std::move(path)), json_(json) {
    facts_.file = path_;
  }

  void line(std::string_view text) const {
    if (!json_) console_.out(path_ + ": " + std::string(text) + "\n");
  }
  ExitStatus stop(std::string_view text) {
    if (facts_.message.empty()) facts_.message = text;
    console_.err(std::string(kProgram) + std::string(text) + "\n");
    return kStopped;
  }
  // A diagnostic about the file itself: "tarvelmint-check: <path>: ...".
  ExitStatus stopFile(std::string_view text) {
    if (facts_.message.empty()) facts_.message = text;
    return stop(path_ + ": " + std::string(text));
  }

  FileResult& facts() { return facts_; }

  // The JSON object, when that is the output.
  void finish(ExitStatus status) const {
    if (!json_) return;
    Verdict verdict = Verdict::error;
    if (status == kGood) verdict = Verdict::ok;
    if (status == kBad) verdict = Verdict::bad;
    if (status == kStopped && facts_.ambiguous) verdict = Verdict::ambiguous;
    console_.out(jsonLine(facts_, verdict));
  }

 private:
  const Console& console_;
  std::string path_;
  bool json_;
  FileResult facts_;
};

LayoutFacts factsOf(const LayoutWords& words, std::uint64_t imageBytes, std::uint64_t chunks) {
  const Layout& layout = words.layout;
  LayoutFacts facts{layout.kind, layout.section, words.anySection, std::nullopt, layout.trailer,
                    imageBytes,  chunks};
  if (words.orderTold) facts.order = layout.order;
  return facts;
}

// Prints the bad chunks as they come (the first ten) and keeps the totals.
class PrintingSink : public CheckSink {
 public:
  PrintingSink(Report& report, TemporaryFile* image) : report_(report), image_(image) {}

  void badChunk(const BadChunk& chunk) override {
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

// What one pass over the file read: the system's reason when a read failed, whether the file
// changed while it was read, and the file's size and time when the pass began.
struct PassRead {
  std::optional<std::string> failure;
  bool changed = false;
  bool versioned = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::uint64_t bytes = 0;  // taken in the pass
};

constexpr std::string_view kChanged = "the file changed while it was read";

// Every byte of the file, in order, to `feed` (until it returns false).
template <class Feed>
PassRead readAll(platform::FileHandle file, Feed&& feed) {
  platform::InputStream stream = platform::openInputStream(file);
  PassRead read;
  read.versioned = stream.versioned;
  read.size = stream.startSize;
  read.modified = stream.startModified;
  while (true) {
    const platform::Lent lent = platform::nextBytes(stream);
    if (!lent.status.ok) {
      read.failure = lent.status.reason;
      break;
    }
    if (lent.bytes.empty()) break;
    read.bytes += lent.bytes.size();
    if (!feed(lent.bytes)) break;
  }
  read.changed = !platform::checkUnchanged(stream).ok;
  platform::closeInputStream(stream);
  return read;
}

// Whether two whole passes read the same version of the file.
bool sameVersion(const PassRead& a, const PassRead& b) {
  return a.versioned == b.versioned && a.size == b.size && a.modified == b.modified &&
         a.bytes == b.bytes;
}

// The last 4 bytes seen, for the trailer of a file read only once.
struct LastBytes {
  StoredBytes bytes{};
  void take(Bytes more) {
    for (const std::byte b : more.last(std::min<std::size_t>(more.size(), 4))) {
      std::copy(bytes.begin() + 1, bytes.end(), bytes.begin());
      bytes[3] = b;
    }
  }
};

// Whether the text in the name is right; good when the name has none or it cannot be compared.
struct NameCheck {
  bool good = true;
  bool compared = false;
  std::string line;  // the finding, when bad
};

NameText nameTextOf(const NameCheck& check) {
  if (!check.good) return NameText::disagrees;
  return check.compared ? NameText::ok : NameText::notChecked;
}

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
  check.good = sameText(*name.text, expected) ||
               (!orderTold && sameText(*name.text, checksumText(imageChecksum, other)));
  check.line = "name text " + *name.text + " is not the image checksum " + expected;
  return check;
}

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

LayoutWords wordsOf(const FoundLayout& found) {
  return {found.layout, found.orderTold, found.anySection, found.chunks};
}

// Lists the layouts that fit (the first ten) and asks for the options that tell them apart;
// `images`: how many different images they give, when known (else 0).
ExitStatus reportSeveral(Report& report, const FinderResult& result, std::size_t images) {
  FileResult& facts = report.facts();
  facts.ambiguous = true;
  for (const FoundLayout& candidate : result.layouts) {
    facts.layouts.push_back(factsOf(wordsOf(candidate), candidate.imageBytes, candidate.chunks));
  }
  const std::string fit = std::to_string(result.layouts.size()) + " layouts fit and give " +
                          (images > 1 ? std::to_string(images) + " " : "") + "different images";
  facts.message = fit + "; give " + settingsHint(result.differ) + " to choose one";
  report.stopFile(fit + ":");
  const std::size_t listed = std::min(result.layouts.size(), kListedLayouts);
  for (std::size_t i = 0; i < listed; ++i) {
    const FoundLayout& candidate = result.layouts[i];
    report.stopFile("  " + describe(wordsOf(candidate)) + ": " +
                    imageWords(candidate.layout, candidate.imageBytes, candidate.chunks));
  }
  if (listed < result.layouts.size()) {
    report.stopFile("  and " + std::to_string(result.layouts.size() - listed) + " more");
  }
  return report.stopFile("give " + settingsHint(result.differ) + " to choose one");
}

// A file the finder read to the end and settled on one layout: it followed every record, the
// size and the trailer, and knows the image checksum; only the name text is left to compare.
ExitStatus reportSettled(Report& report, const UpgradeName& name, const FoundLayout& found,
                         const StoredBytes& last) {
  const Layout& layout = found.layout;
  const std::string summary =
      describe(wordsOf(found)) + ", " + imageWords(layout, found.imageBytes, found.chunks);
  FileResult& facts = report.facts();
  facts.layout = factsOf(wordsOf(found), found.imageBytes, found.chunks);
  facts.badChunks = 0;
  if (layout.trailer) facts.trailerGood = true;
  const NameCheck named = checkNameText(name, layout, layout.trailer, last, found.imageChecksum,
                                        layout.order, found.orderTold);
  facts.nameText = nameTextOf(named);
  if (!named.good) {
    report.line(named.line);
    report.line("bad: " + summary + ": name text disagrees");
    return kBad;
  }
  report.line("ok: " + summary);
  return kGood;
}

// Counts what a check pass finds, for comparing layouts.
class CountingSink : public CheckSink {
 public:
  void badChunk(const BadChunk&) override { ++badChunks_; }
  void finished(const CheckTotals& totals) override { totals_ = totals; }
  const CheckTotals& totals() const { return totals_; }

 private:
  std::uint64_t badChunks_ = 0;
  CheckTotals totals_;
};

// Fingerprints the image a layout gives: its size, CRC-32 and a 64-bit FNV-1a hash.
class FingerprintSink : public CheckSink {
 public:
  void badChunk(const BadChunk&) override { good_ = false; }
  void image(Bytes bytes) override {
    crc_ = crc32Update(crc_, bytes);
    for (const std::byte b : bytes) hash_ = (hash_ ^ std::to_integer<std::uint64_t>(b)) * kPrime;
    size_ += bytes.size();
  }
  bool wantsImage() const override { return true; }
  void finished(const CheckTotals& totals) override { good_ = good_ && totals.good(); }
  bool same(const FingerprintSink& other) const {
    return good_ && other.good_ && size_ == other.size_ && crc_ == other.crc_ &&
           hash_ == other.hash_;
  }

 private:
  static constexpr std::uint64_t kPrime = 0x100000001b3;
  bool good_ = true;
  std::uint64_t size_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t hash_ = 0xcbf29ce484222325;
};

// Writes the image of the layout the finder guesses while it reads, and notes any fault.
class GuessSink : public CheckSink {
 public:
  explicit GuessSink(TemporaryFile& image) : image_(image) {}
  void badChunk(const BadChunk&) override { bad_ = true; }
  void image(Bytes bytes) override { image_.write(bytes); }
  bool wantsImage() const override { return true; }
  void finished(const CheckTotals& totals) override { totals_ = totals; }
  // The guess read the whole file as good and its image was written.
  bool held() const { return !bad_ && totals_ && totals_->good() && image_.failure().empty(); }
  const CheckTotals& totals() const { return *totals_; }

 private:
  TemporaryFile& image_;
  bool bad_ = false;
  std::optional<CheckTotals> totals_;
};

// One pass over a re-readable source with a check stream per layout; what stops the check
// (kChanged, or a failure with the system's reason) when the pass could not be made.
template <class Sink>
std::optional<std::string> checkEach(const std::string& path, platform::FileHandle source,
                                     const std::vector<Layout>& layouts,
                                     const std::vector<bool>& ordersKnown,
                                     std::vector<Sink>& sinks) {
  if (const platform::Status rewound = platform::rewindInput(source); !rewound.ok) {
    return failureText("seek", path, rewound.reason);
  }
  sinks.assign(layouts.size(), Sink{});
  std::vector<std::unique_ptr<CheckStream>> streams;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    streams.push_back(std::make_unique<CheckStream>(layouts[i], ordersKnown[i], sinks[i]));
  }
  const PassRead read = readAll(source, [&](Bytes bytes) {
    for (auto& stream : streams) stream->feed(bytes);
    return true;
  });
  if (read.changed) return std::string(kChanged);
  if (read.failure) return failureText("read", path, *read.failure);
  for (auto& stream : streams) stream->finish();
  return std::nullopt;
}

// Most layouts whose images are compared in one pass.
constexpr std::size_t kComparedLayouts = 64;

// How many different images the layouts the finder found give (zeros read the same in many
// sections), by a fingerprint of each one's image; 0 when there are too many to compare.
std::optional<std::string> countImages(const std::string& path, platform::FileHandle source,
                                       const FinderResult& result, std::size_t& images) {
  images = 0;
  if (result.layouts.size() > kComparedLayouts) return std::nullopt;
  std::vector<Layout> layouts;
  std::vector<bool> ordersKnown;
  for (const FoundLayout& layout : result.layouts) {
    layouts.push_back(layout.layout);
    ordersKnown.push_back(layout.orderTold);
  }
  std::vector<FingerprintSink> sinks;
  if (auto failure = checkEach(path, source, layouts, ordersKnown, sinks)) return failure;
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    const auto sameAsThis = [&](const FingerprintSink& sink) { return sink.same(sinks[i]); };
    images +=
        std::none_of(sinks.begin(), sinks.begin() + static_cast<std::ptrdiff_t>(i), sameAsThis);
  }
  return std::nullopt;
}

// Of the layouts that came close, the one the file is nearest to: the fewest bad records
// (chunks and trailer), then a size that fits, then a name text that agrees.
std::optional<std::string> nearestOf(const std::string& path, platform::FileHandle source,
                                     const UpgradeName& name, const std::vector<Layout>& layouts,
                                     std::size_t& nearest) {
  nearest = 0;
  std::vector<CountingSink> sinks;
  const std::vector<bool> ordersKnown(layouts.size(), true);
  if (auto failure = checkEach(path, source, layouts, ordersKnown, sinks)) return failure;
  const auto score = [&](std::size_t i) {
    const CheckTotals& totals = sinks[i].totals();
    const TrailerResult& trailer = totals.trailer;
    const bool named = checkNameText(name, layouts[i], trailer.present, trailer.stored,
                                     totals.imageChecksum, totals.order, totals.orderTold)
                           .good;
    return std::tuple(totals.badChunks + (trailer.present && !trailer.good), !totals.sizeFits,
                      !named);
  };
  for (std::size_t i = 1; i < layouts.size(); ++i) {
    if (score(i) < score(nearest)) nearest = i;
  }
  return std::nullopt;
}

// For a file that checks bad with settings given: the one layout that fits it without them,
// as the words for the verdict ("checks ok as section 4096 without -s"), if there is one.
std::string withoutOptionsHint(platform::FileHandle source, const CheckOptions& options,
                               const FinderSettings& base, const Layout& used) {
  if (!options.section && !options.order && !options.trailer) return {};
  if (!platform::rewindInput(source).ok) return {};
  LayoutFinder finder(base);
  const PassRead read = readAll(source, [&](Bytes bytes) {
    finder.feed(bytes);
    return true;
  });
  if (read.failure || read.changed) return {};
  const FinderResult result = finder.finish();
  if (result.outcome != FinderOutcome::one) return {};
  const FoundLayout& found = result.layouts.front();
  if (base.nameChecksum && !found.nameAgrees) return {};
  std::vector<std::string> as;
  std::vector<std::string> without;
  if (options.section && found.layout.section != used.section &&
      !(found.anySection && used.section >= found.layout.section)) {
    as.push_back("section " + std::to_string(found.layout.section));
    without.push_back("-s");
  }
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
  for (std::size_t i = 0; i < without.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == without.size() ? " and " : ", ") + without[i];
  }
  return text;
}

// Prints what the check pass found beyond the bad chunks it printed itself; returns the
// problems for the summary line.
std::vector<std::string> reportFindings(Report& report, const UpgradeName& name,
                                        const Layout& layout, const CheckTotals& totals,
                                        std::uint64_t shownBadChunks) {
  std::vector<std::string> problems;
  if (totals.badChunks > shownBadChunks) {
    report.line(plural(totals.badChunks - shownBadChunks, "more bad chunk"));
  }
  if (totals.badChunks > 0) problems.push_back(plural(totals.badChunks, "bad chunk"));
  if (!totals.sizeFits) {
    const std::string size = "file size " + std::to_string(totals.fileBytes) + ": ";
    if (totals.tooLongBy && totals.tooShortBy) {
      report.line(size + plural(*totals.tooLongBy, "byte") + " too long or " +
                  plural(*totals.tooShortBy, "byte") + " too short for the layout");
    } else if (totals.tooShortBy) {
      report.line(size + plural(*totals.tooShortBy, "byte") + " too short for the layout");
    } else if (totals.tooLongBy) {
      report.line(size + plural(*totals.tooLongBy, "byte") + " too long for the layout");
    }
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

// The check of one file, its lines printed and its facts gathered as it goes.
ExitStatus checkInto(const std::string& path, const CheckOptions& options, Report& report) {
  const bool standardInput = path == "-";
  const UpgradeName name = standardInput ? UpgradeName{} : parseUpgradeName(path);
  const std::string type = options.type.value_or(name.kind);
  if (type.empty()) {
    if (standardInput) {
      return report.stopFile(
          "standard input has no name to show the checksum kind; "
          "give -t sum32 or -t crc32");
    }
    return report.stopFile(
        "the name shows no checksum kind (base.KIND or base.KIND[text]); "
        "give -t sum32 or -t crc32");
  }
  const ChecksumKind kind = checksumKindOf(type);
  if (kind == ChecksumKind::unknown) {
    return report.stopFile("unknown checksum kind " + type + (options.type ? "" : " in the name") +
                           "; give -t sum32 or -t crc32");
  }
  report.facts().kind = kind;

  const platform::Opened input =
      standardInput ? platform::standardInput() : platform::openInput(path);
  if (!input.status.ok) return report.stop(failureText("open", path, input.status.reason));
  const Closer closer(input.file, standardInput);

  // Standard input is read once, as a pipe is, even when it is a file: it need not start at
  // the file's first byte.
  const platform::Regular regular =
      standardInput ? platform::Regular{} : platform::isRegularFile(input.file);
  if (!regular.status.ok) return report.stop(failureText("stat", path, regular.status.reason));

  if (options.extract) {
    const platform::SameFile same = platform::isSameFileAs(input.file, *options.extract);
    if (!same.status.ok) {
      return report.stop(failureText("stat", *options.extract, same.status.reason));
    }
    if (same.same) {
      return report.stop("the image " + *options.extract + " is the upgrade file " + path +
                         "; nothing was written");
    }
  }

  // What the check pass reads: the file, or what was kept of a pipe.
  platform::FileHandle source = input.file;
  bool rereadable = regular.regular;
  TemporaryFile spool;
  std::optional<Closer> spoolCloser;

  FinderSettings settings;
  settings.kind = kind;
  if (name.text && name.text->size() == 8 &&
      std::all_of(name.text->begin(), name.text->end(),
                  [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    std::uint32_t text = 0;
    std::from_chars(name.text->data(), name.text->data() + name.text->size(), text, 16);
    settings.nameChecksum = text;
  }
  if (regular.regular) {
    const platform::FileSize size = platform::sizeOfOpenFile(input.file);
    if (!size.status.ok) return report.stop(failureText("stat", path, size.status.reason));
    settings.fileSize = static_cast<std::uint64_t>(size.size);
  }
  // The finder without any given setting, for telling a wrong option from a damaged file.
  const FinderSettings unbound = settings;

  // The layout: given in full, or found in the bytes.
  Layout layout{kind, options.order.value_or(ByteOrder::little),
                sectionOf(options.section.value_or(0)), options.trailer.value_or(true)};
  bool orderKnown = options.order.has_value();
  std::optional<FoundLayout> found;
  std::optional<PassRead> finderPass;
  // With -x, the image of the one layout the finder follows is written in the finder's pass:
  // kept when that layout is the answer, so that the file is read once; else a pass follows.
  TemporaryFile guessImage;
  std::optional<CheckTotals> guessed;
  if (!options.section || !options.trailer) {
    // A pipe cannot be read twice: to extract from it, its bytes are kept beside the image
    // until the layout is known.
    if (!regular.regular && options.extract) {
      if (auto failure = spool.create(*options.extract)) return report.stop(*failure);
    }
    if (options.section) settings.section = sectionOf(*options.section);
    settings.order = options.order;
    settings.trailer = options.trailer;
    LayoutFinder finder(settings);
    LastBytes last;
    const bool spooling = !regular.regular && options.extract;
    bool guessing = regular.regular && options.extract;
    std::optional<FoundLayout> guess;
    GuessSink guessSink(guessImage);
    std::optional<CheckStream> guessStream;
    finderPass = readAll(input.file, [&](Bytes bytes) {
      finder.feed(bytes);
      last.take(bytes);
      if (spooling) spool.write(bytes);
      if (guessing) {
        // Guessed after the first piece, or not at all.
        guessing = false;
        guess = finder.onlyFollowed();
        if (guess && !guessImage.create(*options.extract)) {
          guessStream.emplace(guess->layout, options.order || guess->orderTold, guessSink);
        }
      }
      if (guessStream) guessStream->feed(bytes);
      return spool.failure().empty();
    });
    if (guessStream) guessStream->finish();
    // The size the finder went by is the size the pass began with, and stayed.
    if (finderPass->changed ||
        (settings.fileSize && finderPass->versioned && finderPass->size != *settings.fileSize)) {
      return report.stopFile(kChanged);
    }
    if (finderPass->failure) return report.stop(failureText("read", path, *finderPass->failure));
    if (spooling) {
      if (auto closed = spool.close()) return report.stop(*closed);
      const platform::Opened kept = platform::openInput(spool.temporaryName());
      if (!kept.status.ok) {
        return report.stop(failureText("open", spool.temporaryName(), kept.status.reason));
      }
      spoolCloser.emplace(kept.file);
      source = kept.file;
      rereadable = true;
    }
    const FinderResult result = finder.finish();

    std::size_t images = 0;
    if (result.outcome == FinderOutcome::several && rereadable) {
      if (auto failure = countImages(path, source, result, images)) {
        return *failure == kChanged ? report.stopFile(kChanged) : report.stop(*failure);
      }
    }
    switch (result.outcome) {
      case FinderOutcome::several:
        if (images != 1) return reportSeveral(report, result, images);
        report.line(std::to_string(result.layouts.size()) +
                    " layouts fit and give the same image:");
        for (const FoundLayout& fits : result.layouts) {
          report.line("  " + describe(wordsOf(fits)));
          report.facts().layouts.push_back(factsOf(wordsOf(fits), fits.imageBytes, fits.chunks));
        }
        found = result.layouts.front();
        layout = found->layout;
        orderKnown = options.order.has_value() || found->orderTold;
        break;
      case FinderOutcome::tooMany:
        report.facts().ambiguous = true;
        return report.stopFile("too many layouts fit to follow them all; give -s and -a");
      case FinderOutcome::none: {
        if (!rereadable || result.nearLayouts.empty()) {
          const std::string hint =
              rereadable ? withoutOptionsHint(source, options, unbound, layout) : std::string();
          report.line("bad: no " + type + " layout fits: damaged, or not an upgrade file" +
                      (options.section ? "" : " (with -s and -a the check names the bad chunks)") +
                      (hint.empty() ? "" : "; " + hint));
          return kBad;
        }
        std::size_t nearest = 0;
        if (auto failure = nearestOf(path, source, name, result.nearLayouts, nearest)) {
          return *failure == kChanged ? report.stopFile(kChanged) : report.stop(*failure);
        }
        layout = result.nearLayouts[nearest];
        orderKnown = true;
        report.line("no " + type + " layout fits; the nearest is " +
                    describe({layout, true, false, 0}));
        break;
      }
      case FinderOutcome::one:
        found = result.layouts.front();
        layout = found->layout;
        orderKnown = options.order.has_value() || found->orderTold;
        // The finder followed every record: unless the image is wanted, nothing is left to read.
        if (!rereadable || !options.extract) return reportSettled(report, name, *found, last.bytes);
        if (guessStream && guessSink.held() && !found->anySection &&
            guess->layout.section == layout.section && guess->layout.trailer == layout.trailer &&
            (!found->orderTold || guessSink.totals().order == layout.order) &&
            guessSink.totals().fileBytes == finderPass->bytes) {
          guessed = guessSink.totals();
        }
        break;
    }
    if (!guessed) guessImage.discard();
    if (const platform::Status rewound = platform::rewindInput(source); !rewound.ok) {
      return report.stop(failureText("seek", path, rewound.reason));
    }
  }

  TemporaryFile passImage;
  TemporaryFile& image = guessed ? guessImage : passImage;
  if (options.extract && !guessed) {
    if (auto failure = image.create(*options.extract)) return report.stop(*failure);
  }

  PrintingSink sink(report, options.extract ? &image : nullptr);
  if (!guessed) {
    CheckStream stream(layout, orderKnown, sink);
    const PassRead checkPass = readAll(source, [&](Bytes bytes) {
      stream.feed(bytes);
      return image.failure().empty();
    });
    // A file that changed since the finder read it is not the file the layout was found in.
    if (checkPass.changed || (finderPass && source == input.file && !checkPass.failure &&
                              !sameVersion(*finderPass, checkPass))) {
      return report.stopFile(kChanged);
    }
    if (checkPass.failure) return report.stop(failureText("read", path, *checkPass.failure));
    if (!image.failure().empty()) return report.stop(image.failure());
    stream.finish();
  }
  const CheckTotals& totals = guessed ? *guessed : sink.totals();

  const std::vector<std::string> problems =
      reportFindings(report, name, layout, totals, sink.shown());

  Layout shown = layout;
  shown.order = totals.order;
  const LayoutWords words{shown, totals.orderTold, found && found->anySection,
                          found ? found->chunks : totals.chunks};
  report.facts().layout = factsOf(words, totals.imageBytes, totals.chunks);
  const std::string summary =
      describe(words) + ", " + imageWords(layout, totals.imageBytes, totals.chunks);
  if (!problems.empty() || !totals.good()) {
    std::string joined;
    for (const std::string& problem : problems) joined += (joined.empty() ? "" : ", ") + problem;
    // A given setting that another layout does without: a wrong option, not a damaged file.
    const std::string hint =
        rereadable ? withoutOptionsHint(source, options, unbound, layout) : std::string();
    if (!hint.empty()) joined += (joined.empty() ? "" : "; ") + hint;
    report.line("bad: " + summary + (joined.empty() ? "" : ": " + joined));
    return kBad;
  }
  report.line("ok: " + summary);
  if (options.extract) {
    if (auto failed = image.commit()) return report.stop(*failed);
    report.facts().extracted = *options.extract;
    report.line(plural(totals.imageBytes, "image byte") + " written to " + *options.extract);
  }
  return kGood;
}

}  // namespace

ExitStatus checkFile(const std::string& path, const CheckOptions& options, const Console& console) {
  Report report(console, path, options.json);
  const ExitStatus status = checkInto(path, options, report);
  report.finish(status);
  return status;
}

}  // namespace tarvelmint::checker
