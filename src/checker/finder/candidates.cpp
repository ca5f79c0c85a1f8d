// The following of candidates: each chunked layout whose first record fitted is followed record
// by record, by events ordered by where its next record ends, and dropped at its first mismatch
// (kept among the near fits). CRC candidates join chunk checksums by shift tables or multiply.
#include <algorithm>
#include <bit>
#include <cmath>

#include "checker/finder/finder_state.h"
#include "checksum/crc32.h"

namespace tarvelmint::checker {

using namespace finder;

namespace {

// The integer square root of n.
std::uint64_t squareRoot(std::uint64_t n) {
  auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
  while (root * root > n) --root;
  while ((root + 1) * (root + 1) <= n) ++root;
  return root;
}

}  // namespace

std::uint32_t LayoutFinder::State::shift(const Candidate& c, std::uint32_t value) const {
  return c.shiftTable >= 0 ? crc32Shift(tables[static_cast<std::size_t>(c.shiftTable)], value)
                           : crc32Multiply(value, c.shiftFactor);
}

std::uint32_t LayoutFinder::State::between(const Candidate& c, std::uint32_t atFrom,
                                           std::uint32_t atTo, std::uint64_t length) const {
  return checksumBetween(settings.kind, atFrom, atTo, length, c.section,
                         [&](std::uint32_t value) { return shift(c, value); });
}

std::uint32_t LayoutFinder::State::join(const Candidate& c, std::uint32_t image,
                                        std::uint32_t chunk, std::uint64_t length) const {
  return joinChunk(settings.kind, image, chunk, length, c.section,
                   [&](std::uint32_t value) { return shift(c, value); });
}

bool LayoutFinder::State::sizeCanFit(std::uint64_t section, std::uint64_t fileSize,
                                     bool moreThanOneChunk) const {
  for (const bool trailer : {false, true}) {
    if (!trailerAllowed[trailer]) continue;
    const SizeFit fit =
        imageSizeFor({settings.kind, ByteOrder::little, section, trailer}, fileSize);
    if (fit.imageSize && (!moreThanOneChunk || *fit.imageSize > section)) return true;
  }
  return false;
}

bool LayoutFinder::State::mayFollow(std::uint64_t section) const {
  if (settings.section && *settings.section != section) return false;
  return !settings.fileSize || sizeCanFit(section, *settings.fileSize, true);
}

// A CRC candidate's way of shifting by its section: a table of its own while there are few,
// else the factor to multiply by.
void LayoutFinder::State::giveShiftTable(Candidate& c) {
  if (!freeTables.empty()) {
    c.shiftTable = freeTables.back();
    freeTables.pop_back();
    tables[static_cast<std::size_t>(c.shiftTable)] = makeCrc32ShiftTable(c.section);
  } else if (tables.size() < kMaxShiftTables) {
    c.shiftTable = static_cast<int>(tables.size());
    tables.push_back(makeCrc32ShiftTable(c.section));
  } else {
    c.shiftFactor = crc32ShiftFactor(c.section);
  }
}

void LayoutFinder::State::follow(std::uint64_t section, const Progress& now,
                                 const Progress* before) {
  if (liveCount >= settings.maxCandidates) {
    tooMany = true;
    return;
  }
  std::size_t index;
  if (freeSlots.empty()) {
    index = candidates.size();
    candidates.emplace_back();
  } else {
    index = freeSlots.back();
    freeSlots.pop_back();
  }
  Candidate& c = candidates[index];
  c = Candidate{};
  c.section = section;
  c.now = now;
  if (before != nullptr) {
    c.before = *before;
    c.beforeUntil = now.recordStart + kChecksumSize;
  }
  c.live = true;
  if (crc) giveShiftTable(c);
  ++liveCount;
  events.push({now.recordStart + section + kChecksumSize, index});
}

void LayoutFinder::State::remember(const Candidate& c) {
  const Orders orders = c.failing ? c.before.orders : c.now.orders;
  NearFit near{
      {settings.kind, orders == kBig ? ByteOrder::big : ByteOrder::little, c.section, true},
      c.now.records};
  nearFits.push_back(near);
  std::stable_sort(nearFits.begin(), nearFits.end(),
                   [](const NearFit& a, const NearFit& b) { return a.goodChunks > b.goodChunks; });
  if (nearFits.size() > kNearFits) nearFits.pop_back();
}

void LayoutFinder::State::drop(std::size_t index) {
  Candidate& c = candidates[index];
  remember(c);
  if (c.shiftTable >= 0) freeTables.push_back(c.shiftTable);
  c.live = false;
  freeSlots.push_back(index);
  --liveCount;
}

// The candidate's records one after another from the one ending at `at`, while its next event
// stays the first, in locals (written back once: a struct stored and read again at once stalls
// the loads); the kind's steps written out, as every record of a small section takes them.
// Chunks of 16 bytes whose records are all in the block's buffer go in batches by vector
// kernels (CRCs by carry-less multiplication), the prefixes read only where a batch stops; a
// loop of its own, so that the loop without them keeps its locals in registers.
void LayoutFinder::State::followRecords(std::size_t index, std::uint64_t at, std::uint64_t until) {
  const bool sixteen = candidates[index].section == 16;
  if (crc) {
    if (sixteen && crc32BlocksAvailable()) {
      followRecordsOf<true, true>(index, at, until);
    } else {
      followRecordsOf<true, false>(index, at, until);
    }
  } else if (sixteen && sum32RecordsAvailable()) {
    followRecordsOf<false, true>(index, at, until);
  } else {
    followRecordsOf<false, false>(index, at, until);
  }
}

template <bool kCrc, bool kBatches>
void LayoutFinder::State::followRecordsOf(std::size_t index, std::uint64_t at,
                                          std::uint64_t until) {
  Candidate& c = candidates[index];
  Progress now = c.now;
  Progress before = c.before;
  bool failing = false;
  std::uint64_t next = 0;  // set wherever the loop breaks
  // The records that end up to here are this candidate's to follow: the next other event (no
  // event is added in this loop) or `until`, whichever is first.
  const std::uint64_t limit = events.empty() ? until : std::min(until, events.top().at);
  const std::uint64_t record = c.section + kChecksumSize;
  while (true) {
    if constexpr (kBatches) {
      if (at + kBack >= blockStart + 16 + kChecksumSize) {
        if (followBatch<kCrc>(c, at, until, now, before, failing, next)) break;
        continue;
      }
    }
    const std::uint32_t atChunkEnd = prefixAt(at - kChecksumSize);
    const std::uint32_t chunk =
        kCrc ? atChunkEnd ^ shift(c, now.prefixAtStart) : atChunkEnd - now.prefixAtStart;
    const Orders orders = now.orders & ordersOf(chunk, storedAt(at - kChecksumSize));
    before = now;
    if (orders == 0) {
      failing = true;
      next = at + kChecksumSize;
      break;
    }
    const std::uint32_t image = kCrc ? shift(c, now.image) ^ chunk : now.image + chunk;
    now = {at, now.records + 1, prefixAt(at), image, orders};
    next = at + record;
    if (next > limit) break;
    at = next;
  }
  c.now = now;
  c.before = before;
  c.beforeUntil = at + kChecksumSize;
  c.failing = failing;
  events.push({next, index});
}

template <bool kCrc>
bool LayoutFinder::State::followBatch(const Candidate& c, std::uint64_t& at, std::uint64_t until,
                                      Progress& now, Progress& before, bool& failing,
                                      std::uint64_t& next) {
  constexpr std::uint64_t kRecord = 16 + kChecksumSize;
  constexpr std::size_t kBatch = kRecordsAtMost;
  std::uint64_t limit = until;
  if (!events.empty()) limit = std::min(limit, events.top().at);
  const std::size_t count = static_cast<std::size_t>(
      std::min<std::uint64_t>(kBatch, 1 + (limit > at ? (limit - at) / kRecord : 0)));
  std::uint32_t chunks[kBatch];
  const auto* records =
      reinterpret_cast<const std::byte*>(window + (at + kBack - blockStart - kRecord));
  const RecordMatches matches =
      kCrc ? crc32Records16(records, count, chunks) : sum32Records16(records, count, chunks);
  // The records that fit in an order: those before its first mismatch. The batch's records fit
  // while one of the orders still read so far fits them.
  const auto fitting = [&](Orders order, std::uint64_t held) -> std::size_t {
    if ((now.orders & order) == 0) return 0;
    return std::min<std::size_t>(count, static_cast<std::size_t>(std::countr_one(held)));
  };
  const std::size_t little = fitting(kLittle, matches.little);
  const std::size_t big = fitting(kBig, matches.big);
  const std::size_t j = std::max(little, big);  // records that fitted
  // The orders after record i (i < j).
  const auto ordersAfter = [&](std::size_t i) -> Orders {
    return (i < little ? kLittle : 0) | (i < big ? kBig : 0);
  };
  Progress last = now;      // after the last record that fitted
  Progress prior = before;  // before it
  if (j >= 1) {
    // The image before the last record that fitted from the chunks before it at once, then
    // that record's chunk.
    std::uint32_t imageBefore = now.image;
    if constexpr (kCrc) {
      imageBefore = crc32JoinBlocks16(imageBefore, chunks, j - 1);
    } else {
      for (std::size_t i = 0; i + 1 < j; ++i) imageBefore += chunks[i];
    }
    const std::uint32_t image =
        kCrc ? shift(c, imageBefore) ^ chunks[j - 1] : imageBefore + chunks[j - 1];
    prior = j >= 2 ? Progress{at + (j - 2) * kRecord, now.records + j - 1, 0, imageBefore,
                              ordersAfter(j - 2)}
                   : now;
    last = {at + (j - 1) * kRecord, now.records + j, 0, image, ordersAfter(j - 1)};
  }
  const bool stop = j < count;
  now = last;
  if (stop) {
    before = last;
    failing = true;
    at += j * kRecord;
    next = at + kChecksumSize;
  } else {
    before = prior;
    at += (count - 1) * kRecord;
  }
  // Every record start here is in the buffer: its prefix is there to read.
  now.prefixAtStart = prefixAt(now.recordStart);
  before.prefixAtStart = prefixAt(before.recordStart);
  if (stop) return true;
  next = at + kRecord;
  if (next > until || (!events.empty() && events.top().at < next)) return true;
  at = next;
  return false;
}

void LayoutFinder::State::handleEvents(std::uint64_t until) {
  while (!events.empty() && events.top().at <= until) {
    const std::uint64_t at = events.top().at;
    const std::size_t index = events.top().candidate;
    events.pop();
    if (candidates[index].failing) {
      drop(index);
    } else {
      followRecords(index, at, until);
    }
  }
}

// The sections of the leading zeros whose record leaving them ends at `at` with a checksum
// that fits: every record before it held zeros only, so its chunk's checksum is the prefix
// checksum, the same test as a first record's. Their record size divides `at`.
void LayoutFinder::State::revive(std::uint64_t at, Orders orders) {
  const std::uint64_t lowest = std::max<std::uint64_t>(kChecksumSize + 1, at - zeros);
  const auto consider = [&](std::uint64_t record) {
    if (record < lowest || record > zeros || at % record != 0 || tooMany) return;
    const std::uint64_t section = record - kChecksumSize;
    if (!mayFollow(section)) return;
    const std::uint64_t records = at / record;
    const Progress before{at - record, records - 1, 0, 0, allowedOrders};
    follow(section, {at, records, prefixAt(at), prefixAt(at - kChecksumSize), orders}, &before);
  };
  if (settings.section) {
    consider(*settings.section + kChecksumSize);
    return;
  }
  // Record sizes in [lowest, zeros] that divide `at`: by their quotients when those are
  // fewer than the divisors up to the square root, else by those divisors.
  const std::uint64_t fewest = (at + zeros - 1) / zeros;
  const std::uint64_t most = at / lowest;
  const std::uint64_t root = squareRoot(at);
  if (most < fewest) return;
  if (most - fewest < root) {
    for (std::uint64_t q = fewest; q <= most; ++q) {
      if (at % q == 0) consider(at / q);
    }
    revivalWork += most - fewest + 1;
  } else {
    for (std::uint64_t d = 1; d <= root; ++d) {
      if (at % d != 0) continue;
      consider(d);
      if (d * d != at) consider(at / d);
    }
    revivalWork += root;
  }
  if (revivalWork > (std::uint64_t{1} << 26)) tooMany = true;
}

void LayoutFinder::State::firstRecordAt(std::uint64_t at, Orders orders) {
  const std::uint64_t section = at - kChecksumSize;
  if (!crc && at <= zeros) return;  // one of the leading zeros' sections, followed as such
  if (mayFollow(section)) {
    follow(section, {at, 1, prefixAt(at), prefixAt(section), orders}, nullptr);
  } else if (!settings.section || *settings.section == section) {
    // A first record of a layout the file's size does not fit (a file cut in its second
    // chunk): still evidence of the layout for a damaged file.
    Candidate c;
    c.section = section;
    c.now = {at, 1, 0, 0, orders};
    remember(c);
  }
  if (!crc && zeros > kChecksumSize && at <= 2 * zeros) revive(at, orders);
}

}  // namespace tarvelmint::checker
