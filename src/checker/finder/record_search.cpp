// The search for records anywhere in a file's first bytes. The checksum of the bytes [y, x) is
// worked out from the prefix checksums at both ends, so that a record ending at x is one of
// section x - y when a value of y matches one of x: for sum32 P(y) = P(x) - stored(x); for
// crc32, whose prefixes combine by shifts, both sides multiplied by x^(8 (n - position)) mod
// the polynomial (a unit, so nothing is lost) to become independent of the section:
// P(y) x^(8 (n - y)) = (P(x) ^ stored(x)) x^(8 (n - x)). The values of y are sorted once and
// each x looks its two stored orders up among them.
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "checker/record_search.h"
#include "checksum/crc32.h"
#include "checksum/prefix_checksums.h"

namespace tarvelmint::checker {

namespace {

// Positions with one key beyond this lie in a run that many sections read alike (sum32
// zeros): only the first and last few of them are tried.
constexpr std::size_t kTriedPerKey = 4;

struct Head {
  ChecksumKind kind;
  const unsigned char* data;
  std::uint64_t size;
  std::vector<std::uint32_t> prefixes;  // prefixes[i]: the checksum of bytes [0, i)
  // runEnds[i]: the first position after i whose byte differs from byte i (or size), so that
  // whether a stretch holds one value takes one look, not a walk along a run of zeros.
  std::vector<std::uint32_t> runEnds;

  std::uint32_t between(std::uint64_t from, std::uint64_t to) const {
    if (kind != ChecksumKind::crc32) return prefixes[to] - prefixes[from];
    return prefixes[to] ^ crc32Shift(prefixes[from], to - from);
  }
  std::uint32_t stored(std::uint64_t at, ByteOrder order) const {
    return storedIn(fileOrderValue(data + at), order);
  }
  // Whether bytes [from, to) all hold one value (from < to <= size).
  bool sameValue(std::uint64_t from, std::uint64_t to) const { return runEnds[from] >= to; }
  // A record [from, from + section) with its checksum after it, in `order`.
  bool record(std::uint64_t from, std::uint64_t section, ByteOrder order) const {
    const std::uint64_t end = from + section;
    return end + 4 <= size && between(from, end) == stored(end, order) && !sameValue(from, end + 4);
  }
};

std::vector<std::uint32_t> runEndsOf(const unsigned char* data, std::size_t size) {
  std::vector<std::uint32_t> ends(size);
  for (std::size_t i = size; i-- > 0;) {
    ends[i] =
        i + 1 < size && data[i + 1] == data[i] ? ends[i + 1] : static_cast<std::uint32_t>(i + 1);
  }
  return ends;
}

std::vector<std::uint32_t> prefixesOf(ChecksumKind kind, Bytes head) {
  std::vector<std::uint32_t> prefixes(head.size() + 1);
  for (std::size_t i = 0; i < head.size(); ++i) {
    prefixes[i + 1] = nextPrefix(kind, prefixes[i], std::to_integer<unsigned char>(head[i]));
  }
  return prefixes;
}

// The section-free value of every position as the start of a chunk, with the position, sorted.
std::vector<std::uint64_t> startKeys(const Head& head) {
  std::vector<std::uint64_t> keys(head.size + 1);
  const std::uint32_t step = crc32ShiftFactor(1);
  std::uint32_t factor = crc32XPower(0);
  for (std::uint64_t y = head.size + 1; y-- > 0;) {
    const std::uint32_t p = head.prefixes[y];
    const std::uint32_t key = head.kind == ChecksumKind::crc32 ? crc32Multiply(p, factor) : p;
    keys[y] = std::uint64_t{key} << 32 | y;
    if (head.kind == ChecksumKind::crc32) factor = crc32Multiply(factor, step);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The value every position x must match as the end of a chunk, for each stored order, with x
// and the order (bit 0: big), sorted.
std::vector<std::uint64_t> endKeys(const Head& head, std::optional<ByteOrder> order) {
  std::vector<std::uint64_t> keys;
  keys.reserve(2 * head.size);
  const std::uint32_t step = crc32ShiftFactor(1);
  std::uint32_t factor = crc32ShiftFactor(kChecksumSize);  // at the last checksum's place
  for (std::uint64_t x = head.size - kChecksumSize; x >= 1; --x) {
    for (const ByteOrder o : {ByteOrder::little, ByteOrder::big}) {
      if (order && *order != o) continue;
      const std::uint32_t stored = head.stored(x, o);
      const std::uint32_t key = head.kind == ChecksumKind::crc32
                                    ? crc32Multiply(head.prefixes[x] ^ stored, factor)
                                    : head.prefixes[x] - stored;
      keys.push_back(std::uint64_t{key} << 32 | x << 1 | (o == ByteOrder::big));
    }
    if (head.kind == ChecksumKind::crc32) factor = crc32Multiply(factor, step);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

bool oneValue(const unsigned char* data, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from + 1; i < to; ++i) {
    if (data[i] != data[from]) return false;
  }
  return true;
}

std::vector<RecordSection> sectionsInHead(ChecksumKind kind, Bytes head,
                                          std::optional<ByteOrder> order, std::size_t most) {
  const auto* data = reinterpret_cast<const unsigned char*>(head.data());
  const Head h{kind, data, head.size(), prefixesOf(kind, head), runEndsOf(data, head.size())};
  if (h.size < 2 * kChecksumSize) return {};
  const std::vector<std::uint64_t> starts = startKeys(h);
  const std::vector<std::uint64_t> ends = endKeys(h, order);
  std::map<std::pair<std::uint64_t, ByteOrder>, std::uint64_t> found;
  const auto tryStart = [&](std::uint64_t y, std::uint64_t x, ByteOrder o) {
    if (y >= x || h.sameValue(y, x + kChecksumSize)) return;
    const std::uint64_t section = x - y;
    // The record after it, or the one before, of the same section: records that agree.
    const bool next = h.record(x + kChecksumSize, section, o);
    const bool before =
        y >= section + kChecksumSize && h.record(y - section - kChecksumSize, section, o);
    if (next || before) ++found[{section, o}];
  };
  // Both sorted by value: the positions of one value meet in one walk.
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
  std::vector<RecordSection> sections;
  for (const auto& [key, records] : found) sections.push_back({key.first, key.second, records});
  std::stable_sort(
      sections.begin(), sections.end(),
      [](const RecordSection& a, const RecordSection& b) { return a.records > b.records; });
  if (sections.size() > most) sections.resize(most);
  return sections;
}

}  // namespace tarvelmint::checker
