/*
 * Simulates a device's flash in memory and cuts the power at planned operations. An updater
 * reaches it through the callbacks in the tmu_flash table, and program and erase both ask next_cut
 * whether they are the operation to break. A cut leaves the simulator dead, so later calls fail.
 * Beside the bytes, the state marks each granule as dirty (needs an erase before the next program)
 * or torn (unreadable under ECC). Misuse is noted as a fault, which makes further programs and
 * erases fail too.
 */
#include "flash_sim.h"

#include <cstring>

namespace power_cut {

namespace {

// The context is the FlashSim that flash() stored there, so it must stay at the same address while
// the table is in use.
int read_fn(void* context, uint32_t address, unsigned char* data, size_t size) {
  return static_cast<FlashSim*>(context)->read(address, data, size);
}
int program_fn(void* context, uint32_t address, const unsigned char* data, size_t size) {
  return static_cast<FlashSim*>(context)->program(address, data, size);
}
int erase_fn(void* context, uint32_t address) {
  return static_cast<FlashSim*>(context)->erase(address);
}

// Areas in sector order: the records first, then the two slots.
Geometry make(std::string name, std::vector<tmu_region> regions, uint32_t granule,
              unsigned char erased, bool ecc, uint32_t record_sectors, uint32_t slot0_sectors,
              uint32_t slot1_sectors, uint32_t image_size, uint32_t section, unsigned flags) {
  Geometry g{std::move(name),
             std::move(regions),
             granule,
             erased,
             ecc,
             {},
             {},
             0,
             0,
             image_size,
             section,
             flags};
  // One size per sector, so that areas can be counted in sectors of unequal size. In the mixed
  // geometry the records take 2 * 16384 = 32768 bytes, slot 0 takes 16384 + 16384 + 65536 = 98304
  // and slot 1 starts at 131072.
  std::vector<uint32_t> sizes;
  for (const tmu_region& r : g.regions) sizes.insert(sizes.end(), r.count, r.size);
  uint32_t at = 0, i = 0;
  auto take = [&](uint32_t count, uint32_t* start, uint32_t* size) {
    *start = at;
    *size = 0;
    // at() throws if the areas ask for more sectors than the regions have.
    for (uint32_t n = 0; n < count; ++n) *size += sizes.at(i++);
    at += *size;
  };
  take(record_sectors, &g.records, &g.records_size);
  take(slot0_sectors, &g.slot[0], &g.slot_size[0]);
  take(slot1_sectors, &g.slot[1], &g.slot_size[1]);
  return g;
}

}  // namespace

std::vector<Geometry> geometries() {
  // In each geometry the image size is no multiple of the section, so the last chunk is short: 10
  // * 1024 + 123 bytes in sections of 256 leave 123.
  const unsigned crc = TMV_CRC32 | TMV_LITTLE | TMV_TRAILER;
  const unsigned sum_big = TMV_SUM32 | TMV_BIG | TMV_TRAILER;
  return {
      make("nor-4k-1", {{4096, 10}}, 1, 0xff, false, 2, 4, 4, 10 * 1024 + 123, 256, crc),
      make("mixed-16/64/128k-4", {{16384, 4}, {65536, 1}, {131072, 1}}, 4, 0xff, false, 2, 3, 1,
           20 * 1024 + 77, 1024, sum_big),
      make("ecc-2k-8", {{2048, 18}}, 8, 0xff, true, 2, 8, 8, 9 * 1024 + 5, 256, crc),
      make("ecc-128k-32", {{131072, 4}}, 32, 0xff, true, 2, 1, 1, 6 * 1024 + 3, 512, crc),
      make("page-512-4", {{512, 50}}, 4, 0xff, false, 2, 24, 24, 7 * 1024 + 1, 256, sum_big),
      make("erased-00-4k-16", {{4096, 11}}, 16, 0x00, false, 3, 4, 4, 11 * 1024 + 9, 512, crc),
  };
}

FlashSim::FlashSim(const Geometry& g) : g_(g) {
  for (const tmu_region& r : g.regions) total_ += r.size * r.count;
  state_.bytes.assign(total_, g.erased);
  state_.dirty.assign(total_ / g.granule, 0);
  state_.torn.assign(total_ / g.granule, 0);
}

// Cuts must come in ascending order, as next_cut looks only at the first one not yet made.
// Operations count from 0 again, and the same seed tears the same way. Flash contents, erase
// counts and a noted fault stay.
void FlashSim::plan(std::vector<Cut> cuts, uint64_t seed) {
  cuts_ = std::move(cuts);
  next_ = 0;
  operations_ = 0;
  cuts_made_ = 0;
  dead_ = false;
  random_.seed(seed);
  last_cut_area_ = Area::none;
}

void FlashSim::reset_counts() {
  for (uint64_t& e : erases_) e = 0;
  sector_erases_.clear();
}

// The regions are not copied: the table points into the geometry's own vector.
tmu_flash FlashSim::flash() {
  tmu_flash f;
  f.read = read_fn;
  f.program = program_fn;
  f.erase = erase_fn;
  f.context = this;
  f.regions = g_.regions.data();
  f.region_count = static_cast<unsigned>(g_.regions.size());
  f.base = base_;
  f.granule = g_.granule;
  f.erased = g_.erased;
  return f;
}

// Keeps the first fault, the one nearest the cause.
void FlashSim::note(const std::string& what) {
  if (fault_.empty()) fault_ = what;
}

bool FlashSim::sector(uint32_t address, uint32_t* start, uint32_t* size) const {
  uint32_t at = base_;
  for (const tmu_region& r : g_.regions) {
    // Unsigned arithmetic: an address below the region wraps to a huge offset and fails the test.
    // The division drops the remainder, so offset 40000 in sectors of 16384 gives 2 * 16384 =
    // 32768.
    if (address - at < r.size * r.count) {
      *start = at + (address - at) / r.size * r.size;
      *size = r.size;
      return true;
    }
    at += r.size * r.count;
  }
  return false;
}

Area FlashSim::area(uint32_t address, uint32_t size) const {
  auto inside = [&](uint32_t start, uint32_t length) {
    // The size is tested first, so length - size cannot wrap, and no sum address + size can
    // overflow. A range that straddles two areas lies in neither.
    return address >= start && size <= length && address - start <= length - size;
  };
  if (inside(g_.records, g_.records_size)) return Area::records;
  if (inside(g_.slot[0], g_.slot_size[0])) return Area::slot0;
  if (inside(g_.slot[1], g_.slot_size[1])) return Area::slot1;
  return Area::none;
}

// Whether this operation is cut, and where.
bool FlashSim::next_cut(Point* point) {
  const uint64_t operation = operations_++;
  // With <=, a cut whose number has already passed still falls on the next operation instead of
  // blocking those behind it.
  if (next_ < cuts_.size() && cuts_[next_].operation <= operation) {
    *point = cuts_[next_++].point;
    ++cuts_made_;
    dead_ = true;
    return true;
  }
  return false;
}

int FlashSim::read(uint32_t address, unsigned char* data, size_t size) {
  if (dead_) return 1;
  if (area(address, static_cast<uint32_t>(size)) == Area::none) {
    note("read outside the areas");
    return 1;
  }
  const uint32_t offset = address - base_;
  if (g_.ecc) {
    // One torn granule fails the whole read, even if only partly covered: with granules of 8, 4
    // bytes at offset 14 touch granules 1 and 2.
    for (uint32_t gr = offset / g_.granule; gr <= (offset + size - 1) / g_.granule; ++gr) {
      if (state_.torn[gr]) return 1;
    }
  }
  std::memcpy(data, &state_.bytes[offset], size);
  return 0;
}

int FlashSim::program(uint32_t address, const unsigned char* data, size_t size) {
  if (dead_) return 1;
  const Area a = area(address, static_cast<uint32_t>(size));
  const uint32_t offset = address - base_;
  if (a == Area::none) note("program outside the areas");
  // The area's enum value less one is taken as the slot number, so the order of Area's members
  // matters.
  if (a != Area::none && static_cast<int>(a) - 1 == protected_) note("program of the booted slot");
  if (size == 0 || offset % g_.granule != 0 || size % g_.granule != 0) note("program misaligned");
  // Refused before next_cut, so a faulty call neither counts as an operation nor changes a cell.
  // It also keeps granules above 0 for the modulo below.
  if (!fault_.empty()) return 1;
  Point point = Point::after;
  const bool cut = next_cut(&point);
  if (cut) {
    last_cut_area_ = a;
    last_cut_program_ = true;
    last_cut_point_ = point;
  }
  const uint32_t granules = static_cast<uint32_t>(size / g_.granule);
  uint32_t whole = granules;
  bool tear = false;
  if (cut && point == Point::before) whole = 0;
  if (cut && point == Point::inside) {
    // Of 4 granules, a draw of 2 lands granules 0 and 1, tears granule 2 and leaves granule 3
    // untouched.
    whole = static_cast<uint32_t>(random_() % granules);
    tear = true;
  }
  for (uint32_t i = 0; i < whole + (tear ? 1 : 0); ++i) {
    const uint32_t gr = offset / g_.granule + i;
    if (state_.dirty[gr]) note("granule programmed twice without an erase");
    state_.dirty[gr] = 1;
    for (uint32_t b = 0; b < g_.granule; ++b) {
      unsigned char& cell = state_.bytes[gr * g_.granule + b];
      const unsigned char want = data[i * g_.granule + b];
      // Programming moves bits away from the erased value only.
      const unsigned char moved = g_.erased ? static_cast<unsigned char>(cell & want)
                                            : static_cast<unsigned char>(cell | want);
      if (i < whole) {
        cell = moved;
      } else {
        // Each bit at random keeps its old value or takes the new one: old ff, new 0f and keep c3
        // give c3 | 0c = cf.
        const unsigned char keep = static_cast<unsigned char>(random_());
        cell = static_cast<unsigned char>((cell & keep) | (moved & ~keep));
        if (g_.ecc) state_.torn[gr] = 1;
      }
    }
  }
  // A cut after the operation also reports failure, though all the data landed; the caller can
  // learn that only by reading the flash later.
  return cut ? 1 : 0;
}

int FlashSim::erase(uint32_t address) {
  if (dead_) return 1;
  uint32_t start = 0, size = 0;
  if (!sector(address, &start, &size) || start != address) {
    note("erase not at a sector start");
    return 1;
  }
  const Area a = area(address, size);
  if (a == Area::none) note("erase outside the areas");
  if (a != Area::none && static_cast<int>(a) - 1 == protected_) note("erase of the booted slot");
  if (!fault_.empty()) return 1;
  Point point = Point::after;
  const bool cut = next_cut(&point);
  if (cut) {
    last_cut_area_ = a;
    last_cut_program_ = false;
    last_cut_point_ = point;
  }
  // Cut before it began: the sector keeps its contents and the erase is not counted, while one cut
  // inside is.
  if (cut && point == Point::before) return 1;
  ++erases_[static_cast<int>(a)];
  ++sector_erases_[address];
  const uint32_t offset = address - base_;
  for (uint32_t gr = offset / g_.granule; gr < (offset + size) / g_.granule; ++gr) {
    unsigned char* cell = &state_.bytes[gr * g_.granule];
    // In an erase cut inside, each granule draws its own fate: 0 erased, 1 left as it was with its
    // torn mark, 2 random bytes. Even those that read as erased stay dirty, so the sector must be
    // erased again.
    int how = cut && point == Point::inside ? static_cast<int>(random_() % 3) : 0;
    if (how == 0) {
      std::memset(cell, g_.erased, g_.granule);
      state_.torn[gr] = 0;
    } else if (how == 2) {
      for (uint32_t b = 0; b < g_.granule; ++b) cell[b] = static_cast<unsigned char>(random_());
      if (g_.ecc) state_.torn[gr] = 1;
    }
    // A granule is programmable again only after an erase that ran to its end.
    state_.dirty[gr] = cut && point == Point::inside ? 1 : 0;
  }
  return cut ? 1 : 0;
}

}  // namespace power_cut
