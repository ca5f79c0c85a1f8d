#include "checker/layout_finder.h"

#include <algorithm>
#include <array>
#include <queue>

#include "checksum/crc32.h"

namespace tarvelmint::checker {

namespace {

// Byte orders as a set: which orders the stored checksums so far are read right in.
using Orders = unsigned;
constexpr Orders kLittle = 1;
constexpr Orders kBig = 2;

// Most CRC candidates that get a shift table of their own (4 KiB each); the rest multiply.
constexpr std::size_t kMaxShiftTables = 256;
// Dropped candidates kept to suggest the settings of a damaged file.
constexpr std::size_t kNearFits = 8;

constexpr std::uint32_t kCrcPolynomial = 0xEDB88320;

// a * b mod P for CRC-32 values (reflected: bit 31 is x^0).
std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 0x80000000; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kCrcPolynomial : b >> 1;
  }
  return product;
}

// The orders in which `stored` (4 file bytes read big-endian) holds `checksum`.
Orders ordersOf(std::uint32_t checksum, std::uint32_t stored) {
  return (checksum == stored ? kBig : 0) | (checksum == __builtin_bswap32(stored) ? kLittle : 0);
}

// How far a chunked layout has been followed: the records that fitted and where the next
// one starts.
struct Progress {
  std::uint64_t recordStart = 0;
  std::uint64_t records = 0;
  std::uint32_t prefixAtStart = 0;  // checksum of the file bytes before recordStart
  std::uint32_t image = 0;          // checksum of the chunks so far
  Orders orders = 0;
};

// A chunked layout being followed, from a first record that fitted at `section`.
struct Candidate {
  std::uint64_t section = 0;
  Progress now;
  // Where it stood before the last record. Until `beforeUntil` the file may still end there in
  // a short record and a trailer, which the last whole record read overlapped.
  Progress before;
  std::uint64_t beforeUntil = 0;
  bool failing = false;  // the last record did not fit: only `before` may still end the file
  std::uint32_t shiftFactor = 0;  // crc32: x^(8 section) mod P
  int shiftTable = -1;
  bool live = false;
};

struct Event {
  std::uint64_t at;
  std::size_t candidate;
  bool operator>(const Event& other) const { return at > other.at; }
};

}  // namespace

struct LayoutFinder::State {
  FinderSettings settings;
  bool crc = false;
  Orders allowedOrders = kLittle | kBig;
  bool trailerAllowed[2] = {true, true};  // index: trailer

  std::uint64_t position = 0;
  std::uint32_t prefix = 0;               // checksum of the file bytes before `position`
  std::array<std::uint32_t, 8> recent{};  // prefix at position - 8 .. position - 1
  std::uint64_t lastBytes = 0;            // the last 8 bytes, the latest lowest

  std::vector<Candidate> candidates;
  std::vector<std::size_t> freeSlots;
  std::size_t liveCount = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  std::uint64_t nextEvent = UINT64_MAX;
  std::vector<Crc32ShiftTable> tables;
  std::vector<int> freeTables;
  bool tooMany = false;

  std::vector<NearFit> nearFits;

  std::uint32_t prefixAt(std::uint64_t at) const { return recent[at & 7]; }

  std::uint32_t shift(const Candidate& c, std::uint32_t value) const {
    return c.shiftTable >= 0 ? crc32Shift(tables[static_cast<std::size_t>(c.shiftTable)], value)
                             : multiplyModP(value, c.shiftFactor);
  }

  // Checksum of the file bytes [from, to) from the prefix checksums at both ends.
  std::uint32_t between(const Candidate& c, std::uint32_t atFrom, std::uint32_t atTo,
                        std::uint64_t length) const {
    if (!crc) return atTo - atFrom;
    const std::uint32_t shifted =
        length == c.section ? shift(c, atFrom) : crc32Shift(atFrom, length);
    return atTo ^ shifted;
  }

  std::uint32_t join(const Candidate& c, std::uint32_t image, std::uint32_t chunk,
                     std::uint64_t length) const {
    if (!crc) return image + chunk;
    return (length == c.section ? shift(c, image) : crc32Shift(image, length)) ^ chunk;
  }

  bool sizeCanFit(std::uint64_t section, std::uint64_t fileSize, bool moreThanOneChunk) const {
    for (const bool trailer : {false, true}) {
      if (!trailerAllowed[trailer]) continue;
      const SizeFit fit =
          imageSizeFor({settings.kind, ByteOrder::little, section, trailer}, fileSize);
      if (fit.imageSize && (!moreThanOneChunk || *fit.imageSize > section)) return true;
    }
    return false;
  }

  void schedule(std::size_t index, std::uint64_t at) {
    events.push({at, index});
    nextEvent = events.top().at;
  }

  void spawn(std::uint64_t section, Orders orders, std::uint32_t firstChunk) {
    if (settings.section && *settings.section != section) return;
    if (settings.fileSize && !sizeCanFit(section, *settings.fileSize, true)) return;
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
    c.now = {position, 1, prefix, firstChunk, orders};
    c.live = true;
    if (crc) {
      if (!freeTables.empty()) {
        c.shiftTable = freeTables.back();
        freeTables.pop_back();
        tables[static_cast<std::size_t>(c.shiftTable)] = makeCrc32ShiftTable(section);
      } else if (tables.size() < kMaxShiftTables) {
        c.shiftTable = static_cast<int>(tables.size());
        tables.push_back(makeCrc32ShiftTable(section));
      } else {
        c.shiftFactor = crc32Shift(0x80000000, section);
      }
    }
    ++liveCount;
    schedule(index, position + section + kChecksumSize);
  }

  void remember(const Candidate& c) {
    const Orders orders = c.failing ? c.before.orders : c.now.orders;
    NearFit near{
        {settings.kind, orders == kBig ? ByteOrder::big : ByteOrder::little, c.section, true},
        c.now.records,
        c.now.records};
    nearFits.push_back(near);
    std::stable_sort(nearFits.begin(), nearFits.end(), [](const NearFit& a, const NearFit& b) {
      return a.goodChunks > b.goodChunks;
    });
    if (nearFits.size() > kNearFits) nearFits.pop_back();
  }

  void drop(std::size_t index) {
    Candidate& c = candidates[index];
    remember(c);
    if (c.shiftTable >= 0) freeTables.push_back(c.shiftTable);
    c.live = false;
    freeSlots.push_back(index);
    --liveCount;
  }

  // At the end of a record of the candidate: its chunk ended 4 bytes ago, its checksum now.
  void handleEvents() {
    while (!events.empty() && events.top().at == position) {
      const std::size_t index = events.top().candidate;
      events.pop();
      Candidate& c = candidates[index];
      if (c.failing) {
        drop(index);
        continue;
      }
      const std::uint32_t chunk =
          between(c, c.now.prefixAtStart, prefixAt(position - kChecksumSize), c.section);
      const Orders orders = c.now.orders & ordersOf(chunk, static_cast<std::uint32_t>(lastBytes));
      c.before = c.now;
      c.beforeUntil = position + kChecksumSize;
      if (orders == 0) {
        c.failing = true;
        events.push({c.beforeUntil, index});
        continue;
      }
      c.now = {position, c.now.records + 1, prefix, join(c, c.now.image, chunk, c.section), orders};
      events.push({position + c.section + kChecksumSize, index});
    }
    nextEvent = events.empty() ? UINT64_MAX : events.top().at;
  }

  // The prefix checksum at every position (a CRC register step or an add per byte) and at
  // every position the test for a first record ending there; the candidates' events in
  // between. Kept in locals, written back around the rare calls out of the loop.
  //
  // The CRC register steps form one chain of dependent lookups, slow for its latency alone.
  // So the register 8 bytes on is taken by slicing-by-8 straight from the register before
  // them; the steps in between, which only the tests need, then no longer hold up the next
  // 8 bytes and overlap with them.
  template <bool kCrc>
  void scan(const unsigned char* data, std::size_t size) {
    std::uint32_t value = kCrc ? ~prefix : prefix;  // crc32: the register, uncomplemented
    std::uint64_t at = position;
    std::uint64_t bytes = lastBytes;
    const auto sync = [&](std::uint32_t now) {
      prefix = kCrc ? ~now : now;
      position = at;
      lastBytes = bytes;
    };
    const auto step = [](std::uint32_t reg, unsigned char byte) {
      if constexpr (kCrc) {
        return (reg >> 8) ^ kCrc32Slices[0][(reg ^ byte) & 0xff];
      } else {
        return reg + byte;
      }
    };
    // The byte that takes the prefix from `before` to `after`: tests and events there.
    // Returns false when the finder gave up.
    const auto visit = [&](std::uint32_t before, std::uint32_t after, unsigned char byte) {
      recent[at & 7] = kCrc ? ~before : before;
      bytes = (bytes << 8) | byte;
      ++at;
      // A first record whose checksum ends here: its chunk is everything before the checksum.
      const std::uint32_t chunk = recent[(at - kChecksumSize) & 7];
      const auto stored = static_cast<std::uint32_t>(bytes);
      if ((chunk == stored || chunk == __builtin_bswap32(stored)) && at > kChecksumSize) {
        const Orders orders = ordersOf(chunk, stored) & allowedOrders;
        if (orders != 0) {
          sync(after);
          spawn(at - kChecksumSize, orders, chunk);
          if (tooMany) return false;
        }
      }
      if (at == nextEvent) {
        sync(after);
        handleEvents();
      }
      return true;
    };
    // 8 bytes at a time: all 8 tests at once, and byte by byte only where one holds or an
    // event falls.
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      const unsigned char* const b = data + i;
      std::uint32_t regs[9];
      regs[0] = value;
      for (int k = 0; k < 8; ++k) regs[k + 1] = step(regs[k], b[k]);
      if constexpr (kCrc) {
        const auto& t = kCrc32Slices;
        const std::uint32_t low =
            (b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24) ^ value;
        regs[8] = t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^ t[5][(low >> 16) & 0xff] ^
                  t[4][low >> 24] ^ t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
      }
      // The prefixes at the 11 positions from at - 3 to at + 7 and the 8 + 3 bytes before
      // the block's end.
      std::uint32_t prefixes[11];
      for (int k = 0; k < 3; ++k) prefixes[k] = recent[(at - 3 + static_cast<unsigned>(k)) & 7];
      for (int k = 0; k < 8; ++k) prefixes[k + 3] = kCrc ? ~regs[k] : regs[k];
      std::uint64_t window = bytes;
      bool any = false;
      for (int k = 0; k < 8; ++k) {
        window = (window << 8) | b[k];
        const auto stored = static_cast<std::uint32_t>(window);
        const std::uint32_t chunk = prefixes[k];
        any |= chunk == stored || chunk == __builtin_bswap32(stored);
      }
      if (!any && nextEvent > at + 8) {
        for (int k = 0; k < 8; ++k) recent[(at + static_cast<unsigned>(k)) & 7] = prefixes[k + 3];
        at += 8;
        bytes = window;
      } else {
        for (int k = 0; k < 8; ++k) {
          if (!visit(regs[k], regs[k + 1], b[k])) return;
        }
      }
      value = regs[8];
    }
    for (; i < size; ++i) {
      const std::uint32_t after = step(value, data[i]);
      if (!visit(value, after, data[i])) return;
      value = after;
    }
    sync(value);
  }
};

LayoutFinder::LayoutFinder(const FinderSettings& settings) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.settings = settings;
  s.crc = settings.kind == ChecksumKind::crc32;
  if (settings.order) s.allowedOrders = *settings.order == ByteOrder::big ? kBig : kLittle;
  if (settings.trailer) s.trailerAllowed[!*settings.trailer] = false;
  s.candidates.reserve(std::min<std::size_t>(settings.maxCandidates, 1024));
}

LayoutFinder::~LayoutFinder() = default;

void LayoutFinder::feed(Bytes bytes) {
  State& s = *state_;
  if (s.tooMany || bytes.empty()) return;
  // Section 0 without a trailer has nothing to find.
  if (s.settings.section == 0u && s.settings.trailer == false) {
    s.position += bytes.size();
    return;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (s.crc) {
    s.scan<true>(data, bytes.size());
  } else {
    s.scan<false>(data, bytes.size());
  }
}

namespace {

ByteOrder orderOf(Orders orders, const FinderSettings& settings) {
  if (settings.order) return *settings.order;
  return orders == kBig ? ByteOrder::big : ByteOrder::little;
}

}  // namespace

FinderResult LayoutFinder::finish() {
  State& s = *state_;
  const FinderSettings& settings = s.settings;
  FinderResult result;
  if (s.tooMany) {
    result.outcome = FinderOutcome::tooMany;
    return result;
  }
  const std::uint64_t fileSize = s.position;
  const auto last = static_cast<std::uint32_t>(s.lastBytes);              // [F-4, F)
  const auto beforeLast = static_cast<std::uint32_t>(s.lastBytes >> 32);  // [F-8, F-4)
  std::vector<FoundLayout>& found = result.layouts;
  const auto add = [&](std::uint64_t section, Orders orders, bool trailer, std::uint64_t image,
                       std::uint64_t chunks, bool anySection) {
    FoundLayout layout;
    layout.layout = {settings.kind, orderOf(orders, settings), section, trailer};
    layout.orderTold = orders != (kLittle | kBig);
    layout.anySection = anySection;
    layout.imageBytes = image;
    layout.chunks = chunks;
    found.push_back(layout);
  };
  const bool sectionFree = !settings.section;
  const auto sectionAtLeast = [&](std::uint64_t size) {
    return sectionFree || *settings.section >= size;
  };

  if (settings.section == 0u && settings.trailer == false) {
    add(0, s.allowedOrders, false, fileSize, 0, false);
  } else if (fileSize == 0) {
    // Nothing but an empty image without a trailer, in any section.
    if (s.trailerAllowed[false])
      add(settings.section.value_or(0), s.allowedOrders, false, 0, 0, true);
  } else if (fileSize == kChecksumSize) {
    // An empty image and its trailer (the checksum of nothing is 0 in both kinds).
    const Orders orders = ordersOf(0, last) & s.allowedOrders;
    if (orders != 0 && s.trailerAllowed[true]) {
      add(settings.section.value_or(0), orders, true, 0, 0, true);
    }
  }
  if (fileSize > kChecksumSize && !(settings.section == 0u && settings.trailer == false)) {
    // The image followed by its checksum: section 0 with a trailer, or one chunk without.
    const std::uint64_t image = fileSize - kChecksumSize;
    const Orders orders = ordersOf(s.prefixAt(image), last) & s.allowedOrders;
    const bool asSectionZero = (sectionFree || *settings.section == 0) && s.trailerAllowed[true];
    const bool asOneChunk =
        settings.section != 0u && sectionAtLeast(image) && s.trailerAllowed[false];
    if (orders != 0 && asSectionZero) {
      add(0, orders, true, image, 0, false);
    } else if (orders != 0 && asOneChunk) {
      add(settings.section.value_or(image), orders, false, image, 1, true);
    }
  }
  if (fileSize > 2 * kChecksumSize && settings.section != 0u && s.trailerAllowed[true]) {
    // One chunk, its checksum and the trailer, which then repeats the checksum.
    const std::uint64_t image = fileSize - 2 * kChecksumSize;
    const std::uint32_t checksum = s.prefixAt(image);
    const Orders orders =
        ordersOf(checksum, beforeLast) & ordersOf(checksum, last) & s.allowedOrders;
    if (orders != 0 && sectionAtLeast(image)) {
      add(settings.section.value_or(image), orders, true, image, 1, true);
    }
  }

  // Layouts of two records or more.
  const auto ends = [&](const Candidate& c, const Progress& p, bool trailer) {
    const std::uint64_t trailerSize = trailer ? kChecksumSize : 0;
    if (fileSize < trailerSize) return false;
    const std::uint64_t body = fileSize - trailerSize;
    if (body == p.recordStart) {
      if (p.records < 2) return false;  // one chunk: found above
      Orders orders = p.orders;
      if (trailer) orders &= ordersOf(p.image, last);
      if (orders == 0) return false;
      add(c.section, orders, trailer, p.records * c.section, p.records, false);
      return true;
    }
    if (body <= p.recordStart + kChecksumSize ||
        body - kChecksumSize - p.recordStart >= c.section) {
      return false;
    }
    // A short last record.
    const std::uint64_t chunkEnd = body - kChecksumSize;
    const std::uint64_t length = chunkEnd - p.recordStart;
    const std::uint32_t chunk = s.between(c, p.prefixAtStart, s.prefixAt(chunkEnd), length);
    Orders orders = p.orders & ordersOf(chunk, trailer ? beforeLast : last);
    if (trailer) orders &= ordersOf(s.join(c, p.image, chunk, length), last);
    if (orders == 0) return false;
    add(c.section, orders, trailer, p.records * c.section + length, p.records + 1, false);
    return true;
  };
  for (const Candidate& c : s.candidates) {
    if (!c.live) continue;
    bool fitted = false;
    for (const bool trailer : {false, true}) {
      if (!s.trailerAllowed[trailer]) continue;
      if (!c.failing) fitted |= ends(c, c.now, trailer);
      if (fileSize < c.beforeUntil) fitted |= ends(c, c.before, trailer);
    }
    if (!fitted) s.remember(c);
  }

  if (found.empty()) {
    result.outcome = FinderOutcome::none;
    for (const NearFit& near : s.nearFits) {
      for (const bool trailer : {true, false}) {
        if (!s.trailerAllowed[trailer]) continue;
        Layout layout = near.layout;
        layout.trailer = trailer;
        if (imageSizeFor(layout, fileSize).imageSize) {
          result.nearest = near;
          result.nearest->layout = layout;
          break;
        }
      }
      if (result.nearest) break;
    }
  } else {
    result.outcome = found.size() == 1 ? FinderOutcome::one : FinderOutcome::several;
    result.differ = differencesOf(found);
  }
  return result;
}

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
