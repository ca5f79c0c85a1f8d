// The finder's layout rules: what fits the whole file at its end, the layouts that read the
// same counted once, the name's text as the tie-breaker, and the near fits of a damaged file.
#include <algorithm>

#include "checker/finder/finder_state.h"

namespace tarvelmint::checker {

using namespace finder;

// Callers pass a set with at least one order left, since orderOf reports an empty set as little
// when no order is set. Nothing is compared with earlier entries, so counting a reading once is up
// to the callers.
void Found::add(std::uint64_t section, Orders orders, bool trailer, std::uint64_t image,
                std::uint64_t chunks, bool anySection, std::uint32_t checksum) {
  FoundLayout layout;
  layout.layout = {settings.kind, orderOf(orders, settings), section, trailer};
  layout.orderTold = orders != (kLittle | kBig);
  layout.anySection = anySection;
  layout.imageBytes = image;
  layout.chunks = chunks;
  layout.imageChecksum = checksum;
  if (settings.nameChecksum) {
    const std::uint32_t name = *settings.nameChecksum;
    // A trailer is compared as the raw file-order value, without regard to byte order. Without
    // one, the computed checksum has to match the name in an order that is still open.
    layout.nameAgrees = trailer ? name == last : (ordersOf(checksum, name) & orders) != 0;
  }
  layouts.push_back(layout);
}

// Part of the stored checksum is absent here, so the name is compared with the computed checksum
// even for a layout with a trailer, unlike in add.
void Found::addCut(std::uint64_t section, Orders orders, bool trailer, std::uint64_t image,
                   std::uint64_t chunks, std::uint32_t checksum, std::uint64_t cut,
                   std::uint64_t compared) {
  FoundLayout layout;
  if (settings.nameChecksum && (ordersOf(checksum, *settings.nameChecksum) & orders) != 0) {
    // The order in which the name's text is its checksum, when only one agrees.
    orders &= ordersOf(checksum, *settings.nameChecksum);
    layout.nameAgrees = true;
  }
  // This comes after the narrowing above: if both orders were open and the name agrees in big
  // only, the layout is reported as big with orderTold set.
  layout.layout = {settings.kind, orderOf(orders, settings), section, trailer};
  layout.orderTold = orders != (kLittle | kBig);
  layout.imageBytes = image;
  layout.chunks = chunks;
  layout.imageChecksum = checksum;
  layout.cutBy = cut;
  layout.compared = compared;
  cuts.push_back(layout);
}

LayoutFinder::LayoutFinder(const FinderSettings& settings) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.settings = settings;
  s.crc = settings.kind == ChecksumKind::crc32;
  if (settings.order) s.allowedOrders = *settings.order == ByteOrder::big ? kBig : kLittle;
  // The index is the value ruled out: a given trailer of true clears entry 0, the layouts without
  // one.
  if (settings.trailer) s.trailerAllowed[!*settings.trailer] = false;
  // Only the first reservation is capped; the list can still grow up to the number of live
  // candidates the settings permit.
  s.candidates.reserve(std::min<std::size_t>(settings.maxCandidates, 1024));
}

LayoutFinder::~LayoutFinder() = default;

// Bytes are cut into blocks of at most kBlock, and once the finder has given up, the rest is
// ignored.
void LayoutFinder::feed(Bytes bytes) {
  State& s = *state_;
  if (s.tooMany || bytes.empty()) return;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size() && !s.tooMany; at += kBlock) {
    const std::size_t size = std::min(kBlock, bytes.size() - at);
    // A block is read in place only when this same call holds 8 bytes before it and 32 after it.
    // In a feed of 40000 bytes, the blocks start at 0, 16384 and 32768, and only the middle one
    // qualifies.
    s.take(data + at, size, at >= kBack && at + size + kPadding <= bytes.size());
  }
}

std::optional<FoundLayout> LayoutFinder::onlyFollowed() const {
  const State& s = *state_;
  // liveCount still includes a failed candidate until its drop event, so such a candidate also
  // holds back the answer.
  if (s.tooMany || s.liveCount != 1) return std::nullopt;
  // A record no longer than the leading zeros that reaches past them ends by twice their length,
  // so until then revive may add more sections. With 100 zeros, a record of 60 ends at 120 and one
  // of 100 at 200.
  if (!s.crc && s.zeros > kChecksumSize && s.blockStart <= 2 * s.zeros) return std::nullopt;
  const auto live = std::find_if(s.candidates.begin(), s.candidates.end(),
                                 [](const Candidate& c) { return c.live && !c.failing; });
  // A single record also reads as an image followed by its checksum, so a second one must have
  // fitted before the section is reported.
  if (live == s.candidates.end() || live->now.records < 2) return std::nullopt;
  FoundLayout found;
  const Orders orders = live->now.orders;
  found.orderTold = orders != (kLittle | kBig);
  found.layout = {s.settings.kind, orderOf(orders, s.settings), live->section, true};
  if (s.settings.trailer) {
    found.layout.trailer = *s.settings.trailer;
  } else if (s.settings.fileSize) {
    Layout without = found.layout;
    without.trailer = false;
    // The trailer is dropped only when the file size fits without it and not with it. When both or
    // neither fit, it stays true, as it does when the size is unknown.
    found.layout.trailer = imageSizeFor(found.layout, *s.settings.fileSize).imageSize ||
                           !imageSizeFor(without, *s.settings.fileSize).imageSize;
  }
  return found;
}

// The undecided states, giving up and zeros that may still revive a section, answer true here,
// whereas onlyFollowed returns nothing for them.
bool LayoutFinder::followsAny() const {
  const State& s = *state_;
  if (s.tooMany) return true;
  if (!s.crc && s.zeros > kChecksumSize && s.blockStart <= 2 * s.zeros) return true;
  return std::any_of(s.candidates.begin(), s.candidates.end(),
                     [](const Candidate& c) { return c.live && !c.failing && c.now.records >= 2; });
}

// An unset optional never equals a value, so leaving either setting open makes this false.
bool LayoutFinder::State::plainImageGiven() const {
  return settings.section == 0u && settings.trailer == false;
}

void LayoutFinder::State::addShortLayouts(Found& found) const {
  const std::uint64_t fileSize = found.fileSize;
  const auto sectionAtLeast = [&](std::uint64_t size) {
    return !settings.section || *settings.section >= size;
  };
  // Nothing stored can confirm or refute this reading, so it is accepted whatever the bytes are,
  // and no other short layout is tried.
  if (plainImageGiven()) {
    found.add(0, allowedOrders, false, fileSize, 0, false, prefixAt(fileSize));
    return;
  }
  if (fileSize == 0) {
    // Nothing but an empty image without a trailer, in any section.
    if (trailerAllowed[false])
      found.add(settings.section.value_or(0), allowedOrders, false, 0, 0, true, 0);
  } else if (fileSize == kChecksumSize) {
    // An empty image and its trailer (the checksum of nothing is 0 in both kinds).
    const Orders orders = ordersOf(0, found.last) & allowedOrders;
    // Four zero bytes read the same in both orders, so the set is either all of allowedOrders or
    // empty.
    if (orders != 0 && trailerAllowed[true]) {
      found.add(settings.section.value_or(0), orders, true, 0, 0, true, 0);
    }
  }
  if (fileSize > kChecksumSize) {
    // The image followed by its checksum: section 0 with a trailer, or one chunk without.
    const std::uint64_t image = fileSize - kChecksumSize;
    const std::uint32_t checksum = prefixAt(image);
    const Orders orders = ordersOf(checksum, found.last) & allowedOrders;
    const bool asSectionZero = settings.section.value_or(0) == 0 && trailerAllowed[true];
    const bool asOneChunk =
        settings.section != 0u && sectionAtLeast(image) && trailerAllowed[false];
    // With section and trailer both open, the two readings cover the same image and checksum
    // bytes. The else below then keeps just the section 0 one, so they do not count as two
    // layouts.
    if (orders != 0 && asSectionZero) {
      found.add(0, orders, true, image, 0, false, checksum);
    } else if (orders != 0 && asOneChunk) {
      found.add(settings.section.value_or(image), orders, false, image, 1, true, checksum);
    }
  }
  if (fileSize > 2 * kChecksumSize && settings.section != 0u && trailerAllowed[true]) {
    // One chunk, its checksum and the trailer, which then repeats the checksum.
    const std::uint64_t image = fileSize - 2 * kChecksumSize;
    const std::uint32_t checksum = prefixAt(image);
    // Both stored values must hold the checksum in the same order. In a file of 24 bytes the image
    // is 16, its checksum is at 16 and the trailer at 20.
    const Orders orders =
        ordersOf(checksum, found.beforeLast) & ordersOf(checksum, found.last) & allowedOrders;
    if (orders != 0 && sectionAtLeast(image)) {
      found.add(settings.section.value_or(image), orders, true, image, 1, true, checksum);
    }
  }
}

// Tests whether the file ends at the position p, either right after its last whole record or after
// one more, shorter record. The whole records were checked while following, so only what comes
// after them is checked here.
bool LayoutFinder::State::ends(Found& found, const Candidate& c, const Progress& p,
                               bool trailer) const {
  const std::uint64_t trailerSize = trailer ? kChecksumSize : 0;
  // Keeps the unsigned subtraction below from wrapping.
  if (found.fileSize < trailerSize) return false;
  const std::uint64_t body = found.fileSize - trailerSize;
  if (body == p.recordStart) {
    if (p.records < 2) return false;  // one chunk: a short layout
    Orders orders = p.orders;
    // The trailer covers the chunks joined together, without the checksums between them, hence
    // p.image rather than a prefix checksum.
    if (trailer) orders &= ordersOf(p.image, found.last);
    if (orders == 0) return false;
    found.add(c.section, orders, trailer, p.records * c.section, p.records, false, p.image);
    return true;
  }
  // A short record needs at least one chunk byte and less than a full section. With section 16 and
  // recordStart 60, bodies of 65 to 79 pass: 64 leaves an empty chunk and 80 would be a whole
  // record. The first test also keeps the second from wrapping.
  if (body <= p.recordStart + kChecksumSize || body - kChecksumSize - p.recordStart >= c.section) {
    return false;
  }
  // A short last record.
  const std::uint64_t chunkEnd = body - kChecksumSize;
  const std::uint64_t length = chunkEnd - p.recordStart;
  // chunkEnd lies 4 or 8 bytes before the end of the file, within the kBack positions whose
  // prefixes are still held.
  const std::uint32_t chunk = between(c, p.prefixAtStart, prefixAt(chunkEnd), length);
  const std::uint32_t image = join(c, p.image, chunk, length);
  Orders orders = p.orders & ordersOf(chunk, trailer ? found.beforeLast : found.last);
  if (trailer) orders &= ordersOf(image, found.last);
  if (orders == 0) return false;
  found.add(c.section, orders, trailer, p.records * c.section + length, p.records + 1, false,
            image);
  return true;
}

// Reads from bytes, not window, because between blocks it is bytes that holds the last kBack
// bytes; `at` must not lie before those. A short count can match both orders: for checksum
// 0x11223311, a single byte 0x11 fits either.
Orders LayoutFinder::State::prefixOrders(std::uint32_t checksum, std::uint64_t at,
                                         std::uint64_t count) const {
  Orders orders = 0;
  for (const ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    const auto expected = checksumBytes(checksum, order);
    bool same = true;
    for (std::uint64_t i = 0; i < count; ++i) {
      same = same && bytes[static_cast<std::size_t>(at + i + kBack - blockStart)] ==
                         std::to_integer<unsigned char>(expected[static_cast<std::size_t>(i)]);
    }
    if (same) orders |= order == ByteOrder::big ? kBig : kLittle;
  }
  return orders;
}

// Each cut assumes a full file of fileSize + cut bytes, places its records and trailer, and
// compares whatever checksum bytes remain.
void LayoutFinder::State::cutEnds(Found& found, const Candidate& c, const Progress& p,
                                  bool trailer) const {
  const std::uint64_t fileSize = found.fileSize;
  const std::uint64_t trailerSize = trailer ? kChecksumSize : 0;
  for (std::uint64_t cut = 1; cut < kChecksumSize + trailerSize; ++cut) {
    // The trailer missing whole leaves the records alone: a whole reading without a trailer.
    if (cut == kChecksumSize) continue;
    const std::uint64_t body = fileSize + cut - trailerSize;  // where the records would end
    if (body == p.recordStart) {
      // Every record there, the trailer cut.
      if (!trailer || p.records < 2) continue;
      // With section 16 and three records ending at 60, a file of 62 bytes and a cut of 2 puts
      // body at 60, so the 2 bytes left are compared with the start of the image checksum.
      const Orders orders = p.orders & prefixOrders(p.image, body, fileSize - body);
      if (orders != 0) {
        found.addCut(c.section, orders, true, p.records * c.section, p.records, p.image, cut,
                     fileSize - body);
      }
      continue;
    }
    if (body <= p.recordStart + kChecksumSize) continue;
    const std::uint64_t chunkEnd = body - kChecksumSize;
    const std::uint64_t length = chunkEnd - p.recordStart;
    // A chunk of exactly one section is accepted here, unlike in ends, because its record was
    // never completed and so never followed.
    if (length > c.section || chunkEnd > fileSize) continue;
    // The last chunk whole, its checksum (and the trailer after it) cut.
    const std::uint32_t chunk = between(c, p.prefixAtStart, prefixAt(chunkEnd), length);
    const std::uint32_t image = join(c, p.image, chunk, length);
    // Take section 16, records up to 60 and a last chunk of 10 bytes, ending at 70. A file of 76
    // (cut 2) has the whole chunk checksum and 2 trailer bytes; a file of 72 (cut 6) has 2
    // checksum bytes and no trailer.
    const std::uint64_t inChecksum = std::min(kChecksumSize, fileSize - chunkEnd);
    Orders orders = p.orders & prefixOrders(chunk, chunkEnd, inChecksum);
    if (fileSize > chunkEnd + kChecksumSize) {
      orders &= prefixOrders(image, chunkEnd + kChecksumSize, fileSize - chunkEnd - kChecksumSize);
    }
    if (orders != 0) {
      found.addCut(c.section, orders, trailer, p.records * c.section + length, p.records + 1, image,
                   cut, fileSize - chunkEnd);
    }
  }
}

// Tries 3, 2 and 1 remaining checksum bytes independently, so one file may give several cuts. As
// in addShortLayouts, the section 0 reading takes precedence when both are open.
void LayoutFinder::State::addShortCuts(Found& found) const {
  const std::uint64_t fileSize = found.fileSize;
  if (plainImageGiven() || fileSize == 0) return;
  for (std::uint64_t cut = 1; cut < kChecksumSize; ++cut) {
    const std::uint64_t present = kChecksumSize - cut;
    if (fileSize < present) continue;
    const std::uint64_t image = fileSize - present;
    const std::uint32_t checksum = prefixAt(image);
    const Orders orders = allowedOrders & prefixOrders(checksum, image, present);
    if (orders == 0) continue;
    if (settings.section.value_or(0) == 0 && trailerAllowed[true]) {
      found.addCut(0, orders, true, image, 0, checksum, cut, present);
    } else if (settings.section != 0u && image > 0 && trailerAllowed[false] &&
               settings.section.value_or(image) >= image) {
      found.addCut(settings.section.value_or(image), orders, false, image, 1, checksum, cut,
                   present);
    }
  }
}

// Layouts of two records or more: the candidates still followed that end the file; the others
// are kept among the near fits.
void LayoutFinder::State::addFollowed(Found& found) {
  for (const Candidate& c : candidates) {
    if (!c.live) continue;
    bool fitted = false;
    for (const bool trailer : {false, true}) {
      if (!trailerAllowed[trailer]) continue;
      if (!c.failing) fitted |= ends(found, c, c.now, trailer);
      // The last whole record may have swallowed a short record and trailer. With section 16 and
      // records ending at 20 and 40, the longest such ending from 20 is 15 + 4 + 4 bytes, to 43,
      // hence the strict test against beforeUntil, 44.
      if (found.fileSize < c.beforeUntil) fitted |= ends(found, c, c.before, trailer);
      if (!c.failing) cutEnds(found, c, c.now, trailer);
      if (c.failing || found.fileSize < c.beforeUntil) cutEnds(found, c, c.before, trailer);
    }
    // A cut reading does not count as fitted. This must run before placeNearFits, which reads the
    // list that remember fills.
    if (!fitted) remember(c);
  }
}

// The sections of the leading zeros (sum32) whose record leaving them was still open at the
// end, or failed in the last 4 bytes (record sizes below these ended, or revived, earlier).
void LayoutFinder::State::addZerosSections(Found& found) const {
  const std::uint64_t fileSize = found.fileSize;
  if (crc || zeros <= kChecksumSize) return;
  std::uint64_t lowest = kChecksumSize + 1;
  // A record leaving the zeros ends at most its own size past them, so smaller sizes ended 4 or
  // more bytes before the end of the file. With 100 zeros and a file of 150, sizes start at 47,
  // since 46 ends by 146 at the latest.
  if (fileSize > zeros + kChecksumSize + 3) lowest = fileSize - zeros - kChecksumSize + 1;
  std::uint64_t highest = zeros;
  if (settings.section) {
    // A given section narrows the range to its one record size, or empties it when that size is
    // outside.
    lowest = std::max(lowest, *settings.section + kChecksumSize);
    highest = std::min(highest, *settings.section + kChecksumSize);
  }
  for (std::uint64_t record = lowest; record <= highest; ++record) {
    // Stopping one past the limit is enough for finish to report tooMany.
    if (found.layouts.size() > settings.maxCandidates) break;
    Candidate c;
    c.section = record - kChecksumSize;
    const std::uint64_t records = zeros / record;
    const std::uint64_t start = records * record;
    // Sums over zeros are 0 and match stored zeros, so the position is known without following.
    // With 100 zeros and a record of 30, three records fit, start is 90 and end is 120.
    const Progress now{start, records, 0, 0, allowedOrders};
    const Progress before{start - record, records - 1, 0, 0, allowedOrders};
    const std::uint64_t end = start + record;
    for (const bool trailer : {false, true}) {
      if (!trailerAllowed[trailer]) continue;
      if (end > fileSize) {
        ends(found, c, now, trailer);
        // Stepping back one record needs at least one whole record left before it. It covers a
        // short record and trailer lying within the last all-zero record and the few bytes after
        // it.
        if (records >= 2 && fileSize < start + kChecksumSize) ends(found, c, before, trailer);
      } else if (fileSize < end + kChecksumSize) {
        // Ended in the last 4 bytes: revived (then followed above) or failed.
        const bool revived =
            (ordersOf(prefixAt(end - kChecksumSize), storedAt(end - kChecksumSize)) &
             allowedOrders) != 0;
        // A revived section is already among the candidates, so adding it here would count it
        // twice.
        if (!revived) ends(found, c, now, trailer);
      }
    }
  }
}

// When the name holds the checksum of the whole file: the file may be the image alone,
// section 0 without a trailer (such as an upgrade file of an earlier step, wrapped once more).
// Beside another layout that agrees (sum32 zeros) it reads another image.
void LayoutFinder::State::addWholeFileByName(Found& found) const {
  if (!settings.nameChecksum || settings.section.value_or(0) != 0 || !trailerAllowed[false] ||
      found.fileSize == 0 || plainImageGiven()) {
    return;
  }
  const std::uint32_t checksum = prefixAt(found.fileSize);
  const Orders orders = ordersOf(checksum, *settings.nameChecksum) & allowedOrders;
  // The name alone supports this reading, and add will mark it as agreeing, so finish then rules
  // out each layout that disagrees with the name.
  if (orders != 0) found.add(0, orders, false, found.fileSize, 0, false, checksum);
}

// nearFits is ordered by most records first, so nearest becomes the first entry whose size fits,
// tried with a trailer before without. nearAll takes the layouts whatever their size.
void LayoutFinder::State::placeNearFits(FinderResult& result, std::uint64_t fileSize) const {
  for (const NearFit& near : nearFits) {
    for (const bool trailer : {true, false}) {
      if (!trailerAllowed[trailer]) continue;
      Layout layout = near.layout;
      layout.trailer = trailer;
      if (std::find(result.nearAll.begin(), result.nearAll.end(), layout) == result.nearAll.end()) {
        result.nearAll.push_back(layout);
      }
      if (!imageSizeFor(layout, fileSize).imageSize) continue;
      if (!result.nearest) {
        result.nearest = near;
        result.nearest->layout = layout;
      }
      if (std::find(result.nearLayouts.begin(), result.nearLayouts.end(), layout) ==
          result.nearLayouts.end()) {
        result.nearLayouts.push_back(layout);
      }
    }
  }
}

FinderResult LayoutFinder::State::finish() {
  FinderResult result;
  if (tooMany) {
    result.outcome = FinderOutcome::tooMany;
    return result;
  }
  const std::uint64_t fileSize = blockStart;
  // In a file shorter than 8 bytes these positions wrap below zero, and storedAt's offset of kBack
  // brings them back into the buffer: for an empty file, -4 becomes index 4.
  Found found{settings,
              fileSize,
              storedAt(fileSize - kChecksumSize),
              storedAt(fileSize - 2 * kChecksumSize),
              {},
              {}};
  addShortLayouts(found);
  addShortCuts(found);
  addFollowed(found);
  addZerosSections(found);
  // The limit is tested before the reading by name is added, so that one cannot push the result
  // over it.
  if (found.layouts.size() > settings.maxCandidates) {
    result.outcome = FinderOutcome::tooMany;
    return result;
  }
  addWholeFileByName(found);
  // When the name's text agrees with some of the layouts, only those are the answer.
  const bool anyAgrees = std::any_of(found.layouts.begin(), found.layouts.end(),
                                     [](const FoundLayout& layout) { return layout.nameAgrees; });
  for (const FoundLayout& layout : found.layouts) {
    (anyAgrees && !layout.nameAgrees ? result.ruledOutByName : result.layouts).push_back(layout);
  }
  result.allZeros = !crc && fileSize > 0 && zeros == fileSize;
  for (const FoundLayout& cut : found.cuts) {
    // A few matching bytes are weak evidence, as one byte agrees by chance about once in 256 for
    // each order. A cut therefore needs the name, four compared bytes or a file of zeros behind
    // it.
    if (cut.nameAgrees || cut.compared >= kChecksumSize || result.allZeros) {
      result.cuts.push_back(cut);
    }
  }
  if (result.layouts.empty()) {
    result.outcome = FinderOutcome::none;
    placeNearFits(result, fileSize);
  } else {
    result.outcome = result.layouts.size() == 1 ? FinderOutcome::one : FinderOutcome::several;
    result.differ = differencesOf(result.layouts);
  }
  return result;
}

FinderResult LayoutFinder::finish() {
  return state_->finish();
}

// When a name is given its agreement alone decides, so a cut that finish kept for its four
// compared bytes may still be no rival.
bool rivals(const FoundLayout& cut, const FinderResult& result, bool nameGiven) {
  if (nameGiven) return cut.nameAgrees;
  return cut.compared >= kChecksumSize || result.allZeros;
}

// Comparing with the first layout is enough, since layouts that all equal it equal each other. An
// empty list never reaches front() and reports no differences.
LayoutDifferences differencesOf(const std::vector<FoundLayout>& layouts) {
  LayoutDifferences differ;
  for (const FoundLayout& layout : layouts) {
    const Layout& first = layouts.front().layout;
    differ.section |= layout.layout.section != first.section;
    differ.order |= layout.layout.order != first.order;
    differ.trailer |= layout.layout.trailer != first.trailer;
  }
  return differ;
}

}  // namespace tarvelmint::checker
