/*
 * Runs further passes over an input file to choose between layouts: it counts the different images
 * that several fitting layouts give, looks for hints that other settings fit, gathers candidates
 * for a damaged file, and reads the file as if it ended earlier. The passes share one source
 * handle, so those that read it here directly rewind it first and none may overlap another.
 * Finders and check streams are fed block by block, then finished, and their results read last.
 * Hint searches answer a failed read with no hint, while the other searches return failure text.
 */
#include "checker/layout_choice.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <tuple>

#include "checker/file_passes.h"
#include "checker/record_search.h"
#include "checker/verdict_words.h"
#include "checksum/crc32.h"

namespace tarvelmint::checker {

namespace {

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
  // The totals can fail a layout that had no bad chunk, so both verdicts are combined.
  void finished(const CheckTotals& totals) override { good_ = good_ && totals.good(); }
  // A layout that did not check matches nothing, not even an identical copy of itself.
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

// Most layouts a damaged file is checked against in the pass that finds its nearest.
constexpr std::size_t kNearCandidates = 24;

// Most layouts whose images are compared in one pass.
constexpr std::size_t kComparedLayouts = 64;

// The one layout a whole pass of the finder with these settings gives, when it gives exactly
// one and the name's text, if any, agrees with it.
std::optional<FoundLayout> theOneLayout(platform::FileHandle source,
                                        const FinderSettings& settings) {
  // An earlier pass may have left the handle anywhere. Failures here give no layout instead of an
  // error, because the result serves hints that can be left out.
  if (!platform::rewindInput(source).ok) return std::nullopt;
  LayoutFinder finder(settings);
  const PassRead read = readAll(source, [&](Bytes bytes) {
    finder.feed(bytes);
    return true;
  });
  // What was read from a file that changed meanwhile proves nothing about its layout.
  if (read.failure || read.changed) return std::nullopt;
  const FinderResult result = finder.finish();
  if (result.outcome != FinderOutcome::one) return std::nullopt;
  const FoundLayout& found = result.layouts.front();
  if (settings.nameChecksum && !found.nameAgrees) return std::nullopt;
  return found;
}

}  // namespace

std::optional<std::string> countImages(const std::string& path, platform::FileHandle source,
                                       const FinderResult& result, std::size_t& images) {
  images = 0;
  // Too many layouts to compare is not a failure: images stays 0 and no text is returned, so a
  // caller has to read 0 as "not counted".
  if (result.layouts.size() > kComparedLayouts) return std::nullopt;
  std::vector<Layout> layouts;
  std::vector<bool> ordersKnown;
  for (const FoundLayout& layout : result.layouts) {
    layouts.push_back(layout.layout);
    ordersKnown.push_back(layout.orderTold);
  }
  std::vector<FingerprintSink> sinks;
  if (auto failure = checkEach(path, source, layouts, ordersKnown, sinks)) return failure;
  // An image counts when no earlier sink holds the same one: fingerprints A, B, A add 1, 1 and 0,
  // giving 2. Sinks that did not check match none and so add 1 apiece.
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    const auto sameAsThis = [&](const FingerprintSink& sink) { return sink.same(sinks[i]); };
    images +=
        std::none_of(sinks.begin(), sinks.begin() + static_cast<std::ptrdiff_t>(i), sameAsThis);
  }
  return std::nullopt;
}

std::string withoutOptionsHint(platform::FileHandle source, const CheckOptions& options,
                               const FinderSettings& base, const Layout& used) {
  // Without one of these options there is nothing to leave out, and a whole pass over the file is
  // saved.
  if (!options.section && !options.order && !options.trailer) return {};
  const std::optional<FoundLayout> found = theOneLayout(source, base);
  return found ? withoutOptionsWords(options, *found, used) : std::string();
}

std::string kindHint(platform::FileHandle source, const CheckOptions& options,
                     const UpgradeName& name, const FinderSettings& base) {
  const ChecksumKind named = checksumKindOf(name.kind);
  // Leaves before the costly pass unless a type was given and the name states a known kind other
  // than the one already tried.
  if (!options.type || named == ChecksumKind::unknown || named == base.kind) return {};
  FinderSettings settings = base;
  settings.kind = named;
  const std::optional<FoundLayout> found = theOneLayout(source, settings);
  if (!found) return {};
  return "the name says " + name.kind + ", and it checks ok as " + describe(wordsOf(*found));
}

// The counterpart of kindHint for a run without a given type: otherKindSettings yields nothing
// when one was given, so at most one of the two hints has words. It does not use theOneLayout,
// since otherKindWords asks for stronger confirmation.
std::string otherKindHint(platform::FileHandle source, const CheckOptions& options,
                          const UpgradeName& name, const FinderSettings& base) {
  const std::optional<FinderSettings> settings = otherKindSettings(options, base);
  if (!settings || !platform::rewindInput(source).ok) return {};
  LayoutFinder finder(*settings);
  const PassRead read = readAll(source, [&](Bytes bytes) {
    finder.feed(bytes);
    return true;
  });
  if (read.failure || read.changed) return {};
  return otherKindWords(name, *settings, finder.finish());
}

std::optional<FinderSettings> otherKindSettings(const CheckOptions& options,
                                                const FinderSettings& base) {
  if (options.type) return std::nullopt;
  FinderSettings settings = base;
  // CRC-32 turns into the 32-bit sum, and whatever else the base holds turns into CRC-32.
  settings.kind = base.kind == ChecksumKind::crc32 ? ChecksumKind::sum32 : ChecksumKind::crc32;
  return settings;
}

std::string otherKindWords(const UpgradeName& name, const FinderSettings& other,
                           const FinderResult& result) {
  // Past this test there is exactly one layout, so front() below has an element to return.
  if (result.outcome != FinderOutcome::one) return {};
  const FoundLayout& found = result.layouts.front();
  // Confirmed by the name's text, or by a trailer when the name has none.
  if (other.nameChecksum ? !found.nameAgrees : !found.layout.trailer) return {};
  return "the name says " + name.kind + ", but it checks ok as " + describe(wordsOf(found));
}

std::optional<std::string> nearCandidates(const std::string& path, platform::FileHandle source,
                                          const FinderSettings& settings,
                                          const FinderResult& result, std::vector<Layout>& layouts,
                                          std::size_t& searchedFrom, HeadSearch* searched) {
  // The order is a ranking, because add() refuses newcomers once the list is full: the finder's
  // nearest layouts, then its wider list, the image with its trailer, and last what the head
  // search finds. The nearest are copied whole, without the limit.
  layouts = result.nearLayouts;
  const auto add = [&](const Layout& layout) {
    if (layouts.size() < kNearCandidates &&
        std::find(layouts.begin(), layouts.end(), layout) == layouts.end()) {
      layouts.push_back(layout);
    }
  };
  for (const Layout& layout : result.nearAll) add(layout);
  // The image and its trailer, which holds no record to be found by.
  if (settings.section.value_or(0) == 0 && settings.trailer.value_or(true)) {
    for (const ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
      if (settings.order.value_or(order) == order) add({settings.kind, order, 0, true});
    }
  }
  std::vector<RecordSection> sections;
  if (searched) {
    // This may wait for the search thread, but it spares reading the head again.
    sections = searched->sections();
  } else {
    if (const platform::Status rewound = platform::rewindInput(source); !rewound.ok) {
      return report::failureText("seek", path, rewound.reason);
    }
    std::vector<std::byte> head;
    const PassRead read = readAll(source, [&](Bytes bytes) {
      // The last block is cut to what still fits, and returning false ends the pass once the head
      // is full, so a large file is not read through for its first bytes.
      const std::size_t taken = std::min(bytes.size(), kSearchedHead - head.size());
      head.insert(head.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
      return head.size() < kSearchedHead;
    });
    if (read.failure) return report::failureText("read", path, *read.failure);
    sections = sectionsInHead(settings.kind, head, settings.order, kHeadSections);
  }
  // Marks where the layouts added from the head search begin. One that was already listed is not
  // added again and stays before the mark.
  searchedFrom = layouts.size();
  for (const RecordSection& found : sections) {
    if (settings.section && *settings.section != found.section) continue;
    // A section found in the head says nothing about the file's end, so both endings are tried
    // unless the option fixes one. The one with a trailer goes first and wins the last free place.
    for (const bool trailer : {true, false}) {
      if (!settings.trailer || *settings.trailer == trailer) {
        add({settings.kind, found.order, found.section, trailer});
      }
    }
  }
  return std::nullopt;
}

// Answers for several possible ends in one pass, with results[i] belonging to ends[i]. On failure
// the caller's results stay as they were, since they are cleared after the read has succeeded.
std::optional<std::string> findBefore(const std::string& path, platform::FileHandle source,
                                      const FinderSettings& settings,
                                      const std::vector<std::uint64_t>& ends,
                                      std::vector<FinderResult>& results) {
  if (const platform::Status rewound = platform::rewindInput(source); !rewound.ok) {
    return report::failureText("seek", path, rewound.reason);
  }
  std::vector<std::unique_ptr<LayoutFinder>> finders;
  for (const std::uint64_t end : ends) {
    FinderSettings before = settings;
    // The finder is told that the file is this long, so it judges the bytes before `end` as a
    // complete file.
    before.fileSize = end;
    finders.push_back(std::make_unique<LayoutFinder>(before));
  }
  std::uint64_t at = 0;
  const PassRead read = readAll(source, [&](Bytes bytes) {
    for (std::size_t i = 0; i < finders.size(); ++i) {
      // Feeds the part of the block before this end. For end 10000 and blocks of 4096 bytes, a
      // finder gets 4096, 4096 and 10000 - 8192 = 1808 bytes, then nothing. Testing first also
      // keeps the unsigned ends[i] - at from wrapping.
      if (ends[i] > at) {
        finders[i]->feed(bytes.first(
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), ends[i] - at))));
      }
    }
    at += bytes.size();
    return true;
  });
  if (read.changed) return std::string(kChanged);
  if (read.failure) return report::failureText("read", path, *read.failure);
  results.clear();
  for (auto& finder : finders) results.push_back(finder->finish());
  return std::nullopt;
}

namespace {

// Keeps the totals of a check pass.
class TotalsOnly : public CheckSink {
 public:
  void badChunk(const BadChunk&) override {}
  void finished(const CheckTotals& totals) override { totals_ = totals; }
  const CheckTotals& totals() const { return totals_; }

 private:
  CheckTotals totals_;
};

}  // namespace

std::optional<std::string> checkBefore(const std::string& path, platform::FileHandle source,
                                       const Layout& layout, const std::vector<std::uint64_t>& ends,
                                       std::vector<CheckTotals>& totals) {
  if (const platform::Status rewound = platform::rewindInput(source); !rewound.ok) {
    return report::failureText("seek", path, rewound.reason);
  }
  // Made at full size before any stream is built: the streams report into these elements, and a
  // vector growing later would move them.
  std::vector<TotalsOnly> sinks(ends.size());
  std::vector<std::unique_ptr<CheckStream>> streams;
  for (TotalsOnly& sink : sinks)
    streams.push_back(std::make_unique<CheckStream>(layout, false, sink));
  std::uint64_t at = 0;
  const PassRead read = readAll(source, [&](Bytes bytes) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (ends[i] > at) {
        streams[i]->feed(bytes.first(
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), ends[i] - at))));
      }
    }
    at += bytes.size();
    return true;
  });
  if (read.changed) return std::string(kChanged);
  if (read.failure) return report::failureText("read", path, *read.failure);
  totals.clear();
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // The totals reach the sink through finished(), so the stream has to be finished before they
    // are copied out.
    streams[i]->finish();
    totals.push_back(sinks[i].totals());
  }
  return std::nullopt;
}

std::optional<std::uint32_t> nameChecksumOf(const UpgradeName& name) {
  // Exactly eight hex digits fill 32 bits, so the parse below cannot overflow. The digits are
  // tested beforehand because from_chars would stop quietly at the first other character and keep
  // what it had.
  if (!name.text || name.text->size() != 8 ||
      !std::all_of(name.text->begin(), name.text->end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  std::uint32_t text = 0;
  // The first digit is the most significant: "0000ff10" gives 65296.
  std::from_chars(name.text->data(), name.text->data() + name.text->size(), text, 16);
  return text;
}

}  // namespace tarvelmint::checker
