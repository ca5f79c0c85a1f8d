/* tarvelmint_update.c - the power-cut-proof updater; tarvelmint_update.h is its manual. */
#include "tarvelmint_update.h"

#include <string.h>

#define READY 0xa5u /* u->ready once tmu_init ran: never 0, so a zeroed struct fails */
#define PIECE 32u   /* bytes read at a time into the stack */
#define NONE 2u     /* TMU_TARGET: no update going on */
#define KIND_FLAGS (TMV_CRC32 | TMV_BIG | TMV_TRAILER)
#define BOOT_CRC 0x10u  /* in TMU_FLAGS: the boot image's checksum is a CRC-32 */
#define OTHER_CRC 0x20u /* the other image's */

/* Offsets of the entry's fields (see RECORDS in the header). */
#define E_MAGIC 0
#define E_SEQ 4
#define E_STATE 8
#define E_BOOT 9
#define E_FLAGS 10
#define E_TARGET 11
#define E_BOOT_SIZE 12
#define E_BOOT_SUM 16
#define E_OTHER_SIZE 20
#define E_OTHER_SUM 24
#define E_SECTION 28
#define E_FILE_SIZE 32
#define E_CHUNK 36
#define E_SUM_BEFORE 40
#define E_CHUNK_SUM 44
#define E_CHUNK_SIZE 48
#define E_FROM 52
#define E_ERASED 56
#define E_CRC 60

static uint32_t get32(const unsigned char* b) {
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static void put32(unsigned char* b, uint32_t value) {
  b[0] = (unsigned char)value;
  b[1] = (unsigned char)(value >> 8);
  b[2] = (unsigned char)(value >> 16);
  b[3] = (unsigned char)(value >> 24);
}

static uint32_t field(const tmu_updater* u, int offset) {
  return u->entry.words[offset / 4];
}
static void set_field(tmu_updater* u, int offset, uint32_t value) {
  u->entry.words[offset / 4] = value;
}

static uint32_t image_checksum(unsigned crc, uint32_t sum, const unsigned char* data, size_t size) {
  return crc ? tmv_crc32(sum, data, size) : tmv_sum32(sum, data, size);
}

/* The sector holding `address`: its size (0 outside the flash), its start in *start. */
static uint32_t sector_of(const tmu_flash* f, uint32_t address, uint32_t* start) {
  uint32_t at = f->base;
  unsigned i;
  *start = address;
  for (i = 0; i < f->region_count; ++i) {
    const uint32_t size = f->regions[i].size;
    const uint32_t span = size * f->regions[i].count;
    if (address - at < span) {
      *start = at + (address - at) / size * size;
      return size;
    }
    at += span;
  }
  return 0;
}

/* Whether [address, address + size) is whole sectors of the flash. */
static int whole_sectors(const tmu_flash* f, uint32_t address, uint32_t size) {
  uint32_t start, last;
  if (size == 0 || address + size < address) return 0;
  if (sector_of(f, address, &start) == 0 || start != address) return 0;
  last = sector_of(f, address + size - 1u, &start);
  return last != 0 && start + last == address + size;
}

static int overlap(uint32_t a, uint32_t a_size, uint32_t b, uint32_t b_size) {
  return a < b + b_size && b < a + a_size;
}

static int fail(tmu_updater* u, int status) {
  u->failed = (unsigned char)status;
  return status;
}

/* ---- The record log ---------------------------------------------------------------------- */

static uint32_t entry_crc(const unsigned char* e) {
  return tmv_crc32(0, e, E_CRC);
}

/* Whether the entry at `address` is whole: read without error, the mark, its CRC and sane
 * fields. */
static int read_entry(const tmu_updater* u, uint32_t address, unsigned char* e) {
  const tmu_flash* f = u->flash;
  if (f->read(f->context, address, e, TMU_ENTRY) != 0) return 0;
  return get32(e + E_MAGIC) == TMU_MAGIC && get32(e + E_CRC) == entry_crc(e) &&
         e[E_STATE] <= TMU_TRIAL_STARTED && e[E_BOOT] <= 1u && e[E_TARGET] <= NONE;
}

/* Finds the newest whole entry (into u->entry) and where the next goes: the start of the
 * sector after the newest one's, erased before it is written. A program cut before it changed
 * a bit looks erased but must not be programmed again, so a power-on never appends where the
 * last one left off. */
static void scan_log(tmu_updater* u) {
  unsigned char e[TMU_ENTRY];
  uint32_t address, newest = 0, start, size;
  int found = 0;
  for (address = u->records; address < u->records + u->records_size; address += TMU_ENTRY) {
    if (read_entry(u, address, e) &&
        (!found || get32(e + E_SEQ) - field(u, E_SEQ) - 1u < 0x7fffffffu)) {
      int i;
      /* The words in the core's order, the byte fields as they are. */
      for (i = 0; i < TMU_ENTRY; i += 4) u->entry.words[i / 4] = get32(e + i);
      memcpy(u->entry.bytes + E_STATE, e + E_STATE, 4);
      newest = address;
      found = 1;
    }
  }
  u->cursor = u->records;
  if (!found) {
    memset(&u->entry, 0, TMU_ENTRY);
    u->entry.bytes[E_TARGET] = NONE;
    return;
  }
  size = sector_of(u->flash, newest, &start);
  u->cursor = start + size;
  if (u->cursor == u->records + u->records_size) u->cursor = u->records;
}

/* Appends u->entry with the next sequence number: erases a sector on entering it, programs,
 * reads it back. */
static int write_log(tmu_updater* u) {
  const tmu_flash* f = u->flash;
  unsigned char out[TMU_ENTRY], back[TMU_ENTRY];
  uint32_t start, address = u->cursor;
  int i;
  set_field(u, E_MAGIC, TMU_MAGIC);
  set_field(u, E_SEQ, field(u, E_SEQ) + 1u);
  /* Little-endian words, the byte fields as they are, and the CRC of it all. */
  for (i = 0; i < E_CRC; i += 4) put32(out + i, u->entry.words[i / 4]);
  memcpy(out + E_STATE, u->entry.bytes + E_STATE, 4);
  put32(out + E_CRC, entry_crc(out));
  u->cursor += TMU_ENTRY;
  if (u->cursor == u->records + u->records_size) u->cursor = u->records;
  sector_of(f, address, &start);
  if ((start == address && f->erase(f->context, address) != 0) ||
      f->program(f->context, address, out, TMU_ENTRY) != 0 || !read_entry(u, address, back) ||
      memcmp(back, out, TMU_ENTRY) != 0) {
    return fail(u, TMU_FLASH);
  }
  return TMV_OK;
}

/* ---- Slots ------------------------------------------------------------------------------- */

/* The checksum of `size` bytes of flash from `address`, chained on `sum`; TMU_FLASH when a
 * read fails. */
static int flash_checksum(const tmu_updater* u, uint32_t address, uint32_t size, unsigned crc,
                          uint32_t* sum) {
  unsigned char piece[PIECE];
  while (size > 0) {
    const uint32_t take = size < PIECE ? size : PIECE;
    if (u->flash->read(u->flash->context, address, piece, take) != 0) return TMU_FLASH;
    *sum = image_checksum(crc, *sum, piece, take);
    address += take;
    size -= take;
  }
  return TMV_OK;
}

/* Whether slot `slot` holds an image of `size` bytes whose checksum is `sum`. */
static int image_whole(const tmu_updater* u, unsigned slot, uint32_t size, uint32_t sum,
                       unsigned crc) {
  uint32_t got = 0;
  return size != 0 && size <= u->slot_size[slot] &&
         flash_checksum(u, u->slot[slot], size, crc, &got) == TMV_OK && got == sum;
}

/* Whether flash from `address` reads as `data`. */
static int reads_as(const tmu_updater* u, uint32_t address, const unsigned char* data,
                    uint32_t size) {
  unsigned char piece[PIECE];
  while (size > 0) {
    const uint32_t take = size < PIECE ? size : PIECE;
    if (u->flash->read(u->flash->context, address, piece, take) != 0 ||
        memcmp(piece, data, take) != 0) {
      return 0;
    }
    address += take;
    data += take;
    size -= take;
  }
  return 1;
}

/* Erases the target slot's sectors until `end` (an image offset) lies in erased ones. */
static int erase_to(tmu_updater* u, uint32_t end) {
  const tmu_flash* f = u->flash;
  const uint32_t slot = u->slot[u->entry.bytes[E_TARGET]];
  uint32_t erased = field(u, E_ERASED), start;
  while (erased < end) {
    const uint32_t size = sector_of(f, slot + erased, &start);
    if (f->erase(f->context, slot + erased) != 0) return TMU_FLASH;
    erased += size;
  }
  set_field(u, E_ERASED, erased);
  return TMV_OK;
}

/* Programs image bytes [from, end) of the chunk at `offset` (a granule's multiple): whole
 * granules from the chunk itself, the last part granule padded with the erased value. */
static int program_chunk(tmu_updater* u, uint32_t offset, const unsigned char* chunk, uint32_t from,
                         uint32_t end) {
  const tmu_flash* f = u->flash;
  const uint32_t slot = u->slot[u->entry.bytes[E_TARGET]];
  const uint32_t whole = (end - from) & ~(f->granule - 1u); /* a power of two */
  unsigned char tail[32];
  if (whole != 0 && f->program(f->context, slot + from, chunk + (from - offset), whole) != 0) {
    return TMU_FLASH;
  }
  from += whole;
  if (from < end) {
    memset(tail, f->erased, f->granule);
    memcpy(tail, chunk + (from - offset), end - from);
    if (f->program(f->context, slot + from, tail, f->granule) != 0) return TMU_FLASH;
  }
  return TMV_OK;
}

/* The verifier's write function: a chunk kept from before a reset is on flash already; any
 * other is logged (which chunk, its checksum, where programming starts), programmed into the
 * erased target slot and read back. */
static int write_chunk(void* context, tmv_size image_offset, const unsigned char* chunk,
                       size_t size) {
  tmu_updater* u = (tmu_updater*)context;
  const uint32_t offset = (uint32_t)image_offset, end = offset + (uint32_t)size;
  const uint32_t from = offset > u->floor ? offset : u->floor;
  int status;
  if (end <= u->kept) return 0;
  if (end > u->slot_size[u->entry.bytes[E_TARGET]]) {
    u->status = TMU_TOO_BIG;
    return 1;
  }
  status = erase_to(u, end); /* the padded last granule lies in the sector of the last byte */
  if (status == TMV_OK) {
    set_field(u, E_CHUNK, (uint32_t)u->verifier.chunk);
    set_field(u, E_SUM_BEFORE, u->sum_before);
    set_field(u, E_CHUNK_SUM, u->verifier.chunk_sum);
    set_field(u, E_CHUNK_SIZE, (uint32_t)size);
    set_field(u, E_FROM, from);
    status = write_log(u);
  }
  if (status == TMV_OK) status = program_chunk(u, offset, chunk, from, end);
  if (status == TMV_OK && !reads_as(u, u->slot[u->entry.bytes[E_TARGET]] + offset, chunk, size)) {
    status = TMU_FLASH;
  }
  if (status != TMV_OK) {
    u->status = (unsigned char)status;
    return 1;
  }
  u->sum_before = u->verifier.image_sum;
  u->floor = end;
  return 0;
}

/* ---- Resume ------------------------------------------------------------------------------ */

/* The chunk the log says was being programmed: whether it reads whole against its checksum. */
static int logged_chunk_whole(const tmu_updater* u) {
  const uint32_t size = field(u, E_CHUNK_SIZE);
  const uint32_t offset = field(u, E_CHUNK) * field(u, E_SECTION);
  uint32_t sum = 0;
  return size != 0 &&
         flash_checksum(u, u->slot[u->entry.bytes[E_TARGET]] + offset, size,
                        u->entry.bytes[E_FLAGS] & TMV_CRC32, &sum) == TMV_OK &&
         sum == field(u, E_CHUNK_SUM);
}

/* Feeds the verifier image bytes [0, fed) as records as they are on flash (their checksums
 * made again), and checks that image bytes [0, checked) read back with the logged checksum. */
static int replay(tmu_updater* u, uint32_t fed, uint32_t checked, uint32_t checked_sum) {
  const unsigned crc = u->entry.bytes[E_FLAGS] & TMV_CRC32;
  const uint32_t section = field(u, E_SECTION);
  const uint32_t slot = u->slot[u->entry.bytes[E_TARGET]];
  const uint32_t end = fed > checked ? fed : checked;
  unsigned char piece[PIECE];
  uint32_t offset = 0, image = 0, fed_sum = 0, chunk = 0;
  while (offset < end) {
    uint32_t take = section - offset % section;
    if (take > PIECE) take = PIECE;
    if (offset < checked && take > checked - offset) take = checked - offset;
    if (offset < fed && take > fed - offset) take = fed - offset;
    if (u->flash->read(u->flash->context, slot + offset, piece, take) != 0) return 0;
    if (offset < checked) image = image_checksum(crc, image, piece, take);
    if (offset < fed) {
      fed_sum = image_checksum(crc, fed_sum, piece, take);
      chunk = image_checksum(crc, chunk, piece, take);
      if (tmv_feed(&u->verifier, piece, take) != TMV_OK) return 0;
    }
    offset += take;
    if (offset <= fed && (offset % section == 0 || offset == fed)) {
      int i;
      for (i = 0; i < 4; ++i) {
        piece[(u->entry.bytes[E_FLAGS] & TMV_BIG) ? 3 - i : i] = (unsigned char)(chunk >> (8 * i));
      }
      if (tmv_feed(&u->verifier, piece, 4) != TMV_OK) return 0;
      chunk = 0;
    }
  }
  u->sum_before = fed_sum;
  return image == checked_sum;
}

/* From the logged update: which image bytes are kept, the verifier fed with their records,
 * and the file offset the sender goes on from. A chunk cut while programmed loses the sectors
 * it touched, so the records from the first of them are sent again. */
static int resume(tmu_updater* u) {
  const uint32_t section = field(u, E_SECTION);
  const uint32_t slot = u->slot[u->entry.bytes[E_TARGET]];
  const uint32_t checked = field(u, E_CHUNK) * section;
  uint32_t kept = checked, floor = checked, start;
  int torn = 0;
  if (field(u, E_FROM) > floor) floor = field(u, E_FROM); /* programmed up to a sector start */
  if (field(u, E_CHUNK_SIZE) != 0) {
    if (logged_chunk_whole(u)) {
      kept += field(u, E_CHUNK_SIZE);
      floor = kept;
    } else {
      sector_of(u->flash, slot + field(u, E_FROM), &start);
      floor = start - slot;
      kept = floor / section * section;
      torn = 1;
    }
  }
  u->floor = floor;
  u->kept = kept;
  if (!replay(u, kept, checked, field(u, E_SUM_BEFORE))) return 0;
  if (torn) {
    /* Recorded before the sectors are erased again, which loses what the record had. */
    set_field(u, E_CHUNK, kept / section);
    set_field(u, E_SUM_BEFORE, u->sum_before);
    set_field(u, E_CHUNK_SIZE, 0);
    set_field(u, E_FROM, floor);
    set_field(u, E_ERASED, floor);
    if (write_log(u) != TMV_OK) return 0;
  }
  u->resume_offset = kept / section * (section + 4u) + (kept % section ? kept % section + 4u : 0u);
  return 1;
}

/* ---- The calls --------------------------------------------------------------------------- */

static int entry_status(const tmu_updater* u) {
  if (u == NULL || u->ready != READY) return TMV_BAD_CALL;
  return u->failed;
}

int tmu_init(tmu_updater* u, const tmu_flash* flash, const uint32_t slot[2],
             const uint32_t slot_size[2], uint32_t records, uint32_t records_size) {
  uint32_t start[3], size[3], address, sector, granule;
  int i, j;
  if (u == NULL) return TMV_BAD_CALL;
  memset(u, 0, sizeof *u);
  if (flash == NULL || slot == NULL || slot_size == NULL || flash->read == NULL ||
      flash->program == NULL || flash->erase == NULL || flash->regions == NULL) {
    return TMV_BAD_CALL;
  }
  granule = flash->granule;
  if (granule == 0 || granule > 32u || (granule & (granule - 1u)) != 0 ||
      (flash->erased != 0x00u && flash->erased != 0xffu)) {
    return TMV_BAD_CALL;
  }
  /* The three areas: whole sectors each, none overlapping another. */
  start[0] = slot[0];
  start[1] = slot[1];
  start[2] = records;
  size[0] = slot_size[0];
  size[1] = slot_size[1];
  size[2] = records_size;
  for (i = 0; i < 3; ++i) {
    if (!whole_sectors(flash, start[i], size[i])) return TMV_BAD_CALL;
    for (j = 0; j < i; ++j) {
      if (overlap(start[i], size[i], start[j], size[j])) return TMV_BAD_CALL;
    }
  }
  /* The records: two sectors at the least, each of whole entries. */
  for (address = records; address < records + records_size; address += sector) {
    sector = sector_of(flash, address, &start[0]);
    if (sector % TMU_ENTRY != 0 || sector == records_size) return TMV_BAD_CALL;
  }
  u->flash = flash;
  u->slot[0] = slot[0];
  u->slot[1] = slot[1];
  u->slot_size[0] = slot_size[0];
  u->slot_size[1] = slot_size[1];
  u->records = records;
  u->records_size = records_size;
  scan_log(u);
  u->ready = READY;
  return TMV_OK;
}

/* Makes the other slot the boot slot, its image confirmed, and forgets the one left. */
static int fall_back(tmu_updater* u) {
  unsigned char* e = u->entry.bytes;
  e[E_BOOT] ^= 1u;
  e[E_STATE] = TMU_CONFIRMED;
  e[E_FLAGS] =
      (unsigned char)((e[E_FLAGS] & KIND_FLAGS) | ((e[E_FLAGS] & OTHER_CRC) ? BOOT_CRC : 0));
  set_field(u, E_BOOT_SIZE, field(u, E_OTHER_SIZE));
  set_field(u, E_BOOT_SUM, field(u, E_OTHER_SUM));
  set_field(u, E_OTHER_SIZE, 0);
  return write_log(u);
}

int tmu_boot(tmu_updater* u, unsigned* slot) {
  int status = entry_status(u), back;
  unsigned char* e;
  if (status != TMV_OK) return status;
  if (slot == NULL) return TMV_BAD_CALL;
  e = u->entry.bytes;
  /* A trial that ran and did not confirm itself is left for the image before it. */
  back = e[E_STATE] == TMU_TRIAL_STARTED && field(u, E_OTHER_SIZE) != 0;
  if (e[E_STATE] == TMU_TRIAL) {
    e[E_STATE] = TMU_TRIAL_STARTED;
    status = write_log(u);
  }
  while (status == TMV_OK) {
    if (back) {
      status = fall_back(u);
      back = 0;
    } else if (e[E_STATE] == TMU_NONE) {
      return TMU_NO_IMAGE;
    } else if (image_whole(u, e[E_BOOT], field(u, E_BOOT_SIZE), field(u, E_BOOT_SUM),
                           e[E_FLAGS] & BOOT_CRC)) {
      *slot = e[E_BOOT];
      return TMV_OK;
    } else if (field(u, E_OTHER_SIZE) == 0) {
      return TMU_NO_IMAGE;
    } else {
      back = 1; /* the boot image is not whole: the other one, when it is */
    }
  }
  return status;
}

int tmu_confirm(tmu_updater* u) {
  const int status = entry_status(u);
  if (status != TMV_OK) return status;
  switch (u->entry.bytes[E_STATE]) {
    case TMU_CONFIRMED:
      return TMV_OK;
    case TMU_TRIAL_STARTED:
      u->entry.bytes[E_STATE] = TMU_CONFIRMED;
      return write_log(u);
    case TMU_NONE:
      return TMU_NO_IMAGE;
    default:
      return TMU_STATE;
  }
}

/* A fresh verifier run with nothing kept. */
static int start_run(tmu_updater* u, unsigned flags, uint32_t section, unsigned char* buffer,
                     uint32_t file_size) {
  int status = tmv_init(&u->verifier, flags | TMV_FROM_BUFFER, section, buffer, write_chunk, u);
  if (status == TMV_OK && file_size != 0) status = tmv_expect(&u->verifier, file_size);
  u->status = TMV_OK;
  u->kept = 0;
  u->floor = 0;
  u->sum_before = 0;
  u->resume_offset = 0;
  return status;
}

int tmu_begin(tmu_updater* u, unsigned flags, uint32_t section, unsigned char* buffer,
              uint32_t file_size, uint32_t* resume_offset) {
  int status = entry_status(u);
  unsigned char* e;
  unsigned target;
  if (status != TMV_OK) return status;
  e = u->entry.bytes;
  if (resume_offset == NULL || (flags & ~(unsigned)KIND_FLAGS) != 0 || section == 0 ||
      (section & (u->flash->granule - 1u)) != 0 || section > 0x7fffffffu) {
    return TMV_BAD_CALL;
  }
  if (e[E_STATE] == TMU_TRIAL || e[E_STATE] == TMU_TRIAL_STARTED) return TMU_STATE;
  target = e[E_STATE] == TMU_NONE ? 0u : e[E_BOOT] ^ 1u;
  status = start_run(u, flags, section, buffer, file_size);
  if (status != TMV_OK) return status;
  if (e[E_TARGET] == target && (e[E_FLAGS] & KIND_FLAGS) == flags &&
      field(u, E_SECTION) == section && field(u, E_FILE_SIZE) == file_size && resume(u)) {
    *resume_offset = u->resume_offset;
    return TMV_OK;
  }
  if (u->failed != TMV_OK) return u->failed;
  /* A new update: its sectors are erased again as the chunks reach them. */
  status = start_run(u, flags, section, buffer, file_size);
  if (status != TMV_OK) return status;
  e[E_TARGET] = (unsigned char)target;
  e[E_FLAGS] = (unsigned char)((e[E_FLAGS] & (BOOT_CRC | OTHER_CRC)) | flags);
  set_field(u, E_OTHER_SIZE, 0);
  set_field(u, E_SECTION, section);
  set_field(u, E_FILE_SIZE, file_size);
  memset(u->entry.bytes + E_CHUNK, 0, E_CRC - E_CHUNK); /* no chunk yet, nothing erased */
  *resume_offset = 0;
  return write_log(u);
}

/* The verifier's status, or the updater's own when it was the write function that refused. */
static int run_status(const tmu_updater* u, int status) {
  return status == TMV_REFUSED && u->status != TMV_OK ? u->status : status;
}

int tmu_feed(tmu_updater* u, const void* data, size_t size) {
  const int status = entry_status(u);
  if (status != TMV_OK) return status;
  if (u->entry.bytes[E_TARGET] == NONE) return TMU_STATE;
  return run_status(u, tmv_feed(&u->verifier, data, size));
}

int tmu_finish(tmu_updater* u, tmu_approve_fn approve, void* context) {
  int status = entry_status(u);
  unsigned char* e;
  unsigned target;
  uint32_t size, sum;
  if (status != TMV_OK) return status;
  e = u->entry.bytes;
  if (e[E_TARGET] == NONE) return TMU_STATE;
  status = run_status(u, tmv_finish(&u->verifier));
  if (status != TMV_OK) return status;
  target = e[E_TARGET];
  size = (uint32_t)u->verifier.image_bytes;
  sum = u->verifier.image_sum;
  /* What the slot holds, not what arrived: a chunk programmed wrong shows here. */
  if (!image_whole(u, target, size, sum, e[E_FLAGS] & TMV_CRC32)) return TMU_FLASH;
  if (approve != NULL && approve(context, u->slot[target], size) != 0) return TMU_REJECTED;
  if (e[E_STATE] == TMU_CONFIRMED) {
    set_field(u, E_OTHER_SIZE, field(u, E_BOOT_SIZE));
    set_field(u, E_OTHER_SUM, field(u, E_BOOT_SUM));
  }
  e[E_FLAGS] = (unsigned char)(((e[E_FLAGS] & BOOT_CRC) ? OTHER_CRC : 0) |
                               ((e[E_FLAGS] & TMV_CRC32) ? BOOT_CRC : 0));
  e[E_STATE] = TMU_TRIAL;
  e[E_BOOT] = (unsigned char)target;
  e[E_TARGET] = NONE;
  set_field(u, E_BOOT_SIZE, size);
  set_field(u, E_BOOT_SUM, sum);
  return write_log(u);
}

int tmu_cancel(tmu_updater* u) {
  const int status = entry_status(u);
  if (status != TMV_OK) return status;
  if (u->entry.bytes[E_TARGET] == NONE) return TMV_OK;
  u->entry.bytes[E_TARGET] = NONE;
  return write_log(u);
}
