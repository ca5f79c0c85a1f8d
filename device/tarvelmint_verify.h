/* tarvelmint_verify.h - checks a tarvelmint upgrade file on the device that receives it.
 *
 * One header and one C99 source (tarvelmint_verify.c), freestanding: no heap, no stdio, no
 * global or static mutable state, nothing from the C library but memcpy and memset. On every
 * file it gives tarvelmint-check's verdict: the same first bad record (index and file offset,
 * stored and computed checksum), else the same end; the project's fuzz target compares the two.
 *
 * ==== THE FILE AND ITS LAYOUTS ==============================================================
 *
 * An upgrade file carries an image of N bytes. With a section S > 0 the image is cut into
 * chunks of S bytes (the last one holds the remaining 1..S), and each chunk is followed by the
 * 4-byte checksum of its bytes: chunk + checksum is a record. Without chunks (S = 0) the file
 * starts with the image itself. Then, if the layout has one, comes the trailer: the checksum of
 * the whole image (never of the inserted checksums). Nothing else: no header, no length field.
 * A checksum is sum32 (the byte sum modulo 2^32) or crc32 (CRC-32 of IEEE 802.3 and zlib),
 * stored in 4 bytes little- or big-endian. The file is N + 4 ceil(N / S) (+ 4) bytes.
 *
 * The layout is told to tmv_init as the builder was told it, read as the builder reads it:
 *   tarvelmint option       tmv_init
 *   -t sum32 / -t crc32     TMV_SUM32 / TMV_CRC32
 *   -e big                  TMV_BIG (exactly the three bytes "big")
 *   -e anything else        TMV_LITTLE: little, but also BIG, Big or an empty value
 *   -s S, S > 0             section = S
 *   -s S, S <= 0            section = 0 (no chunks, buffer NULL): a negative S is 0 to the builder
 *   -a 1                    TMV_TRAILER (exactly the value 1)
 *   -a anything else        TMV_NO_TRAILER: 0, but also 2 or -1
 * The builder's defaults (-t sum32 -e little -s 0 -a 1) are TMV_SUM32 | TMV_LITTLE |
 * TMV_TRAILER with section 0.
 *
 * Without a trailer, a file cut at a record boundary (or, without chunks, anywhere) is a whole
 * file of a shorter image: nothing in it tells the cut. Only the announced size (tmv_expect)
 * does. With a trailer, a cut file ends in TMV_OK only when the bytes left are themselves a
 * good file of a shorter image: the last 4 of them, read as the trailer, are the checksum of
 * the image before them, and every record checks. For varied bytes that is a chance of 2^-32;
 * for some images it is certain:
 *   - sum32, an image of zeros: every checksum is 0, so the file cut to any size the layout
 *     allows (at any record boundary, among others) is good;
 *   - either kind, the file cut to its first 4 bytes when they are zeros: an empty image with
 *     its trailer (the checksum of nothing is 0 in both kinds).
 * So a trailer finds a cut of varied content, tmv_expect finds every cut. A device that can
 * learn the file's size announces it; one that cannot uses a layout with a trailer and crc32.
 *
 * ==== USE ===================================================================================
 *
 *   static int write_staging(void *context, tmv_size image_offset, const unsigned char *chunk,
 *                            size_t size)
 *   {
 *       // the staging area or inactive slot, never the image the device runs
 *       return flash_program(FLASH_STAGING + image_offset, chunk, size) == 0 ? 0 : 1;
 *   }
 *
 *   static uint32_t chunk[1024 / 4];       // one chunk, the section's size; word-aligned for
 *                                          // TMV_FROM_BUFFER (see ALIGNED CHUNKS)
 *   tmv_verifier v;                        // 64 bytes on a 32-bit core
 *   int status = tmv_init(&v, TMV_CRC32 | TMV_LITTLE | TMV_TRAILER, sizeof chunk,
 *                         (unsigned char *)chunk, write_staging, NULL);
 *   if (status == TMV_OK && size_announced) status = tmv_expect(&v, announced_size);
 *   while (status == TMV_OK && (n = receive(packet, sizeof packet)) > 0)
 *       status = tmv_feed(&v, packet, n);   // any amounts: 1 byte, 244, 4096...
 *   if (status == TMV_OK) status = tmv_finish(&v);
 *   if (status == TMV_OK) mark_staged_image_bootable();
 *
 * tmv_init starts a run; a verifier it did not set up (a zero-filled one in .bss with the call
 * forgotten) refuses every call with TMV_BAD_CALL. tmv_feed takes the file's bytes in any
 * amounts; `data` must not be NULL (unless `size` is 0) and must not lie in the chunk buffer
 * (the receive buffer is another): either is TMV_BAD_CALL. A bad record stops the run with
 * TMV_BAD_RECORD; tmv_finish says the file ended: it checks the last record (the short last
 * chunk), the size and the trailer, and returns TMV_OK only when the whole file was good.
 * Without a trailer, call tmv_expect with the size the transfer announced, before the first
 * byte: else a file cut at a record boundary is not seen (see THE FILE AND ITS LAYOUTS).
 *
 * STAGING, EVERY LAYOUT: chunks are written before the end of the file is known, so a bad
 * record, a cut file or a bad trailer leaves a part of the image written. Write to a staging
 * area or an inactive slot, never over the image the device boots, and boot (or copy) the new
 * one only after tmv_finish returned TMV_OK. A good chunk says only that the chunk arrived as
 * it was sent; only tmv_finish knows the file. A layout with section 0 and no trailer checks
 * nothing at all.
 *
 * ==== WHAT THE WRITE FUNCTION GETS ==========================================================
 *
 * With chunks: each chunk whose stored checksum matches, whole, once, in order, with its
 * offset in the image; a chunk whose checksum does not match is never handed out. The write
 * function returns 0 when the chunk is written, anything else to refuse it (a flash write
 * failed): the run stops with TMV_REFUSED. The verifier holds back the last 8 bytes it was fed
 * (4 without a trailer), because they may turn out to be the last checksum and the trailer: a
 * chunk is handed out once that many bytes after its checksum have arrived, the last one by
 * tmv_finish. A record that lies whole in one piece fed is checked and handed out where it
 * lies, at whatever address that is; one that arrives in several pieces is gathered in the
 * chunk buffer first and handed out from there. A record that lies whole in the held-back
 * bytes (a section of 4 or less with a trailer: 8 bytes hold such a record) is handed out from
 * where they are held: from inside the verifier struct (v.held). So `chunk` may point into the
 * piece fed, the chunk buffer or the verifier; a flash driver that needs its source at a place
 * of its own (aligned, or DMA-reachable RAM) copies it there, or uses TMV_FROM_BUFFER.
 *
 * ALIGNED CHUNKS (TMV_FROM_BUFFER): every chunk is gathered in the chunk buffer and handed out
 * from its start, so the write function always gets `buffer` as given to tmv_init: a caller
 * that aligns the buffer (as above) gets aligned chunks, for a flash driver that reads words.
 * Cost: each chunk byte that arrived in a whole record is copied once more (one memcpy of the
 * chunk into the buffer); nothing else changes, and the code is in every build (run-time
 * flag). Needs chunks and a buffer: with section 0 or TMV_AS_IT_COMES, tmv_init returns
 * TMV_BAD_CALL.
 *
 * Without chunks (section 0): no buffer (pass NULL). The image goes to the write function
 * BEFORE anything is checked, as the bytes leave the hold-back: with a trailer the last 4
 * bytes fed are held, without one none. Each tmv_feed call makes at most two write calls,
 * at consecutive image offsets: first the held bytes its piece pushes out (from inside the
 * verifier, v.held), then the piece's own bytes but the last 4 it keeps back (pieces of 7:
 * writes of 3, then 4 and 3 for each later piece; without a trailer each piece as it is).
 * tmv_finish makes none. The same with TMV_AS_IT_COMES: held bytes go out from v.held.
 *
 * ==== STATUS ================================================================================
 *
 * Every call returns a status. Once one is not TMV_OK the run is over: every later call
 * returns that status, and v.status keeps it; nothing in the verifier changes and nothing is
 * written (tmv_finish after TMV_BAD_RECORD does not check again). After tmv_finish returned
 * TMV_OK, every later call returns TMV_BAD_CALL and v.status stays TMV_OK (the file was good).
 * tmv_expect or tmv_report_all after the first byte, NULL or chunk-buffer data end the run
 * with TMV_BAD_CALL, as the check asked for cannot be given.
 *   TMV_OK          so far good (tmv_feed, tmv_expect) or the whole file good (tmv_finish)
 *   TMV_BAD_RECORD  a record whose stored checksum is not its chunk's. Also for the short
 *                   last chunk, found by tmv_finish.
 *   TMV_REFUSED     the write function refused a chunk (or, without chunks, a piece); the
 *                   last chunk is handed out by tmv_finish, which then returns it
 *   TMV_BAD_TRAILER every chunk good, the trailer is not the image checksum
 *   TMV_BAD_SIZE    the file ended where no file of the layout ends: its last record would
 *                   hold 1..4 bytes, a checksum without a chunk (tarvelmint-check: "too long
 *                   or too short for the layout"). Records before that one were checked and
 *                   handed out; a bad one among them is reported instead.
 *   TMV_TOO_SHORT   the file ended before the announced size, or is shorter than the trailer.
 *                   Without a trailer and without tmv_expect a file cut at a record boundary
 *                   ends in TMV_OK instead: see THE FILE AND ITS LAYOUTS.
 *   TMV_TOO_LONG    more bytes than the announced size. The announced size is never past the
 *                   size limit, so one feed that passes both is TMV_TOO_LONG: after
 *                   tmv_expect, TMV_SIZE_LIMIT never comes.
 *   TMV_BAD_CALL    tmv_init: an unknown flag, a section of 2^31 or more (2^63 with TMV_WIDE),
 *                   a section without a buffer (unless TMV_AS_IT_COMES), TMV_FROM_BUFFER
 *                   without chunks or with TMV_AS_IT_COMES, a NULL verifier; any call on a
 *                   verifier tmv_init did not set up; the calls named above
 *   TMV_SIZE_LIMIT  the file grew past the largest size the build holds: 2^32 - 1 bytes with
 *                   32-bit sizes (build with TMV_WIDE for such files), also within one feed of
 *                   more; nothing wraps. Only without tmv_expect (see TMV_TOO_LONG).
 * The order of the checks: records as they complete (a record completes once the held-back
 * bytes after it have arrived), then at the end the announced size, the size the layout
 * allows, the last record, the trailer.
 *
 * Checksums as values, checksums as bytes: v.image_sum and v.chunk_sum are values (compare
 * them with a number); v.stored holds 4 bytes in file order, as does the name text of the
 * builder's final name (`fw.bin.crc32[2639f4cb]`: the trailer's bytes as hex, without a
 * trailer the image checksum written in the layout's order). For a little-endian file the text
 * reads byte-reversed: text 2639f4cb is v.image_sum 0xcbf43926. Compare a name text with
 * v.stored (with a trailer), or with v.image_sum written out in the layout's byte order.
 *
 * The fields after each status (read them, never write them; `section`, `buffer`, `write`,
 * `context`, `report` and `expected` stay as given):
 *   during a run (TMV_OK): v.file_bytes the bytes fed; v.chunk the records checked (and,
 *     unless TMV_AS_IT_COMES, handed out) so far, which is the index of the record being
 *     read; v.record_bytes that record's bytes so far and v.image_bytes the image bytes so
 *     far, the held-back bytes counted in neither; v.image_sum the checksum of the image
 *     bytes so far.
 *   TMV_OK from tmv_finish: v.file_bytes the file's size; v.image_bytes the image's size;
 *     v.chunk the number of chunks; v.record_bytes 0; v.image_sum the image's checksum;
 *     v.stored the trailer (with one); TMV_TRAILER_GOOD set in v.state when there is a
 *     trailer. TMV_TRAILER_GOOD is no verdict: it is set after TMV_BAD_SIZE too (below).
 *   TMV_BAD_RECORD: v.chunk the bad record's index, tmv_record_offset(&v) its file offset,
 *     tmv_image_offset(&v) its chunk's image offset, v.record_bytes its size (its chunk's
 *     bytes and the 4 stored ones), v.image_bytes the image offset where its chunk ends,
 *     v.stored the 4 bytes found (in file order), v.chunk_sum the checksum computed; records
 *     0..v.chunk-1 were handed out.
 *   TMV_REFUSED: with chunks v.chunk the refused chunk (tmv_image_offset(&v) its place); without
 *     chunks v.image_bytes the image offset of the refused piece. Everything before it was
 *     written. The trailer was not compared.
 *   TMV_BAD_TRAILER: v.stored the trailer, at file offset v.file_bytes - 4; v.image_sum the
 *     checksum of the image, v.image_bytes its size; v.chunk the number of chunks (all handed
 *     out).
 *   TMV_BAD_SIZE: v.file_bytes the size; v.chunk the record left incomplete, v.record_bytes
 *     its 1..4 bytes; v.image_bytes every image byte read, that record's included; with a
 *     trailer v.stored the trailer and TMV_TRAILER_GOOD in v.state whether it matched the
 *     checksum of them all. It can be set: the file is still bad (the checker reports it).
 *   TMV_TOO_SHORT: v.file_bytes the bytes that arrived; v.chunk the records handed out; the
 *     last record and the trailer were not checked.
 *   TMV_TOO_LONG, TMV_SIZE_LIMIT: the bytes up to the announced size, or up to the limit,
 *     were taken (v.file_bytes is that size) and records among them completed as usual (a bad
 *     one among them is TMV_BAD_RECORD instead); the rest of the piece was not read.
 *   TMV_BAD_CALL: from tmv_init the fields given and the flags, the rest 0; from a later
 *     call the fields as the call before left them; on a verifier tmv_init did not set up,
 *     nothing is written.
 *
 * ==== THE CHECKER'S WAY: MORE FLAGS AND ALL BAD RECORDS =====================================
 *
 * tarvelmint-check checks through this same code; what it needs beyond a boot loader is here
 * too, for any caller.
 *   TMV_EITHER_ORDER  (tmv_init) the byte order is not known: a stored checksum counts in
 *                     either order, and the first one that tells them apart (its 4 bytes
 *                     differ between them) decides it: TMV_BIG is then set or clear in v.flags
 *                     and TMV_EITHER_ORDER cleared (given with TMV_BIG, TMV_BIG is cleared at
 *                     the start). Until then results read little-endian.
 *   TMV_AS_IT_COMES   (tmv_init) image bytes go to the write function as they arrive, in
 *                     pieces cut at chunk ends, BEFORE their checksum is compared, as with
 *                     section 0 (staging only); no buffer is needed (pass NULL), and one
 *                     given is never written.
 *   tmv_report_all    bad records no longer end the run: each is passed to the report
 *                     function and the run goes on.
 *   TMV_TRAILER_GOOD  set in v.state by tmv_finish when it compared the trailer and the
 *                     trailer matched: after TMV_OK (always, with a trailer), TMV_BAD_SIZE (it
 *                     is then compared with the checksum of every image byte read) and, after
 *                     tmv_report_all, TMV_BAD_RECORD; never after TMV_BAD_TRAILER, nor after a
 *                     run that stopped before the trailer (TMV_TOO_SHORT, a bad or refused
 *                     last record, any end in tmv_feed). A finding for a diagnosis, no
 *                     verdict: only TMV_OK says the file is good.
 * A write function of NULL hands nothing out: a check only.
 *
 * ==== BUILD OPTIONS (define them the same for the source and every user of the header) =====
 *
 *   TMV_CRC_TABLE 0      CRC-32 bit by bit: no table, the slowest.
 *   TMV_CRC_TABLE 16     16-entry table (64 bytes of flash), two lookups a byte. The default.
 *   TMV_CRC_TABLE 256    256-entry table (1 KiB of flash), one lookup a byte.
 *   TMV_CRC32_EXTERN f   the CRC-32 comes from the caller's `uint32_t f(uint32_t crc, const
 *                        unsigned char *data, size_t size)`, chained like zlib's crc32 (a
 *                        hardware CRC unit, or the host's fastest routine); no table.
 *   TMV_WIDE             sizes and offsets in 64 bits (files of 4 GiB or more).
 *   TMV_HOST             not for devices: tarvelmint-check's own build of the source, with
 *                        a header of its own in tarvelmint's source tree.
 * All CRC choices give the same results.
 *
 * In CMake: find_package(tarvelmint CONFIG REQUIRED) (the installed package) or
 * add_subdirectory of tarvelmint's tree, then target_link_libraries(firmware PRIVATE
 * tarvelmint::verify). From the package the target is these two files as sources, compiled by
 * the firmware's own compiler with its own definitions (TMV_CRC_TABLE...); in tarvelmint's own
 * tree it is the host build with the 16-entry table.
 *
 * ==== RAM, FLASH AND TIME ==================================================================
 *
 * RAM: sizeof(tmv_verifier), measured:
 *   32-bit core (Cortex-M)        64 bytes; 88 with TMV_WIDE
 *   64-bit host                   80 bytes; 104 with TMV_WIDE (and in tarvelmint-check)
 * (4 pointers, 6 sizes, 2 checksums, the 8 held bytes, the 4 stored ones, 1 byte each of
 * flags, state, status and the initialised mark, padded to the largest member). The mark takes
 * a byte the padding would have: no RAM. Plus the caller's chunk buffer of `section` bytes.
 * Stack: 136 bytes at most beneath tmv_feed, 128 beneath tmv_finish (Cortex-M0+, -Os,
 * -fstack-usage), plus the write or report function's own. Nothing else: no static data that
 * changes.
 * Flash (text + rodata, -Os, GCC 12), measured by scripts/device-sizes, whose table the README
 * shows: on Cortex-M0+ 1376 bytes without a table, 1444 with the 16-entry one, 2392 with the
 * 256-entry one; the checker's ways above are part of it, as one code for the device and the
 * checker. That is without memcpy and memset, which the C library adds once: as linked on
 * Cortex-M0+, 308 bytes from newlib-nano, 34 from picolibc (its default, size-optimised
 * libraries) and 532 from picolibc's release libraries; on Cortex-M4 470, 44 and 490. Of the
 * code, the initialised mark takes 12 bytes on Cortex-M0+ (16 on Cortex-M4) and
 * TMV_FROM_BUFFER 32 (28). The byte-sized fields come first in the struct, where Cortex-M0+
 * reaches them in one instruction.
 * Time: each chunk byte is checksummed twice, for its chunk and for the image, and copied into
 * the buffer only when its record arrives in more than one piece (or with TMV_FROM_BUFFER).
 *
 * The write function must not call into the same verifier, nor must the report function.
 */
#ifndef TARVELMINT_VERIFY_H
#define TARVELMINT_VERIFY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef TMV_WIDE
typedef uint64_t tmv_size;
#else
typedef uint32_t tmv_size;
#endif

/* Layout flags for tmv_init, one of each pair (0 is the first of each). */
#define TMV_SUM32 0x00u
#define TMV_CRC32 0x01u
#define TMV_LITTLE 0x00u
#define TMV_BIG 0x02u
#define TMV_NO_TRAILER 0x00u
#define TMV_TRAILER 0x04u
/* More flags for tmv_init; see THE CHECKER'S WAY. */
#define TMV_EITHER_ORDER 0x08u
#define TMV_AS_IT_COMES 0x10u
/* A result, in v.state: the trailer matched; see THE CHECKER'S WAY. */
#define TMV_TRAILER_GOOD 0x20u
/* Every chunk handed out from the caller's buffer; see ALIGNED CHUNKS. */
#define TMV_FROM_BUFFER 0x40u

/* Statuses; see STATUS above. */
#define TMV_OK 0
#define TMV_BAD_RECORD 1
#define TMV_REFUSED 2
#define TMV_BAD_TRAILER 3
#define TMV_BAD_SIZE 4
#define TMV_TOO_SHORT 5
#define TMV_TOO_LONG 6
#define TMV_BAD_CALL 7
#define TMV_SIZE_LIMIT 8

/* Writes a verified chunk (with section 0: a piece of the image) at `image_offset` of the
 * image. `chunk` is valid only during the call and may lie in the data fed, the chunk buffer
 * or the verifier itself (see WHAT THE WRITE FUNCTION GETS); with TMV_FROM_BUFFER it is the
 * chunk buffer. Returns 0 when written, else refuses it. */
typedef int (*tmv_write_fn)(void* context, tmv_size image_offset, const unsigned char* chunk,
                            size_t size);

struct tmv_verifier;
/* Told of a bad record after tmv_report_all: v->chunk, tmv_record_offset(v), v->record_bytes,
 * v->stored and v->chunk_sum describe it, as after TMV_BAD_RECORD. */
typedef void (*tmv_report_fn)(void* context, const struct tmv_verifier* v);

/* The verifier: the caller owns it; read the fields, never write them. What each holds after
 * each status: see STATUS. */
typedef struct tmv_verifier {
  tmv_write_fn write; /* the write function and its context, as given */
  void* context;
  tmv_report_fn report;    /* after tmv_report_all; else NULL */
  unsigned char* buffer;   /* the caller's chunk buffer: `section` bytes */
  unsigned char flags;     /* the flags given to tmv_init; the byte order as the file told it
                              (see TMV_EITHER_ORDER) */
  unsigned char state;     /* TMV_TRAILER_GOOD, and bits of the library's own */
  unsigned char status;    /* the run's status so far */
  unsigned char ready;     /* set by tmv_init; a verifier without it refuses every call */
  unsigned char stored[4]; /* the stored checksum of the record being read (or the bad one),
                              in file order; once tmv_finish compared the trailer, the trailer */
  tmv_size section;        /* chunk size; 0: no chunks */
  tmv_size file_bytes;     /* bytes fed so far */
  tmv_size expected;       /* the announced file size, after tmv_expect */
  tmv_size chunk;          /* index of the record being read (or the one that ended the run) */
  tmv_size record_bytes;   /* bytes of that record read so far, chunk and stored checksum;
                              0 without chunks */
  tmv_size image_bytes;    /* image bytes read so far; a piece written as it came (section 0,
                              TMV_AS_IT_COMES) counts once the write function took it */
  uint32_t chunk_sum;      /* checksum of the last chunk compared (the bad one's) */
  uint32_t image_sum;      /* checksum of the image bytes read so far */
  unsigned char held[8];   /* the bytes held back: they may end the file */
} tmv_verifier;

/* Starts a run: the layout (TMV_SUM32 or TMV_CRC32 | TMV_LITTLE or TMV_BIG | TMV_TRAILER or
 * not, and TMV_FROM_BUFFER for aligned chunks), the section, the caller's buffer of `section`
 * bytes (NULL with section 0) and the write function with its context. Returns TMV_OK or
 * TMV_BAD_CALL. Every other call needs it first: on a verifier it did not set up, they all
 * return TMV_BAD_CALL. */
int tmv_init(tmv_verifier* v, unsigned flags, tmv_size section, unsigned char* buffer,
             tmv_write_fn write, void* context);

/* Announces the file size, before the first byte: bytes beyond it end the run with
 * TMV_TOO_LONG, and a file that ends before it with TMV_TOO_SHORT. A size that no file of
 * the layout has is found like any other, by tmv_finish (TMV_BAD_SIZE). Without a trailer
 * it is the only way to see a file cut at a record boundary. Returns TMV_OK, or TMV_BAD_CALL
 * after the first byte (which ends the run). */
int tmv_expect(tmv_verifier* v, tmv_size file_size);

/* Before the first byte: bad records are passed to `report` and the run goes on, as
 * tarvelmint-check counts every bad chunk. tmv_finish then gives the first that applies of
 * TMV_TOO_SHORT, TMV_BAD_SIZE, TMV_BAD_RECORD (one or more were reported), TMV_BAD_TRAILER.
 * Returns TMV_OK, or TMV_BAD_CALL after the first byte. */
int tmv_report_all(tmv_verifier* v, tmv_report_fn report);

/* The next `size` bytes of the file (any amount, also none). `data` is not NULL (unless
 * `size` is 0) and does not lie in the chunk buffer: else TMV_BAD_CALL. */
int tmv_feed(tmv_verifier* v, const void* data, size_t size);

/* The end of the file: checks the last record, the size and the trailer. TMV_OK means the
 * whole file was good and every chunk was handed out. */
int tmv_finish(tmv_verifier* v);

/* The checksums themselves, chained (start at 0): for a caller that wants them elsewhere. */
uint32_t tmv_sum32(uint32_t sum, const unsigned char* data, size_t size);
uint32_t tmv_crc32(uint32_t crc, const unsigned char* data, size_t size);

/* Where record v->chunk starts in the file and its chunk in the image. */
static inline tmv_size tmv_record_offset(const tmv_verifier* v) {
  return v->chunk * (v->section + 4u);
}
static inline tmv_size tmv_image_offset(const tmv_verifier* v) {
  return v->chunk * v->section;
}

#ifdef __cplusplus
}
#endif

#endif /* TARVELMINT_VERIFY_H */
