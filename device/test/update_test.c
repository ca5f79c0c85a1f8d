/* update_test.c - the updater's calls outside the power-cut campaign: what it refuses (a
 * zero-filled struct, flash it cannot use, calls out of turn) and what each status leaves.
 * Plain C on a RAM flash of its own; prints each failed case and exits 0 when all passed. */
#include <stdio.h>
#include <string.h>

#include "tarvelmint_update.h"

#define SECTOR 1024u
#define SECTORS 12u
#define SECTION 64u

/* The callbacks use a flash address directly as an index here, so address 0 is the first byte, and
   everything the updater stores between two tmu_init calls lives in this array. */
static unsigned char memory[SECTOR * SECTORS];
static int failures;

static int ram_read(void* context, uint32_t address, unsigned char* data, size_t size) {
  (void)context;
  memcpy(data, memory + address, size);
  return 0;
}
static int ram_program(void* context, uint32_t address, const unsigned char* data, size_t size) {
  size_t i;
  (void)context;
  /* The AND lets a program clear bits but never set them, as on NOR flash: 0x0f written over 0xf0
     leaves 0x00. Only ram_erase brings a byte back to 0xff, so data written without an erase first
     comes out mangled. */
  for (i = 0; i < size; ++i) memory[address + i] &= data[i];
  return 0;
}
static int ram_erase(void* context, uint32_t address) {
  (void)context;
  /* The fill starts at the address as given, without rounding down, so it has to be the start of a
     sector. */
  memset(memory + address, 0xff, SECTOR);
  return 0;
}

static const tmu_region regions[] = {{SECTOR, SECTORS}};
static const tmu_flash ram = {ram_read, ram_program, ram_erase, NULL, regions, 1, 0, 4, 0xff};
/* Records in sectors 0-1, slot 0 in 2-6, slot 1 in 7-11. */
static const uint32_t slots[2] = {2 * SECTOR, 7 * SECTOR}, sizes[2] = {5 * SECTOR, 5 * SECTOR};

/* A failed check is counted and the run goes on. In updates() each step builds on the flash the
   last one left, so the first line printed is the one to look at. */
static void check(int condition, const char* what) {
  if (!condition) {
    printf("failed: %s\n", what);
    ++failures;
  }
}

/* An upgrade file of `size` image bytes (crc32, little-endian, trailer) into `file`. */
static size_t make_file(unsigned char* file, uint32_t size, unsigned seed) {
  /* Bounds the image at 8192 bytes; the caller's file buffer must also hold 4 bytes per chunk and
     4 for the trailer. An image of 3000 bytes makes 47 chunks, so the file has 3000 + 188 + 4 =
     3192 bytes. */
  unsigned char image[8 * SECTOR];
  size_t out = 0;
  uint32_t at, i, sum;
  for (i = 0; i < size; ++i) image[i] = (unsigned char)(i * 7u + seed);
  for (at = 0; at < size; at += SECTION) {
    /* The last chunk may be short: 3000 bytes are 46 chunks of 64 and one of 56, whose checksum
       covers just those 56. */
    const uint32_t take = size - at < SECTION ? size - at : SECTION;
    memcpy(file + out, image + at, take);
    out += take;
    sum = tmv_crc32(0, image + at, take);
    for (i = 0; i < 4; ++i) file[out++] = (unsigned char)(sum >> (8 * i));
  }
  /* The trailer is taken over the image alone, without the chunk checksums in between. */
  sum = tmv_crc32(0, image, size);
  for (i = 0; i < 4; ++i) file[out++] = (unsigned char)(sum >> (8 * i));
  return out;
}

static int refuse(void* context, uint32_t address, uint32_t size) {
  (void)context;
  (void)address;
  (void)size;
  return 1;
}

/* Sends a whole file from the offset tmu_begin gives; returns the last status. */
static int send(tmu_updater* u, const unsigned char* file, size_t size, tmu_approve_fn approve) {
  static unsigned char buffer[SECTION];
  uint32_t offset = 0;
  /* Flags and section must match the layout make_file writes. The offset that comes back is where
     feeding has to start, so the next line skips that much of the file. */
  int status = tmu_begin(u, TMV_CRC32 | TMV_LITTLE | TMV_TRAILER, SECTION, buffer, 0, &offset);
  if (status == TMV_OK) status = tmu_feed(u, file + offset, size - offset);
  if (status == TMV_OK) status = tmu_finish(u, approve, NULL);
  return status;
}

static void refusals(void) {
  static const tmu_region odd[] = {{1000, 12}};
  tmu_flash bad = ram;
  tmu_updater u;
  unsigned slot;
  uint32_t offset;
  unsigned char buffer[SECTION];
  /* Slot 0 takes sectors 2-6 and slot 1 would take 4-8, so sectors 4-6 belong to both. */
  const uint32_t overlapping[2] = {2 * SECTOR, 4 * SECTOR};
  /* 2052 is a multiple of the 4-byte granule but not of the 1024-byte sector. */
  const uint32_t mid_sector[2] = {2 * SECTOR + 4, 7 * SECTOR};
  memset(&u, 0, sizeof u);
  check(tmu_boot(&u, &slot) == TMV_BAD_CALL, "a zero-filled updater is refused");
  check(tmu_confirm(&u) == TMV_BAD_CALL && tmu_cancel(&u) == TMV_BAD_CALL &&
            tmu_feed(&u, buffer, 1) == TMV_BAD_CALL && tmu_finish(&u, NULL, NULL) == TMV_BAD_CALL,
        "every call on a zero-filled updater is refused");
  check(tmu_init(NULL, &ram, slots, sizes, 0, 2 * SECTOR) == TMV_BAD_CALL, "a NULL updater");
  check(tmu_init(&u, &ram, slots, sizes, 0, SECTOR) == TMV_BAD_CALL, "a one-sector record area");
  check(tmu_init(&u, &ram, overlapping, sizes, 0, 2 * SECTOR) == TMV_BAD_CALL, "slots overlap");
  check(tmu_init(&u, &ram, mid_sector, sizes, 0, 2 * SECTOR) == TMV_BAD_CALL,
        "a slot that is not whole sectors");
  check(tmu_init(&u, &ram, slots, sizes, 0, 13 * SECTOR) == TMV_BAD_CALL,
        "a record area past the flash");
  bad.granule = 3;
  check(tmu_init(&u, &bad, slots, sizes, 0, 2 * SECTOR) == TMV_BAD_CALL, "a granule of 3");
  bad.granule = 64;
  check(tmu_init(&u, &bad, slots, sizes, 0, 2 * SECTOR) == TMV_BAD_CALL, "a granule of 64");
  /* Starts again from the good flash, so that the granule of 64 does not carry over and cause the
     next refusal. */
  bad = ram;
  bad.erased = 0x55;
  check(tmu_init(&u, &bad, slots, sizes, 0, 2 * SECTOR) == TMV_BAD_CALL, "an erased value 0x55");
  bad = ram;
  bad.regions = odd;
  check(tmu_init(&u, &bad, slots, sizes, 0, 2000) == TMV_BAD_CALL,
        "record sectors not of 64-byte multiples");
  check(tmu_init(&u, &bad, slots, sizes, 0, 2000) == TMV_BAD_CALL &&
            tmu_boot(&u, &slot) == TMV_BAD_CALL,
        "an updater whose tmu_init failed refuses the calls after it");
  /* Erased flash holds no records and no image, which the TMU_NO_IMAGE results below depend on. */
  memset(memory, 0xff, sizeof memory);
  check(tmu_init(&u, &ram, slots, sizes, 0, 2 * SECTOR) == TMV_OK, "a good flash");
  check(tmu_boot(&u, &slot) == TMU_NO_IMAGE, "nothing installed: no image");
  check(tmu_confirm(&u) == TMU_NO_IMAGE, "nothing installed: nothing to confirm");
  check(tmu_feed(&u, buffer, 1) == TMU_STATE && tmu_finish(&u, NULL, NULL) == TMU_STATE,
        "tmu_feed and tmu_finish without tmu_begin");
  check(tmu_begin(&u, TMV_CRC32 | TMV_EITHER_ORDER, SECTION, buffer, 0, &offset) == TMV_BAD_CALL,
        "a flag the updater does not take");
  check(tmu_begin(&u, TMV_CRC32, 0, buffer, 0, &offset) == TMV_BAD_CALL, "section 0");
  /* 66 bytes are 16 granules of 4 with 2 left over. */
  check(tmu_begin(&u, TMV_CRC32, 66, buffer, 0, &offset) == TMV_BAD_CALL,
        "a section not of whole granules");
  check(tmu_begin(&u, TMV_CRC32, SECTION, buffer, 0, NULL) == TMV_BAD_CALL, "no resume offset");
}

static void updates(void) {
  static unsigned char old_file[8 * SECTOR], new_file[8 * SECTOR], big_file[8 * SECTOR];
  const size_t old_size = make_file(old_file, 3000, 1), new_size = make_file(new_file, 2500, 2);
  /* One byte more than the 5120 a slot holds. */
  const size_t big_size = make_file(big_file, 5 * SECTOR + 1, 3);
  tmu_updater u;
  /* No slot has this number, so the first check of slot == 0 also shows that tmu_boot stored its
     answer. */
  unsigned slot = 9;
  memset(memory, 0xff, sizeof memory);
  tmu_init(&u, &ram, slots, sizes, 0, 2 * SECTOR);
  check(send(&u, big_file, big_size, NULL) == TMU_TOO_BIG, "an image larger than the slot");
  check(tmu_cancel(&u) == TMV_OK, "the update cancelled");
  check(send(&u, old_file, old_size, NULL) == TMV_OK, "a first install");
  /* Each further tmu_init acts as a restart: what the updater knows afterwards has to come from
     the flash, which is not erased again in this function. */
  tmu_init(&u, &ram, slots, sizes, 0, 2 * SECTOR);
  check(tmu_boot(&u, &slot) == TMV_OK && slot == 0, "the first install boots slot 0");
  check(send(&u, new_file, new_size, NULL) == TMU_STATE, "no update during a trial");
  check(tmu_confirm(&u) == TMV_OK && tmu_confirm(&u) == TMV_OK, "confirmed, twice");
  tmu_init(&u, &ram, slots, sizes, 0, 2 * SECTOR);
  check(send(&u, new_file, new_size, refuse) == TMU_REJECTED, "the approve function refuses");
  tmu_init(&u, &ram, slots, sizes, 0, 2 * SECTOR);
  check(tmu_boot(&u, &slot) == TMV_OK && slot == 0, "a refused image is not switched to");
  check(send(&u, new_file, new_size, NULL) == TMV_OK, "the same file, approved");
  tmu_init(&u, &ram, slots, sizes, 0, 2 * SECTOR);
  check(tmu_boot(&u, &slot) == TMV_OK && slot == 1, "the new image starts as a trial");
  /* A second restart with no tmu_confirm since the trial began: the trial had its one start, and
     slot 0, confirmed earlier, is booted again. */
  tmu_init(&u, &ram, slots, sizes, 0, 2 * SECTOR);
  check(tmu_boot(&u, &slot) == TMV_OK && slot == 0, "an unconfirmed trial falls back");
  check(tmu_confirm(&u) == TMV_OK, "the image fallen back to is confirmed already");
  /* The slot booted damaged behind the updater's back: the other whole one starts. */
  check(send(&u, new_file, new_size, NULL) == TMV_OK, "the new image again");
  tmu_init(&u, &ram, slots, sizes, 0, 2 * SECTOR);
  check(tmu_boot(&u, &slot) == TMV_OK && slot == 1 && tmu_confirm(&u) == TMV_OK,
        "switched and confirmed");
  /* Flips a byte inside the 2500-byte image directly in memory, since ram_program could not set
     bits. Slot 1 is confirmed by now, so the fall back to slot 0 comes from the damage and not
     from an open trial. */
  memory[slots[1] + 100] ^= 0xff;
  tmu_init(&u, &ram, slots, sizes, 0, 2 * SECTOR);
  check(tmu_boot(&u, &slot) == TMV_OK && slot == 0, "a damaged boot image: the other starts");
  /* Slot 1 is still damaged, so now neither image matches its checksums, although the record
     sectors were left alone. */
  memory[slots[0] + 100] ^= 0xff;
  tmu_init(&u, &ram, slots, sizes, 0, 2 * SECTOR);
  check(tmu_boot(&u, &slot) == TMU_NO_IMAGE, "no whole image: none starts");
}

int main(void) {
  refusals();
  updates();
  printf("update_test: %d failed\n", failures);
  /* The count is printed but not returned: where an exit status keeps only 8 bits, 256 failures
     would read as 0. */
  return failures == 0 ? 0 : 1;
}
