// The search for records anywhere in a file's first bytes. The checksum of the bytes [y, x) is
// worked out from the prefix checksums at both ends, so that a record ending at x is one of
// section x - y when a value of y matches one of x: for sum32 P(y) = P(x) - stored(x); for
// crc32, whose prefixes combine by shifts, both sides multiplied by x^(8 (n - position)) mod
// the polynomial (a unit, so nothing is lost) to become independent of the section:
// P(y) x^(8 (n - y)) = (P(x) ^ stored(x)) x^(8 (n - x)). The start keys are worked out once
// for every position and kept; the end keys are worked out a block at a time, as the ends are
// gone through, and again for the few records tried. Filters leave the positions whose key the
// other side may have, which are sorted by key, and each x looks its two stored orders up
// among the y. Whether any one record checks is then one comparison of two keys.
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "checker/record_search.h"
#include "checksum/checksum.h"
#include "checksum/crc32.h"
#include "checksum/crc32_keys.h"
#include "checksum/prefix_checksums.h"

namespace tarvelmint::checker {

namespace {

// Positions with one key beyond this lie in a run that many sections read alike (sum32
// zeros): only the first and last few of them are tried.
constexpr std::size_t kTriedPerKey = 4;

// For each position, the first position after it whose byte differs from its byte (or the
// size), so that whether a stretch holds one value takes one look, not a walk along a run of
// zeros. A byte a position (its distance to that end, kFar for far ones) and a list of the long
// runs: the table is touched at every position of the head, and a quarter of the memory is a
// quarter of the page faults.
class RunEnds {
 public:
  RunEnds(const unsigned char* data, std::size_t size)
      : ahead_(std::make_unique_for_overwrite<std::uint8_t[]>(size)) {
    std::uint64_t end = size;
    if (size > 0) ahead_[size - 1] = 1;
    // Without a branch on whether a run ends, which code-like bytes make a coin toss.
    for (std::size_t i = size == 0 ? 0 : size - 1; i-- > 0;) {
      const std::uint64_t next = data[i + 1] != data[i] ? i + 1 : end;
      if (end - next >= kFar) longRuns_.push_back({next, end});
      end = next;
      ahead_[i] = static_cast<std::uint8_t>(std::min<std::uint64_t>(end - i, kFar));
    }
    if (end >= kFar) longRuns_.push_back({0, end});
    std::reverse(longRuns_.begin(), longRuns_.end());
  }

  std::uint64_t at(std::uint64_t i) const {
    if (ahead_[i] < kFar) return i + ahead_[i];
    // The last long run that starts at or before i holds it.
    const auto after =
        std::upper_bound(longRuns_.begin(), longRuns_.end(), i,
                         [](std::uint64_t at, const Run& run) { return at < run.start; });
    return std::prev(after)->end;
  }

 private:
  static constexpr std::uint64_t kFar = 255;
  struct Run {
    std::uint64_t start;
    std::uint64_t end;
  };
  std::unique_ptr<std::uint8_t[]> ahead_;
  std::vector<Run> longRuns_;  // runs of more than kFar bytes, by start
};

// x^(8 m) mod P for m up to a most, by two lookups and one product: for the end keys of
// single records, scattered over the head.
class Powers {
 public:
  explicit Powers(std::uint64_t most) : large_(most / kSmall + 1) {
    static const Crc32ShiftTable byOneByte = makeCrc32ShiftTable(1);
    std::uint32_t factor = crc32XPower(0);
    for (std::uint32_t& entry : small_) {
      entry = factor;
      factor = crc32Shift(byOneByte, factor);
    }
    const std::uint32_t step = crc32ShiftFactor(kSmall);
    factor = crc32XPower(0);
    for (std::uint32_t& entry : large_) {
      entry = factor;
      factor = product_(factor, step);
    }
  }
  std::uint32_t of(std::uint64_t m) const {
    return product_(large_[m / kSmall], small_[m % kSmall]);
  }
  std::uint32_t product(std::uint32_t a, std::uint32_t b) const { return product_(a, b); }

 private:
  static constexpr std::uint64_t kSmall = 1024;
  Crc32ProductRoutine product_ = crc32ProductRoutine();
  std::array<std::uint32_t, kSmall> small_;
  std::vector<std::uint32_t> large_;
};

struct Head {
  ChecksumKind kind;
  const unsigned char* data;
  std::uint64_t size;
  // startKeys[y]: the key of y as the start of a chunk.
  std::unique_ptr<std::uint32_t[]> startKeys;
  RunEnds runEnds;
  Powers powers;  // crc32: for endKey

  bool crc() const { return kind == ChecksumKind::crc32; }
  // The key of end 2 x + big: of x as the end of a chunk with its checksum after it in that
  // order (x in [1, size - 4]).
  std::uint32_t endKey(std::uint64_t end) const {
    const std::uint64_t x = end >> 1;
    const std::uint32_t stored =
        storedIn(fileOrderValue(data + x), (end & 1) != 0 ? ByteOrder::big : ByteOrder::little);
    return crc() ? startKeys[x] ^ powers.product(stored, powers.of(size - x))
                 : startKeys[x] - stored;
  }
  // The end keys of x in [from, to) (within [1, size - 4]): out[2 (x - from) + big].
  void endKeys(std::uint64_t from, std::uint64_t to, std::uint32_t* out) const {
    if (crc()) {
      crc32MoveStoredToTop(data + from, startKeys.get() + from, to - from, size - from, out);
      return;
    }
    for (std::uint64_t x = from; x < to; ++x) {
      const std::uint32_t value = fileOrderValue(data + x);
      out[2 * (x - from)] = startKeys[x] - storedIn(value, ByteOrder::little);
      out[2 * (x - from) + 1] = startKeys[x] - storedIn(value, ByteOrder::big);
    }
  }
  // Whether bytes [from, to) all hold one value (from < to <= size).
  bool sameValue(std::uint64_t from, std::uint64_t to) const { return runEnds.at(from) >= to; }
  // A record [from, from + section) with its checksum after it, in `order`.
  bool record(std::uint64_t from, std::uint64_t section, ByteOrder order) const {
    const std::uint64_t end = from + section;
    return end + 4 <= size && startKeys[from] == endKey(2 * end + (order == ByteOrder::big)) &&
           !sameValue(from, end + 4);
  }
};

// An array of a value at every position, each written before it is read: not cleared first.
std::unique_ptr<std::uint32_t[]> positions(std::size_t count) {
  return std::make_unique_for_overwrite<std::uint32_t[]>(count);
}

// Independent chains the serial steps of the keys are cut into, so that each step waits only
// on the one before it in its own chain and the chains overlap.
constexpr std::size_t kChains = 8;
// Chains only from this many steps each: below, the starts cost more than they save.
constexpr std::uint64_t kChainedFrom = 64;

// The prefixes: prefixes[i] the checksum of bytes [0, i), for i in [0, n].
void computePrefixes(ChecksumKind kind, const unsigned char* data, std::uint64_t n,
                     std::uint32_t* prefixes) {
  prefixes[0] = 0;
  const std::uint64_t length = n / kChains;
  if (kind != ChecksumKind::crc32 || length < kChainedFrom) {
    for (std::size_t i = 0; i < n; ++i) prefixes[i + 1] = nextPrefix(kind, prefixes[i], data[i]);
    return;
  }
  // Chain c steps through bytes [c length, (c + 1) length), from the CRC of those before,
  // taken by the fast routine; the last chain goes on to the end. Registers uncomplemented.
  std::uint32_t regs[kChains];
  std::uint32_t value = 0;
  for (std::size_t c = 0; c < kChains; ++c) {
    regs[c] = ~value;
    value = computeChecksum(kind, value,
                            Bytes(reinterpret_cast<const std::byte*>(data + c * length), length));
  }
  const auto step = [](std::uint32_t reg, unsigned char byte) {
    return (reg >> 8) ^ kCrc32Slices[0][(reg ^ byte) & 0xff];
  };
  for (std::size_t i = 0; i < length; ++i) {
    for (std::size_t c = 0; c < kChains; ++c) {
      regs[c] = step(regs[c], data[c * length + i]);
      prefixes[c * length + i + 1] = ~regs[c];
    }
  }
  for (std::size_t i = kChains * length; i < n; ++i)
    prefixes[i + 1] = nextPrefix(kind, prefixes[i], data[i]);
}

// The start keys of every position (head.size >= 8): first the prefixes (the checksum of
// bytes [0, y)), which become the keys in place.
void computeStartKeys(Head& head) {
  const std::uint64_t n = head.size;
  head.startKeys = positions(n + 1);
  computePrefixes(head.kind, head.data, n, head.startKeys.get());
  if (head.crc()) crc32MoveToTop(head.startKeys.get(), n + 1, n);
}

// `items` (a key in the high half, a position in the low) ordered by key, those of one key in
// the order given: few by comparison, many by 16-bit digits, the low one first, each pass
// stable.
void sortByKey(std::vector<std::uint64_t>& items) {
  if (items.size() < (1 << 12)) {
    std::sort(items.begin(), items.end());
    return;
  }
  std::vector<std::uint64_t> other(items.size());
  std::vector<std::uint32_t> counts(1 << 16);
  for (const int shift : {32, 48}) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const std::uint64_t item : items) ++counts[(item >> shift) & 0xffff];
    std::uint32_t total = 0;
    for (std::uint32_t& count : counts) total += std::exchange(count, total);
    for (const std::uint64_t item : items) other[counts[(item >> shift) & 0xffff]++] = item;
    items.swap(other);
  }
}

// A set of keys that may say yes for a key not in it (about one in sixty at 16 bits a key, at
// most 32 MiB): two bits a key in one 64-bit word, so that a key costs one memory access. It
// lets the positions whose key no position of the other side has be dropped before sorting,
// which leaves few.
class KeyFilter {
 public:
  KeyFilter(std::size_t keys, std::size_t bitsPerKey) {
    while ((std::size_t{64} << wordBits_) < keys * bitsPerKey && wordBits_ < 22) ++wordBits_;
    words_.assign(std::size_t{1} << wordBits_, 0);
  }
  void add(std::uint32_t key) { words_[word(key)] |= bits(key); }
  bool mayHold(std::uint32_t key) const { return (words_[word(key)] & bits(key)) == bits(key); }
  // Asks for the key's word ahead of an add or a look, so that those of many keys overlap.
  void prefetch(std::uint32_t key) const { __builtin_prefetch(&words_[word(key)]); }
  // add, saying whether the key was held before.
  bool addHeld(std::uint32_t key) {
    std::uint64_t& word = words_[this->word(key)];
    const std::uint64_t both = bits(key);
    const bool held = (word & both) == both;
    word |= both;
    return held;
  }

 private:
  std::size_t word(std::uint32_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - wordBits_));
  }
  static std::uint64_t bits(std::uint32_t key) {
    const std::uint64_t hash = key * 0xC2B2AE3D27D4EB4Fu;
    return std::uint64_t{1} << (hash >> 58) | std::uint64_t{1} << ((hash >> 52) & 63);
  }

  unsigned wordBits_ = 1;
  std::vector<std::uint64_t> words_;
};

// Keys whose filter word is asked for ahead of their turn.
constexpr std::uint64_t kAhead = 16;

// Ends whose keys are worked out at once.
constexpr std::uint64_t kEndBlock = 512;

}  // namespace

bool oneValue(const unsigned char* data, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from + 1; i < to; ++i) {
    if (data[i] != data[from]) return false;
  }
  return true;
}

std::vector<RecordSection> sectionsInHead(ChecksumKind kind, Bytes head,
                                          std::optional<ByteOrder> order, std::size_t most,
                                          HeadSearchWork* work) {
  const auto* data = reinterpret_cast<const unsigned char*>(head.data());
  if (head.size() < 2 * kChecksumSize) {
    if (work != nullptr) *work = {};
    return {};
  }
  const bool sum = kind != ChecksumKind::crc32;
  Head h{kind, data, head.size(), {}, RunEnds(data, head.size()), Powers(sum ? 0 : head.size())};
  computeStartKeys(h);
  // Ends, for the orders allowed, as 2 x + big.
  const auto allowed = [&](std::uint64_t end) {
    return !order || (*order == ByteOrder::big) == ((end & 1) != 0);
  };
  // An end whose key only a trivial start has, the pair no record, counts for a start only
  // through the start keys held more than once: zeros as its checksum bytes (its own
  // position's key), or crc32 with 8 bytes of 0xFF around it (4 of them have the CRC 0xFFFFFFFF,
  // the key 4 positions before). Runs of zeros and of 0xFF, which firmware has plenty of, then
  // leave few positions to sort.
  const auto ownKey = [&](std::uint64_t end, std::uint32_t key) {
    const std::uint64_t x = end >> 1;
    return key == h.startKeys[x] || (x >= kChecksumSize && key == h.startKeys[x - kChecksumSize] &&
                                     h.sameValue(x - kChecksumSize, x + kChecksumSize));
  };
  // Every start's key, and (crc32) the keys found held already: those of more than one start
  // among them.
  KeyFilter anyStart(h.size + 1, 16);
  std::vector<std::uint32_t> heldBefore;
  for (std::uint64_t y = 0; y <= h.size; ++y) {
    if (y + kAhead <= h.size) anyStart.prefetch(h.startKeys[y + kAhead]);
    if (sum) {
      anyStart.add(h.startKeys[y]);
    } else if (anyStart.addHeld(h.startKeys[y])) {
      heldBefore.push_back(h.startKeys[y]);
    }
  }
  KeyFilter heldTwice(heldBefore.size(), 16);
  for (const std::uint32_t key : heldBefore) heldTwice.add(key);
  // The ends whose key some start may have; of those of their own key, only those whose key
  // more than one start may have. sum32: an end of its own key meets no start at all (a start
  // of its key lies in the same run of zeros), so it is dropped, and no start needs to be held
  // twice.
  std::vector<std::uint64_t> candidates;  // key, then 2 x + big
  std::vector<std::uint32_t> keys(2 * kEndBlock);
  const std::uint64_t lastEnd = h.size - kChecksumSize;
  for (std::uint64_t from = 1; from <= lastEnd; from += kEndBlock) {
    const std::uint64_t to = std::min(from + kEndBlock, lastEnd + 1);
    // In a run of zeros every end is of its own key, and for crc32 in a run of 0xFF of the
    // key 4 positions before: only those whose key more than one start may have are kept.
    if (h.sameValue(from, to + kChecksumSize - 1) &&
        (data[from] == 0 || (!sum && data[from] == 0xff && from >= kChecksumSize &&
                             h.sameValue(from - kChecksumSize, from + 1)))) {
      const std::uint64_t back = data[from] == 0 ? 0 : kChecksumSize;
      for (std::uint64_t end = 2 * from; end < 2 * to && !sum; ++end) {
        const std::uint32_t key = h.startKeys[(end >> 1) - back];
        if (allowed(end) && heldTwice.mayHold(key)) {
          candidates.push_back(std::uint64_t{key} << 32 | end);
        }
      }
      continue;
    }
    h.endKeys(from, to, keys.data());
    for (std::uint64_t end = 2 * from; end < 2 * to; ++end) {
      const std::uint32_t key = keys[end - 2 * from];
      if (end + kAhead < 2 * to) anyStart.prefetch(keys[end + kAhead - 2 * from]);
      if (!allowed(end) || !anyStart.mayHold(key)) continue;
      if (!ownKey(end, key) || (!sum && heldTwice.mayHold(key))) {
        candidates.push_back(std::uint64_t{key} << 32 | end);
      }
    }
  }
  // The keys of the ends not of their own key keep the starts that have them.
  KeyFilter endFilter(candidates.size(), 16);
  for (const std::uint64_t c : candidates) {
    const auto key = static_cast<std::uint32_t>(c >> 32);
    if (!ownKey(c & 0xffffffff, key)) endFilter.add(key);
  }
  std::vector<std::uint64_t> starts;  // key, then y
  for (std::uint64_t y = 0; y <= h.size; ++y) {
    const std::uint32_t key = h.startKeys[y];
    if (endFilter.mayHold(key) || (!sum && heldTwice.mayHold(key))) {
      starts.push_back(std::uint64_t{key} << 32 | y);
    }
  }
  KeyFilter startFilter(starts.size(), 16);
  for (const std::uint64_t start : starts) startFilter.add(static_cast<std::uint32_t>(start >> 32));
  std::vector<std::uint64_t> ends;  // key, then 2 x + big
  for (const std::uint64_t c : candidates) {
    if (startFilter.mayHold(static_cast<std::uint32_t>(c >> 32))) ends.push_back(c);
  }
  sortByKey(starts);
  sortByKey(ends);
  std::uint64_t tried = 0;
  std::map<std::pair<std::uint64_t, ByteOrder>, std::uint64_t> found;
  const auto tryStart = [&](std::uint64_t y, std::uint64_t x, ByteOrder o) {
    ++tried;
    if (y >= x || h.sameValue(y, x + kChecksumSize)) return;
    const std::uint64_t section = x - y;
    // The record after it, or the one before, of the same section: records that agree.
    const bool next = h.record(x + kChecksumSize, section, o);
    const bool before =
        y >= section + kChecksumSize && h.record(y - section - kChecksumSize, section, o);
    if (next || before) ++found[{section, o}];
  };
  // Both sorted by key: the positions of one key meet in one walk.
  std::size_t s = 0;
  for (std::size_t e = 0; e < ends.size();) {
    const std::uint64_t value = ends[e] >> 32;
    while (s < starts.size() && starts[s] >> 32 < value) ++s;
    std::size_t sEnd = s;
    while (sEnd < starts.size() && starts[sEnd] >> 32 == value) ++sEnd;
    std::size_t eEnd = e;
    while (eEnd < ends.size() && ends[eEnd] >> 32 == value) ++eEnd;
    const std::size_t count = sEnd - s;
    for (std::size_t j = e; j < eEnd && count > 0; ++j) {
      const std::uint64_t x = (ends[j] & 0xffffffff) >> 1;
      const ByteOrder o = (ends[j] & 1) != 0 ? ByteOrder::big : ByteOrder::little;
      for (std::size_t i = 0; i < count; ++i) {
        if (count > 2 * kTriedPerKey && i == kTriedPerKey) i = count - kTriedPerKey;
        tryStart(starts[s + i] & 0xffffffff, x, o);
      }
    }
    e = eEnd;
  }
  if (work != nullptr) *work = {starts.size() + ends.size(), tried};
  std::vector<RecordSection> sections;
  for (const auto& [key, records] : found) sections.push_back({key.first, key.second, records});
  std::stable_sort(
      sections.begin(), sections.end(),
      [](const RecordSection& a, const RecordSection& b) { return a.records > b.records; });
  if (sections.size() > most) sections.resize(most);
  return sections;
}

}  // namespace tarvelmint::checker
