// The finder's prefix scan: the checksum of every prefix of the file, a block at a time, by the
// vector kernels where the processor has them, and the first-record test at every position.
#include <algorithm>
#include <cstring>

#include "checker/finder/finder_state.h"
#include "checksum/prefix_checksums.h"

namespace tarvelmint::checker {

using namespace finder;

// The prefix checksum at every position of the block, in kLanes chains started at checksums
// taken by the fast routine of the kind.
template <bool kCrc>
void LayoutFinder::State::computePrefixes(std::size_t size) {
  const unsigned char* const data = window + kBack;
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
      value = computeChecksum(settings.kind, value,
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
void LayoutFinder::State::computeLanes() {
  constexpr std::size_t lane = kBlock / kCrcLanes;
  const unsigned char* const data = window + kBack;
  std::uint32_t starts[kCrcLanes];
  crc32LaneStarts(data, lane, prefixes[kBack], starts);
  prefixes[kBack + kBlock] = crc32LanePrefixes(data, lane, starts, planes.data(), masks.data());
  inPlanes = true;
}

// sum32: how far the zeros the file starts with reach into this block.
void LayoutFinder::State::trackZeros(const unsigned char* data, std::size_t size) {
  std::size_t i = 0;
  for (std::uint64_t word = 0; i + 8 <= size; i += 8) {
    std::memcpy(&word, data + i, sizeof word);
    if (word != 0) break;
  }
  while (i < size && data[i] == 0) ++i;
  zeros = blockStart + i;
  zerosOpen = i == size;
}

// Whether the checksum at [k, k + 4) of this block's bytes holds the prefix before it.
void LayoutFinder::State::test(std::size_t k) {
  const std::uint64_t at = blockStart + k - kBack;
  if (ordersOf(prefixAt(at), storedAt(at)) & allowedOrders) hits.push_back(k);
}

// First-record tests: the checksum at [j, j + 4) of the bytes before j, for the j whose record
// ends in this block (j >= 1), index k = j - blockStart + kBack; those that held into `hits`.
void LayoutFinder::State::findHits(std::size_t size, bool lanes) {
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
    constexpr std::size_t kGroup = 8;  // steps whose masks are looked at together: most are 0
    static_assert(lane % kGroup == 0);
    for (std::size_t group = 0; group < lane; group += kGroup) {
      std::uint64_t words[kGroup / 2];
      std::memcpy(words, &masks[group], sizeof words);
      if ((words[0] | words[1] | words[2] | words[3]) == 0) continue;
      for (std::size_t i = group; i < group + kGroup; ++i) {
        for (std::uint32_t mask = masks[i]; mask != 0; mask &= mask - 1) {
          const std::size_t at = static_cast<std::size_t>(__builtin_ctz(mask)) * lane + i;
          if (at + kBack >= first && at + kBack <= last) test(at + kBack);
        }
      }
    }
    std::sort(hits.begin(), hits.end());
  } else if (first <= last) {
    const std::size_t count = last + 1 - first;
    matchPrefixes(window + first, prefixes.data() + first, count, masks.data());
    for (std::size_t group = 0; group < (count + 31) / 32; ++group) {
      for (std::uint32_t mask = masks[group]; mask != 0; mask &= mask - 1) {
        test(first + 32 * group + static_cast<std::size_t>(__builtin_ctz(mask)));
      }
    }
  }
}

// The last positions of the block, carried over to the next one.
void LayoutFinder::State::carryOver(std::size_t size) {
  if (inPlanes) {
    for (std::size_t i = size - kBack; i < size; ++i) {
      prefixes[i + kBack] = crc32FromPlanes(planes.data(), kBlock / kCrcLanes, i);
    }
    inPlanes = false;
  }
  std::memmove(bytes.data(), window + size, kBack);
  window = bytes.data();
  std::memmove(prefixes.data(), prefixes.data() + size, (kBack + 1) * sizeof(std::uint32_t));
  blockStart += size;
}

void LayoutFinder::State::take(const unsigned char* data, std::size_t size, bool inPlace) {
  if (inPlace) {
    window = data - kBack;
  } else {
    std::memcpy(bytes.data() + kBack, data, size);
  }
  const bool lanes = crc && size == kBlock && prefixKernelsAvailable();
  if (lanes) {
    computeLanes();
  } else if (crc) {
    computePrefixes<true>(size);
  } else {
    sum32Prefixes(window + kBack, size, prefixes[kBack], prefixes.data() + kBack);
  }
  if (!crc && zerosOpen) trackZeros(data, size);
  findHits(size, lanes);
  for (const std::size_t hit : hits) {
    const std::uint64_t at = blockStart + hit - kBack + kChecksumSize;
    handleEvents(at);
    firstRecordAt(
        at, ordersOf(prefixAt(at - kChecksumSize), storedAt(at - kChecksumSize)) & allowedOrders);
    if (tooMany) return;
  }
  handleEvents(blockStart + size);
  carryOver(size);
}

}  // namespace tarvelmint::checker
