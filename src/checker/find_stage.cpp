// The check's layout stage: the finder's pass (with -x also the image of its guess, or the
// bytes of a pipe kept), and what its answer means for the check.
#include <algorithm>

#include "checker/diagnosis.h"
#include "checker/file_check.h"
#include "checker/layout_choice.h"

namespace tarvelmint::checker {

using report::failureText;

std::optional<ExitStatus> FileCheck::findLayout() {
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

std::optional<ExitStatus> FileCheck::readFinderPass(LayoutFinder& finder, LastBytes& last) {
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
        if (settings_.fileSize && *settings_.fileSize >= kOverlapFrom) guessSink_.writeBehind();
        guessStream_.emplace(guess_->layout, options_.order || guess_->orderTold, guessSink_);
      }
    }
    if (guessStream_) guessStream_->feed(bytes);
    // A write that failed fails the extraction: the file need not be read on for it.
    return spool_.failure().empty() && !(guessStream_ && guessSink_.failed());
  });
  if (guessStream_) guessStream_->finish();
  // The size the finder went by is the size the pass began with, and stayed.
  if (finderPass_->changed ||
      (settings_.fileSize && finderPass_->versioned && finderPass_->size != *settings_.fileSize)) {
    return report_.stopFile(kChanged);
  }
  if (finderPass_->failure) {
    return report_.stop(failureText("read", path_, *finderPass_->failure));
  }
  if (guessStream_ && !guessImage_.failure().empty()) return report_.stop(guessImage_.failure());
  if (spooling) return readSpoolNext();
  return std::nullopt;
}

std::optional<ExitStatus> FileCheck::readSpoolNext() {
  if (auto closed = spool_.close(finderPass_->bytes)) return report_.stop(*closed);
  const platform::Opened kept = platform::openInput(spool_.temporaryName());
  if (!kept.status.ok) {
    return report_.stop(failureText("open", spool_.temporaryName(), kept.status.reason));
  }
  spoolCloser_.emplace(kept.file);
  source_ = kept.file;
  rereadable_ = true;
  return std::nullopt;
}

std::optional<ExitStatus> FileCheck::settle(const FinderResult& result, const LastBytes& last) {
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

void FileCheck::useFound(const FoundLayout& found) {
  found_ = found;
  layout_ = found.layout;
  orderKnown_ = options_.order.has_value() || found.orderTold;
}

EndKnown FileCheck::endKnown() const {
  return {options_.trailer.has_value() || layout_.trailer || trailerFits_, standardInput_};
}

std::optional<ExitStatus> FileCheck::settleSeveral(const FinderResult& result) {
  trailerFits_ = std::any_of(result.layouts.begin(), result.layouts.end(),
                             [](const FoundLayout& fits) { return fits.layout.trailer; });
  std::size_t images = 0;
  if (rereadable_) {
    if (auto failure = countImages(path_, source_, result, images)) return stopPass(*failure);
  }
  if (images != 1) return reportSeveral(report_, result, images);
  reportSameImage(report_, result);
  useFound(result.layouts.front());
  return std::nullopt;
}

std::optional<ExitStatus> FileCheck::settleNone(const FinderResult& result) {
  // The kind in the name that checks is a wrong -t, not damage.
  if (const std::string hint = rereadable_ ? kindHint(source_, options_, name_, unbound_) : "";
      !hint.empty()) {
    return reportNoneFits(report_, type_, options_, hint);
  }
  std::vector<Layout> candidates;
  if (rereadable_) {
    if (auto failure = nearCandidates(path_, source_, settings_, result, candidates)) {
      return stopPass(*failure);
    }
  }
  if (candidates.empty()) {
    const std::string hint =
        rereadable_ ? withoutOptionsHint(source_, options_, unbound_, layout_) : std::string();
    return reportNoneFits(report_, type_, options_, hint);
  }
  std::vector<LayoutEvidence> evidence;
  if (auto failure = gatherEvidence(path_, source_, name_, candidates, evidence)) {
    return stopPass(*failure);
  }
  const std::size_t nearest = nearestByEvidence(evidence);
  // Nothing that checks tells a layout, and no trailer is the name's text: nothing is near.
  if (evidence[nearest].imageBytes == 0 && !evidence[nearest].trailerIsName) {
    return reportNoneFits(report_, type_, options_,
                          withoutOptionsHint(source_, options_, unbound_, layout_));
  }
  layout_ = candidates[nearest];
  orderKnown_ = true;
  tracker_.emplace(layout_, orderKnown_);
  reportNearest(report_, type_, layout_);
  return std::nullopt;
}

std::optional<ExitStatus> FileCheck::settleOne(const FinderResult& result, const LastBytes& last) {
  useFound(result.layouts.front());
  // The finder followed every record: unless the image is wanted, nothing is left to read.
  if (!rereadable_ || !options_.extract) {
    return reportSettled(report_, name_, *found_, last.bytes, endKnown());
  }
  if (guessStream_ && guessSink_.held() && !found_->anySection &&
      guess_->layout.section == layout_.section && guess_->layout.trailer == layout_.trailer &&
      (!found_->orderTold || guessSink_.totals().order == layout_.order) &&
      guessSink_.totals().fileBytes == finderPass_->bytes) {
    guessed_ = guessSink_.totals();
  }
  return std::nullopt;
}

}  // namespace tarvelmint::checker
