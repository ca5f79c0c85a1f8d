// The updater's power-cut campaign: each scenario on each geometry of the flash simulator, with
// a cut at every flash operation (before it, inside it and after it), then random runs with two
// to five cuts. After every cut the device powers on again: the boot decision, the application
// (which confirms a trial where the scenario says so) and, while the new image is not in, the
// update, resumed. Prints a table, scenario by geometry; exits 1 when any run failed.
//
// Usage: power_cut_campaign [--quick | --full] [--runs N] [--geometry NAME]
//   --runs N: N random runs per scenario (quick: 40; full: enough for 10^6 cut runs in all).
//   TRACE_SEED=n in the environment runs only the run of that seed and traces it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flash_sim.h"

using namespace power_cut;

namespace {

std::vector<unsigned char> make_image(uint32_t size, uint32_t seed) {
  std::vector<unsigned char> image(size);
  std::mt19937 random(seed);
  for (unsigned char& b : image) b = static_cast<unsigned char>(random());
  return image;
}

uint32_t checksum(unsigned flags, uint32_t sum, const unsigned char* data, size_t size) {
  return (flags & TMV_CRC32) ? tmv_crc32(sum, data, size) : tmv_sum32(sum, data, size);
}

void put(std::vector<unsigned char>& out, uint32_t value, unsigned flags) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<unsigned char>(value >> (8 * ((flags & TMV_BIG) ? 3 - i : i))));
  }
}

// An upgrade file as the builder makes it: records of chunk and checksum, then the trailer.
std::vector<unsigned char> make_file(const std::vector<unsigned char>& image, uint32_t section,
                                     unsigned flags) {
  std::vector<unsigned char> file;
  for (size_t at = 0; at < image.size(); at += section) {
    const size_t size = std::min<size_t>(section, image.size() - at);
    file.insert(file.end(), image.begin() + at, image.begin() + at + size);
    put(file, checksum(flags, 0, image.data() + at, size), flags);
  }
  if (flags & TMV_TRAILER) put(file, checksum(flags, 0, image.data(), image.size()), flags);
  return file;
}

enum class Bad { none, record, trailer, cut, layout };

struct Scenario {
  const char* name;
  int start;  // 0 blank flash, 1 an image confirmed in slot 0, 2 one confirmed in slot 1
  bool confirms;
  Bad bad;
  int stops;        // transfers broken off (no power cut) before one runs through
  bool in_confirm;  // cuts only in the trial's confirm (the first of them)
};

const Scenario scenarios[] = {
    {"first install", 0, true, Bad::none, 0, false},
    {"A to B, confirmed", 1, true, Bad::none, 0, false},
    {"B to A, confirmed", 2, true, Bad::none, 0, false},
    {"transfer cut, resumed once", 1, true, Bad::none, 1, false},
    {"transfer cut, resumed 6 times", 1, true, Bad::none, 6, false},
    {"bad record mid-file", 1, true, Bad::record, 0, false},
    {"bad trailer", 1, true, Bad::trailer, 0, false},
    {"cut file", 1, true, Bad::cut, 0, false},
    {"file for another layout", 1, true, Bad::layout, 0, false},
    {"trial not confirmed", 1, false, Bad::none, 0, false},
    {"cut during confirm", 1, true, Bad::none, 0, true},
};

struct Totals {
  uint64_t runs = 0, cuts = 0, failures = 0, resent = 0, max_resent = 0, slot_erases = 0,
           max_sector_erases = 0, record_erases = 0;
};

// One device through one run: power-ons until the scenario's end.
class Device {
 public:
  Device(const Geometry& g, FlashSim& sim, const std::vector<unsigned char>* old_image,
         const std::vector<unsigned char>& new_image, const Scenario& s, uint64_t seed)
      : g_(g),
        sim_(sim),
        old_(old_image),
        new_(new_image),
        s_(s),
        random_(seed),
        buffer_(g.section),
        flash_(sim.flash()) {
    good_ = make_file(new_image, g.section, g.flags);
    bad_pending_ = s.bad != Bad::none;
    switch (s.bad) {
      case Bad::none:
        break;
      case Bad::record:
        bad_ = good_;
        bad_[(g.section + 4) * 2 + 7] ^= 0x10;
        break;
      case Bad::trailer:
        bad_ = good_;
        bad_.back() ^= 0x01;
        break;
      case Bad::cut:
        bad_.assign(good_.begin(), good_.begin() + good_.size() / 2);
        break;
      case Bad::layout:
        bad_ = make_file(new_image, g.section * 2, g.flags);
        break;
    }
    stops_ = s.stops;
    had_image_ = old_ != nullptr;
  }

  // Runs to the end; returns the failure, or an empty string.
  std::string run() {
    for (int power_on = 0; power_on < 400; ++power_on) {
      const int outcome = session();
      if (!failure_.empty()) return failure_;
      if (!sim_.fault().empty()) return sim_.fault();
      if (outcome == done) return finished();
    }
    return "no end after 400 power-ons";
  }

  uint64_t resent() const { return resent_total_; }
  uint64_t confirm_at() const { return confirm_at_; }
  uint64_t max_resent() const { return max_resent_; }
  int starts() const { return starts_; }

 private:
  enum { cut = 0, more = 1, done = 2 };

  void fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }

  // What a slot holds: 1 the old image, 2 the new one, 0 neither.
  int holds(unsigned slot) const {
    const unsigned char* at = sim_.bytes(g_.slot[slot]);
    if (old_ != nullptr && std::memcmp(at, old_->data(), old_->size()) == 0) return 1;
    if (std::memcmp(at, new_.data(), new_.size()) == 0) return 2;
    return 0;
  }

  std::string finished() {
    if (s_.confirms && (booted_ != 2 || state_ != TMU_CONFIRMED))
      return "ended without the new image";
    if (!s_.confirms && booted_ != 1) return "ended without the old image";
    return "";
  }

  // Where a resumed transfer may go on from: at most the record being received is sent again,
  // and the records from the start of a sector a cut chunk program touched.
  uint64_t resend_limit() const {
    uint64_t limit = g_.section + 12;
    if (relaxed_) {
      const uint32_t sector = std::max(g_.regions.back().size, g_.regions.front().size);
      limit += (sector / g_.section + 2) * (g_.section + 4);
    }
    return limit;
  }

  // Why the last power-on ended: a cut in a chunk's program, or in the record written just
  // before it (which may have landed whole), may cost the sectors the chunk touched.
  void note_cut() {
    relaxed_ = relaxed_ ||
               (sim_.last_cut_program() && sim_.last_cut_area() != Area::none &&
                (sim_.last_cut_area() != Area::records || sim_.last_cut_point() != Point::before));
  }

  int cut_here() {
    note_cut();
    if (trace_) std::fprintf(stderr, "cut at op %llu\n", (unsigned long long)sim_.operations());
    return cut;
  }

  int session() {
    sim_.power_on();
    sim_.protect(-1);
    tmu_updater u;
    if (tmu_init(&u, &flash_, g_.slot, g_.slot_size, g_.records, g_.records_size) != TMV_OK) {
      fail("tmu_init refused the flash");
      return more;
    }
    unsigned slot = 2;
    const int boot = tmu_boot(&u, &slot);
    if (sim_.dead()) return cut_here();
    booted_ = 0;
    if (boot == TMV_OK) {
      booted_ = holds(slot);
      if (booted_ == 0) fail("booted a slot holding neither image");
      if (expect_fallback_ && booted_ == 2) fail("an unconfirmed trial did not fall back");
      had_image_ = true;
      sim_.protect(static_cast<int>(slot));
    } else if (boot != TMU_NO_IMAGE || had_image_) {
      fail(boot == TMU_NO_IMAGE ? "no image to boot where one had worked" : "tmu_boot failed");
    }
    expect_fallback_ = false;
    state_ = tmu_state(&u);
    if (booted_ == 2 && state_ == TMU_TRIAL_STARTED) {
      if (!s_.confirms) {
        tried_ = true;
        expect_fallback_ = old_ != nullptr;
        return more;  // the trial runs and never confirms itself
      }
      confirm_at_ = sim_.operations();
      const int confirmed = tmu_confirm(&u);
      if (sim_.dead()) return cut_here();
      if (confirmed != TMV_OK) fail("tmu_confirm failed");
      state_ = TMU_CONFIRMED;
    }
    if ((s_.confirms && booted_ == 2) || (!s_.confirms && tried_ && booted_ == 1)) return done;
    if (!s_.confirms && tried_) {
      fail("nothing booted after the trial");
      return more;
    }
    return update(u);
  }

  int update(tmu_updater& u) {
    const bool bad = bad_pending_;
    const std::vector<unsigned char>& file = bad ? bad_ : good_;
    uint32_t offset = 0;
    // No update in the records (the target byte of the entry says none): this one is new, and
    // what an earlier one sent is not sent again. With one there, even offset 0 is a resume.
    if (u.entry.bytes[11] == 2) high_water_ = 0;
    const int begun = tmu_begin(&u, g_.flags, g_.section, buffer_.data(), 0, &offset);
    if (sim_.dead()) return cut_here();
    if (begun != TMV_OK) {
      fail("tmu_begin failed: " + std::to_string(begun));
      return more;
    }
    if (offset == 0) ++starts_;
    if (trace_) {
      std::fprintf(stderr,
                   "begin: offset %u high %llu relaxed %d ops %llu entry chunk %u size %u from %u "
                   "erased %u\n",
                   offset, (unsigned long long)high_water_, relaxed_ ? 1 : 0,
                   (unsigned long long)sim_.operations(), u.entry.words[9], u.entry.words[12],
                   u.entry.words[13], u.entry.words[14]);
    }
    if (bad != sent_bad_) {
      sent_bad_ = bad;
      high_water_ = offset;
    }
    if (high_water_ > offset) {
      const uint64_t again = high_water_ - offset;
      if (again > resend_limit()) {
        fail("resumed " + std::to_string(again) + " bytes back, from " + std::to_string(offset) +
             " (cut on area " + std::to_string(static_cast<int>(sim_.last_cut_area())) +
             (sim_.last_cut_program() ? " program " : " erase ") +
             std::to_string(static_cast<int>(sim_.last_cut_point())) + ")");
      }
      resent_total_ += again;
      max_resent_ = std::max(max_resent_, again);
    }
    high_water_ = offset;  // what is sent again counts once
    if (offset > file.size()) {
      fail("resume offset past the file");
      return more;
    }
    uint64_t stop = UINT64_MAX;
    if (stops_ > 0 && !bad) {
      --stops_;
      stop = offset + random_() % (file.size() - offset);
    }
    relaxed_ = false;
    for (size_t at = offset; at < file.size();) {
      const size_t piece = std::min<size_t>(1 + random_() % 600, file.size() - at);
      if (at + piece > stop) {
        if (trace_) std::fprintf(stderr, "stop at %zu\n", at);
        return more;  // the link broke off
      }
      const int fed = tmu_feed(&u, file.data() + at, piece);
      if (sim_.dead()) return cut_here();
      if (fed != TMV_OK) return refused(u, bad, "tmu_feed", fed);
      at += piece;
      // Taken: the sender counts these bytes as delivered.
      high_water_ = std::max<uint64_t>(high_water_, at);
    }
    const int finished = tmu_finish(&u, nullptr, nullptr);
    if (sim_.dead()) return cut_here();
    if (finished != TMV_OK) return refused(u, bad, "tmu_finish", finished);
    if (bad) fail("a bad file was taken");
    return more;
  }

  // A file refused: expected of a bad one, which the device then forgets.
  int refused(tmu_updater& u, bool bad, const char* call, int status) {
    if (!bad || status >= TMU_FLASH) {
      fail(std::string(call) + " refused the file: " + std::to_string(status));
      return more;
    }
    const int cancelled = tmu_cancel(&u);
    if (sim_.dead()) return cut_here();
    if (cancelled != TMV_OK) fail("tmu_cancel failed");
    bad_pending_ = false;
    return more;
  }

  const Geometry& g_;
  FlashSim& sim_;
  const std::vector<unsigned char>* old_;
  const std::vector<unsigned char>& new_;
  const Scenario& s_;
  std::mt19937_64 random_;
  std::vector<unsigned char> buffer_;
  tmu_flash flash_;
  std::vector<unsigned char> good_, bad_;
  bool bad_pending_ = false, sent_bad_ = false, had_image_ = false, tried_ = false;
  bool expect_fallback_ = false, relaxed_ = false;
  int stops_ = 0, booted_ = 0, state_ = 0, starts_ = 0;
  uint64_t high_water_ = 0, resent_total_ = 0, max_resent_ = 0, confirm_at_ = 0;
  std::string failure_;

 public:
  bool trace_ = false;
};

struct Campaign {
  const Geometry& g;
  FlashSim sim;
  std::vector<unsigned char> images[3];
  FlashSim::State starts[3];
  int failures_shown = 0;

  explicit Campaign(const Geometry& geometry) : g(geometry), sim(geometry) {
    for (uint32_t i = 0; i < 3; ++i) images[i] = make_image(g.image_size - i * 40, 7 + i);
    starts[0] = sim.state();
    // The images a device had before: installed and confirmed without cuts.
    static const Scenario install = {"install", 0, true, Bad::none, 0, false};
    for (int i = 1; i < 3; ++i) {
      sim.plan({}, 0);
      Device d(g, sim, i == 1 ? nullptr : &images[1], images[i], install, 1);
      const std::string failure = d.run();
      if (!failure.empty())
        std::fprintf(stderr, "%s: setup failed: %s\n", g.name.c_str(), failure.c_str());
      starts[i] = sim.state();
    }
  }

  // One run; counts into `t`.
  void run(const Scenario& s, std::vector<Cut> cuts, uint64_t seed, Totals& t) {
    if (getenv("TRACE_SEED") && strtoull(getenv("TRACE_SEED"), nullptr, 10) != seed) return;
    sim.restore(starts[s.start]);
    sim.plan(std::move(cuts), seed);
    sim.reset_counts();
    sim.clear_fault();
    const std::vector<unsigned char>* old_image = s.start == 0 ? nullptr : &images[s.start];
    Device d(g, sim, old_image, images[0], s, seed);
    d.trace_ = getenv("TRACE_SEED") && strtoull(getenv("TRACE_SEED"), nullptr, 10) == seed;
    std::string failure = d.run();
    if (failure.empty()) {
      for (const auto& [sector, count] : sim.sector_erases()) {
        const bool in_slot = (sector >= g.slot[0] && sector < g.slot[0] + g.slot_size[0]) ||
                             (sector >= g.slot[1] && sector < g.slot[1] + g.slot_size[1]);
        if (!in_slot) continue;
        t.max_sector_erases = std::max<uint64_t>(t.max_sector_erases, count);
        if (count > static_cast<uint32_t>(d.starts() + sim.cuts_made())) {
          failure = "a slot sector erased " + std::to_string(count) + " times";
        }
      }
    }
    ++t.runs;
    t.cuts += sim.cuts_made();
    t.resent += d.resent();
    t.max_resent = std::max(t.max_resent, d.max_resent());
    t.slot_erases += sim.erases(Area::slot0) + sim.erases(Area::slot1);
    t.record_erases += sim.erases(Area::records);
    if (!failure.empty()) {
      ++t.failures;
      if (failures_shown++ < 10) {
        std::fprintf(stderr, "%s / %s / seed %llu, cuts at", g.name.c_str(), s.name,
                     static_cast<unsigned long long>(seed));
        for (const Cut& c : cuts_of_last) {
          std::fprintf(stderr, " %llu%c", static_cast<unsigned long long>(c.operation),
                       "bia"[static_cast<int>(c.point)]);
        }
        std::fprintf(stderr, ": %s\n", failure.c_str());
      }
    }
  }

  std::vector<Cut> cuts_of_last;

  Totals scenario(const Scenario& s, int inside_points, uint64_t random_runs) {
    Totals t;
    // The operations of a run without cuts.
    sim.restore(starts[s.start]);
    sim.plan({}, 0);
    uint64_t first = 0;
    {
      const std::vector<unsigned char>* old_image = s.start == 0 ? nullptr : &images[s.start];
      Device d(g, sim, old_image, images[0], s, 0);
      const std::string failure = d.run();
      if (!failure.empty()) {
        std::fprintf(stderr, "%s / %s without cuts: %s\n", g.name.c_str(), s.name, failure.c_str());
        ++t.failures;
      }
      if (s.in_confirm) first = d.confirm_at();
    }
    // In confirm: its one record, programmed (and the log's sector erased) at most.
    const uint64_t operations = s.in_confirm ? first + 2 : sim.operations();
    uint64_t seed = 1;
    for (uint64_t op = first; op < operations; ++op) {
      std::vector<Point> points = {Point::before, Point::after};
      points.insert(points.end(), inside_points, Point::inside);
      for (Point p : points) {
        cuts_of_last = {{op, p}};
        run(s, cuts_of_last, seed++, t);
      }
    }
    std::mt19937_64 random(12345 + operations);
    for (uint64_t r = 0; r < random_runs; ++r) {
      const int count = 2 + static_cast<int>(random() % 4);
      std::vector<Cut> cuts;
      for (int i = 0; i < count; ++i) {
        cuts.push_back(
            {random() % (operations + operations / 2 + 1), static_cast<Point>(random() % 3)});
      }
      std::sort(cuts.begin(), cuts.end(),
                [](const Cut& a, const Cut& b) { return a.operation < b.operation; });
      // Cuts on one power-on's operations are made one after the other.
      for (size_t i = 1; i < cuts.size(); ++i) {
        cuts[i].operation = std::max(cuts[i].operation, cuts[i - 1].operation + 1);
      }
      cuts_of_last = cuts;
      run(s, cuts_of_last, seed++, t);
    }
    return t;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool full = false;
  uint64_t runs = 0;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--full") {
      full = true;
    } else if (arg == "--quick") {
      full = false;
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--geometry" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: power_cut_campaign [--quick | --full] [--runs N] [--geometry NAME]\n");
      return 2;
    }
  }
  const int scenario_count = sizeof scenarios / sizeof scenarios[0];
  // The full run makes at least 10^6 cut runs per geometry.
  const uint64_t random_runs = runs ? runs : full ? 1000000 / scenario_count : 40;
  const int inside_points = full ? 6 : 1;
  uint64_t failures = 0;
  bool any = false;
  for (const Geometry& g : geometries()) {
    if (!only.empty() && g.name != only) continue;
    any = true;
    Campaign c(g);
    for (const Scenario& s : scenarios) {
      const Totals t = c.scenario(s, inside_points, random_runs);
      std::printf(
          "| %s | %s | %llu | %llu | %llu | %llu | %llu | %.2f | %llu | %.1f |\n", s.name,
          g.name.c_str(), (unsigned long long)t.runs, (unsigned long long)t.cuts,
          (unsigned long long)t.failures, (unsigned long long)(t.runs ? t.resent / t.runs : 0),
          (unsigned long long)t.max_resent, t.runs ? double(t.slot_erases) / double(t.runs) : 0.0,
          (unsigned long long)t.max_sector_erases,
          t.runs ? double(t.record_erases) / double(t.runs) : 0.0);
      std::fflush(stdout);
      failures += t.failures;
    }
  }
  if (!any) {
    std::fprintf(stderr, "power_cut_campaign: no geometry %s\n", only.c_str());
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
