/* tarvelmint_update.h - an A/B updater no power cut can break, over tarvelmint_verify.
 *
 * One header and one C99 source (tarvelmint_update.c), beside the verifier and with its
 * rules: freestanding, no heap, no global or static mutable state, nothing from the C library
 * but memcpy, memset and memcmp; every call refuses a struct tmu_init did not set up. In
 * CMake: target_link_libraries(firmware PRIVATE tarvelmint::update), which brings
 * tarvelmint::verify.
 *
 * It receives an upgrade file into the slot the device does not boot, checking it with the
 * verifier as it arrives; after a reset at any moment it finds from flash alone how far the
 * update got and tells the sender the file offset to go on from (a record boundary); it
 * switches only to an image it read back whole; it starts a new image as a trial that the
 * application confirms, and falls back to the previous one after a reset without confirm.
 *
 * ==== THE FLASH CONTRACT ====================================================================
 *
 * The caller describes its flash in a tmu_flash and keeps it alive while the updater is used:
 *   read(context, address, data, size)     0 when read; anything else: unreadable (an ECC
 *                                          error): the bytes count as torn
 *   program(context, address, data, size)  programs whole granules: `address` and `size` are
 *                                          multiples of the granule; 0 when done
 *   erase(context, address)                erases the sector that starts at `address`; 0 when
 *                                          done
 *   regions, region_count, base            the sectors from `base` upwards: region_count runs
 *                                          of `count` sectors of `size` bytes (uneven sizes, as
 *                                          16, 64 and 128 KiB, are runs of their own)
 *   granule                                the program granule: 1, 2, 4, 8, 16 or 32 bytes;
 *                                          each is programmed at most once per erase (as on
 *                                          parts with ECC), never twice
 *   erased                                 the value erased bytes read as: 0xFF or 0x00
 * `data` given to program is the caller's chunk buffer (or, for records and the padded last
 * granule of an image, a buffer on the stack): align the chunk buffer as the driver needs.
 * The updater is also given two image slots and a record area, each whole sectors, none
 * overlapping; the record area has at least two sectors, each a multiple of 64 bytes.
 * The updater never programs a granule twice without erasing it, never erases or programs
 * the slot it boots (nor, during a trial, the fallback), and never touches flash outside the
 * two slots and the record area. A cut may fall anywhere, inside a program or an erase.
 *
 * ==== USE ===================================================================================
 *
 *   static const tmu_region sectors[] = {{16 * 1024, 4}, {64 * 1024, 1}, {128 * 1024, 7}};
 *   static const tmu_flash flash = {flash_read, flash_program, flash_erase, NULL, sectors, 3,
 *                                   0x08000000, 4, 0xff};
 *   static const uint32_t slot[2] = {0x08020000, 0x08080000}, slot_size[2] = {0x60000, 0x60000};
 *   static uint32_t chunk[1024 / 4];       // the section's size, aligned for the driver
 *   tmu_updater u;                         // 180 bytes on a 32-bit core, verifier included
 *   unsigned boot;
 *   tmu_init(&u, &flash, slot, slot_size, 0x08008000, 2 * 16 * 1024);  // sectors 2, 3
 *
 *   // the boot loader, at every reset:
 *   if (tmu_boot(&u, &boot) == TMV_OK) jump_to(slot[boot]);   // else: wait for an update
 *
 *   // receiving a file (in the boot loader or the application):
 *   status = tmu_begin(&u, TMV_CRC32 | TMV_LITTLE | TMV_TRAILER, sizeof chunk,
 *                      (unsigned char *)chunk, file_size, &offset);
 *   ask_sender_from(offset);                // 0, or where the last transfer stopped
 *   while (status == TMV_OK && (n = receive(packet, sizeof packet)) > 0)
 *     status = tmu_feed(&u, packet, n);
 *   if (status == TMV_OK) status = tmu_finish(&u, check_signature, NULL);
 *   if (status == TMV_OK) reset();          // the new image starts as a trial
 *
 *   // the application, once it works:
 *   tmu_init(&u, ...); tmu_confirm(&u);
 *
 * tmu_init reads the record area and is the only setup; call it after every reset, in the
 * boot loader and in the application alike (the records are the whole state).
 * tmu_boot is the boot decision: the slot to start, or TMU_NO_IMAGE. It reads the slot's image
 * back against its recorded size and checksum each time, so a slot is never started unless
 * its image is whole; one that is not is left for the other, when that one is whole. An image
 * switched to starts as a trial (tmu_boot records that it started it); when tmu_boot runs
 * again and the trial was not confirmed, it falls back to the previous image. A first install
 * has none to fall back to: its trial keeps starting until confirmed. A reset after tmu_boot
 * started a trial and before the application confirmed it counts as the trial's one try.
 * Call tmu_boot once per reset: a second call is taken for the next reset.
 * tmu_begin starts an update into the other slot, or resumes the one the records show when
 * it has the same layout, section and announced size (file_size; 0 for none): *resume_offset
 * is the file offset the sender goes on from. The layout flags are the verifier's (TMV_SUM32
 * or TMV_CRC32, TMV_LITTLE or TMV_BIG, TMV_TRAILER or not); the section is a multiple of the
 * granule and not 0. A different file of the same layout and size must be started after
 * tmu_cancel. No update is taken during a trial (TMU_STATE): confirm first.
 * tmu_feed takes the file's bytes from the resume offset on, in any amounts.
 * tmu_finish ends the file (tmv_finish), reads the whole image back from the slot against
 * the file's image checksum and size, asks `approve` (NULL: none) for one more check of its
 * own (a signature), and records the switch. Until that record, the previous image boots.
 * tmu_confirm, from the running trial image, records it as good.
 * tmu_cancel forgets the update going on (a bad file the sender will not send again).
 *
 * ==== RESUME ================================================================================
 *
 * Before it programs a chunk the updater records which chunk it is, its checksum, the image
 * checksum of the chunks before it, where programming starts and how far the slot is erased
 * (one record per chunk). After a reset tmu_begin reads the slot back: the chunks before the
 * recorded one against the recorded image checksum, the recorded chunk against its own
 * checksum; only then are they kept and fed again to the verifier (their records made again
 * from what flash holds), so a torn program is never taken for a good chunk. A transfer cut
 * anywhere but inside a chunk's program re-sends at most the record being received (with the
 * 8 bytes the verifier holds back: at most section + 12 bytes). A chunk cut inside its
 * program has left granules that cannot be programmed again before an erase: the sectors it
 * touched are erased again (after a record of what is kept) and the records from the first
 * chunk in them re-sent (at most the
 * chunks of one sector and one more; with sectors no larger than a chunk, one or two chunks).
 * Each sector of the slot is erased once per update, and once more for each cut that fell in
 * its erase (or before the record that follows it) or in the program of a chunk in it.
 * Cost of a resume in reads: the record area once (tmu_init), then the kept image once and
 * the recorded chunk once more.
 *
 * ==== RECORDS ===============================================================================
 *
 * The record area is a log of 64-byte entries (at 64-byte offsets), each the whole state, the
 * newest (highest sequence number) whole one counting. Fields little-endian:
 *   0  "TMU1"  4  sequence number  8  state (0 no image, 1 confirmed, 2 trial not yet started,
 *   3 trial started)  9  boot slot (0, 1)  10  flags (bits 0-2 the update's layout flags as
 *   tmv_init takes them, bit 4 boot image's checksum is CRC-32, bit 5 the other image's)
 *   11  update target slot (0, 1; 2 none)  12  boot image size  16  its checksum  20  other
 *   (fallback) image size, 0 for none  24  its checksum  28  section  32  announced file size
 *   36  the chunk being programmed  40  image checksum of the chunks before it  44  that
 *   chunk's checksum  48  its size (0: none)  52  image offset where its programming starts
 *   (with none: the slot is programmed up to there)  56  bytes of the target slot erased
 *   60  CRC-32 of bytes 0..59.
 * An entry is whole when it reads without error, with the mark and its CRC; a torn one is
 * never taken (a torn erase or program changes the CRC but for 1 in 2^32, and the mark).
 * Entries are appended; a sector is erased when the log enters it (the newest entry is always
 * in another). The first entry after each power-on goes to the start of the sector after the
 * newest entry's, never after the last one programmed: a program cut before it changed a bit
 * looks erased, but may not be programmed again.
 * docs/format.md describes the same for other implementers.
 *
 * ==== STATUS ================================================================================
 *
 * Every call returns a status: the verifier's (TMV_OK, TMV_BAD_RECORD, TMV_BAD_TRAILER,
 * TMV_BAD_SIZE, TMV_TOO_SHORT, TMV_TOO_LONG, TMV_SIZE_LIMIT, as tarvelmint_verify.h says, for
 * the file) or one of:
 *   TMV_BAD_CALL    tmu_init: NULL arguments or functions, a granule that is not a power of
 *                   two up to 32, an erased value not 0x00 or 0xFF, an area that is not whole
 *                   sectors or overlaps another, a record area of one sector or with sectors
 *                   not of 64-byte multiples; tmu_begin: unknown flags, section 0 or not a
 *                   granule's multiple, NULL resume_offset; any call on an updater tmu_init
 *                   did not set up (a zero-filled one)
 *   TMU_FLASH       a flash call failed, or flash read back other than programmed (the
 *                   image at tmu_finish included). A record that could not be written makes
 *                   every later call return TMU_FLASH: reset and tmu_init again.
 *   TMU_NO_IMAGE    tmu_boot: no slot holds a whole image; tmu_confirm: none installed
 *   TMU_STATE       tmu_begin during a trial; tmu_feed or tmu_finish without tmu_begin;
 *                   tmu_confirm of a trial tmu_boot did not start
 *   TMU_TOO_BIG     the image does not fit the slot
 *   TMU_REJECTED    the approve function refused the image (nothing recorded)
 * After a file status the update stays recorded: tmu_begin resumes it (a bad record is sent
 * again from its own offset), or tmu_cancel forgets it.
 *
 * ==== RAM, FLASH AND TIME ===================================================================
 *
 * RAM: sizeof(tmu_updater), the verifier included: 180 bytes on a 32-bit core (the 64-byte
 * state entry, the verifier's 64, the areas and the run's offsets), plus the caller's chunk
 * buffer of one section. Stack (Cortex-M0+, -Os, -fstack-usage, the verifier's frames
 * included, the flash functions' own not): 400 bytes at most beneath tmu_feed, 430 beneath
 * tmu_finish, 540 beneath tmu_begin (a resume feeds the verifier), 200 beneath tmu_boot,
 * tmu_confirm and tmu_cancel, 170 beneath tmu_init. Nothing else: no static data that changes.
 * Flash reserved: the record area (two sectors at the least) and nothing more: the slots
 * hold the images alone, at their starts.
 * Code (text + rodata, -Os, GCC 12), measured by scripts/device-sizes, whose table the README
 * shows: 2848 bytes on Cortex-M0+ (with the verifier's 1444, its 16-entry table included:
 * 4292; plus libgcc's unsigned division, which Cortex-M0+ lacks), 2652 on Cortex-M4 (with the
 * verifier: 4004).
 * Reads: tmu_init reads the record area once; tmu_boot the boot image once (its check); a
 * resume the kept image once and the recorded chunk once more; tmu_finish the new image once.
 * Writes: one entry per chunk (and one per update started, switch, trial start, fall-back
 * and confirm); the record area's sectors are erased as the log wraps, and once per power-on
 * that writes an entry.
 *
 * ==== PROVEN ON SIMULATED FLASH ==============================================================
 *
 * device/test/power_cut/ runs the updater on a strict flash simulator (a granule programmed
 * twice is a failure; a cut before, inside or after any program or erase; torn programs and
 * erases; ECC granules torn read as errors) over six geometries (uniform 4 KiB sectors with
 * 1-byte programs; 16, 64 and 128 KiB sectors with 4-byte granules; 2 KiB with 8-byte ECC
 * granules; 128 KiB with 32-byte ECC granules; 512-byte pages; 4 KiB erased to 0x00 with
 * 16-byte granules) and the scenarios first install, A to B, B to A, transfers cut and
 * resumed, bad files mid-transfer (a bad record, a bad trailer, a cut file, a file for another
 * layout), a trial not confirmed and cuts during the confirm: a cut at every operation
 * (before it, at 6 points inside it, after it), then random runs of two to five cuts. The
 * full run (scripts/power-cut --full), per geometry:
 *   nor-4k-1               1008495 cut runs,   2744309 cuts, 0 failures
 *   mixed-16/64/128k-4     1004735 cut runs,   2948244 cuts, 0 failures
 *   ecc-2k-8               1008023 cut runs,   2606767 cuts, 0 failures
 *   ecc-128k-32            1003143 cut runs,   2953911 cuts, 0 failures
 *   page-512-4             1007639 cut runs,   2492754 cuts, 0 failures
 *   erased-00-4k-16        1005175 cut runs,   2755005 cuts, 0 failures
 * Bytes re-sent per run: 269 to 14136 on average; the most at one resume are the records of
 * the sector a chunk cut in its program touched (527 bytes on 512-byte pages, 4167 on 4 KiB
 * sectors; where the image lies in one large sector, as the 20 KiB one in a 128 KiB sector,
 * the whole file). Erases: each slot sector at most once per update and cut (the most in one
 * run: 7, with two updates and five cuts); the record area 4.7 to 11.1 times per run (once
 * per power-on that writes, and as the log wraps: on 512-byte pages every 8 entries). The
 * README shows the whole table.
 * The example boot loader (device/example/ab_boot_loader.c) runs the same scenarios and
 * checks on the emulated Cortex-M3 (scripts/device-test), on ten 4 KiB sectors with 4-byte
 * granules: 5,579 cut runs (501 to 569 per scenario), 10,129 cuts, 0 failures; at most 4166
 * bytes re-sent at one resume after a chunk cut in its program, 267 after any other cut.
 *
 * The flash functions must not call into the updater.
 */
#ifndef TARVELMINT_UPDATE_H
#define TARVELMINT_UPDATE_H

#include <stddef.h>
#include <stdint.h>

#include "tarvelmint_verify.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses beyond the verifier's; see STATUS above. */
#define TMU_FLASH 16
#define TMU_NO_IMAGE 17
#define TMU_STATE 18
#define TMU_TOO_BIG 19
#define TMU_REJECTED 20

/* The states of the boot slot, as the records hold them. */
#define TMU_NONE 0
#define TMU_CONFIRMED 1
#define TMU_TRIAL 2
#define TMU_TRIAL_STARTED 3

#define TMU_ENTRY 64          /* bytes of one record entry */
#define TMU_MAGIC 0x31554d54u /* "TMU1" */

/* `count` sectors of `size` bytes. */
typedef struct tmu_region {
  uint32_t size;
  uint32_t count;
} tmu_region;

/* The caller's flash; see THE FLASH CONTRACT. */
typedef struct tmu_flash {
  int (*read)(void* context, uint32_t address, unsigned char* data, size_t size);
  int (*program)(void* context, uint32_t address, const unsigned char* data, size_t size);
  int (*erase)(void* context, uint32_t address);
  void* context;
  const tmu_region* regions;
  unsigned region_count;
  uint32_t base;
  uint32_t granule;
  unsigned char erased;
} tmu_flash;

/* The caller's check before a switch: 0 to let the image of `size` bytes at `address` boot. */
typedef int (*tmu_approve_fn)(void* context, uint32_t address, uint32_t size);

/* The updater: the caller owns it; its fields are the library's own. */
typedef struct tmu_updater {
  tmv_verifier verifier;           /* the file's check, during an update */
  const tmu_flash* flash;          /* as given */
  uint32_t slot[2], slot_size[2];  /* as given */
  uint32_t records, records_size;  /* as given */
  uint32_t cursor;                 /* where the next entry goes */
  uint32_t kept;                   /* image bytes on flash from before the reset */
  uint32_t floor;                  /* image offset below which the slot is programmed */
  uint32_t sum_before;             /* image checksum of the chunks handed out so far */
  uint32_t resume_offset;          /* the file offset the sender goes on from */
  union {                          /* the state: the newest entry's fields, as written next; */
    uint32_t words[TMU_ENTRY / 4]; /* the words in the core's byte order */
    unsigned char bytes[TMU_ENTRY];
  } entry;
  unsigned char ready;  /* set by tmu_init */
  unsigned char failed; /* TMU_FLASH once a record could not be written */
  unsigned char status; /* why the write function refused a chunk */
} tmu_updater;

/* Reads the record area: the state after the last reset. TMV_OK or TMV_BAD_CALL. */
int tmu_init(tmu_updater* u, const tmu_flash* flash, const uint32_t slot[2],
             const uint32_t slot_size[2], uint32_t records, uint32_t records_size);

/* The boot decision: *slot the slot to start (starting a trial, or falling back from one
 * that was not confirmed). TMV_OK, TMU_NO_IMAGE or TMU_FLASH. */
int tmu_boot(tmu_updater* u, unsigned* slot);

/* The running trial image is good: it stays. */
int tmu_confirm(tmu_updater* u);

/* Starts or resumes an update of the slot not booted; *resume_offset the file offset to
 * receive from. `buffer` is the verifier's chunk buffer of `section` bytes. */
int tmu_begin(tmu_updater* u, unsigned flags, uint32_t section, unsigned char* buffer,
              uint32_t file_size, uint32_t* resume_offset);

/* The file's next bytes, from the resume offset on; `data` not in the chunk buffer. */
int tmu_feed(tmu_updater* u, const void* data, size_t size);

/* The file ended: checks it and the slot, asks `approve`, records the switch. */
int tmu_finish(tmu_updater* u, tmu_approve_fn approve, void* context);

/* Forgets the update going on. */
int tmu_cancel(tmu_updater* u);

/* The boot slot's state as the records have it: TMU_NONE, TMU_CONFIRMED, TMU_TRIAL (switched
 * to, not yet started) or TMU_TRIAL_STARTED (the application runs on trial: tmu_confirm). */
static inline unsigned tmu_state(const tmu_updater* u) {
  return u->entry.bytes[8];
}

#ifdef __cplusplus
}
#endif

#endif /* TARVELMINT_UPDATE_H */
