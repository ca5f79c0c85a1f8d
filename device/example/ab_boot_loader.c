/* ab_boot_loader.c - a complete A/B boot loader over tarvelmint_update, on emulated flash.
 *
 * Usage: ab_boot_loader FLASH [UPGRADE [BYTES]]
 *        ab_boot_loader --cuts RUNS OLD NEW HANG BAD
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
 * --cuts runs the power-cut campaign on the emulated flash: OLD (installed and confirmed
 * first) then each of NEW (a good image: A to B, confirmed), HANG (an image that never
 * confirms itself: the trial falls back) and BAD (a file with a bad record, then NEW), with a
 * cut at every flash operation (before, inside and after it), then random runs of two to five
 * cuts, RUNS cut runs at the least. A cut inside a program leaves the granule's bits old or
 * new at random; inside an erase, the sector's granules erased, as they were or random. After
 * every cut the device powers on again; each boot must start a slot holding the old or the
 * new image byte for byte, never none, a trial not confirmed must fall back at the next boot,
 * no granule is programmed twice, the booted slot is never written, and each run ends with
 * the image the scenario wants. Prints one line per scenario; exits 0 when no run failed.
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
  const char* fault; /* the first rule broken, or NULL */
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
  if (point == BEFORE) return 1;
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
  int decided;       /* tmu_boot ran to its end */
  int confirmed;     /* the application confirmed its trial */
  int booted;        /* the slot started, or -1 */
  int state;         /* the boot slot's state, as the records have it */
  int update;        /* the update's status; -1 when none ran */
  uint32_t offset;   /* where the transfer went on from */
  uint32_t received; /* the file offset the device had taken when the power-on ended */
};

/* The upgrade file as a sender would give it: any part from an offset on, until the link
 * breaks after `limit` bytes. */
struct sender {
  const unsigned char* file;
  uint32_t size;
  uint32_t limit;
};

/* Whether the image's first line says it works: then the application confirms it. */
static int image_is_good(const unsigned char* image) {
  return memcmp(image, "good", 4) == 0;
}

/* Receives the upgrade file from the offset tmu_begin gives. */
static void receive(tmu_updater* u, struct flash* f, const struct sender* s, struct power_on* p) {
  static uint32_t chunk[SECTION / 4]; /* the chunk buffer, word-aligned for the driver */
  uint32_t at;
  int status = tmu_begin(u, LAYOUT, SECTION, (unsigned char*)chunk, 0, &p->offset);
  p->received = p->offset;
  for (at = p->offset; status == TMV_OK && at < s->size;) {
    uint32_t piece = 1u + (uint32_t)(next_random(f) % 512u);
    if (piece > s->size - at) piece = s->size - at;
    if (at - p->offset + piece > s->limit) return; /* the link broke: the device waits */
    status = tmu_feed(u, s->file + at, piece);
    if (status == TMV_OK) p->received = at += piece;
  }
  if (status == TMV_OK) status = tmu_finish(u, NULL, NULL);
  /* A file refused is forgotten: the sender's next file starts afresh. */
  if (status != TMV_OK && status < TMU_FLASH && !f->dead) tmu_cancel(u);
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
  p->booted = -1;
  p->update = -1;
  p->offset = p->received = 0;
  if (tmu_init(u, d, slot_start, slot_size, RECORDS, RECORDS_SIZE) != TMV_OK) return 1;
  status = tmu_boot(u, &slot);
  if (f->dead) return 1;
  p->decided = 1;
  p->state = tmu_state(u);
  if (status == TMV_OK) {
    p->booted = (int)slot;
    f->booted = (int)slot;
    if (p->state == TMU_TRIAL_STARTED && image_is_good(f->bytes + slot_start[slot])) {
      if (tmu_confirm(u) == TMV_OK) p->state = TMU_CONFIRMED, p->confirmed = 1;
      if (f->dead) return 1;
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

static struct image images[4]; /* OLD, NEW, HANG, BAD */
static unsigned char start_state[FLASH_SIZE + FLASH_SIZE / GRANULE];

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

/* One run: power-ons until the device has the image the scenario ends with (`target`
 * confirmed; for an image that never confirms itself, the old one again). `old` is NULL on a
 * first install; `bad` first sends the file with a bad record. Returns the failure or NULL;
 * adds the bytes sent again to *resent. */
static const char* run(const struct image* old, const struct image* target, int bad,
                       unsigned long* resent) {
  const tmu_flash d = driver(&flash);
  const int good = image_is_good(target->bytes);
  int tried = 0, expect_fallback = 0, had_image = old != NULL, power;
  uint32_t received = 0;
  for (power = 0; power < 200; ++power) {
    tmu_updater u;
    struct power_on p;
    struct sender s;
    int cut = boot(&u, &d, &flash, &p) != 0, is_new = 0;
    if (flash.fault != NULL) return flash.fault;
    if (p.decided && p.booted < 0 && had_image) return "no image to boot where one had worked";
    if (p.booted >= 0) {
      is_new = holds((unsigned)p.booted, target);
      if (!is_new && (old == NULL || !holds((unsigned)p.booted, old))) {
        return "booted a slot holding neither image";
      }
      if (expect_fallback && is_new) return "a trial not confirmed did not fall back";
      had_image = 1;
    }
    if (p.decided) expect_fallback = 0;
    if (cut) continue;
    if (is_new && p.state == TMU_CONFIRMED) return NULL;
    if (is_new && !good) { /* the trial hangs: the next boot must fall back */
      tried = 1;
      expect_fallback = old != NULL;
      continue;
    }
    if (tried && p.booted >= 0) return NULL;
    s.file = bad ? images[3].file : target->file;
    s.size = bad ? images[3].file_size : target->file_size;
    s.limit = UINT32_MAX;
    receive(&u, &flash, &s, &p);
    if (flash.fault != NULL) return flash.fault;
    if (p.offset != 0 && p.offset < received) { /* a resume; 0 is an update started again */
      const uint32_t again = received - p.offset;
      /* at most the record being received, and a sector's records a cut chunk touched */
      if (again > (SECTOR / SECTION + 2u) * (SECTION + 4u) + 12u) return "resumed too far back";
      *resent += again;
    }
    received = p.received;
    if (flash.dead) continue;
    if (p.update != TMV_OK && !bad) return "the good file was refused";
    if (p.update == TMV_OK && bad) return "the bad file was taken";
    if (bad) bad = 0, received = 0;
  }
  return "no end after 200 power-ons";
}

struct scenario {
  const char* name;
  int target; /* index in images */
  int bad;
};

static const struct scenario scenarios[] = {
    {"A to B, confirmed", 1, 0}, {"trial not confirmed", 2, 0}, {"bad record, then good", 1, 1}};

static unsigned long failures;

/* One run from the start state with the given cuts; counts a failure with its story. */
static void cut_run(const struct scenario* sc, const unsigned long* at, const int* point, int cuts,
                    unsigned long seed, unsigned long* resent) {
  const char* failure;
  int i;
  memcpy(flash.bytes, start_state, FLASH_SIZE);
  memcpy(flash.dirty, start_state + FLASH_SIZE, sizeof flash.dirty);
  flash.operations = 0;
  flash.next_cut = 0;
  flash.cuts = cuts;
  flash.fault = NULL;
  flash.random = seed;
  for (i = 0; i < cuts; ++i) {
    flash.cut_at[i] = at[i];
    flash.cut_point[i] = point[i];
  }
  failure = run(&images[0], &images[sc->target], sc->bad, resent);
  if (failure != NULL && failures++ < 10) {
    printf("%s, seed %lu, cuts at", sc->name, seed);
    for (i = 0; i < cuts; ++i) printf(" %lu%c", at[i], "bia"[point[i]]);
    printf(": %s\n", failure);
  }
}

static int campaign(unsigned long runs) {
  unsigned long total = 0, cuts_made = 0, seed = 1, operations[3];
  unsigned i;
  unsigned long resent = 0;
  /* The start: OLD installed and confirmed, without cuts. */
  memset(flash.bytes, 0xff, sizeof flash.bytes);
  memset(flash.dirty, 0, sizeof flash.dirty);
  flash.cuts = 0;
  flash.random = 1;
  if (run(NULL, &images[0], 0, &resent) != NULL) {
    printf("installing the old image failed\n");
    return 1;
  }
  memcpy(start_state, flash.bytes, FLASH_SIZE);
  memcpy(start_state + FLASH_SIZE, flash.dirty, sizeof flash.dirty);
  for (i = 0; i < 3; ++i) {
    const struct scenario* sc = &scenarios[i];
    unsigned long at[5], op, before = failures, mine = 0, sent = 0;
    int point[5], p;
    cut_run(sc, at, point, 0, seed++, &sent);
    operations[i] = flash.operations;
    for (op = 0; op < operations[i]; ++op) {
      for (p = BEFORE; p <= AFTER; ++p) {
        at[0] = op;
        point[0] = p;
        cut_run(sc, at, point, 1, seed++, &sent);
        ++mine;
        cuts_made += (unsigned long)flash.next_cut;
      }
    }
    /* Random runs of 2 to 5 cuts, so that the three scenarios make `runs` at the least. */
    while (mine < runs / 3 + 1 || mine < operations[i] * 3 + 50) {
      const int count = 2 + (int)(next_random(&flash) % 4u);
      int k;
      for (k = 0; k < count; ++k) {
        at[k] = next_random(&flash) % (operations[i] + operations[i] / 2 + 1);
        point[k] = (int)(next_random(&flash) % 3u);
      }
      for (k = 1; k < count; ++k) { /* in order, one operation apart at the least */
        int j;
        for (j = k; j > 0 && at[j] < at[j - 1]; --j) {
          const unsigned long t = at[j];
          at[j] = at[j - 1];
          at[j - 1] = t;
        }
      }
      for (k = 1; k < count; ++k) {
        if (at[k] <= at[k - 1]) at[k] = at[k - 1] + 1;
      }
      cut_run(sc, at, point, count, seed++, &sent);
      ++mine;
      cuts_made += (unsigned long)flash.next_cut;
    }
    printf("%s: %lu cut runs, %lu failures, %lu bytes sent again\n", sc->name, mine,
           failures - before, sent);
    total += mine;
  }
  printf("power cuts on the emulated flash: %lu cut runs, %lu cuts, %lu failures\n", total,
         cuts_made, failures);
  return failures == 0 && total >= runs ? 0 : 1;
}

int main(int argc, char** argv) {
  int i;
  /* On the emulator the first argument is the program's name as semihosting gives it. */
  if (argc > 1 && strcmp(argv[1], "ab_boot_loader") == 0) --argc, ++argv;
  if (argc == 7 && strcmp(argv[1], "--cuts") == 0) {
    for (i = 0; i < 4; ++i) {
      images[i].file_size = load(argv[3 + i], images[i].file, MAX_FILE);
      if (images[i].file_size == 0 || images[i].file_size == MAX_FILE) {
        printf("cannot read %s\n", argv[3 + i]);
        return 1;
      }
      strip(&images[i]);
    }
    return campaign(strtoul(argv[2], NULL, 10));
  }
  if (argc >= 2 && argc <= 4) {
    return one_power_on(argv[1], argc >= 3 ? argv[2] : NULL,
                        argc == 4 ? (uint32_t)strtoul(argv[3], NULL, 10) : UINT32_MAX);
  }
  printf("usage: ab_boot_loader FLASH [UPGRADE [BYTES]] | --cuts RUNS OLD NEW HANG BAD\n");
  return 2;
}
