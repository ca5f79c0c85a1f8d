/* ab_boot_loader.c - a complete A/B boot loader over tarvelmint_update, on emulated flash.
 *
 * Usage: ab_boot_loader FLASH [UPGRADE [BYTES]]
 *        ab_boot_loader --cuts RUNS OLD NEW HANG BAD PREV WIDE
 *
 * The flash is emulated in RAM (ten 4 KiB sectors, 4-byte granules each programmed once per
 * erase, erased to 0xFF: the record area in sectors 0-1, slot 0 in 2-5, slot 1 in 6-9) and
 * kept across resets in the file FLASH (through semihosting on the emulated Cortex-M3).
 * Each start is one power-on, as a device's reset: the boot decision (the slot tmu_boot gives,
 * "started" by printing its image's first line), then the application's part (an image whose
 * first line holds "good" confirms itself; any other never does, as one that hangs), then,
 * given an UPGRADE file, the update: from the offset tmu_begin gives (the file is read from
 * there on, as a sender asked to resume would send it), in pieces of varying sizes, to
 * tmu_finish, or until BYTES bytes came (the link breaks; the next power-on resumes). A file
 * refused is forgotten (tmu_cancel). The upgrade files are the builder's,
 * made with -t crc32 -e little -s 256 -a 1. Exits 0 when the power-on ran, 1 when it failed.
 *
 * --cuts runs the power-cut campaign on the emulated flash, over the host campaign's
 * scenarios: a first install of NEW; NEW over OLD (confirmed in slot 0: A to B) and back
 * (OLD confirmed in slot 1, PREV in slot 0: B to A); transfers whose link breaks once and six
 * times; before NEW, a file refused mid-transfer: BAD (a bad record), NEW with its trailer
 * changed, NEW's first half, WIDE (NEW with 512-byte sections: another layout); HANG, a trial
 * that never confirms itself; cuts in the confirm alone. Each with a cut at every flash
 * operation of its run (before, inside and after it), then random runs of two to five cuts,
 * RUNS cut runs in all at the least, a share of each. A cut inside a program leaves the
 * granule's bits old or new at random; inside an erase, the sector's granules erased, as they
 * were or random. After every cut the device powers on again; each boot must start a slot
 * holding the old or the new image byte for byte, never none where one had worked, a trial
 * not confirmed must fall back at the next boot, a resume may send again at most the record
 * being received and the 8 bytes held back (after a cut in a chunk's program or just after
 * its record, a sector's records and two more instead), no granule is programmed twice, the
 * booted slot is never written, each slot sector is erased at most once per transfer begun
 * and cut, and each run ends with the image the scenario wants. Prints a table (scenario: cut
 * runs, cuts, failures, bytes sent again, the most at one resume); exits 0 when no run failed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvelmint_update.h"

#define SECTOR 4096u
#define SECTORS 10u
#define FLASH_SIZE (SECTOR * SECTORS)
#define GRANULE 4u
#define SECTION 256u
#define LAYOUT (TMV_CRC32 | TMV_LITTLE | TMV_TRAILER)
#define MAX_FILE (2u * SECTOR * 4u)

/* ---- The emulated flash, with power cuts ------------------------------------------------ */

enum { BEFORE, INSIDE, AFTER };

struct flash {
  unsigned char bytes[FLASH_SIZE];
  unsigned char dirty[FLASH_SIZE / GRANULE]; /* programmed since the last whole erase */
  unsigned long operations;                  /* programs and erases since the run began */
  unsigned long cut_at[5];
  int cut_point[5];
  int cuts, next_cut, dead;
  int booted; /* the slot that must not be written, or -1 */
  uint32_t random;
  const char* fault;            /* the first rule broken, or NULL */
  int last_program, last_point; /* the last cut: in a program (or an erase), and where */
  uint32_t last_address;
  unsigned erases[SECTORS]; /* erases begun of each sector since the run began */
};

static const tmu_region sectors[] = {{SECTOR, SECTORS}};
static const uint32_t slot_start[2] = {2u * SECTOR, 6u * SECTOR};
static const uint32_t slot_size[2] = {4u * SECTOR, 4u * SECTOR};
#define RECORDS 0u
#define RECORDS_SIZE (2u * SECTOR)

static unsigned long next_random(struct flash* f) {
  f->random = f->random * 1103515245u + 12345u;
  return f->random >> 8;
}

/* Whether this operation is where power goes, and how. */
static int cut_now(struct flash* f, int* point) {
  const unsigned long operation = f->operations++;
  if (f->next_cut < f->cuts && f->cut_at[f->next_cut] <= operation) {
    *point = f->cut_point[f->next_cut++];
    f->dead = 1;
    return 1;
  }
  return 0;
}

static int in_booted_slot(const struct flash* f, uint32_t address) {
  return f->booted >= 0 && address - slot_start[f->booted] < slot_size[f->booted];
}

static int flash_read(void* context, uint32_t address, unsigned char* data, size_t size) {
  struct flash* f = (struct flash*)context;
  if (f->dead || address > FLASH_SIZE || size > FLASH_SIZE - address) return 1;
  memcpy(data, f->bytes + address, size);
  return 0;
}

static int flash_program(void* context, uint32_t address, const unsigned char* data, size_t size) {
  struct flash* f = (struct flash*)context;
  uint32_t granule, whole, i;
  int point = AFTER, cut;
  if (f->dead) return 1;
  if (address % GRANULE || size % GRANULE || size == 0 || address > FLASH_SIZE ||
      size > FLASH_SIZE - address) {
    f->fault = "a program misaligned or outside the flash";
    return 1;
  }
  if (in_booted_slot(f, address)) f->fault = "a program of the booted slot";
  cut = cut_now(f, &point);
  if (cut) f->last_program = 1, f->last_point = point, f->last_address = address;
  whole = point == BEFORE   ? 0
          : point == INSIDE ? next_random(f) % (size / GRANULE)
                            : size / GRANULE;
  for (granule = 0; granule < whole + (point == INSIDE); ++granule) {
    const uint32_t at = address + granule * GRANULE;
    if (f->dirty[at / GRANULE]) f->fault = "a granule programmed twice without an erase";
    f->dirty[at / GRANULE] = 1;
    for (i = 0; i < GRANULE; ++i) {
      const unsigned char moved = f->bytes[at + i] & data[granule * GRANULE + i];
      const unsigned char keep = granule < whole ? 0u : (unsigned char)next_random(f);
      f->bytes[at + i] = (unsigned char)((f->bytes[at + i] & keep) | (moved & ~keep));
    }
  }
  return cut || f->fault != NULL;
}

static int flash_erase(void* context, uint32_t address) {
  struct flash* f = (struct flash*)context;
  uint32_t granule, i;
  int point = AFTER, cut;
  if (f->dead) return 1;
  if (address % SECTOR || address >= FLASH_SIZE) {
    f->fault = "an erase not of a sector";
    return 1;
  }
  if (in_booted_slot(f, address)) f->fault = "an erase of the booted slot";
  cut = cut_now(f, &point);
  if (cut) f->last_program = 0, f->last_point = point, f->last_address = address;
  if (point == BEFORE) return 1;
  ++f->erases[address / SECTOR];
  for (granule = address / GRANULE; granule < (address + SECTOR) / GRANULE; ++granule) {
    const unsigned long how = point == INSIDE ? next_random(f) % 3u : 0u;
    for (i = 0; i < GRANULE; ++i) {
      unsigned char* b = f->bytes + granule * GRANULE + i;
      if (how == 0) *b = 0xffu;
      if (how == 2) *b = (unsigned char)next_random(f);
    }
    f->dirty[granule] = point == INSIDE;
  }
  return cut;
}

static tmu_flash driver(struct flash* f) {
  tmu_flash d;
  d.read = flash_read;
  d.program = flash_program;
  d.erase = flash_erase;
  d.context = f;
  d.regions = sectors;
  d.region_count = 1;
  d.base = 0;
  d.granule = GRANULE;
  d.erased = 0xffu;
  return d;
}

/* ---- The boot loader -------------------------------------------------------------------- */

/* What one power-on did. */
struct power_on {
  int decided;              /* tmu_boot ran to its end */
  int boot_status;          /* what tmu_boot returned */
  int confirmed;            /* the application confirmed its trial */
  int confirm_status;       /* what tmu_confirm returned; -1 when not called */
  unsigned long confirm_at; /* the flash operation the confirm began at */
  int booted;               /* the slot started, or -1 */
  int state;                /* the boot slot's state, as the records have it */
  int begun;                /* tmu_begin gave a resume offset */
  int update;               /* the update's status; -1 when none ran or the link broke */
  int cancelled;            /* what tmu_cancel of a refused file returned; -1 when not called */
  uint32_t offset;          /* where the transfer went on from */
  uint32_t received;        /* the file offset the device had taken when the power-on ended */
};

/* The upgrade file as a sender would give it: any part from an offset on, until the link
 * breaks after `limit` bytes. */
struct sender {
  const unsigned char* file;
  uint32_t size;
  uint32_t limit;
  int break_link; /* the link breaks at a random point past the resume offset instead */
};

/* Whether the image's first line says it works: then the application confirms it. */
static int image_is_good(const unsigned char* image) {
  return memcmp(image, "good", 4) == 0;
}

/* Receives the upgrade file from the offset tmu_begin gives. */
static void receive(tmu_updater* u, struct flash* f, const struct sender* s, struct power_on* p) {
  static uint32_t chunk[SECTION / 4]; /* the chunk buffer, word-aligned for the driver */
  uint32_t at, limit = s->limit;
  int status = tmu_begin(u, LAYOUT, SECTION, (unsigned char*)chunk, 0, &p->offset);
  p->begun = status == TMV_OK && !f->dead;
  p->received = p->offset;
  p->cancelled = -1;
  if (p->begun && s->break_link && p->offset < s->size) {
    limit = (uint32_t)(next_random(f) % (s->size - p->offset));
  }
  for (at = p->offset; status == TMV_OK && !f->dead && at < s->size;) {
    uint32_t piece = 1u + (uint32_t)(next_random(f) % 512u);
    if (piece > s->size - at) piece = s->size - at;
    if (at - p->offset + piece > limit) return; /* the link broke: the device waits */
    status = tmu_feed(u, s->file + at, piece);
    if (status == TMV_OK && !f->dead) p->received = at += piece;
  }
  if (status == TMV_OK && !f->dead) status = tmu_finish(u, NULL, NULL);
  /* A file refused is forgotten: the sender's next file starts afresh. */
  if (status != TMV_OK && status < TMU_FLASH && !f->dead) p->cancelled = tmu_cancel(u);
  p->update = status;
}

/* A power-on's start: the boot decision, then the application's part. Returns 0 when power
 * held to its end. */
static int boot(tmu_updater* u, const tmu_flash* d, struct flash* f, struct power_on* p) {
  unsigned slot;
  int status;
  f->dead = 0;
  f->booted = -1;
  p->decided = 0;
  p->confirmed = 0;
  p->confirm_status = -1;
  p->booted = -1;
  p->begun = 0;
  p->update = -1;
  p->cancelled = -1;
  p->offset = p->received = 0;
  if (tmu_init(u, d, slot_start, slot_size, RECORDS, RECORDS_SIZE) != TMV_OK) return 1;
  status = tmu_boot(u, &slot);
  if (f->dead) return 1;
  p->decided = 1;
  p->boot_status = status;
  p->state = tmu_state(u);
  if (status == TMV_OK) {
    p->booted = (int)slot;
    f->booted = (int)slot;
    if (p->state == TMU_TRIAL_STARTED && image_is_good(f->bytes + slot_start[slot])) {
      p->confirm_at = f->operations;
      p->confirm_status = tmu_confirm(u);
      if (f->dead) return 1;
      if (p->confirm_status == TMV_OK) p->state = TMU_CONFIRMED, p->confirmed = 1;
    }
  }
  return 0;
}

/* ---- Files through semihosting ---------------------------------------------------------- */

static uint32_t load(const char* path, unsigned char* data, uint32_t size) {
  FILE* file = fopen(path, "rb");
  size_t got = 0;
  if (file != NULL) {
    got = fread(data, 1, size, file);
    fclose(file);
  }
  return (uint32_t)got;
}

static int save(const char* path, const unsigned char* data, uint32_t size) {
  FILE* file = fopen(path, "wb");
  int good = file != NULL && fwrite(data, 1, size, file) == size;
  if (file != NULL && fclose(file) != 0) good = 0;
  return good;
}

static struct flash flash;

static int one_power_on(const char* flash_path, const char* upgrade_path, uint32_t limit) {
  static unsigned char file[MAX_FILE];
  const tmu_flash d = driver(&flash);
  tmu_updater u;
  struct sender s;
  struct power_on p;
  memset(flash.bytes, 0xff, sizeof flash.bytes);
  load(flash_path, flash.bytes, FLASH_SIZE + sizeof flash.dirty);
  flash.random = 1;
  s.file = file;
  s.size = upgrade_path != NULL ? load(upgrade_path, file, sizeof file) : 0;
  s.limit = limit;
  s.break_link = 0;
  if (boot(&u, &d, &flash, &p) == 0 && upgrade_path != NULL) receive(&u, &flash, &s, &p);
  if (!p.decided || flash.fault != NULL) {
    printf("power-on failed%s%s\n", flash.fault ? ": " : "", flash.fault ? flash.fault : "");
    return 1;
  }
  if (p.booted < 0) {
    printf("boot: no image\n");
  } else {
    const char* line = (const char*)flash.bytes + slot_start[p.booted];
    const char* end = memchr(line, '\n', 32);
    printf("boot: slot %d (%s): %.*s\n", p.booted,
           p.confirmed                ? "trial, confirmed by the application"
           : p.state == TMU_CONFIRMED ? "confirmed"
                                      : "trial, not confirmed",
           end ? (int)(end - line) : 0, line);
  }
  if (p.update >= 0) {
    printf("update: from file offset %lu, status %d%s\n", (unsigned long)p.offset, p.update,
           p.update == TMV_OK ? " (switched: the new image starts as a trial)" : "");
  } else if (upgrade_path != NULL && p.decided) {
    printf("update: from file offset %lu, link broken at %lu\n", (unsigned long)p.offset,
           (unsigned long)p.received);
  }
  if (!save(flash_path, flash.bytes, FLASH_SIZE + sizeof flash.dirty)) {
    printf("cannot save the flash to %s\n", flash_path);
    return 1;
  }
  return p.update > 0 ? 1 : 0;
}

/* ---- The power-cut campaign ------------------------------------------------------------- */

struct image {
  unsigned char file[MAX_FILE];
  uint32_t file_size;
  unsigned char bytes[4u * SECTOR];
  uint32_t size;
};

/* The files given (the builder's), then the bad ones made from NEW here. */
enum { OLD, NEW, HANG, BAD_RECORD, PREV, WIDE, BAD_TRAILER, CUT_FILE, IMAGES };
static struct image images[IMAGES];

/* The flash a scenario starts from: blank; OLD confirmed in slot 0; OLD confirmed in slot 1,
 * PREV in slot 0. Each made by cut-free runs, as a device that was updated before. */
#define STATE_SIZE (FLASH_SIZE + FLASH_SIZE / GRANULE)
static unsigned char start_state[3][STATE_SIZE];

/* The image of an upgrade file of the example's layout: its chunks without their checksums. */
static void strip(struct image* m) {
  uint32_t at;
  m->size = 0;
  for (at = 0; at + 4u < m->file_size && m->size < sizeof m->bytes; at += SECTION + 4u) {
    uint32_t take = m->file_size - 4u - at - 4u;
    if (take > SECTION) take = SECTION;
    memcpy(m->bytes + m->size, m->file + at, take);
    m->size += take;
  }
}

/* Whether a slot holds the image byte for byte. */
static int holds(unsigned slot, const struct image* m) {
  return memcmp(flash.bytes + slot_start[slot], m->bytes, m->size) == 0;
}

struct scenario {
  const char* name;
  int start;      /* index in start_state */
  int target;     /* the image sent: NEW, or HANG, which never confirms itself */
  int bad;        /* the file sent (and refused) before the good one, or -1 */
  int stops;      /* transfers the link breaks off, no power cut, before one runs through */
  int in_confirm; /* the single cuts fall in the trial's confirm alone */
};

static const struct scenario scenarios[] = {
    {"first install", 0, NEW, -1, 0, 0},
    {"A to B, confirmed", 1, NEW, -1, 0, 0},
    {"B to A, confirmed", 2, NEW, -1, 0, 0},
    {"transfer cut, resumed once", 1, NEW, -1, 1, 0},
    {"transfer cut, resumed 6 times", 1, NEW, -1, 6, 0},
    {"bad record mid-file", 1, NEW, BAD_RECORD, 0, 0},
    {"bad trailer", 1, NEW, BAD_TRAILER, 0, 0},
    {"cut file", 1, NEW, CUT_FILE, 0, 0},
    {"file for another layout", 1, NEW, WIDE, 0, 0},
    {"trial not confirmed", 1, HANG, -1, 0, 0},
    {"cut during confirm", 1, NEW, -1, 0, 1},
};
#define SCENARIOS (sizeof scenarios / sizeof scenarios[0])

/* What one run measured. */
struct outcome {
  unsigned long resent;      /* bytes the sender sent again */
  unsigned long most_resent; /* the most at one resume */
  unsigned long confirm_at;  /* the flash operation the last confirm began at */
  unsigned starts;           /* transfers begun from offset 0 */
};

/* Whether the last cut may cost the sectors of a chunk: one inside or after a chunk's program,
 * or after the record written just before it began. */
static int cut_costs_sectors(const struct flash* f) {
  return f->last_program && (f->last_address >= RECORDS + RECORDS_SIZE || f->last_point != BEFORE);
}

/* At most the record being received and the 8 bytes the verifier holds back are sent again;
 * after a cut that cost a chunk's sectors, the records of a sector and two more, with those
 * 12 bytes (within the host campaign's bound, which adds a section more). */
static uint32_t resend_bound(int costly) {
  return (costly ? (SECTOR / SECTION + 2u) * (SECTION + 4u) : SECTION) + 12u;
}

/* One run: power-ons until the scenario's end (the target confirmed; for an image that never
 * confirms itself, the old one started again after its trial). `old` is NULL on a first
 * install. Returns the failure or NULL. */
static const char* run(const struct scenario* sc, const struct image* old, struct outcome* o) {
  const tmu_flash d = driver(&flash);
  const struct image* target = &images[sc->target];
  const int confirms = image_is_good(target->bytes);
  int bad = sc->bad >= 0, sent_bad = 0, had_image = old != NULL, tried = 0;
  int expect_fallback = 0, costly = 0, stops = sc->stops, power;
  uint32_t high_water = 0; /* the file offset the sender has delivered up to */
  memset(o, 0, sizeof *o);
  for (power = 0; power < 200; ++power) {
    tmu_updater u;
    struct power_on p;
    struct sender s;
    const int cut = boot(&u, &d, &flash, &p) != 0;
    int is_bad, booted = 0; /* 1 the old image, 2 the new one */
    if (flash.fault != NULL) return flash.fault;
    if (p.confirm_status >= 0) o->confirm_at = p.confirm_at;
    if (p.decided) {
      if (p.boot_status != TMV_OK && p.boot_status != TMU_NO_IMAGE) return "tmu_boot failed";
      if (p.booted < 0 && had_image) return "no image to boot where one had worked";
      if (p.booted >= 0) {
        booted = holds((unsigned)p.booted, target)               ? 2
                 : old != NULL && holds((unsigned)p.booted, old) ? 1
                                                                 : 0;
        if (booted == 0) return "booted a slot holding neither image";
        if (expect_fallback && booted == 2) return "a trial not confirmed did not fall back";
        had_image = 1;
      }
      expect_fallback = 0;
    }
    if (cut) {
      costly |= cut_costs_sectors(&flash);
      continue;
    }
    if (p.confirm_status > 0) return "tmu_confirm failed";
    if (booted == 2 && p.state == TMU_TRIAL_STARTED && !confirms) {
      tried = 1; /* the trial runs and never confirms itself: the next boot falls back */
      expect_fallback = old != NULL;
      continue;
    }
    if (confirms && booted == 2) {
      return p.state == TMU_CONFIRMED ? NULL : "ended without the new image confirmed";
    }
    if (tried) return booted == 1 ? NULL : "ended without the old image";
    /* The update: with none in the records it starts afresh, and nothing counts as sent
     * again; with one there, even offset 0 is a resume. */
    is_bad = bad;
    s.file = images[is_bad ? sc->bad : sc->target].file;
    s.size = images[is_bad ? sc->bad : sc->target].file_size;
    s.limit = UINT32_MAX;
    s.break_link = stops > 0 && !is_bad;
    if (u.entry.bytes[11] == 2) high_water = 0;
    receive(&u, &flash, &s, &p);
    if (flash.fault != NULL) return flash.fault;
    if (p.begun) {
      if (p.offset == 0) ++o->starts;
      if (is_bad != sent_bad) sent_bad = is_bad, high_water = p.offset; /* another file */
      if (high_water > p.offset) {
        const uint32_t again = high_water - p.offset;
        if (again > resend_bound(costly)) return "resumed too far back";
        o->resent += again;
        if (again > o->most_resent) o->most_resent = again;
      }
      if (p.offset > s.size) return "a resume offset past the file";
      if (s.break_link) --stops;
      costly = 0;
      high_water = p.received;
    }
    if (flash.dead) {
      costly |= cut_costs_sectors(&flash);
      continue;
    }
    if (!p.begun) return "tmu_begin failed";
    if (p.update < 0) continue; /* the link broke off: the next power-on resumes */
    if (p.update == TMV_OK && is_bad) return "a bad file was taken";
    if (p.update != TMV_OK) {
      if (!is_bad || p.update >= TMU_FLASH) return "the good file was refused";
      if (p.cancelled != TMV_OK) return "tmu_cancel failed";
      bad = 0;
    }
  }
  return "no end after 200 power-ons";
}

/* A scenario's figures. */
struct totals {
  unsigned long runs, cuts, failures, resent, most_resent;
};

static unsigned long failures_shown;

static void load_state(int start) {
  memcpy(flash.bytes, start_state[start], FLASH_SIZE);
  memcpy(flash.dirty, start_state[start] + FLASH_SIZE, sizeof flash.dirty);
}

static void save_state(int start) {
  memcpy(start_state[start], flash.bytes, FLASH_SIZE);
  memcpy(start_state[start] + FLASH_SIZE, flash.dirty, sizeof flash.dirty);
}

/* Sets the flash up for a run from `start` with the given cuts. */
static void plan(int start, const unsigned long* at, const int* point, int cuts,
                 unsigned long seed) {
  int i;
  load_state(start);
  memset(flash.erases, 0, sizeof flash.erases);
  flash.operations = 0;
  flash.next_cut = 0;
  flash.cuts = cuts;
  flash.fault = NULL;
  flash.last_program = 0;
  flash.random = (uint32_t)seed;
  for (i = 0; i < cuts; ++i) {
    flash.cut_at[i] = at[i];
    flash.cut_point[i] = point[i];
  }
}

/* One run from the scenario's start with the given cuts; counts it, a failure with its story. */
static void cut_run(const struct scenario* sc, const unsigned long* at, const int* point, int cuts,
                    unsigned long seed, struct totals* t) {
  struct outcome o;
  const char* failure;
  unsigned sector;
  int i;
  plan(sc->start, at, point, cuts, seed);
  failure = run(sc, sc->start == 0 ? NULL : &images[OLD], &o);
  /* Each slot sector erased once per transfer begun from the start, and once per cut. */
  for (sector = RECORDS_SIZE / SECTOR; failure == NULL && sector < SECTORS; ++sector) {
    if (flash.erases[sector] > o.starts + (unsigned)flash.next_cut) {
      failure = "a slot sector erased more than once per update and cut";
    }
  }
  ++t->runs;
  t->cuts += (unsigned long)flash.next_cut;
  t->resent += o.resent;
  if (o.most_resent > t->most_resent) t->most_resent = o.most_resent;
  if (failure != NULL) {
    ++t->failures;
    if (failures_shown++ < 10) {
      printf("%s, seed %lu, cuts at", sc->name, seed);
      for (i = 0; i < cuts; ++i) printf(" %lu%c", at[i], "bia"[point[i]]);
      printf(": %s\n", failure);
    }
  }
}

/* The scenario's runs: a cut at every flash operation of its cut-free run (before, inside and
 * after it; with in_confirm, of the confirm alone), then random runs of 2 to 5 cuts until it
 * has `runs` at the least. */
static struct totals scenario_runs(const struct scenario* sc, unsigned long runs,
                                   unsigned long* seed) {
  struct totals t = {0, 0, 0, 0, 0};
  struct outcome o;
  unsigned long at[5], op, first = 0, operations;
  int point[5], p;
  const char* failure;
  plan(sc->start, at, point, 0, (*seed)++);
  failure = run(sc, sc->start == 0 ? NULL : &images[OLD], &o);
  if (failure != NULL) {
    printf("%s without cuts: %s\n", sc->name, failure);
    ++t.failures;
  }
  operations = flash.operations;
  /* The confirm: its one entry, and the erase of the log's next sector at the most. */
  if (sc->in_confirm) first = o.confirm_at, operations = first + 2u;
  for (op = first; op < operations; ++op) {
    for (p = BEFORE; p <= AFTER; ++p) {
      at[0] = op;
      point[0] = p;
      cut_run(sc, at, point, 1, (*seed)++, &t);
    }
  }
  while (t.runs < runs || t.runs < (operations - first) * 3u + 50u) {
    const int count = 2 + (int)(next_random(&flash) % 4u);
    int k, j;
    for (k = 0; k < count; ++k) {
      at[k] = next_random(&flash) % (operations + operations / 2 + 1);
      point[k] = (int)(next_random(&flash) % 3u);
    }
    for (k = 1; k < count; ++k) { /* in order, one operation apart at the least */
      for (j = k; j > 0 && at[j] < at[j - 1]; --j) {
        const unsigned long swap = at[j];
        at[j] = at[j - 1];
        at[j - 1] = swap;
      }
    }
    for (k = 1; k < count; ++k) {
      if (at[k] <= at[k - 1]) at[k] = at[k - 1] + 1;
    }
    cut_run(sc, at, point, count, (*seed)++, &t);
  }
  return t;
}

/* The start states, from blank flash by cut-free runs: OLD installed and confirmed; PREV
 * installed, then OLD over it. */
static int make_starts(void) {
  static const struct scenario install_old = {"install", 0, OLD, -1, 0, 0};
  static const struct scenario install_prev = {"install", 0, PREV, -1, 0, 0};
  struct outcome o;
  memset(flash.bytes, 0xff, sizeof flash.bytes);
  memset(flash.dirty, 0, sizeof flash.dirty);
  save_state(0);
  plan(0, NULL, NULL, 0, 1);
  if (run(&install_old, NULL, &o) != NULL) return 1;
  save_state(1);
  plan(0, NULL, NULL, 0, 1);
  if (run(&install_prev, NULL, &o) != NULL) return 1;
  save_state(2);
  plan(2, NULL, NULL, 0, 1);
  if (run(&install_old, &images[PREV], &o) != NULL) return 1;
  if (!holds(0, &images[PREV]) || !holds(1, &images[OLD])) return 1;
  save_state(2);
  return 0;
}

/* Every scenario, `runs` cut runs in all at the least; prints the table. */
static int campaign(unsigned long runs) {
  unsigned long total = 0, cuts = 0, failures = 0, seed = 1;
  unsigned i;
  if (make_starts() != 0) {
    printf("installing the old images failed\n");
    return 1;
  }
  printf("| scenario | cut runs | cuts | failures | bytes re-sent | most at one resume |\n");
  for (i = 0; i < SCENARIOS; ++i) {
    const struct totals t = scenario_runs(&scenarios[i], runs / SCENARIOS + 1u, &seed);
    printf("| %s | %lu | %lu | %lu | %lu | %lu |\n", scenarios[i].name, t.runs, t.cuts, t.failures,
           t.resent, t.most_resent);
    total += t.runs;
    cuts += t.cuts;
    failures += t.failures;
  }
  printf("power cuts on the emulated flash: %lu cut runs, %lu cuts, %lu failures\n", total, cuts,
         failures);
  return failures == 0 && total >= runs ? 0 : 1;
}

/* The bad files made from NEW: its trailer changed, its first half alone. */
static void make_bad_files(void) {
  images[BAD_TRAILER] = images[NEW];
  images[BAD_TRAILER].file[images[NEW].file_size - 1u] ^= 0x01u;
  images[CUT_FILE] = images[NEW];
  images[CUT_FILE].file_size = images[NEW].file_size / 2u;
}

int main(int argc, char** argv) {
  int i;
  /* On the emulator the first argument is the program's name as semihosting gives it. */
  if (argc > 1 && strcmp(argv[1], "ab_boot_loader") == 0) --argc, ++argv;
  if (argc == 9 && strcmp(argv[1], "--cuts") == 0) {
    for (i = OLD; i <= WIDE; ++i) {
      images[i].file_size = load(argv[3 + i], images[i].file, MAX_FILE);
      if (images[i].file_size == 0 || images[i].file_size == MAX_FILE) {
        printf("cannot read %s\n", argv[3 + i]);
        return 1;
      }
      strip(&images[i]);
    }
    make_bad_files();
    return campaign(strtoul(argv[2], NULL, 10));
  }
  if (argc >= 2 && argc <= 4) {
    return one_power_on(argv[1], argc >= 3 ? argv[2] : NULL,
                        argc == 4 ? (uint32_t)strtoul(argv[3], NULL, 10) : UINT32_MAX);
  }
  printf(
      "usage: ab_boot_loader FLASH [UPGRADE [BYTES]] | --cuts RUNS OLD NEW HANG BAD PREV WIDE\n");
  return 2;
}
