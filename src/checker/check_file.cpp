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
#include "checker/verdict_words.h"
#include "checksum/crc32.h"
#include "layout/names.h"
#include "layout/upgrade_layout.h"
#include "platform/file_io.h"

namespace tarvelmint::checker {

namespace {

using report::failureText;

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
  return withoutOptionsWords(options, found, used);
}

// The name's text as the finder takes it: 8 hex digits read as a number.
std::optional<std::uint32_t> nameChecksumOf(const UpgradeName& name) {
  if (!name.text || name.text->size() != 8 ||
      !std::all_of(name.text->begin(), name.text->end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  std::uint32_t text = 0;
  std::from_chars(name.text->data(), name.text->data() + name.text->size(), text, 16);
  return text;
}

// The check of one file, stage by stage: the kind, the input, the layout (given, or found in a
// first pass that may also extract the image of its guess), the check pass and the verdict.
// Each stage returns the status when the check ends there.
class FileCheck {
 public:
  FileCheck(const std::string& path, const CheckOptions& options, Report& report)
      : path_(path), options_(options), report_(report) {}

  ExitStatus run() {
    if (auto ended = chooseKind()) return *ended;
    if (auto ended = openInput()) return *ended;
    if (auto ended = prepareSettings()) return *ended;
    if (!options_.section || !options_.trailer) {
      if (auto ended = findLayout()) return *ended;
    }
    return checkAndJudge();
  }

 private:
  // What stops a pass: the file changed, or a failure with the system's reason.
  ExitStatus stopPass(const std::string& failure) {
    return failure == kChanged ? report_.stopFile(kChanged) : report_.stop(failure);
  }

  std::optional<ExitStatus> chooseKind() {
    standardInput_ = path_ == "-";
    name_ = standardInput_ ? UpgradeName{} : parseUpgradeName(path_);
    type_ = options_.type.value_or(name_.kind);
    if (type_.empty()) return reportNoKind(report_, standardInput_);
    kind_ = checksumKindOf(type_);
    if (kind_ == ChecksumKind::unknown) {
      return reportUnknownKind(report_, type_, options_.type.has_value());
    }
    report_.facts().kind = kind_;
    return std::nullopt;
  }

  std::optional<ExitStatus> openInput() {
    input_ = standardInput_ ? platform::standardInput() : platform::openInput(path_);
    if (!input_.status.ok) return report_.stop(failureText("open", path_, input_.status.reason));
    closer_.emplace(input_.file, standardInput_);
    // Standard input is read once, as a pipe is, even when it is a file: it need not start at
    // the file's first byte.
    regular_ = standardInput_ ? platform::Regular{} : platform::isRegularFile(input_.file);
    if (!regular_.status.ok)
      return report_.stop(failureText("stat", path_, regular_.status.reason));
    if (options_.extract) {
      const platform::SameFile same = platform::isSameFileAs(input_.file, *options_.extract);
      if (!same.status.ok) {
        return report_.stop(failureText("stat", *options_.extract, same.status.reason));
      }
      if (same.same) {
        return report_.stop("the image " + *options_.extract + " is the upgrade file " + path_ +
                            "; nothing was written");
      }
      // A directory there would fail only at the rename, after the image was written.
      if (auto refused = refusedImageTarget(*options_.extract)) return report_.stop(*refused);
    }
    source_ = input_.file;
    rereadable_ = regular_.regular;
    return std::nullopt;
  }

  std::optional<ExitStatus> prepareSettings() {
    settings_.kind = kind_;
    settings_.nameChecksum = nameChecksumOf(name_);
    if (regular_.regular) {
      const platform::FileSize size = platform::sizeOfOpenFile(input_.file);
      if (!size.status.ok) return report_.stop(failureText("stat", path_, size.status.reason));
      settings_.fileSize = static_cast<std::uint64_t>(size.size);
    }
    unbound_ = settings_;
    // The layout given in full, or what the finder starts from.
    layout_ = {kind_, options_.order.value_or(ByteOrder::little),
               sectionOf(options_.section.value_or(0)), options_.trailer.value_or(true)};
    orderKnown_ = options_.order.has_value();
    return std::nullopt;
  }

  // The finder's pass, and the layout it settles on.
  std::optional<ExitStatus> findLayout() {
    // A pipe cannot be read twice: to extract from it, its bytes are kept beside the image
    // until the layout is known.
    if (!regular_.regular && options_.extract) {
      if (auto failure = spool_.create(*options_.extract)) return report_.stop(*failure);
    }
    if (options_.section) settings_.section = sectionOf(*options_.section);
    settings_.order = options_.order;
    settings_.trailer = options_.trailer;
    LayoutFinder finder(settings_);
    LastBytes last;
    if (auto ended = readFinderPass(finder, last)) return ended;
    if (auto ended = settle(finder.finish(), last)) return ended;
    if (!guessed_) guessImage_.discard();
    if (const platform::Status rewound = platform::rewindInput(source_); !rewound.ok) {
      return report_.stop(failureText("seek", path_, rewound.reason));
    }
    return std::nullopt;
  }

  // With -x, the image of the one layout the finder follows is written in the finder's pass:
  // kept when that layout is the answer, so that the file is read once; else a pass follows.
  std::optional<ExitStatus> readFinderPass(LayoutFinder& finder, LastBytes& last) {
    const bool spooling = !regular_.regular && options_.extract;
    bool guessing = regular_.regular && options_.extract;
    finderPass_ = readAll(input_.file, [&](Bytes bytes) {
      finder.feed(bytes);
      last.take(bytes);
      if (spooling) spool_.write(bytes);
      if (guessing) {
        // Guessed after the first piece, or not at all.
        guessing = false;
        guess_ = finder.onlyFollowed();
        if (guess_ && !guessImage_.create(*options_.extract)) {
          guessStream_.emplace(guess_->layout, options_.order || guess_->orderTold, guessSink_);
        }
      }
      if (guessStream_) guessStream_->feed(bytes);
      return spool_.failure().empty();
    });
    if (guessStream_) guessStream_->finish();
    // The size the finder went by is the size the pass began with, and stayed.
    if (finderPass_->changed || (settings_.fileSize && finderPass_->versioned &&
                                 finderPass_->size != *settings_.fileSize)) {
      return report_.stopFile(kChanged);
    }
    if (finderPass_->failure) {
      return report_.stop(failureText("read", path_, *finderPass_->failure));
    }
    if (spooling) return readSpoolNext();
    return std::nullopt;
  }

  // The kept bytes of a pipe become what the next passes read.
  std::optional<ExitStatus> readSpoolNext() {
    if (auto closed = spool_.close()) return report_.stop(*closed);
    const platform::Opened kept = platform::openInput(spool_.temporaryName());
    if (!kept.status.ok) {
      return report_.stop(failureText("open", spool_.temporaryName(), kept.status.reason));
    }
    spoolCloser_.emplace(kept.file);
    source_ = kept.file;
    rereadable_ = true;
    return std::nullopt;
  }

  // What the finder's answer means for the check.
  std::optional<ExitStatus> settle(const FinderResult& result, const LastBytes& last) {
    switch (result.outcome) {
      case FinderOutcome::several:
        return settleSeveral(result);
      case FinderOutcome::tooMany:
        report_.facts().ambiguous = true;
        return report_.stopFile("too many layouts fit to follow them all; give -s and -a");
      case FinderOutcome::none:
        return settleNone(result);
      case FinderOutcome::one:
        return settleOne(result, last);
    }
    return std::nullopt;
  }

  void useFound(const FoundLayout& found) {
    found_ = found;
    layout_ = found.layout;
    orderKnown_ = options_.order.has_value() || found.orderTold;
  }

  std::optional<ExitStatus> settleSeveral(const FinderResult& result) {
    std::size_t images = 0;
    if (rereadable_) {
      if (auto failure = countImages(path_, source_, result, images)) return stopPass(*failure);
    }
    if (images != 1) return reportSeveral(report_, result, images);
    reportSameImage(report_, result);
    useFound(result.layouts.front());
    return std::nullopt;
  }

  std::optional<ExitStatus> settleNone(const FinderResult& result) {
    if (!rereadable_ || result.nearLayouts.empty()) {
      const std::string hint =
          rereadable_ ? withoutOptionsHint(source_, options_, unbound_, layout_) : std::string();
      return reportNoneFits(report_, type_, options_, hint);
    }
    std::size_t nearest = 0;
    if (auto failure = nearestOf(path_, source_, name_, result.nearLayouts, nearest)) {
      return stopPass(*failure);
    }
    layout_ = result.nearLayouts[nearest];
    orderKnown_ = true;
    reportNearest(report_, type_, layout_);
    return std::nullopt;
  }

  std::optional<ExitStatus> settleOne(const FinderResult& result, const LastBytes& last) {
    useFound(result.layouts.front());
    // The finder followed every record: unless the image is wanted, nothing is left to read.
    if (!rereadable_ || !options_.extract)
      return reportSettled(report_, name_, *found_, last.bytes);
    if (guessStream_ && guessSink_.held() && !found_->anySection &&
        guess_->layout.section == layout_.section && guess_->layout.trailer == layout_.trailer &&
        (!found_->orderTold || guessSink_.totals().order == layout_.order) &&
        guessSink_.totals().fileBytes == finderPass_->bytes) {
      guessed_ = guessSink_.totals();
    }
    return std::nullopt;
  }

  // The check pass against the layout, with the image written when asked for.
  std::optional<ExitStatus> readCheckPass(PrintingSink& sink, TemporaryFile& image) {
    CheckStream stream(layout_, orderKnown_, sink);
    const PassRead checkPass = readAll(source_, [&](Bytes bytes) {
      stream.feed(bytes);
      return image.failure().empty();
    });
    // A file that changed since the finder read it is not the file the layout was found in.
    if (checkPass.changed || (finderPass_ && source_ == input_.file && !checkPass.failure &&
                              !sameVersion(*finderPass_, checkPass))) {
      return report_.stopFile(kChanged);
    }
    if (checkPass.failure) return report_.stop(failureText("read", path_, *checkPass.failure));
    if (!image.failure().empty()) return report_.stop(image.failure());
    stream.finish();
    return std::nullopt;
  }

  ExitStatus checkAndJudge() {
    TemporaryFile& image = guessed_ ? guessImage_ : passImage_;
    if (options_.extract && !guessed_) {
      if (auto failure = image.create(*options_.extract)) return report_.stop(*failure);
    }
    PrintingSink sink(report_, options_.extract ? &image : nullptr);
    if (!guessed_) {
      if (auto ended = readCheckPass(sink, image)) return *ended;
    }
    const CheckTotals& totals = guessed_ ? *guessed_ : sink.totals();
    const std::vector<std::string> problems =
        reportFindings(report_, name_, layout_, totals, sink.shown());
    Layout shown = layout_;
    shown.order = totals.order;
    const LayoutWords words{shown, totals.orderTold, found_ && found_->anySection,
                            found_ ? found_->chunks : totals.chunks};
    const std::string summary = summaryOf(report_, words, totals);
    if (!problems.empty() || !totals.good()) {
      // A given setting that another layout does without: a wrong option, not a damaged file.
      const std::string hint =
          rereadable_ ? withoutOptionsHint(source_, options_, unbound_, layout_) : std::string();
      return reportBad(report_, summary, problems, hint);
    }
    reportGood(report_, summary);
    if (options_.extract) {
      if (auto failed = image.commit()) return report_.stop(*failed);
      reportExtracted(report_, totals.imageBytes, *options_.extract);
    }
    return kGood;
  }

  const std::string& path_;
  const CheckOptions& options_;
  Report& report_;

  bool standardInput_ = false;
  UpgradeName name_;
  std::string type_;
  ChecksumKind kind_ = ChecksumKind::unknown;

  platform::Opened input_;
  std::optional<Closer> closer_;
  platform::Regular regular_;
  // What the check pass reads: the file, or what was kept of a pipe.
  platform::FileHandle source_ = -1;
  bool rereadable_ = false;
  TemporaryFile spool_;
  std::optional<Closer> spoolCloser_;

  FinderSettings settings_;
  // The finder without any given setting, for telling a wrong option from a damaged file.
  FinderSettings unbound_;

  Layout layout_;
  bool orderKnown_ = false;
  std::optional<FoundLayout> found_;
  std::optional<PassRead> finderPass_;
  TemporaryFile guessImage_;
  GuessSink guessSink_{guessImage_};
  std::optional<FoundLayout> guess_;
  std::optional<CheckStream> guessStream_;
  std::optional<CheckTotals> guessed_;
  TemporaryFile passImage_;
};

}  // namespace

ExitStatus checkFile(const std::string& path, const CheckOptions& options, const Console& console) {
  Report report(console, path, options.json);
  const ExitStatus status = FileCheck(path, options, report).run();
  report.finish(status);
  return status;
}

}  // namespace tarvelmint::checker
