// The check's layout stage: the finder's pass (with -x also the image of its guess, or the
// bytes of a pipe kept), and what its answer means for the check.
#include <algorithm>

#include "checker/diagnosis.h"
#include "checker/file_check.h"
#include "checker/layout_choice.h"
#include "checker/record_search.h"
#include "checker/shared_pass.h"

namespace tarvelmint::checker {

using report::failureText;

namespace {

// Threads beside the check's own that the evidence pass over a large file feeds its layouts on.
constexpr std::size_t kEvidenceHelpers = 2;

// The first bytes searched for records that check, for damage in the first chunks.
constexpr std::size_t kWatchedHead = 16 << 10;

}  // namespace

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
  // Nothing sent reads as an empty image: unless the name's text says so, that is not it.
  if (finderPass_->bytes == 0 && settings_.nameChecksum != 0u) {
    return reportNoBytes(report_, name_, standardInput_ && !options_.name);
  }
  const FinderResult result = finder.finish();
  // Only a file that fits nothing asks for the other kind.
  if (result.outcome != FinderOutcome::none) {
    otherSearch_.reset();
    headSearch_.reset();
  }
  if (auto ended = settle(result, last)) return ended;
  if (!guessed_) guessImage_.discard();
  if (const platform::Status rewound = platform::rewindInput(source_); !rewound.ok) {
    return report_.stop(failureText("seek", path_, rewound.reason));
  }
  return std::nullopt;
}

std::optional<ExitStatus> FileCheck::readFinderPass(LayoutFinder& finder, LastBytes& last) {
  const bool spooling = !regular_.regular && options_.extract;
  bool guessing = regular_.regular && options_.extract;
  // A large file may be damaged: the other kind's finder, whose answer its diagnosis asks for
  // first, and the search of its head for near layouts then start beside this pass (see
  // watchForDamage).
  const bool large = regular_.regular && settings_.fileSize && *settings_.fileSize >= kOverlapFrom;
  const std::optional<FinderSettings> other =
      large ? otherKindSettings(options_, unbound_) : std::nullopt;
  DamageWatch watch;
  finderPass_ = readAll(input_.file, [&](Bytes bytes) {
    finder.feed(bytes);
    if (large && !watch.seen) watchForDamage(finder, bytes, other, watch);
    last.take(bytes);
    tail_.take(bytes);
    tailBytes_.take(bytes);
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

void FileCheck::watchForDamage(const LayoutFinder& finder, Bytes bytes,
                               const std::optional<FinderSettings>& other, DamageWatch& watch) {
  const std::size_t kept = std::min(bytes.size(), kSearchedHead - watch.head.size());
  watch.head.insert(watch.head.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(kept));
  watch.fed += bytes.size();
  // The last piece: the finder's answer comes next.
  if (watch.fed >= *settings_.fileSize) return;
  const bool followed = finder.followsAny();
  // The layouts followed all lost, or none followed from the first piece on while records
  // check in the first bytes (damage in the first chunks).
  const bool damaged =
      !followed &&
      (watch.followed ||
       (watch.fed == bytes.size() &&
        !sectionsInHead(kind_, bytes.first(std::min(bytes.size(), kWatchedHead)), options_.order, 1)
             .empty()));
  watch.followed = followed;
  if (!damaged) return;
  watch.seen = true;
  if (other) otherSearch_.emplace(source_, *other);
  // The head is searched for the near layouts once it is all here.
  if (watch.head.size() == kSearchedHead) {
    headSearch_.emplace(kind_, std::move(watch.head), options_.order, kHeadSections);
  }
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
  const bool oneRecord = !options_.section && found_ && layout_.section == 0 && layout_.trailer &&
                         found_->imageBytes > 0;
  return {options_.trailer.has_value() || layout_.trailer || trailerFits_, standardInput_,
          oneRecord};
}

std::optional<ExitStatus> FileCheck::settleSeveral(const FinderResult& result) {
  trailerFits_ = std::any_of(result.layouts.begin(), result.layouts.end(),
                             [](const FoundLayout& fits) { return fits.layout.trailer; });
  std::size_t images = 0;
  if (rereadable_) {
    if (auto failure = countImages(path_, source_, result, images)) return stopPass(*failure);
  }
  const std::vector<FoundLayout> cuts = rivalCuts(result);
  if (images != 1 || !cuts.empty()) return reportSeveral(report_, result, images, cuts);
  reportSameImage(report_, result);
  useFound(result.layouts.front());
  return std::nullopt;
}

std::optional<ExitStatus> FileCheck::settleNone(const FinderResult& result) {
  // The kind in the name that checks is a wrong -t (or a file renamed), not damage.
  const std::string kindWords = rereadable_ ? kindHint(source_, options_, name_, unbound_) : "";
  if (!kindWords.empty()) return reportNoneFits(report_, type_, options_, kindWords);
  // So is the other kind checking under the kind of the name: that answer comes before any
  // other. Its finder reads in the evidence pass when one comes; otherwise in a pass of its own
  // before whatever else is said.
  std::optional<FinderSettings> other =
      rereadable_ ? otherKindSettings(options_, unbound_) : std::nullopt;
  const auto otherFirst = [&]() -> std::optional<ExitStatus> {
    if (!other) return std::nullopt;
    const std::string words = otherKindAnswer(*other);
    other.reset();
    if (words.empty()) return std::nullopt;
    return reportNoneFits(report_, type_, options_, words);
  };
  // The file ends early for a layout whose records and cut end all agree.
  if (const std::vector<FoundLayout> cuts = rivalCuts(result); !cuts.empty()) {
    if (auto ended = otherFirst()) return ended;
    return reportCut(report_, nearestCut(cuts));
  }
  if (rereadable_) {
    const std::vector<std::uint64_t> ends = fillEnds();
    if (!ends.empty()) {
      if (auto ended = otherFirst()) return ended;
    }
    if (auto ended = settleWholeBefore(ends)) return ended;
    if (fillFrom_) return std::nullopt;
  }
  std::vector<Layout> candidates;
  std::size_t searchedFrom = 0;
  if (rereadable_) {
    if (auto failure = nearCandidates(path_, source_, settings_, result, candidates, searchedFrom,
                                      headSearch_ ? &*headSearch_ : nullptr)) {
      return stopPass(*failure);
    }
  }
  if (candidates.empty()) {
    if (auto ended = otherFirst()) return ended;
    return reportNothingNear(result);
  }
  std::optional<LayoutFinder> otherFinder;
  std::vector<SharedPass::Consumer> alongside;
  if (other && !otherSearch_) {
    otherFinder.emplace(*other);
    alongside.emplace_back([&otherFinder](Bytes bytes) { otherFinder->feed(bytes); });
  }
  // Large files' layouts are checked on threads beside this one.
  const std::size_t helpers = finderPass_->bytes >= kOverlapFrom ? kEvidenceHelpers : 0;
  std::vector<LayoutEvidence> evidence;
  if (auto failure = gatherEvidence(path_, source_, name_, candidates, evidence, searchedFrom,
                                    std::move(alongside), helpers)) {
    return stopPass(*failure);
  }
  if (other) {
    const std::string words = otherFinder ? otherKindWords(name_, *other, otherFinder->finish())
                                          : otherKindAnswer(*other);
    if (!words.empty()) return reportNoneFits(report_, type_, options_, words);
  }
  const std::size_t nearest = nearestByEvidence(evidence);
  if (!isEvidence(evidence[nearest], kind_)) return reportNothingNear(result);
  // Damage at the end only: maybe a whole file with a few bytes appended.
  if (evidence[nearest].damageAtEnd) {
    if (auto ended = settleAppended(candidates[nearest])) return ended;
    if (fillFrom_) return std::nullopt;
  }
  layout_ = candidates[nearest];
  orderKnown_ = true;
  tracker_.emplace(layout_, orderKnown_);
  reportNearest(report_, type_, layout_);
  return std::nullopt;
}

std::string FileCheck::otherKindAnswer(const FinderSettings& other) {
  if (otherSearch_) {
    const std::optional<FinderResult> result = otherSearch_->result();
    otherSearch_.reset();
    if (result) return otherKindWords(name_, other, *result);
  }
  return otherKindHint(source_, options_, name_, unbound_);
}

std::vector<FoundLayout> FileCheck::rivalCuts(const FinderResult& result) const {
  std::vector<FoundLayout> cuts;
  // The layout given in full is the one the file is checked in, whatever else it may be.
  if (options_.section && options_.trailer) return cuts;
  for (const FoundLayout& cut : result.cuts) {
    if (rivals(cut, result, settings_.nameChecksum.has_value())) cuts.push_back(cut);
  }
  return cuts;
}

std::vector<std::uint64_t> FileCheck::fillEnds() const {
  const std::uint64_t fileSize = finderPass_->bytes;
  std::vector<std::uint64_t> ends;
  // Fill is two bytes or more: one byte of a value after a file is as often damage.
  if (tail_.length >= 2 && tail_.length < fileSize) {
    for (std::uint64_t inFile = 0; inFile < 4 && inFile < tail_.length; ++inFile) {
      ends.push_back(fileSize - tail_.length + inFile);
    }
  }
  // The name's text in the last bytes, before others: a trailer with bytes appended.
  if (settings_.nameChecksum) {
    const std::vector<unsigned char>& last = tailBytes_.bytes;
    const std::uint64_t first = fileSize - last.size();
    for (std::size_t at = 0; at + kChecksumSize < last.size(); ++at) {
      const auto end = first + at + kChecksumSize;
      if (fileOrderValue(&last[at]) == *settings_.nameChecksum &&
          std::find(ends.begin(), ends.end(), end) == ends.end()) {
        ends.push_back(end);
      }
    }
  }
  return ends;
}

std::optional<ExitStatus> FileCheck::settleAppended(const Layout& nearest) {
  const std::uint64_t fileSize = finderPass_->bytes;
  // Bytes appended make a layout with a trailer look like one without.
  if (nearest.section == 0 || !options_.trailer.value_or(true)) return std::nullopt;
  Layout layout = nearest;
  layout.trailer = true;
  std::vector<std::uint64_t> ends;
  for (std::uint64_t after = 1; after <= kAppended && after < fileSize; ++after) {
    if (imageSizeFor(layout, fileSize - after).imageSize) ends.push_back(fileSize - after);
  }
  std::vector<CheckTotals> totals;
  if (auto failure = checkBefore(path_, source_, layout, ends, totals)) return stopPass(*failure);
  std::optional<std::size_t> whole;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (!totals[i].good()) continue;
    if (settings_.nameChecksum &&
        fileOrderValue(reinterpret_cast<const unsigned char*>(totals[i].trailer.stored.data())) !=
            *settings_.nameChecksum) {
      continue;
    }
    if (whole) return std::nullopt;  // two ends check: say nothing of either
    whole = i;
  }
  if (!whole) return std::nullopt;
  layout_ = layout;
  layout_.order = totals[*whole].order;
  orderKnown_ = totals[*whole].orderTold;
  fillFrom_ = ends[*whole];
  return std::nullopt;
}

std::optional<ExitStatus> FileCheck::settleWholeBefore(const std::vector<std::uint64_t>& ends) {
  const std::uint64_t fileSize = finderPass_->bytes;
  if (ends.empty()) return std::nullopt;
  std::vector<FinderResult> results;
  if (auto failure = findBefore(path_, source_, settings_, ends, results)) {
    return stopPass(*failure);
  }
  // A whole file before the fill: one layout, confirmed (a trailer, the name's text or -a 0),
  // and no cut reading beside it.
  std::vector<std::size_t> fits;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const FinderResult& before = results[i];
    if (before.outcome != FinderOutcome::one || !rivalCuts(before).empty()) continue;
    const FoundLayout& found = before.layouts.front();
    if (settings_.nameChecksum && !found.nameAgrees) continue;
    if (found.layout.trailer || found.nameAgrees || options_.trailer == false) fits.push_back(i);
  }
  if (fits.empty()) return std::nullopt;
  if (fits.size() > 1) {
    report_.facts().ambiguous = true;
    return report_.stopFile(
        "the file fits a whole file followed by " + std::to_string(fileSize - ends[fits.front()]) +
        " or " + std::to_string(fileSize - ends[fits[1]]) + " bytes of fill; give -s and -a");
  }
  useFound(results[fits.front()].layouts.front());
  fillFrom_ = ends[fits.front()];
  return std::nullopt;
}

ExitStatus FileCheck::reportNothingNear(const FinderResult& result) {
  // A given trailer or chunks that do not check disagree.
  const bool claimed = options_.trailer == true || options_.section.value_or(0) > 0;
  // A pipe is not read again for the evidence: the finder's near fits are that.
  const bool recordsSeen = !rereadable_ && !result.nearAll.empty();
  if (!name_.text && !name_.malformedText && !claimed && !recordsSeen) {
    return reportUnchecked(report_, type_, standardInput_);
  }
  const std::string hint =
      rereadable_ ? withoutOptionsHint(source_, options_, unbound_, layout_) : std::string();
  return reportNoneFits(report_, type_, options_, hint);
}

std::optional<ExitStatus> FileCheck::settleOne(const FinderResult& result, const LastBytes& last) {
  if (const std::vector<FoundLayout> cuts = rivalCuts(result); !cuts.empty()) {
    return reportSeveral(report_, result, 1, cuts);
  }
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
