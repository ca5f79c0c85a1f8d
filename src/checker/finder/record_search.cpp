// The search for records anywhere in a file's first bytes. The checksum of the bytes [y, x) is
// worked out from the prefix checksums at both ends, so that a record ending at x is one of
// section x - y when a value of y matches one of x: for sum32 P(y) = P(x) - stored(x); for
// crc32, whose prefixes combine by shifts, both sides multiplied by x^(8 (n - position)) mod
// the polynomial (a unit, so nothing is lost) to become independent of the section:
// P(y) x^(8 (n - y)) = (P(x) ^ stored(x)) x^(8 (n - x)). These keys are worked out once for
// every position; the positions are sorted by them, and each x looks its two stored orders up
// among the y. Whether any one record checks is then one comparison of two keys.
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "checker/record_search.h"
#include "checksum/checksum.h"
#include "checksum/crc32.h"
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
    for (std::size_t i = size; i-- > 0;) {
      if (i + 1 == size || data[i + 1] != data[i]) {
        if (end - (i + 1) >= kFar) longRuns_.push_back({i + 1, end});
        end = i + 1;
      }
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

struct Head {
  const unsigned char* data;
  std::uint64_t size;
  // startKeys[y]: the key of y as the start of a chunk; endKeys[2 x + big]: of x as the end of
  // one with its checksum after it in that order (x in [1, size - 4]).
  std::unique_ptr<std::uint32_t[]> startKeys;
  std::unique_ptr<std::uint32_t[]> endKeys;
  RunEnds runEnds;

  // Whether bytes [from, to) all hold one value (from < to <= size).
  bool sameValue(std::uint64_t from, std::uint64_t to) const { return runEnds.at(from) >= to; }
  // A record [from, from + section) with its checksum after it, in `order`.
  bool record(std::uint64_t from, std::uint64_t section, ByteOrder order) const {
    const std::uint64_t end = from + section;
    return end + 4 <= size && startKeys[from] == endKeys[2 * end + (order == ByteOrder::big)] &&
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

// The keys of every position (head.size >= 8).
void computeKeys(ChecksumKind kind, Head& head) {
  const std::uint64_t n = head.size;
  // First the prefixes (the checksum of bytes [0, y)), which become the keys in place.
  head.startKeys = positions(n + 1);
  std::uint32_t* const prefixes = head.startKeys.get();
  computePrefixes(kind, head.data, n, prefixes);
  head.endKeys = positions(2 * (n - kChecksumSize + 1));
  const bool crc = kind == ChecksumKind::crc32;
  static const Crc32ShiftTable byOneByte = makeCrc32ShiftTable(1);
  const Crc32ProductRoutine product = crc32ProductRoutine();
  // The keys of y, whose factor is x^(8 (n - y)).
  const auto keysAt = [&](std::uint64_t y, std::uint32_t factor) {
    const std::uint32_t p = prefixes[y];
    const std::uint32_t key = crc ? product(p, factor) : p;
    head.startKeys[y] = key;
    if (y >= 1 && y + kChecksumSize <= n) {
      const std::uint32_t value = fileOrderValue(head.data + y);
      for (const ByteOrder o : {ByteOrder::little, ByteOrder::big}) {
        const std::uint32_t stored = storedIn(value, o);
        head.endKeys[2 * y + (o == ByteOrder::big)] =
            crc ? key ^ product(stored, factor) : p - stored;
      }
    }
  };
  std::uint32_t factor = crc32XPower(0);
  for (std::uint64_t y = n + 1; y-- > 0;) {
    keysAt(y, factor);
    if (crc) factor = crc32Shift(byOneByte, factor);
  }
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

// A set of keys that may say yes for a key not in it (about one in twenty): two bits per key
// out of 8 per key (both must be set). It lets the positions whose key no position of the
// other side has be dropped before sorting, which leaves few.
class KeyFilter {
 public:
  explicit KeyFilter(std::size_t keys) {
    while ((std::size_t{1} << bits_) < 8 * keys && bits_ < 28) ++bits_;
    words_.assign((std::size_t{1} << bits_) / 64 + 1, 0);
  }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }
  void add(std::uint32_t key) {
    set(slot(key, 0x9E3779B1u));
    set(slot(key, 0x85EBCA77u));
  }
  bool mayHold(std::uint32_t key) const {
    return isSet(slot(key, 0x9E3779B1u)) && isSet(slot(key, 0x85EBCA77u));
  }

 private:
  std::uint32_t slot(std::uint32_t key, std::uint32_t odd) const {
    return (key * odd) >> (32 - bits_);
  }
  void set(std::uint32_t slot) { words_[slot / 64] |= std::uint64_t{1} << (slot % 64); }
  bool isSet(std::uint32_t slot) const { return (words_[slot / 64] >> (slot % 64) & 1) != 0; }

  unsigned bits_ = 10;
  std::vector<std::uint64_t> words_;
};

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
  Head h{data, head.size(), {}, {}, RunEnds(data, head.size())};
  computeKeys(kind, h);
  // Ends, for the orders allowed, as 2 x + big.
  const auto allowed = [&](std::uint64_t end) {
    return !order || (*order == ByteOrder::big) == ((end & 1) != 0);
  };
  const std::uint64_t endsFrom = 2;
  const std::uint64_t endsTo = 2 * (h.size - kChecksumSize + 1);
  // An end whose key only a trivial start has, the pair no record, counts for a start only
  // through the start keys held more than once: zeros as its checksum bytes (its own
  // position's key), or crc32 with 8 bytes of 0xFF around it (4 of them have the CRC 0xFFFFFFFF,
  // the key 4 positions before). Runs of zeros and of 0xFF, which firmware has plenty of, then
  // leave few positions to sort.
  const auto ownKey = [&](std::uint64_t end) {
    const std::uint64_t x = end >> 1;
    return h.endKeys[end] == h.startKeys[x] ||
           (x >= kChecksumSize && h.endKeys[end] == h.startKeys[x - kChecksumSize] &&
            h.sameValue(x - kChecksumSize, x + kChecksumSize));
  };
  KeyFilter endFilter(endsTo - endsFrom);
  for (std::uint64_t end = endsFrom; end < endsTo; ++end) {
    if (allowed(end) && !ownKey(end)) endFilter.add(h.endKeys[end]);
  }
  // sum32: such an end meets no start at all (a start of its key lies in the same run of
  // zeros), so it is dropped, and no start needs to be held twice.
  const bool sum = kind != ChecksumKind::crc32;
  KeyFilter seen(h.size + 1);
  KeyFilter seenTwice(sum ? 0 : h.size + 1);
  for (std::uint64_t y = 0; y <= h.size && !sum; ++y) {
    if (seen.mayHold(h.startKeys[y])) seenTwice.add(h.startKeys[y]);
    seen.add(h.startKeys[y]);
  }
  std::vector<std::uint64_t> starts;  // key, then y
  starts.reserve(h.size + 1);
  for (std::uint64_t y = 0; y <= h.size; ++y) {
    const std::uint32_t key = h.startKeys[y];
    if (endFilter.mayHold(key) || (!sum && seenTwice.mayHold(key))) {
      starts.push_back(std::uint64_t{key} << 32 | y);
    }
  }
  KeyFilter& startFilter = seen;
  startFilter.clear();
  for (const std::uint64_t start : starts) startFilter.add(static_cast<std::uint32_t>(start >> 32));
  std::vector<std::uint64_t> ends;  // key, then 2 x + big
  ends.reserve(endsTo - endsFrom);
  for (std::uint64_t end = endsFrom; end < endsTo; ++end) {
    if (allowed(end) && startFilter.mayHold(h.endKeys[end]) && !(sum && ownKey(end))) {
      ends.push_back(std::uint64_t{h.endKeys[end]} << 32 | end);
    }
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
