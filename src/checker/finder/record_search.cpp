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

#include "checker/record_search.h"
#include "checksum/crc32.h"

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

  std::uint32_t between(std::uint64_t from, std::uint64_t to) const {
    if (kind != ChecksumKind::crc32) return prefixes[to] - prefixes[from];
    return prefixes[to] ^ crc32Shift(prefixes[from], to - from);
  }
  std::uint32_t stored(std::uint64_t at, ByteOrder order) const {
    return storedIn(fileOrderValue(data + at), order);
  }
  // A record [from, from + section) with its checksum after it, in `order`.
  bool record(std::uint64_t from, std::uint64_t section, ByteOrder order) const {
    const std::uint64_t end = from + section;
    return end + 4 <= size && between(from, end) == stored(end, order) &&
           !oneValue(data, from, end + 4);
  }
};

std::vector<std::uint32_t> prefixesOf(ChecksumKind kind, Bytes head) {
  std::vector<std::uint32_t> prefixes(head.size() + 1);
  for (std::size_t i = 0; i < head.size(); ++i) {
    prefixes[i + 1] = updateChecksum(kind, prefixes[i], head.subspan(i, 1));
  }
  return prefixes;
}

// The section-free value of every position as the start of a chunk, sorted.
std::vector<std::pair<std::uint32_t, std::uint32_t>> startKeys(const Head& head) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keys(head.size + 1);
  const std::uint32_t step = crc32ShiftFactor(1);
  std::uint32_t factor = crc32XPower(0);
  for (std::uint64_t y = head.size + 1; y-- > 0;) {
    const std::uint32_t p = head.prefixes[y];
    keys[y] = {head.kind == ChecksumKind::crc32 ? crc32Multiply(p, factor) : p,
               static_cast<std::uint32_t>(y)};
    factor = crc32Multiply(factor, step);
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
  const Head h{kind, data, head.size(), prefixesOf(kind, head)};
  if (h.size < 8) return {};
  const auto keys = startKeys(h);
  std::map<std::pair<std::uint64_t, ByteOrder>, std::uint64_t> found;
  const std::uint32_t step = crc32ShiftFactor(1);
  std::uint32_t factor = crc32ShiftFactor(4);  // at x = n - 4, the last checksum's place
  const auto tryStart = [&](std::uint64_t y, std::uint64_t x, ByteOrder o) {
    if (y >= x) return;
    const std::uint64_t section = x - y;
    if (oneValue(data, y, x + 4)) return;
    // The record after it, or the one before, of the same section: records that agree.
    const bool next = h.record(x + 4, section, o);
    const bool before = y >= section + 4 && h.record(y - section - 4, section, o);
    if (next || before) ++found[{section, o}];
  };
  for (std::uint64_t x = h.size - 4; x >= 1; --x) {
    for (const ByteOrder o : {ByteOrder::little, ByteOrder::big}) {
      if (order && *order != o) continue;
      const std::uint32_t value = h.prefixes[x] ^ h.stored(x, o);
      const std::uint32_t key = kind == ChecksumKind::crc32 ? crc32Multiply(value, factor)
                                                            : h.prefixes[x] - h.stored(x, o);
      const auto range =
          std::equal_range(keys.begin(), keys.end(), std::pair{key, std::uint32_t{0}},
                           [](const auto& a, const auto& b) { return a.first < b.first; });
      const auto count = static_cast<std::size_t>(range.second - range.first);
      for (std::size_t i = 0; i < count; ++i) {
        if (count > 2 * kTriedPerKey && i == kTriedPerKey) i = count - kTriedPerKey;
        tryStart((range.first + static_cast<std::ptrdiff_t>(i))->second, x, o);
      }
    }
    factor = crc32Multiply(factor, step);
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
