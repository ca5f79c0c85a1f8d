/* tarvelmint_verify.h - checks a tarvelmint upgrade file on the device that receives it.
 *
 * One header and one C99 source (tarvelmint_verify.c), freestanding: no heap, no stdio, no
 * global or static mutable state, nothing from the C library but memcpy and memset. On every
 * file it gives tarvelmint-check's verdict: the same first bad record (index and file offset,
 * stored and computed checksum), else the same end; the project's fuzz target compares the two.
 *
 * ==== THE FILE ==============================================================================
 *
 * An upgrade file carries an image of N bytes. With a section S > 0 the image is cut into
 * chunks of S bytes (the last one holds the remaining 1..S), and each chunk is followed by the
 * 4-byte checksum of its bytes: chunk + checksum is a record. Without chunks (S = 0) the file
 * starts with the image itself. Then, if the layout has one, comes the trailer: the checksum of
 * the whole image (never of the inserted checksums). Nothing else: no header, no length field.
 * A checksum is sum32 (the byte sum modulo 2^32) or crc32 (CRC-32 of IEEE 802.3 and zlib),
 * stored in 4 bytes little- or big-endian. The file is N + 4 ceil(N / S) (+ 4) bytes.
 *
 * ==== USE ===================================================================================
 *
 *   static int write_flash(void *context, tmv_size image_offset, const unsigned char *chunk,
 *                          size_t size)
 *   {
 *       return flash_program(FLASH_APP + image_offset, chunk, size) == 0 ? 0 : 1;
 *   }
 *
 *   unsigned char chunk[1024];             // one chunk: the section's size
 *   tmv_verifier v;                        // 60 bytes on a 32-bit core
 *   int status = tmv_init(&v, TMV_CRC32 | TMV_LITTLE | TMV_TRAILER, sizeof chunk, chunk,
 *                         write_flash, NULL);
 *   if (status == TMV_OK && size_announced) status = tmv_expect(&v, announced_size);
 *   while (status == TMV_OK && (n = receive(packet, sizeof packet)) > 0)
 *       status = tmv_feed(&v, packet, n);   // any amounts: 1 byte, 244, 4096...
 *   if (status == TMV_OK) status = tmv_finish(&v);
 *   if (status == TMV_OK) mark_image_bootable();
 *
 * tmv_feed takes the file's bytes in any amounts. Each chunk whose stored checksum matches is
 * handed whole to the write function, once, in order, with its offset in the image; a chunk
 * whose checksum does not match is never handed out. The write function returns 0 when the
 * chunk is written, anything else to refuse it (a flash write failed): the run stops with
 * TMV_REFUSED. The first bad record stops the run with TMV_BAD_RECORD; v.chunk is its index
 * and tmv_record_offset(&v) its file offset, as tarvelmint-check reports them.
 *
 * The verifier holds back the last 8 bytes it was fed (4 without a trailer or without chunks,
 * 0 with neither), because they may turn out to be the last checksum and the trailer: a chunk
 * is handed out once that many bytes after its checksum have arrived, the last one by
 * tmv_finish. A record that lies whole in one piece fed is checked and handed out where it
 * lies; one that arrives in several pieces is gathered in the caller's buffer first.
 *
 * tmv_finish says the file ended: it checks the last record (the short last chunk), the size
 * and the trailer, and returns TMV_OK only when the whole file was good.
 *
 * ==== SECTION 0: STAGING ONLY ===============================================================
 *
 * Without chunks there is nothing to check a piece by: the image is handed to the write
 * function AS IT ARRIVES, in the pieces it arrives in (no buffer is needed; pass NULL), and
 * only the trailer at the very end tells whether any of it was good. Such a file must be
 * written to a staging area, never to the area the device boots from, and the image must not
 * be booted or copied over the running one until tmv_finish returns TMV_OK. A layout with
 * section 0 and no trailer checks nothing at all.
 *
 * Even with chunks, a good chunk says only that the chunk arrived as it was sent: the trailer
 * (when there is one) is compared by tmv_finish after the last chunk was handed out. Boot only
 * after tmv_finish returned TMV_OK.
 *
 * ==== STATUS ================================================================================
 *
 * Every call returns a status; once it is not TMV_OK the run is over and every later call
 * returns the same status (v.status keeps it).
 *   TMV_OK          so far good (tmv_feed, tmv_expect) or the whole file good (tmv_finish)
 *   TMV_BAD_RECORD  a record whose stored checksum is not its chunk's: v.chunk is its index,
 *                   tmv_record_offset(&v) its file offset, v.fill its chunk bytes, v.stored
 *                   the 4 bytes found, v.chunk_sum the checksum computed. Also for the short
 *                   last chunk, found by tmv_finish.
 *   TMV_REFUSED     the write function refused chunk v.chunk
 *   TMV_BAD_TRAILER every chunk good, the trailer (in v.stored, at file offset
 *                   v.file_bytes - 4) is not the image checksum (in v.image_sum)
 *   TMV_BAD_SIZE    the file ended where no file of the layout ends: its last record would
 *                   hold 1..4 bytes, a checksum without a chunk (tarvelmint-check: "too long
 *                   or too short for the layout"). Records before that one were checked and
 *                   handed out; a bad one among them is reported instead.
 *   TMV_TOO_SHORT   the file ended before the announced size, or is shorter than the trailer
 *   TMV_TOO_LONG    more bytes than the announced size
 *   TMV_BAD_CALL    tmv_init: an unknown flag, a section of 2^31 or more (2^63 with TMV_WIDE),
 *                   or a section without a buffer (unless TMV_AS_IT_COMES); tmv_expect or
 *                   tmv_report_all after the first byte; a call after tmv_finish
 * The order of the checks: records as they complete, then at the end the announced size, the
 * size the layout allows, the last record, the trailer.
 *
 * ==== THE CHECKER'S WAY: MORE FLAGS AND ALL BAD RECORDS =====================================
 *
 * tarvelmint-check checks through this same code; what it needs beyond a boot loader is here
 * too, for any caller.
 *   TMV_EITHER_ORDER  (tmv_init) the byte order is not known: a stored checksum counts in
 *                     either order, and the first one that tells them apart (its 4 bytes
 *                     differ between them) decides it: TMV_BIG is then set or clear in v.flags
 *                     and TMV_EITHER_ORDER cleared. Until then results read little-endian.
 *   TMV_AS_IT_COMES   (tmv_init) image bytes go to the write function as they arrive, in the
 *                     pieces they arrive in, BEFORE their checksum is compared, as with
 *                     section 0 (staging only); no buffer is needed (pass NULL).
 *   tmv_report_all    bad records no longer end the run: each is passed to the report
 *                     function and the run goes on.
 *   TMV_TRAILER_GOOD  set in v.flags by tmv_finish when the trailer matched, whatever the
 *                     status (also when the size fits no file of the layout: the trailer is
 *                     then compared with the checksum of every image byte read).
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
 *   TMV_HOST             tarvelmint-check's own build: TMV_WIDE, link names of its own
 *                        (tmv_host_init...) so that it links beside a device build, and the
 *                        checksums from the program through the verifier's context: the
 *                        tmv_host_ functions declared at the end, which the program defines. A
 * chunk's checksum then joins the image checksum without reading the chunk again, and whole records
 * lying in the fed data are checksummed TMV_HOST_BATCH at a time. All CRC choices give the same
 * results.
 *
 * ==== RAM, FLASH AND TIME ==================================================================
 *
 * RAM: sizeof(tmv_verifier): 60 bytes on a 32-bit core (4 pointers, 5 sizes, 2 checksums, the
 * 8 held bytes, the 4 stored ones, 2 bytes of flags and 1 of status, padded to 4); 72 on a
 * 64-bit host, 96 there with TMV_WIDE. The caller's chunk buffer of `section` bytes. Stack: 144
 * bytes at most beneath tmv_feed, 128 beneath tmv_finish (Cortex-M0+, -Os, -fstack-usage),
 * plus the write or report function's own. Nothing else: no static data that changes.
 * Flash (text + rodata, -Os, GCC 12), measured by scripts/device-sizes, whose table the README
 * shows: on Cortex-M0+ 1312 bytes without a table, 1376 with the 16-entry one, 2328 with the
 * 256-entry one; the checker's ways above are part of it, as one code for the device and the
 * checker.
 * Time: each chunk byte is checksummed twice, for its chunk and for the image, and copied into
 * the buffer only when its record arrives in more than one piece.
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

#ifdef TMV_HOST
#ifndef TMV_WIDE
#define TMV_WIDE
#endif
#define tmv_verifier tmv_host_verifier
#define tmv_init tmv_host_init
#define tmv_expect tmv_host_expect
#define tmv_report_all tmv_host_report_all
#define tmv_feed tmv_host_feed
#define tmv_finish tmv_host_finish
#define tmv_sum32 tmv_host_sum32
#define tmv_crc32 tmv_host_crc32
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
/* More flags for tmv_init, and a result in v.flags; see THE CHECKER'S WAY. */
#define TMV_EITHER_ORDER 0x08u
#define TMV_AS_IT_COMES 0x10u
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
 * image. `chunk` is valid only during the call. Returns 0 when written, else refuses it. */
typedef int (*tmv_write_fn)(void* context, tmv_size image_offset, const unsigned char* chunk,
                            size_t size);

struct tmv_verifier;
/* Told of a bad record after tmv_report_all: v->chunk, tmv_record_offset(v), v->fill,
 * v->stored and v->chunk_sum describe it, as after TMV_BAD_RECORD. */
typedef void (*tmv_report_fn)(void* context, const struct tmv_verifier* v);

/* The verifier: the caller owns it; read the fields, never write them. */
typedef struct tmv_verifier {
  tmv_write_fn write; /* the write function and its context, as given */
  void* context;
  tmv_report_fn report;    /* after tmv_report_all; else NULL */
  unsigned char* buffer;   /* the caller's chunk buffer: `section` bytes */
  tmv_size section;        /* chunk size; 0: no chunks */
  tmv_size file_bytes;     /* bytes fed so far */
  tmv_size expected;       /* the announced file size, after tmv_expect */
  tmv_size chunk;          /* index of the record being read; after TMV_BAD_RECORD or
                              TMV_REFUSED, that record's */
  tmv_size fill;           /* bytes of that record read so far (the chunk's bytes after
                              TMV_BAD_RECORD); with section 0, image bytes so far */
  uint32_t chunk_sum;      /* checksum of the last chunk compared (the bad one's) */
  uint32_t image_sum;      /* checksum of the image handed out so far */
  unsigned char held[8];   /* the bytes held back: they may end the file */
  unsigned char stored[4]; /* the stored checksum of the record being read, in file order;
                              after TMV_BAD_TRAILER, the trailer */
  uint16_t flags;          /* the flags (the order as told), TMV_TRAILER_GOOD, internal state */
  unsigned char status;    /* the run's status so far */
  unsigned char ready;     /* set by tmv_init; a verifier without it refuses every call */
} tmv_verifier;

/* Starts a run: the layout (TMV_SUM32 or TMV_CRC32 | TMV_LITTLE or TMV_BIG | TMV_TRAILER or
 * not), the section, the caller's buffer of `section` bytes (NULL with section 0) and the write
 * function with its context. Returns TMV_OK or TMV_BAD_CALL. */
int tmv_init(tmv_verifier* v, unsigned flags, tmv_size section, unsigned char* buffer,
             tmv_write_fn write, void* context);

/* Announces the file size, before the first byte: bytes beyond it end the run with
 * TMV_TOO_LONG, and a file that ends before it with TMV_TOO_SHORT. A size that no file of
 * the layout has is found like any other, by tmv_finish (TMV_BAD_SIZE). Returns TMV_OK, or
 * TMV_BAD_CALL after the first byte. */
int tmv_expect(tmv_verifier* v, tmv_size file_size);

/* Before the first byte: bad records are passed to `report` and the run goes on, as
 * tarvelmint-check counts every bad chunk. tmv_finish then gives the first that applies of
 * TMV_TOO_SHORT, TMV_BAD_SIZE, TMV_BAD_RECORD (one or more were reported), TMV_BAD_TRAILER.
 * Returns TMV_OK, or TMV_BAD_CALL after the first byte. */
int tmv_report_all(tmv_verifier* v, tmv_report_fn report);

/* The next `size` bytes of the file (any amount, also none). */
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

#ifdef TMV_HOST
/* Defined by the program; `context` is the one given to tmv_init, and the kind is its run's.
 * The checksum of `size` more bytes, chained: */
uint32_t tmv_host_update(void* context, uint32_t sum, const unsigned char* data, size_t size);
/* The checksum of the image so far followed by a chunk of `length` bytes, from both sums: */
uint32_t tmv_host_join(void* context, uint32_t image, uint32_t chunk, tmv_size length);
/* `count` whole records of the run's section side by side: each chunk's checksum into
 * sums[i], and the image checksum so far extended by all of them, returned. */
uint32_t tmv_host_records(void* context, uint32_t image, const unsigned char* records, size_t count,
                          uint32_t* sums);
/* With TMV_AS_IT_COMES and a write function: the chunks of `count` good records side by side,
 * handed out together in place of a write call each. */
void tmv_host_chunks(void* context, const unsigned char* records, size_t count);
#define TMV_HOST_BATCH 256
#endif

#ifdef __cplusplus
}
#endif

#endif /* TARVELMINT_VERIFY_H */
