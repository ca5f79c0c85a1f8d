#include "checker/layout_finder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <queue>

#include "checksum/crc32.h"
#include "checksum/prefix_checksums.h"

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
// Bytes whose prefix checksums are worked out at once, and the positions kept from the block
// before (a checksum ending in a block may have begun in the one before).
constexpr std::size_t kBlock = 16384;
constexpr std::size_t kBack = 8;
constexpr std::size_t kPadding = 32;  // readable bytes after a block, for the vector loads
// Independent register chains over one block: each step waits on the one before it in the same
// chain only, so the chains overlap.
constexpr std::size_t kLanes = 8;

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

// 4 bytes in file order, read big-endian.
std::uint32_t storedValue(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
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

  // The block being worked on starts at file position blockStart: bytes[kBack + i] is its byte
  // i, prefixes[kBack + i] the checksum of the file bytes before it; the kBack entries before
  // those are carried over from the block before.
  std::uint64_t blockStart = 0;
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kBack + kBlock + kPadding);
  std::vector<std::uint32_t> prefixes = std::vector<std::uint32_t>(kBack + kBlock + 1);
  // crc32 with the vector kernel: the prefixes inside the block are in planes instead.
  bool inPlanes = false;
  std::vector<unsigned char> planes = std::vector<unsigned char>(4 * kBlock);
  std::vector<std::uint32_t> masks = std::vector<std::uint32_t>(kBlock / 32 + 2);
  std::vector<std::size_t> hits;  // this block's first-record tests that held

  // sum32: the zeros the file starts with (all bytes so far while zerosOpen), and the work
  // spent on finding which of their sections a record leaving them revives.
  bool zerosOpen = true;
  std::uint64_t zeros = 0;
  std::uint64_t revivalWork = 0;

  std::vector<Candidate> candidates;
  std::vector<std::size_t> freeSlots;
  std::size_t liveCount = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  std::vector<Crc32ShiftTable> tables;
  std::vector<int> freeTables;
  bool tooMany = false;

  std::vector<NearFit> nearFits;

  // Valid from blockStart - kBack up to the end of the bytes taken.
  std::uint32_t prefixAt(std::uint64_t at) const {
    const std::uint64_t inBlock = at - blockStart;  // wraps for the positions carried over
    if (inPlanes && inBlock < kBlock) {
      return crc32FromPlanes(planes.data(), kBlock / kCrcLanes, static_cast<std::size_t>(inBlock));
    }
    return prefixes[static_cast<std::size_t>(inBlock + kBack)];
  }
  std::uint32_t storedAt(std::uint64_t at) const {
    return storedValue(bytes.data() + (at + kBack - blockStart));
  }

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

  bool mayFollow(std::uint64_t section) const {
    if (settings.section && *settings.section != section) return false;
    return !settings.fileSize || sizeCanFit(section, *settings.fileSize, true);
  }

  // Starts following a layout whose records up to now.recordStart fitted.
  void follow(std::uint64_t section, const Progress& now, const Progress* before) {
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
    events.push({now.recordStart + section + kChecksumSize, index});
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

  // The events up to `until`: at each, a record of the candidate ends, its chunk 4 bytes
  // before and its checksum there.
  void handleEvents(std::uint64_t until) {
    while (!events.empty() && events.top().at <= until) {
      std::uint64_t at = events.top().at;
      const std::size_t index = events.top().candidate;
      events.pop();
      Candidate& c = candidates[index];
      if (c.failing) {
        drop(index);
        continue;
      }
      // The candidate's records one after another while its next event stays the first, in
      // locals (written back once: a struct stored and read again at once stalls the loads).
      Progress now = c.now;
      Progress before = c.before;
      bool failing = false;
      std::uint64_t next;
      while (true) {
        const std::uint32_t chunk =
            between(c, now.prefixAtStart, prefixAt(at - kChecksumSize), c.section);
        const Orders orders = now.orders & ordersOf(chunk, storedAt(at - kChecksumSize));
        before = now;
        if (orders == 0) {
          failing = true;
          next = at + kChecksumSize;
          break;
        }
        now = {at, now.records + 1, prefixAt(at), join(c, now.image, chunk, c.section), orders};
        next = at + c.section + kChecksumSize;
        if (next > until || (!events.empty() && events.top().at < next)) break;
        at = next;
      }
      c.now = now;
      c.before = before;
      c.beforeUntil = at + kChecksumSize;
      c.failing = failing;
      events.push({next, index});
    }
  }

  // The sections of the leading zeros whose record leaving them ends at `at` with a checksum
  // that fits: every record before it held zeros only, so its chunk's checksum is the prefix
  // checksum, the same test as a first record's. Their record size divides `at`.
  void revive(std::uint64_t at, Orders orders) {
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
    auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(at)));
    while (root * root > at) --root;
    while ((root + 1) * (root + 1) <= at) ++root;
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

  // A first record whose checksum ends at `at` fitted in `orders`.
  void firstRecordAt(std::uint64_t at, Orders orders) {
    const std::uint64_t section = at - kChecksumSize;
    if (!crc && at <= zeros) return;  // one of the leading zeros' sections, followed as such
    if (mayFollow(section)) {
      follow(section, {at, 1, prefixAt(at), prefixAt(section), orders}, nullptr);
    }
    if (!crc && zeros > kChecksumSize && at <= 2 * zeros) revive(at, orders);
  }

  // The prefix checksum at every position of the block, in kLanes chains started at checksums
  // taken by the fast routine of the kind.
  template <bool kCrc>
  void computePrefixes(std::size_t size) {
    const unsigned char* const data = bytes.data() + kBack;
    std::uint32_t* const out = prefixes.data() + kBack;  // out[i]: the bytes before byte i
    const auto step = [](std::uint32_t reg, unsigned char byte) {
      if constexpr (kCrc) {
        return (reg >> 8) ^ kCrc32Slices[0][(reg ^ byte) & 0xff];
      } else {
        return reg + byte;
      }
    };
    // Registers: the CRC uncomplemented, the sum as it is.
    const auto reg = [](std::uint32_t value) { return kCrc ? ~value : value; };
    std::size_t lane = size / kLanes;
    if (lane < 16) lane = 0;
    std::uint32_t regs[kLanes];
    std::uint32_t value = out[0];
    if (lane != 0) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        regs[l] = reg(value);
        const std::size_t length = l + 1 == kLanes ? size - l * lane : lane;
        value = updateChecksum(settings.kind, value,
                               Bytes(reinterpret_cast<const std::byte*>(data + l * lane), length));
      }
      for (std::size_t i = 0; i < lane; ++i) {
        for (std::size_t l = 0; l < kLanes; ++l) {
          regs[l] = step(regs[l], data[l * lane + i]);
          out[l * lane + i + 1] = reg(regs[l]);
        }
      }
    } else {
      regs[kLanes - 1] = reg(value);
    }
    for (std::size_t i = kLanes * lane; i < size; ++i) {
      regs[kLanes - 1] = step(regs[kLanes - 1], data[i]);
      out[i + 1] = reg(regs[kLanes - 1]);
    }
  }

  // The CRC of every prefix of a whole block by the vector kernel, into the planes.
  void computeLanes() {
    constexpr std::size_t lane = kBlock / kCrcLanes;
    const unsigned char* const data = bytes.data() + kBack;
    std::uint32_t starts[kCrcLanes];
    std::uint32_t value = prefixes[kBack];
    for (std::size_t l = 0; l < kCrcLanes; ++l) {
      starts[l] = value;
      value = crc32Update(value, Bytes(reinterpret_cast<const std::byte*>(data + l * lane), lane));
    }
    prefixes[kBack + kBlock] = crc32LanePrefixes(data, lane, starts, planes.data(), masks.data());
    inPlanes = true;
  }

  // Whether the checksum at [k, k + 4) of this block's bytes holds the prefix before it.
  void test(std::size_t k) {
    const std::uint64_t at = blockStart + k - kBack;
    if (ordersOf(prefixAt(at), storedAt(at)) & allowedOrders) hits.push_back(k);
  }

  // One block of at most kBlock bytes.
  void take(const unsigned char* data, std::size_t size) {
    std::memcpy(bytes.data() + kBack, data, size);
    const bool lanes = crc && size == kBlock && prefixKernelsAvailable();
    if (lanes) {
      computeLanes();
    } else if (crc) {
      computePrefixes<true>(size);
    } else {
      sum32Prefixes(bytes.data() + kBack, size, prefixes[kBack], prefixes.data() + kBack);
    }
    if (!crc && zerosOpen) {
      std::size_t i = 0;
      for (std::uint64_t word = 0; i + 8 <= size; i += 8) {
        std::memcpy(&word, data + i, sizeof word);
        if (word != 0) break;
      }
      while (i < size && data[i] == 0) ++i;
      zeros = blockStart + i;
      zerosOpen = i == size;
    }
    // First-record tests: the checksum at [j, j + 4) of the bytes before j, for the j whose
    // record ends in this block (j >= 1), index k = j - blockStart + kBack.
    hits.clear();
    const std::size_t last = size + kBack - kChecksumSize;
    std::size_t first = kBack + 1 - kChecksumSize;
    if (blockStart + first < kBack + 1) first = kBack + 1 - static_cast<std::size_t>(blockStart);
    // Records that end in the leading zeros are the zeros' sections: not tested one by one.
    if (!crc && zeros + kBack > blockStart + first + kChecksumSize - 1) {
      first = static_cast<std::size_t>(
          std::min<std::uint64_t>(zeros + kBack - kChecksumSize + 1 - blockStart, last + 1));
    }
    if (lanes) {
      // The 3 that began in the block before, then the ones the kernel's filter lets through.
      for (std::size_t k = first; k < kBack; ++k) test(k);
      constexpr std::size_t lane = kBlock / kCrcLanes;
      for (std::size_t i = 0; i < lane; ++i) {
        for (std::uint32_t mask = masks[i]; mask != 0; mask &= mask - 1) {
          const std::size_t at = static_cast<std::size_t>(__builtin_ctz(mask)) * lane + i;
          if (at + kBack >= first && at + kBack <= last) test(at + kBack);
        }
      }
      std::sort(hits.begin(), hits.end());
    } else if (first <= last) {
      const std::size_t count = last + 1 - first;
      matchPrefixes(bytes.data() + first, prefixes.data() + first, count, masks.data());
      for (std::size_t group = 0; group < (count + 31) / 32; ++group) {
        for (std::uint32_t mask = masks[group]; mask != 0; mask &= mask - 1) {
          test(first + 32 * group + static_cast<std::size_t>(__builtin_ctz(mask)));
        }
      }
    }
    for (const std::size_t hit : hits) {
      const std::uint64_t at = blockStart + hit - kBack + kChecksumSize;
      handleEvents(at);
      firstRecordAt(
          at, ordersOf(prefixAt(at - kChecksumSize), storedAt(at - kChecksumSize)) & allowedOrders);
      if (tooMany) return;
    }
    handleEvents(blockStart + size);
    if (inPlanes) {
      for (std::size_t i = size - kBack; i < size; ++i) {
        prefixes[i + kBack] = crc32FromPlanes(planes.data(), kBlock / kCrcLanes, i);
      }
      inPlanes = false;
    }
    // Carry the last positions over to the next block.
    std::memmove(bytes.data(), bytes.data() + size, kBack);
    std::memmove(prefixes.data(), prefixes.data() + size, (kBack + 1) * sizeof(std::uint32_t));
    blockStart += size;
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
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size() && !s.tooMany; at += kBlock) {
    s.take(data + at, std::min(kBlock, bytes.size() - at));
  }
}

namespace {

ByteOrder orderOf(Orders orders, const FinderSettings& settings) {
  if (settings.order) return *settings.order;
  return orders == kBig ? ByteOrder::big : ByteOrder::little;
}

}  // namespace

std::optional<FoundLayout> LayoutFinder::onlyFollowed() const {
  const State& s = *state_;
  if (s.tooMany || s.liveCount != 1) return std::nullopt;
  if (!s.crc && s.zeros > kChecksumSize && s.blockStart <= 2 * s.zeros) return std::nullopt;
  const auto live = std::find_if(s.candidates.begin(), s.candidates.end(),
                                 [](const Candidate& c) { return c.live && !c.failing; });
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
    found.layout.trailer = imageSizeFor(found.layout, *s.settings.fileSize).imageSize ||
                           !imageSizeFor(without, *s.settings.fileSize).imageSize;
  }
  return found;
}

std::uint64_t LayoutFinder::bytesSeen() const {
  return state_->blockStart;
}

std::uint32_t LayoutFinder::fileChecksum() const {
  return state_->prefixAt(state_->blockStart);
}

FinderResult LayoutFinder::finish() {
  State& s = *state_;
  const FinderSettings& settings = s.settings;
  FinderResult result;
  if (s.tooMany) {
    result.outcome = FinderOutcome::tooMany;
    return result;
  }
  const std::uint64_t fileSize = s.blockStart;
  const std::uint32_t last = s.storedAt(fileSize - kChecksumSize);            // [F-4, F)
  const std::uint32_t beforeLast = s.storedAt(fileSize - 2 * kChecksumSize);  // [F-8, F-4)
  std::vector<FoundLayout> found;
  const auto add = [&](std::uint64_t section, Orders orders, bool trailer, std::uint64_t image,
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
      layout.nameAgrees = trailer ? name == last : (ordersOf(checksum, name) & orders) != 0;
    }
    found.push_back(layout);
  };
  const bool sectionFree = !settings.section;
  const auto sectionAtLeast = [&](std::uint64_t size) {
    return sectionFree || *settings.section >= size;
  };

  const bool plainImageGiven = settings.section == 0u && settings.trailer == false;
  if (plainImageGiven) {
    add(0, s.allowedOrders, false, fileSize, 0, false, s.prefixAt(fileSize));
  } else if (fileSize == 0) {
    // Nothing but an empty image without a trailer, in any section.
    if (s.trailerAllowed[false])
      add(settings.section.value_or(0), s.allowedOrders, false, 0, 0, true, 0);
  } else if (fileSize == kChecksumSize) {
    // An empty image and its trailer (the checksum of nothing is 0 in both kinds).
    const Orders orders = ordersOf(0, last) & s.allowedOrders;
    if (orders != 0 && s.trailerAllowed[true]) {
      add(settings.section.value_or(0), orders, true, 0, 0, true, 0);
    }
  }
  if (fileSize > kChecksumSize && !plainImageGiven) {
    // The image followed by its checksum: section 0 with a trailer, or one chunk without.
    const std::uint64_t image = fileSize - kChecksumSize;
    const std::uint32_t checksum = s.prefixAt(image);
    const Orders orders = ordersOf(checksum, last) & s.allowedOrders;
    const bool asSectionZero = (sectionFree || *settings.section == 0) && s.trailerAllowed[true];
    const bool asOneChunk =
        settings.section != 0u && sectionAtLeast(image) && s.trailerAllowed[false];
    if (orders != 0 && asSectionZero) {
      add(0, orders, true, image, 0, false, checksum);
    } else if (orders != 0 && asOneChunk) {
      add(settings.section.value_or(image), orders, false, image, 1, true, checksum);
    }
  }
  if (fileSize > 2 * kChecksumSize && settings.section != 0u && s.trailerAllowed[true]) {
    // One chunk, its checksum and the trailer, which then repeats the checksum.
    const std::uint64_t image = fileSize - 2 * kChecksumSize;
    const std::uint32_t checksum = s.prefixAt(image);
    const Orders orders =
        ordersOf(checksum, beforeLast) & ordersOf(checksum, last) & s.allowedOrders;
    if (orders != 0 && sectionAtLeast(image)) {
      add(settings.section.value_or(image), orders, true, image, 1, true, checksum);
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
      add(c.section, orders, trailer, p.records * c.section, p.records, false, p.image);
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
    const std::uint32_t image = s.join(c, p.image, chunk, length);
    Orders orders = p.orders & ordersOf(chunk, trailer ? beforeLast : last);
    if (trailer) orders &= ordersOf(image, last);
    if (orders == 0) return false;
    add(c.section, orders, trailer, p.records * c.section + length, p.records + 1, false, image);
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

  // The sections of the leading zeros (sum32) whose record leaving them was still open at the
  // end, or failed in the last 4 bytes (record sizes below these ended, or revived, earlier).
  const std::uint64_t zeros = s.zeros;
  if (!s.crc && zeros > kChecksumSize) {
    std::uint64_t lowest = kChecksumSize + 1;
    if (fileSize > zeros + kChecksumSize + 3) lowest = fileSize - zeros - kChecksumSize + 1;
    std::uint64_t highest = zeros;
    if (settings.section) {
      lowest = std::max(lowest, *settings.section + kChecksumSize);
      highest = std::min(highest, *settings.section + kChecksumSize);
    }
    for (std::uint64_t record = lowest; record <= highest; ++record) {
      if (found.size() > settings.maxCandidates) break;
      Candidate c;
      c.section = record - kChecksumSize;
      const std::uint64_t records = zeros / record;
      const std::uint64_t start = records * record;
      const Progress now{start, records, 0, 0, s.allowedOrders};
      const Progress before{start - record, records - 1, 0, 0, s.allowedOrders};
      const std::uint64_t end = start + record;
      for (const bool trailer : {false, true}) {
        if (!s.trailerAllowed[trailer]) continue;
        if (end > fileSize) {
          ends(c, now, trailer);
          if (records >= 2 && fileSize < start + kChecksumSize) ends(c, before, trailer);
        } else if (fileSize < end + kChecksumSize) {
          // Ended in the last 4 bytes: revived (then followed above) or failed.
          const bool revived =
              (ordersOf(s.prefixAt(end - kChecksumSize), s.storedAt(end - kChecksumSize)) &
               s.allowedOrders) != 0;
          if (!revived) ends(c, now, trailer);
        }
      }
    }
  }

  if (found.size() > settings.maxCandidates) {
    result.outcome = FinderOutcome::tooMany;
    return result;
  }
  // When the name's text agrees with some of the layouts, only those are the answer.
  const auto agrees = [](const FoundLayout& layout) { return layout.nameAgrees; };
  if (std::none_of(found.begin(), found.end(), agrees) && settings.nameChecksum &&
      settings.section.value_or(0) == 0 && s.trailerAllowed[false] && fileSize > 0 &&
      !plainImageGiven) {
    // None does, but the name holds the checksum of the whole file: the file is the image
    // alone, section 0 without a trailer (such as an upgrade file of an earlier step, wrapped
    // once more).
    const std::uint32_t checksum = s.prefixAt(fileSize);
    const Orders orders = ordersOf(checksum, *settings.nameChecksum) & s.allowedOrders;
    if (orders != 0) add(0, orders, false, fileSize, 0, false, checksum);
  }
  const bool anyAgrees = std::any_of(found.begin(), found.end(), agrees);
  for (const FoundLayout& layout : found) {
    (anyAgrees && !layout.nameAgrees ? result.ruledOutByName : result.layouts).push_back(layout);
  }
  if (result.layouts.empty()) {
    result.outcome = FinderOutcome::none;
    for (const NearFit& near : s.nearFits) {
      for (const bool trailer : {true, false}) {
        if (!s.trailerAllowed[trailer]) continue;
        Layout layout = near.layout;
        layout.trailer = trailer;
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
  } else {
    result.outcome = result.layouts.size() == 1 ? FinderOutcome::one : FinderOutcome::several;
    result.differ = differencesOf(result.layouts);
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
