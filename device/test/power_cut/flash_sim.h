// A strict flash simulator for the updater's power-cut campaign: per-sector erase, per-granule
// program, a granule programmed twice without an erase is a fault, and a cut may fall before,
// inside or after any program or erase. A torn program leaves each bit it was to change old or
// new at random; a torn erase leaves each granule erased, as it was, or random; on a part with
// ECC a torn granule reads as an error. After a cut the flash is dead until the next power-on.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tarvelmint_update.h"

namespace power_cut {

struct Geometry {
  std::string name;
  std::vector<tmu_region> regions;
  uint32_t granule;
  unsigned char erased;
  bool ecc;
  uint32_t slot[2], slot_size[2], records, records_size;
  uint32_t image_size;  // of the images the campaign sends
  uint32_t section;
  unsigned flags;  // the files' layout
};

std::vector<Geometry> geometries();

enum class Point { before, inside, after };

struct Cut {
  uint64_t operation;  // index among all programs and erases since the run began
  Point point;
};

enum class Area { none, slot0, slot1, records };

class FlashSim {
 public:
  explicit FlashSim(const Geometry& g);

  // The whole flash state, to start runs from a snapshot.
  struct State {
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> dirty;  // per granule: programmed (or torn) since its erase
    std::vector<unsigned char> torn;   // per granule: reads as an ECC error
  };
  const State& state() const { return state_; }
  void restore(const State& s) { state_ = s; }

  // The cuts to make, in order of operation; the random source for tears.
  void plan(std::vector<Cut> cuts, uint64_t seed);
  void power_on() { dead_ = false; }
  bool dead() const { return dead_; }
  uint64_t operations() const { return operations_; }
  int cuts_made() const { return cuts_made_; }
  // What the last cut fell on, and where it fell.
  Area last_cut_area() const { return last_cut_area_; }
  bool last_cut_program() const { return last_cut_program_; }
  Point last_cut_point() const { return last_cut_point_; }

  // The slot that must not be written (the one booted), or -1.
  void protect(int slot) { protected_ = slot; }

  // Faults seen: a granule programmed twice, flash outside the areas, the booted slot written,
  // a misaligned call. Empty when none.
  const std::string& fault() const { return fault_; }
  void clear_fault() { fault_.clear(); }

  uint64_t erases(Area a) const { return erases_[static_cast<int>(a)]; }
  void reset_counts();
  // Erases per sector start since reset_counts.
  const std::map<uint32_t, uint32_t>& sector_erases() const { return sector_erases_; }

  tmu_flash flash();
  // Bytes as they read now, without checks (the campaign's own look).
  const unsigned char* bytes(uint32_t address) const { return &state_.bytes[address - base_]; }

  int read(uint32_t address, unsigned char* data, size_t size);
  int program(uint32_t address, const unsigned char* data, size_t size);
  int erase(uint32_t address);

 private:
  bool sector(uint32_t address, uint32_t* start, uint32_t* size) const;
  Area area(uint32_t address, uint32_t size) const;
  bool next_cut(Point* point);
  void note(const std::string& what);

  const Geometry& g_;
  uint32_t base_ = 0, total_ = 0;
  State state_;
  std::vector<Cut> cuts_;
  size_t next_ = 0;
  uint64_t operations_ = 0;
  int cuts_made_ = 0;
  bool dead_ = false;
  Area last_cut_area_ = Area::none;
  bool last_cut_program_ = false;
  Point last_cut_point_ = Point::before;
  int protected_ = -1;
  std::string fault_;
  std::mt19937_64 random_;
  uint64_t erases_[4] = {};
  std::map<uint32_t, uint32_t> sector_erases_;
};

}  // namespace power_cut
