#include "checker/check_file.h"

#include "checker/file_check.h"
#include "checker/layout_choice.h"
#include "checker/shared_pass.h"

namespace tarvelmint::checker {

using report::failureText;

ExitStatus FileCheck::run() {
  standardInput_ = path_ == "-";
  readKind();
  // Opened before the kind is judged, so that a directory or a missing file is named as
  // such rather than for its name.
  if (auto ended = openInput()) return *ended;
  if (auto ended = judgeKind()) return *ended;
  if (auto ended = prepareSettings()) return *ended;
  // With the layout given, the finder runs only to find fill after the file.
  if (!options_.section || !options_.trailer || options_.fill) {
    if (auto ended = findLayout()) return *ended;
  }
  return checkAndJudge();
}

ExitStatus FileCheck::stopPass(const std::string& failure) {
  return failure == kChanged ? report_.stopFile(kChanged) : report_.stop(failure);
}

// A given name wins over the path, for files too; a given type wins over the kind in either name.
// Nothing is refused here, so an unknown kind waits for judgeKind.
void FileCheck::readKind() {
  if (options_.name) {
    name_ = parseUpgradeName(*options_.name);
  } else if (!standardInput_) {
    name_ = parseUpgradeName(path_);
  }
  type_ = options_.type.value_or(name_.kind);
  kind_ = checksumKindOf(type_);
  if (kind_ != ChecksumKind::unknown) report_.facts().kind = kind_;
}

std::optional<ExitStatus> FileCheck::judgeKind() {
  if (type_.empty()) return reportNoKind(report_, standardInput_ && !options_.name);
  if (kind_ == ChecksumKind::unknown) {
    return reportUnknownKind(report_, type_, options_.type.has_value());
  }
  return std::nullopt;
}

std::optional<ExitStatus> FileCheck::openInput() {
  input_ = standardInput_ ? platform::standardInput() : platform::openInput(path_);
  if (!input_.status.ok) return report_.stop(failureText("open", path_, input_.status.reason));
  closer_.emplace(input_.file, standardInput_);
  if (!standardInput_) {
    if (const platform::Status readable = platform::checkReadable(input_.file); !readable.ok) {
      return report_.stop(failureText("read", path_, readable.reason));
    }
  }
  // Standard input is read once, as a pipe is, even when it is a file: it need not start at
  // the file's first byte.
  regular_ = standardInput_ ? platform::Regular{} : platform::isRegularFile(input_.file);
  if (!regular_.status.ok) return report_.stop(failureText("stat", path_, regular_.status.reason));
  if (options_.extract) {
    // Compared before anything is written, since the rename at the end would put the image in the
    // place of the upgrade file.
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
  // False for standard input, which therefore gets no size in prepareSettings and no hint after a
  // bad result, as a hint needs the bytes a second time.
  rereadable_ = regular_.regular;
  return std::nullopt;
}

std::optional<ExitStatus> FileCheck::prepareSettings() {
  settings_.kind = kind_;
  settings_.nameChecksum = nameChecksumOf(name_);
  if (regular_.regular) {
    const platform::FileSize size = platform::sizeOfOpenFile(input_.file);
    if (!size.status.ok) return report_.stop(failureText("stat", path_, size.status.reason));
    settings_.fileSize = static_cast<std::uint64_t>(size.size);
  }
  // Copied before the options go into the layout, so that the hints can try other layouts from
  // kind, name checksum and size alone.
  unbound_ = settings_;
  // The layout given in full, or what the finder starts from.
  layout_ = {kind_, options_.order.value_or(ByteOrder::little),
             sectionOf(options_.section.value_or(0)), options_.trailer.value_or(true)};
  // Without the option, little in layout_ is only a starting value; this flag tells the stream
  // whether to rely on it.
  orderKnown_ = options_.order.has_value();
  return std::nullopt;
}

std::optional<ExitStatus> FileCheck::readCheckPass(PrintingSink& sink, TemporaryFile& image) {
  CheckStream stream(layout_, orderKnown_, sink);
  std::uint64_t fed = 0;
  // The stream and its sink on this thread (it prints); a damaged file's tracker beside it on
  // a thread of its own when the file is large.
  std::vector<SharedPass::Consumer> consumers;
  consumers.emplace_back([&](Bytes bytes) {
    // Fill after the whole file is no part of it.
    const std::uint64_t upTo = fillFrom_.value_or(fed + bytes.size());
    stream.feed(bytes.first(static_cast<std::size_t>(
        std::min<std::uint64_t>(bytes.size(), upTo > fed ? upTo - fed : 0))));
    fed += bytes.size();
  });
  if (tracker_) {
    consumers.emplace_back([this](Bytes bytes) {
      tracker_->feed(bytes);
      checkLast_.take(bytes);
    });
  }
  const bool large = finderPass_ && finderPass_->bytes >= kOverlapFrom;
  SharedPass pass(std::move(consumers), tracker_ && large ? 1 : 0);
  const PassRead checkPass = readAll(source_, [&](Bytes bytes) {
    pass.feed(bytes);
    return image.failure().empty();
  });
  if (checkPass.changed) return report_.stopFile(kChanged);
  // A failed write of the image ends the pass early: fewer bytes read is no change.
  if (!image.failure().empty()) return report_.stop(image.failure());
  if (checkPass.failure) return report_.stop(failureText("read", path_, *checkPass.failure));
  // A file that changed since the finder read it is not the file the layout was found in.
  if (finderPass_ && source_ == input_.file && !sameVersion(*finderPass_, checkPass)) {
    return report_.stopFile(kChanged);
  }
  stream.finish();
  if (tracker_) tracker_->finish();
  return std::nullopt;
}

ExitStatus FileCheck::checkAndJudge() {
  TemporaryFile& image = guessed_ ? guessImage_ : passImage_;
  if (options_.extract && !guessed_) {
    if (auto failure = image.create(*options_.extract)) return report_.stop(*failure);
  }
  PrintingSink sink(report_, options_.extract ? &image : nullptr, tracker_.has_value());
  if (!guessed_) {
    if (auto ended = readCheckPass(sink, image)) return *ended;
  }
  const CheckTotals& totals = guessed_ ? *guessed_ : sink.totals();
  RecordFaults faults{totals.badChunks, {}};
  if (tracker_) {
    faults.shifts = tracker_->shifts();
    faults.badChunks =
        sink.release(faults.shifts.empty() ? totals.chunks + 1 : faults.shifts.front().chunk);
  }
  const std::vector<std::string> problems =
      reportFindings(report_, name_, layout_, totals, sink.shown(), faults);
  Layout shown = layout_;
  shown.order = totals.order;
  const std::optional<ByteOrder> named =
      totals.orderTold ? std::nullopt : orderByName(name_, shown, totals.imageChecksum);
  shown.order = named.value_or(shown.order);
  const LayoutWords words{shown, totals.orderTold || named, found_ && found_->anySection,
                          found_ ? found_->chunks : totals.chunks};
  if (tracker_)
    reportDiagnosis(report_, name_, words, totals, tracker_->shifts(), checkLast_.bytes);
  std::string summary = summaryOf(report_, words, totals);
  if (fillFrom_ && problems.empty() && totals.good()) {
    const std::uint64_t after = finderPass_->bytes - *fillFrom_;
    const bool fill = tail_.length >= after;
    FileResult& facts = report_.facts();
    if (fill) {
      facts.fillBytes = after;
      facts.fillValue = tail_.value;
    }
    facts.endOffBy = -static_cast<std::int64_t>(after);
    const std::string checks =
        layout_.section > 0
            ? std::string("every record ") + (layout_.trailer ? "and the trailer check" : "checks")
            : std::string(layout_.trailer ? "the trailer checks" : "the name's text agrees");
    if (!fill) {
      report_.line(plural(after, "byte") + " after the end of the file: " + checks);
      return reportBad(report_, summary, {plural(after, "byte") + " after the end"}, {});
    }
    if (!options_.fill) {
      report_.line(plural(after, "byte") + " of " + hexByte(tail_.value) +
                   " after the end of the file: " + checks);
      return reportBad(report_, summary, {plural(after, "byte") + " of fill after the end"},
                       "--fill accepts it");
    }
    summary += ", then " + plural(after, "byte") + " of fill " + hexByte(tail_.value);
  }
  if (!problems.empty() || !totals.good()) {
    // A given setting that another layout does without: a wrong option, not a damaged file.
    std::string hint =
        rereadable_ ? withoutOptionsHint(source_, options_, unbound_, layout_) : std::string();
    if (hint.empty() && rereadable_) hint = kindHint(source_, options_, name_, unbound_);
    return reportBad(report_, summary, problems, hint);
  }
  if (reportGood(report_, summary, endKnown()) != kGood) return kStopped;
  if (options_.extract) {
    if (auto failed = image.commit(totals.imageBytes)) return report_.stop(*failed);
    reportExtracted(report_, totals.imageBytes, *options_.extract);
  }
  return kGood;
}

ExitStatus checkFile(const std::string& path, const CheckOptions& options, const Console& console) {
  Report report(console, path, options.json);
  // The FileCheck is a temporary, gone at the end of this statement, so whatever its members hold
  // is released before the report is finished.
  const ExitStatus status = FileCheck(path, options, report).run();
  report.finish(status);
  return status;
}

}  // namespace tarvelmint::checker
