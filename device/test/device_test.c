/* device_test.c - the device library's table of cases, in plain C for the device itself.
 *
 * It runs on the emulated Cortex-M3 (scripts/device-test) and on the host (ctest). The files
 * come from a writer of its own, and every verdict is compared with one worked out on the
 * whole file at once, not streamed: both deliberately simpler than the library. Each file is
 * also read the checker's way: every bad record reported, the image handed out as it comes,
 * the byte order not told; with chunks, also with every chunk handed out from the (aligned)
 * buffer. Files cut at a record boundary run with and without the size announced, and the
 * calls that break the rules (a zero-filled verifier, NULL data, data in the chunk buffer)
 * must be refused. After every ending status, good and damaged files with sizes announced
 * right and wrong and with refused chunks (the last one too), the fields must be those the
 * header promises for that status, and every later call must return it and change nothing.
 * Last, the known-answer files of docs/vectors/ (known_answers.h), which the checker runs
 * too, must give the verdicts of their table.
 * Prints each failed case and a closing count; exits 0 when every case passed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "known_answers.h"
#include "tarvelmint_verify.h"

#ifndef TMV_CRC_TABLE
#define TMV_CRC_TABLE 16
#endif

#define MAX_SECTION 4096u
#define MAX_IMAGE (3u * MAX_SECTION)
#define MAX_FILE (MAX_IMAGE + 4u * MAX_IMAGE + 16u)

static unsigned char image[MAX_IMAGE];
static unsigned char file[MAX_FILE];
static unsigned char written[MAX_FILE];
/* The chunk buffer, aligned as a flash driver that reads words wants it. */
static union {
  uint32_t words[MAX_SECTION / 4u];
  unsigned char bytes[MAX_SECTION];
} aligned_buffer;
#define chunk_buffer aligned_buffer.bytes

static unsigned long failures;
static unsigned long cases;

/* ---- the independent model ---- */

/* The checksum of more bytes, chained (start at 0). */
static uint32_t model_update(int crc, uint32_t sum, const unsigned char* data, size_t size) {
  uint32_t value = crc ? ~sum : sum;
  size_t i;
  int bit;
  for (i = 0; i < size; ++i) {
    if (!crc) {
      value += data[i];
      continue;
    }
    value ^= data[i];
    for (bit = 0; bit < 8; ++bit) value = (value & 1u) ? (value >> 1) ^ 0xedb88320u : value >> 1;
  }
  return crc ? ~value : value;
}

static uint32_t model_checksum(int crc, const unsigned char* data, size_t size) {
  return model_update(crc, 0, data, size);
}

static size_t put_checksum(unsigned char* out, uint32_t value, int big) {
  int i;
  for (i = 0; i < 4; ++i) out[big ? 3 - i : i] = (unsigned char)(value >> (8 * i));
  return 4;
}

struct layout {
  int crc, big, trailer;
  size_t section;
};

static size_t write_file(const struct layout* l, size_t image_size) {
  size_t at = 0;
  size_t out = 0;
  if (l->section == 0) {
    memcpy(file, image, image_size);
    out = image_size;
  }
  while (l->section != 0 && at < image_size) {
    const size_t length = image_size - at < l->section ? image_size - at : l->section;
    memcpy(file + out, image + at, length);
    out += length;
    out += put_checksum(file + out, model_checksum(l->crc, image + at, length), l->big);
    at += length;
  }
  if (l->trailer)
    out += put_checksum(file + out, model_checksum(l->crc, image, image_size), l->big);
  return out;
}

static uint32_t stored_value(const unsigned char* b, int big) {
  return big ? (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]
             : (uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0];
}

/* What the whole file says, read by place. */
struct verdict {
  int stopped;      /* the status when the first bad record ends the run */
  int all;          /* the status when every bad record is reported */
  size_t bad;       /* bad records */
  size_t first_bad; /* the first one's index, its chunk bytes and their checksum */
  size_t first_fill;
  uint32_t first_sum;
  size_t read;      /* image bytes read (bad chunks too), in model_data */
  int trailer_good; /* the trailer matched the checksum of them all */
  int order;        /* the order in effect at the end: 0 little, 1 big, -1 not told yet */
};

static unsigned char model_data[MAX_FILE];

/* Whether the 4 bytes hold `sum` in *order; while it is not told (-1), in either order, and
 * the first checksum that matches in just one of them tells it. */
static int model_matches(const unsigned char* b, uint32_t sum, int* order) {
  const int little = stored_value(b, 0) == sum;
  const int big = stored_value(b, 1) == sum;
  if (*order < 0 && little != big) *order = big;
  return *order < 0 ? little || big : *order ? big : little;
}

/* The verdict on the whole file: records by place, the last one holding what is left; a rest
 * of 1..4 bytes is no record, but its first chunk's worth is still image. `either`: the byte
 * order is not told. */
static void model_verdict(const struct layout* l, size_t size, int either, struct verdict* w) {
  const size_t trailer = l->trailer ? 4u : 0u;
  size_t body;
  size_t at = 0;
  int tail = 0;
  memset(w, 0, sizeof *w);
  w->order = either ? -1 : l->big;
  if (size < trailer) {
    w->stopped = w->all = TMV_TOO_SHORT;
    return;
  }
  body = size - trailer;
  if (l->section == 0) {
    memcpy(model_data, file, body);
    w->read = body;
  }
  while (l->section != 0 && at < body) {
    const size_t record = body - at < l->section + 4u ? body - at : l->section + 4u;
    size_t length;
    uint32_t sum;
    if (record <= 4u) {
      tail = 1;
      memcpy(model_data + w->read, file + at, record < l->section ? record : l->section);
      w->read += record < l->section ? record : l->section;
      break;
    }
    length = record - 4u;
    sum = model_checksum(l->crc, file + at, length);
    if (!model_matches(file + at + length, sum, &w->order) && w->bad++ == 0) {
      w->first_bad = at / (l->section + 4u);
      w->first_fill = length;
      w->first_sum = sum;
    }
    memcpy(model_data + w->read, file + at, length);
    w->read += length;
    at += record;
  }
  w->trailer_good =
      l->trailer &&
      model_matches(file + body, model_checksum(l->crc, model_data, w->read), &w->order);
  w->stopped = w->bad                           ? TMV_BAD_RECORD
               : tail                           ? TMV_BAD_SIZE
               : l->trailer && !w->trailer_good ? TMV_BAD_TRAILER
                                                : TMV_OK;
  w->all = tail                             ? TMV_BAD_SIZE
           : w->bad                         ? TMV_BAD_RECORD
           : l->trailer && !w->trailer_good ? TMV_BAD_TRAILER
                                            : TMV_OK;
}

#ifdef TMV_CRC32_EXTERN
/* The CRC unit a device would have, here bit by bit and chained. */
uint32_t TMV_CRC32_EXTERN(uint32_t crc, const unsigned char* data, size_t size);
uint32_t TMV_CRC32_EXTERN(uint32_t crc, const unsigned char* data, size_t size) {
  int bit;
  crc = ~crc;
  for (; size > 0; --size) {
    crc ^= *data++;
    for (bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
  }
  return ~crc;
}
#define CRC_NAME "extern"
#elif TMV_CRC_TABLE == 0
#define CRC_NAME "no table"
#elif TMV_CRC_TABLE == 16
#define CRC_NAME "16-entry table"
#else
#define CRC_NAME "256-entry table"
#endif

/* ---- a run of the library ---- */

/* This test's own bits beside the library's flags: report every bad record; no buffer and no
 * write function (a check only); the file's size announced. */
#define REPORT_ALL 0x4000u
#define CHECK_ONLY 0x8000u
#define ANNOUNCE 0x2000u
#define OWN_BITS (REPORT_ALL | CHECK_ONLY | ANNOUNCE)

struct run {
  size_t written;
  size_t writes;
  size_t refuse_at;
  int in_order;
  int aligned;    /* every chunk came from the chunk buffer's start, at a word boundary */
  size_t reports; /* bad records reported, and the first one as told */
  size_t first_chunk, first_offset, first_fill;
  uint32_t first_sum;
  unsigned char first_stored[4];
  const tmv_verifier* verifier; /* the run's own, and the chunks handed out from inside it */
  size_t from_verifier;
  int elsewhere;  /* a chunk neither in the file fed, nor in the buffer, nor in the verifier */
  int during_ok;  /* after every tmv_feed that returned TMV_OK, the fields as promised */
  size_t settled; /* the bytes past the held-back ones so far, and their image's checksum */
  uint32_t image_sum;
};

/* A run that refuses nothing, before its first byte. */
static const struct run fresh = {0,    0, (size_t)-1, 1, 1, 0, 0, 0, 0, 0, {0, 0, 0, 0},
                                 NULL, 0, 0,          1, 0, 0};

/* Whether data[0..size) lies in area[0..area_size). */
static int within(const unsigned char* data, size_t size, const unsigned char* area,
                  size_t area_size) {
  return (uintptr_t)data >= (uintptr_t)area &&
         (uintptr_t)data + size <= (uintptr_t)area + area_size;
}

static int write_chunk(void* context, tmv_size offset, const unsigned char* chunk, size_t size) {
  struct run* run = (struct run*)context;
  if (run->writes++ == run->refuse_at) return 1;
  if (chunk != chunk_buffer || ((uintptr_t)chunk & 3u) != 0) run->aligned = 0;
  if (within(chunk, size, (const unsigned char*)run->verifier, sizeof *run->verifier)) {
    ++run->from_verifier;
  } else if (!within(chunk, size, file, sizeof file) &&
             !within(chunk, size, chunk_buffer, sizeof chunk_buffer)) {
    run->elsewhere = 1;
  }
  if (offset != run->written || run->written + size > sizeof written) {
    run->in_order = 0;
    return 1;
  }
  memcpy(written + run->written, chunk, size);
  run->written += size;
  return 0;
}

static void report_bad(void* context, const tmv_verifier* v) {
  struct run* run = (struct run*)context;
  if (run->reports++ != 0) return;
  run->first_chunk = (size_t)v->chunk;
  run->first_offset = (size_t)tmv_record_offset(v);
  run->first_fill = (size_t)v->record_bytes - 4u;
  run->first_sum = v->chunk_sum;
  memcpy(run->first_stored, v->stored, 4);
}

static unsigned layout_flags(const struct layout* l) {
  return (l->crc ? TMV_CRC32 : TMV_SUM32) | (l->big ? TMV_BIG : TMV_LITTLE) |
         (l->trailer ? TMV_TRAILER : TMV_NO_TRAILER);
}

/* Whether the fields during a run (after a tmv_feed that returned TMV_OK, `fed` bytes of data
 * so far) are as promised: the bytes past the held-back ones read by place, the held-back ones
 * counted in no field but v.file_bytes. */
static int during_run_kept(const struct layout* l, const tmv_verifier* v, const unsigned char* data,
                           size_t fed, struct run* run) {
  const size_t hold = (l->section ? 4u : 0u) + (l->trailer ? 4u : 0u);
  const size_t settled = fed > hold ? fed - hold : 0;
  const size_t record = l->section + 4u;
  const size_t records = l->section ? settled / record : 0;
  const size_t in_record = l->section ? settled % record : 0;
  const size_t image_bytes =
      l->section ? records * l->section + (in_record < l->section ? in_record : l->section)
                 : settled;
  for (; run->settled < settled; ++run->settled) {
    if (l->section == 0 || run->settled % record < l->section) {
      run->image_sum = model_update(l->crc, run->image_sum, data + run->settled, 1);
    }
  }
  return v->file_bytes == fed && v->chunk == records && v->record_bytes == in_record &&
         v->image_bytes == image_bytes && v->image_sum == run->image_sum;
}

/* Feeds data[0..size) in pieces of `piece` through a run with the layout's flags and `more`;
 * with ANNOUNCE, `announced` is the size told first. */
static int verify_announced(const struct layout* l, const unsigned char* data, size_t size,
                            size_t piece, unsigned more, size_t announced, struct run* run,
                            tmv_verifier* v) {
  const unsigned flags = layout_flags(l) | (more & ~OWN_BITS);
  const int check_only = (more & CHECK_ONLY) != 0;
  size_t at = 0;
  int status;
  run->verifier = v;
  status = tmv_init(v, flags, (tmv_size)l->section, l->section && !check_only ? chunk_buffer : NULL,
                    check_only ? NULL : write_chunk, run);
  if (status == TMV_OK && (more & REPORT_ALL)) status = tmv_report_all(v, report_bad);
  if (status == TMV_OK && (more & ANNOUNCE)) status = tmv_expect(v, (tmv_size)announced);
  while (status == TMV_OK && at < size) {
    const size_t take = size - at < piece ? size - at : piece;
    status = tmv_feed(v, data + at, take);
    at += take;
    if (status == TMV_OK && !during_run_kept(l, v, data, at, run)) run->during_ok = 0;
  }
  return status == TMV_OK ? tmv_finish(v) : status;
}

static int verify(const struct layout* l, size_t size, size_t piece, unsigned more, struct run* run,
                  tmv_verifier* v) {
  return verify_announced(l, file, size, piece, more, size, run, v);
}

static void expect(int good, const struct layout* l, size_t image_size, size_t piece,
                   const char* what) {
  ++cases;
  if (good) return;
  ++failures;
  printf("FAILED: %s, %s %s section %lu %s, image %lu, pieces of %lu\n", what,
         l->crc ? "crc32" : "sum32", l->big ? "big" : "little", (unsigned long)l->section,
         l->trailer ? "trailer" : "no trailer", (unsigned long)image_size, (unsigned long)piece);
}

static const size_t sections[] = {0, 1, 2, 3, 4, 5, 16, 1000, 1024, 4096};
static const size_t pieces[] = {MAX_FILE, 1, 3, 244, 4096};

/* The checker's way on file[0..size): every bad record reported and the run goes on, the image
 * handed out as it comes (bad chunks too), the byte order not told or told: as the model says,
 * in every piece size. */
static void checker_way(const struct layout* l, size_t size, size_t image_size) {
  static const unsigned modes[] = {TMV_AS_IT_COMES | TMV_EITHER_ORDER, TMV_AS_IT_COMES};
  struct verdict w;
  struct run run;
  tmv_verifier v;
  size_t m, p;
  for (m = 0; m < sizeof modes / sizeof modes[0]; ++m) {
    const int either = (modes[m] & TMV_EITHER_ORDER) != 0;
    unsigned order;
    model_verdict(l, size, either, &w);
    order = w.order < 0 ? TMV_EITHER_ORDER : w.order ? TMV_BIG : 0u;
    for (p = 0; p < sizeof pieces / sizeof pieces[0]; ++p) {
      int same;
      run = fresh;
      same = verify(l, size, pieces[p], modes[m] | REPORT_ALL, &run, &v) == w.all && run.in_order &&
             run.written == w.read && memcmp(written, model_data, w.read) == 0 &&
             run.reports == w.bad && ((v.state & TMV_TRAILER_GOOD) != 0) == w.trailer_good &&
             run.during_ok;
      if (w.bad != 0) {
        same = same && run.first_chunk == w.first_bad &&
               run.first_offset == w.first_bad * (l->section + 4u) &&
               run.first_fill == w.first_fill && run.first_sum == w.first_sum &&
               memcmp(run.first_stored, file + run.first_offset + run.first_fill, 4) == 0;
      }
      if (either) same = same && (v.flags & (TMV_EITHER_ORDER | TMV_BIG)) == order;
      expect(same, l, image_size, pieces[p],
             either ? "checker's way, either order" : "checker's way");
    }
  }
  /* A check only: no buffer, nothing handed out, the same verdict (w is the last mode's). */
  run = fresh;
  expect(verify(l, size, 3, REPORT_ALL | TMV_AS_IT_COMES | CHECK_ONLY, &run, &v) == w.all &&
             run.reports == w.bad,
         l, image_size, 3, "checker's way, a check only");
}

/* Chunks handed out where they lie, and all from the (aligned) buffer. */
static const unsigned chunk_modes[] = {0, TMV_FROM_BUFFER};

/* Good files: OK, and the chunks handed out, put together, are the image. */
static void good_files(const struct layout* l) {
  const size_t s = l->section ? l->section : 1000u;
  const size_t sizes[] = {0, 1, s - 1, s, s + 1, 2 * s, 3 * s - 1};
  size_t i, p;
  for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    const size_t size = write_file(l, sizes[i]);
    for (p = 0; p < sizeof pieces / sizeof pieces[0]; ++p) {
      unsigned m;
      for (m = 0; m < (l->section ? 2u : 1u); ++m) {
        struct run run = fresh;
        tmv_verifier v;
        const int status = verify(l, size, pieces[p], chunk_modes[m], &run, &v);
        /* Without chunks, at most two writes a piece: held bytes, then the piece's own. */
        const size_t feeds = (size + pieces[p] - 1u) / pieces[p];
        /* Chunks lie in the data fed or the buffer; a whole record of a section of 4 or less
         * can also lie in the bytes the verifier holds back. */
        const int from =
            !run.elsewhere && (l->section == 0 || l->section <= 4u || run.from_verifier == 0);
        /* The counts end at the image's size, no record open; the flags are the layout's. */
        const int counts = v.image_bytes == sizes[i] && v.record_bytes == 0 &&
                           (v.flags & ~(unsigned)TMV_FROM_BUFFER) == layout_flags(l);
        expect(status == TMV_OK && run.in_order && run.written == sizes[i] &&
                   memcmp(written, image, sizes[i]) == 0 && (m == 0 || run.aligned) &&
                   (l->section != 0 || run.writes <= 2u * feeds) && counts && from && run.during_ok,
               l, sizes[i], pieces[p], m ? "good file, aligned chunks" : "good file");
      }
    }
    checker_way(l, size, sizes[i]);
  }
}

/* file[0..size), damaged: in every piece size, chunks where they lie and from the buffer, the
 * verdict `w` gives when the first bad record ends the run, nothing bad handed out. */
static void damaged_runs(const struct layout* l, size_t size, size_t image_size,
                         const struct verdict* w) {
  size_t p;
  unsigned m;
  for (p = 0; p < sizeof pieces / sizeof pieces[0]; ++p) {
    for (m = 0; m < (l->section ? 2u : 1u); ++m) {
      struct run run = fresh;
      tmv_verifier v;
      const int status = verify(l, size, pieces[p], chunk_modes[m], &run, &v);
      int same = status == w->stopped && run.in_order && (m == 0 || run.aligned);
      if (status == TMV_BAD_RECORD) {
        same = same && v.chunk == w->first_bad &&
               tmv_record_offset(&v) == w->first_bad * (l->section + 4u) &&
               v.record_bytes == w->first_fill + 4u &&
               v.image_bytes == w->first_bad * l->section + w->first_fill &&
               run.written == w->first_bad * l->section && memcmp(written, image, run.written) == 0;
      }
      expect(same, l, image_size, pieces[p], m ? "damaged file, aligned chunks" : "damaged file");
    }
  }
}

/* Writes damaged copy `damage` (0..7; 6 and 7 need chunks) of the file of `image_size` bytes
 * into file[]; returns its size. */
static size_t damaged_file(const struct layout* l, int damage, size_t image_size) {
  const size_t good = write_file(l, image_size);
  size_t size = good;
  const size_t place = l->section ? l->section + 4u : 5u; /* chunk 1's first byte */
  switch (damage) {
    case 0:
      file[place] ^= 0x10u;
      break; /* chunk 1's data */
    case 1:
      file[l->section ? l->section + 1u : 0] ^= 0x80u;
      break; /* chunk 0's checksum */
    case 2:
      file[good - 1u] ^= 0x01u;
      break; /* the trailer, or the last */
    case 3:
      --size;
      break; /* a byte cut */
    case 4:
      file[size++] = 0x5au;
      break; /* a byte added */
    case 5:
      file[0] ^= 0x20u;
      file[2u * place - (l->section ? 0u : 2u)] ^= 0x10u;
      break; /* chunk 0 and the short last one, found at the end (or two image bytes) */
    default: /* 6: the last chunk's byte without its checksum; 7: with 3 of the checksum's 4
                bytes (a rest of 4: image as far as a chunk reaches) and chunk 0's checksum
                damaged. Then the trailer over the image. */
      if (damage == 7) file[l->section + 1u] ^= 0x80u;
      size = 2u * place + (damage == 7 ? 4u : 1u);
      if (l->trailer)
        size += put_checksum(file + size, model_checksum(l->crc, image, image_size), l->big);
      break;
  }
  return size;
}

/* The damages damaged_file makes for the layout: without chunks every size fits, so there is
 * no rest to leave. */
static int damage_count(const struct layout* l) {
  return l->section ? 8 : 6;
}

/* Damaged files: the verdict the whole-file model gives, nothing bad handed out; and the
 * checker's way on each. */
static void damaged_files(const struct layout* l) {
  const size_t image_size = l->section ? 2u * l->section + 1u : 40u;
  int damage;
  for (damage = 0; damage < damage_count(l); ++damage) {
    const size_t size = damaged_file(l, damage, image_size);
    struct verdict w;
    model_verdict(l, size, 0, &w);
    damaged_runs(l, size, image_size, &w);
    checker_way(l, size, image_size);
  }
  /* A refused write stops the run: nothing is written after it. */
  if (l->section != 0) {
    struct run run = fresh;
    tmv_verifier v;
    int status;
    run.refuse_at = 1;
    status = verify(l, write_file(l, image_size), 3, 0, &run, &v);
    expect(status == TMV_REFUSED && v.chunk == 1 && run.writes == 2 && run.written == l->section, l,
           image_size, 3, "refused chunk");
  }
}

/* ---- what the fields hold after each status, and every call after the end ---- */

#define NOT_ANNOUNCED ((size_t)-1)
#define REFUSE_NONE ((size_t)-1)

/* What a run must leave, worked out on the whole file: the status and the fields the header
 * promises for it. */
struct end {
  int status;
  size_t file_bytes, chunk, record_bytes, image_bytes;
  unsigned char stored[4];
  uint32_t chunk_sum, image_sum;
  int trailer_good;
  size_t written; /* image bytes handed out: the chunks before v.chunk */
};

/* With chunks: record `k` of file[0..body) by place, `length` bytes of chunk and its 4 stored
 * ones; whether its checksum matches. Fills the fields of a bad one. */
static int record_good(const struct layout* l, size_t k, size_t length, struct end* e) {
  const unsigned char* chunk = file + k * (l->section + 4u);
  const uint32_t sum = model_checksum(l->crc, chunk, length);
  if (stored_value(chunk + length, l->big) == sum) return 1;
  e->status = TMV_BAD_RECORD;
  e->chunk = k;
  e->record_bytes = length + 4u;
  e->image_bytes = k * l->section + length;
  memcpy(e->stored, chunk + length, 4);
  e->chunk_sum = sum;
  return 0;
}

/* The image bytes of file[0..body) read by place into model_data; their count. */
static size_t image_by_place(const struct layout* l, size_t body) {
  size_t at = 0, read = 0;
  if (l->section == 0) {
    memcpy(model_data, file, body);
    return body;
  }
  while (at < body) {
    const size_t rest = body - at;
    const size_t record = rest < l->section + 4u ? rest : l->section + 4u;
    const size_t length = record <= 4u ? (record < l->section ? record : l->section) : record - 4u;
    memcpy(model_data + read, file + at, length);
    read += length;
    at += record;
  }
  return read;
}

/* The end of a run on file[0..size), the size announced as `announced` (or not), write call
 * `refuse_at` refused (with chunks: chunk `refuse_at`): the records that complete while the
 * bytes arrive (those the held-back bytes follow) first, then the announced size, the size the
 * layout allows, the last record, the trailer. */
static void model_end(const struct layout* l, size_t size, size_t announced, size_t refuse_at,
                      struct end* e) {
  const size_t trailer = l->trailer ? 4u : 0u;
  const size_t hold = (l->section ? 4u : 0u) + trailer;
  const size_t record = l->section + 4u;
  const size_t taken = announced != NOT_ANNOUNCED && size > announced ? announced : size;
  size_t body;
  memset(e, 0, sizeof *e);
  e->file_bytes = taken;
  /* Without chunks the first write is the first byte out of the hold-back. */
  if (l->section == 0 && refuse_at == 0 && taken > hold) {
    e->status = TMV_REFUSED;
    return;
  }
  /* While the bytes arrive: every record the held-back bytes follow. */
  while (l->section != 0 && taken >= hold && (e->chunk + 1u) * record <= taken - hold) {
    if (!record_good(l, e->chunk, l->section, e)) return;
    if (e->chunk == refuse_at) {
      e->status = TMV_REFUSED;
      return;
    }
    e->written += l->section;
    ++e->chunk;
  }
  if (taken < size) {
    e->status = TMV_TOO_LONG;
    if (l->section == 0 && taken >= hold) e->written = taken - hold;
    return;
  }
  if (size < trailer || (announced != NOT_ANNOUNCED && size < announced)) {
    e->status = TMV_TOO_SHORT;
    if (l->section == 0 && size >= hold) e->written = size - hold;
    return;
  }
  /* tmv_finish: the records left, the last one holding what is left; a rest of 1..4 bytes is
   * no record, though its first chunk's worth is image. */
  body = size - trailer;
  e->image_bytes = image_by_place(l, body);
  if (l->section == 0) e->written = body;
  while (l->section != 0 && e->chunk * record < body) {
    const size_t rest = body - e->chunk * record;
    if (rest <= 4u) {
      e->status = TMV_BAD_SIZE;
      e->record_bytes = rest;
      break;
    }
    if (!record_good(l, e->chunk, rest < record ? rest - 4u : l->section, e)) return;
    if (e->chunk == refuse_at) {
      e->status = TMV_REFUSED;
      return;
    }
    e->written += rest < record ? rest - 4u : l->section;
    ++e->chunk;
  }
  e->image_sum = model_checksum(l->crc, model_data, e->image_bytes);
  if (l->trailer) {
    memcpy(e->stored, file + body, 4);
    e->trailer_good = stored_value(e->stored, l->big) == e->image_sum;
    if (!e->trailer_good && e->status == TMV_OK) e->status = TMV_BAD_TRAILER;
  }
}

/* Whether the fields of `v` are those the header promises after `e->status`. */
static int fields_kept(const struct layout* l, const tmv_verifier* v, const struct end* e) {
  const int trailer_good = (v->state & TMV_TRAILER_GOOD) != 0;
  switch (e->status) {
    case TMV_OK:
      return v->file_bytes == e->file_bytes && v->image_bytes == e->image_bytes &&
             v->chunk == e->chunk && v->record_bytes == 0 && v->image_sum == e->image_sum &&
             (!l->trailer || memcmp(v->stored, e->stored, 4) == 0) && trailer_good == l->trailer;
    case TMV_BAD_RECORD:
      return v->chunk == e->chunk && tmv_record_offset(v) == e->chunk * (l->section + 4u) &&
             tmv_image_offset(v) == e->chunk * l->section && v->record_bytes == e->record_bytes &&
             v->image_bytes == e->image_bytes && memcmp(v->stored, e->stored, 4) == 0 &&
             v->chunk_sum == e->chunk_sum && !trailer_good;
    case TMV_REFUSED:
      return (l->section ? v->chunk == e->chunk && tmv_image_offset(v) == e->chunk * l->section
                         : v->image_bytes == e->written) &&
             !trailer_good;
    case TMV_BAD_TRAILER:
      return v->file_bytes == e->file_bytes && memcmp(v->stored, e->stored, 4) == 0 &&
             memcmp(v->stored, file + v->file_bytes - 4u, 4) == 0 && v->image_sum == e->image_sum &&
             v->image_bytes == e->image_bytes && v->chunk == e->chunk && !trailer_good;
    case TMV_BAD_SIZE:
      return v->file_bytes == e->file_bytes && v->chunk == e->chunk &&
             v->record_bytes == e->record_bytes && v->image_bytes == e->image_bytes &&
             (!l->trailer || memcmp(v->stored, e->stored, 4) == 0) &&
             trailer_good == e->trailer_good;
    default: /* TMV_TOO_SHORT, TMV_TOO_LONG */
      return v->file_bytes == e->file_bytes && v->chunk == e->chunk && !trailer_good;
  }
}

/* After a run's end every call returns its status (TMV_BAD_CALL after a good end), writes
 * nothing and changes nothing in the verifier. */
static int end_kept(tmv_verifier* v, const struct run* run) {
  const int status = v->status == TMV_OK ? TMV_BAD_CALL : v->status;
  const size_t writes = run->writes;
  unsigned char before[sizeof *v];
  memcpy(before, v, sizeof *v);
  return tmv_finish(v) == status && tmv_feed(v, file, 1) == status &&
         tmv_feed(v, file, 0) == status && tmv_expect(v, 1) == status &&
         tmv_report_all(v, report_bad) == status && tmv_finish(v) == status &&
         memcmp(before, v, sizeof *v) == 0 && run->writes == writes;
}

/* file[0..size) in every piece size and chunk mode: the status, fields and writes model_end
 * gives, and every call after the end as end_kept says. */
static void promises_kept(const struct layout* l, size_t image_size, size_t size, size_t announced,
                          size_t refuse_at, const char* what) {
  struct end e;
  size_t p, j;
  unsigned m;
  model_end(l, size, announced, refuse_at, &e);
  /* The chunks handed out: those of the records before the end, by place. */
  for (j = 0; l->section != 0 && j * l->section < e.written; ++j) {
    const size_t length =
        e.written - j * l->section < l->section ? e.written - j * l->section : l->section;
    memcpy(model_data + j * l->section, file + j * (l->section + 4u), length);
  }
  if (l->section == 0) memcpy(model_data, file, e.written);
  for (p = 0; p < sizeof pieces / sizeof pieces[0]; ++p) {
    for (m = 0; m < (l->section ? 2u : 1u); ++m) {
      const unsigned more = chunk_modes[m] | (announced == NOT_ANNOUNCED ? 0u : ANNOUNCE);
      struct run run = fresh;
      tmv_verifier v;
      int status;
      run.refuse_at = refuse_at;
      status = verify_announced(l, file, size, pieces[p], more, announced, &run, &v);
      expect(status == e.status && v.status == e.status && run.in_order &&
                 run.written == e.written && memcmp(written, model_data, e.written) == 0 &&
                 fields_kept(l, &v, &e) && end_kept(&v, &run) && run.during_ok,
             l, image_size, pieces[p], what);
    }
  }
}

/* Every ending status on good and damaged files: announced sizes (none, right, one too few,
 * one too many, the undamaged file's) and refusals (the first chunk, a middle one, the last,
 * which tmv_finish hands out). */
static void promises(const struct layout* l) {
  const size_t image_sizes[] = {l->section ? 2u * l->section + 1u : 40u,
                                l->section ? 3u * l->section : 39u};
  size_t i;
  int damage;
  for (i = 0; i < 2; ++i) {
    const size_t good = write_file(l, image_sizes[i]);
    const size_t chunks = l->section ? (image_sizes[i] + l->section - 1u) / l->section : 1u;
    const size_t refused[] = {0, 1, chunks - 1u};
    size_t r;
    for (damage = -1; damage < damage_count(l); ++damage) {
      const size_t size =
          damage < 0 ? write_file(l, image_sizes[i]) : damaged_file(l, damage, image_sizes[i]);
      const size_t announced[] = {NOT_ANNOUNCED, size, size - 1u, size + 1u, good};
      size_t a;
      for (a = 0; a < sizeof announced / sizeof announced[0]; ++a) {
        promises_kept(l, image_sizes[i], size, announced[a], REFUSE_NONE,
                      damage < 0 ? "fields and later calls, good file"
                                 : "fields and later calls, damaged file");
      }
    }
    write_file(l, image_sizes[i]);
    for (r = 0; r < (l->section ? 3u : 1u); ++r) {
      promises_kept(l, image_sizes[i], good, NOT_ANNOUNCED, refused[r],
                    "fields and later calls, refused");
    }
  }
}

/* data[0..size) as a known-answer file: in every piece size and both chunk modes, with the
 * size announced as `announced` (or not), the run ends in `status`, at record `first_bad` for
 * TMV_BAD_RECORD, chunks in order; given `image_checksum` (4 bytes in the layout's order), the
 * image handed out has that checksum. */
static void known_answer(const struct layout* l, const unsigned char* data, size_t size,
                         size_t announced, int status, size_t first_bad,
                         const unsigned char* image_checksum, const char* what) {
  size_t p;
  unsigned m;
  for (p = 0; p < sizeof pieces / sizeof pieces[0]; ++p) {
    for (m = 0; m < (l->section ? 2u : 1u); ++m) {
      const unsigned more = chunk_modes[m] | (announced == NOT_ANNOUNCED ? 0u : ANNOUNCE);
      struct run run = fresh;
      tmv_verifier v;
      const int got = verify_announced(l, data, size, pieces[p], more, announced, &run, &v);
      unsigned char sum[4];
      put_checksum(sum, model_checksum(l->crc, written, run.written), l->big);
      expect(got == status && run.in_order && (m == 0 || run.aligned) &&
                 (status != TMV_BAD_RECORD || v.chunk == first_bad) &&
                 (image_checksum == NULL || memcmp(sum, image_checksum, 4) == 0),
             l, size, pieces[p], what);
    }
  }
}

/* A file cut at a record boundary is a whole file of a smaller image to a layout without a
 * trailer; only the announced size tells it apart. With a trailer the model's verdict. */
static void cut_files(const struct layout* l) {
  const size_t image_size = l->section ? 3u * l->section : 40u;
  const size_t whole = write_file(l, image_size);
  size_t records;
  for (records = 1; records < 3; ++records) {
    const size_t cut = l->section ? records * (l->section + 4u) : records * 13u;
    struct verdict w;
    model_verdict(l, cut, 0, &w);
    expect(l->trailer || w.stopped == TMV_OK, l, image_size, cut, "cut file, the model");
    known_answer(l, file, cut, NOT_ANNOUNCED, w.stopped, w.first_bad, NULL,
                 "cut file, size not told");
    known_answer(l, file, cut, whole, TMV_TOO_SHORT, 0, NULL, "cut file, size told");
  }
  known_answer(l, file, whole, whole, TMV_OK, 0, NULL, "whole file, size told");
}

/* Cuts a trailer cannot see, as the bytes left are a good file of a shorter image: sum32 over
 * an image of zeros (every checksum 0) cut to sizes the layout allows, and either kind cut to
 * its first 4 bytes when they are zeros (an empty image and its trailer). The announced size
 * sees each. */
static void cuts_that_check(void) {
  static unsigned char saved[MAX_IMAGE];
  static const struct {
    int crc;
    size_t section, image_size, zeros, cut;
  } cases[] = {
      {0, 16, 100, 100, 24}, {0, 16, 100, 100, 44},       {0, 16, 100, 100, 33},
      {0, 0, 100, 100, 57},  {0, 1000, 3000, 3000, 1508}, {0, 16, 100, 4, 4},
      {1, 16, 100, 4, 4},    {1, 0, 100, 4, 4},
  };
  size_t c;
  memcpy(saved, image, sizeof image);
  for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    const struct layout l = {cases[c].crc, 0, 1, cases[c].section};
    size_t whole;
    memset(image, 0, cases[c].zeros);
    whole = write_file(&l, cases[c].image_size);
    known_answer(&l, file, cases[c].cut, NOT_ANNOUNCED, TMV_OK, 0, NULL, "a cut that checks");
    known_answer(&l, file, cases[c].cut, whole, TMV_TOO_SHORT, 0, NULL,
                 "a cut that checks, size told");
    memcpy(image, saved, sizeof image);
  }
}

/* The known-answer files of docs/vectors/, which the checker runs too: each row's verdict, its
 * size told and not, and for a good file the image with the checksum its name gives. */
static void known_answer_files(void) {
  static const struct layout none = {0, 0, 0, 0};
  size_t i;
  for (i = 0; i < known_answer_count; ++i) {
    const struct known_answer* k = &known_answers[i];
    const struct layout l = {k->crc, k->big, k->trailer, k->section};
    const unsigned char* checksum = k->status == TMV_OK ? k->image_checksum : NULL;
    known_answer(&l, k->bytes, k->size, NOT_ANNOUNCED, k->status, k->first_bad, checksum, k->file);
    known_answer(&l, k->bytes, k->size, k->size, k->status, k->first_bad, checksum, k->file);
  }
  /* An empty table would pass unseen: the rows are there. */
  expect(known_answer_count >= 40u, &none, known_answer_count, 0, "the known-answer table");
}

/* Calls that break the rules: TMV_BAD_CALL, and the run is over. */
static int all_refused(tmv_verifier* v) {
  return tmv_feed(v, file, 8) == TMV_BAD_CALL && tmv_feed(v, file, 0) == TMV_BAD_CALL &&
         tmv_expect(v, 8) == TMV_BAD_CALL && tmv_report_all(v, report_bad) == TMV_BAD_CALL &&
         tmv_finish(v) == TMV_BAD_CALL;
}

/* Fed data in the chunk buffer (at `area + 16`, 16 bytes): refused where it overlaps. The
 * area is zeros: good sum32 records. */
static void overlaps(const struct layout* l) {
  static unsigned char area[48];
  static const struct {
    size_t at, size;
    int status;
  } cases[] = {{0, 16, TMV_OK},       {0, 17, TMV_BAD_CALL}, {16, 1, TMV_BAD_CALL},
               {20, 4, TMV_BAD_CALL}, {31, 9, TMV_BAD_CALL}, {32, 16, TMV_OK},
               {0, 48, TMV_BAD_CALL}};
  static const unsigned modes[] = {0, TMV_FROM_BUFFER, TMV_AS_IT_COMES};
  size_t c, m;
  for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    for (m = 0; m < sizeof modes / sizeof modes[0]; ++m) {
      /* As it comes, the buffer is never written: data anywhere is fine. */
      const int status = modes[m] == TMV_AS_IT_COMES ? TMV_OK : cases[c].status;
      struct run run = fresh;
      tmv_verifier v;
      int same = tmv_init(&v, TMV_SUM32 | modes[m], 16, area + 16, write_chunk, &run) == TMV_OK &&
                 tmv_feed(&v, area + cases[c].at, cases[c].size) == status;
      if (status != TMV_OK) same = same && all_refused(&v);
      expect(same, l, cases[c].at, cases[c].size, "fed data in the chunk buffer");
    }
  }
}

/* A call that breaks the rules in the middle of a run ends it with TMV_BAD_CALL, and the
 * fields stay as the call before left them. */
static void bad_calls_mid_run(const struct layout* l) {
  static const struct layout crc16 = {1, 0, 1, 16};
  const size_t size = write_file(&crc16, 40);
  int c;
  for (c = 0; c < 4; ++c) {
    struct run run = fresh;
    tmv_verifier v, after; /* after: v as the call must leave it */
    size_t writes;
    int status;
    int same = tmv_init(&v, layout_flags(&crc16), 16, chunk_buffer, write_chunk, &run) == TMV_OK &&
               tmv_feed(&v, file, 30) == TMV_OK;
    memcpy(&after, &v, sizeof v);
    after.status = TMV_BAD_CALL;
    writes = run.writes;
    status = c == 0   ? tmv_feed(&v, NULL, 5)
             : c == 1 ? tmv_feed(&v, chunk_buffer + 3, 5)
             : c == 2 ? tmv_expect(&v, (tmv_size)size)
                      : tmv_report_all(&v, report_bad);
    same =
        same && status == TMV_BAD_CALL && run.writes == writes && memcmp(&after, &v, sizeof v) == 0;
    expect(same && end_kept(&v, &run), l, 40, 30, "a wrong call in the middle of a run");
  }
}

/* tmv_init refusing a setup: TMV_BAD_CALL, the fields given kept and the counts 0, and every
 * later call refused. */
static void bad_setups(const struct layout* l) {
  static const struct {
    unsigned flags;
    tmv_size section;
    int buffer;
  } cases[] = {
      {0x80u, 16, 1},                                            /* an unknown flag */
      {TMV_CRC32, 16, 0},                                        /* a section without a buffer */
      {TMV_FROM_BUFFER, 0, 0},                                   /* aligned chunks without chunks */
      {TMV_FROM_BUFFER | TMV_AS_IT_COMES, 16, 1},                /* ... or as they come */
      {TMV_SUM32, (tmv_size)1 << (sizeof(tmv_size) * 8 - 1), 1}, /* a section too large */
  };
  size_t c;
  for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    unsigned char* buffer = cases[c].buffer ? chunk_buffer : NULL;
    struct run run = fresh;
    tmv_verifier v;
    const int status = tmv_init(&v, cases[c].flags, cases[c].section, buffer, write_chunk, &run);
    expect(status == TMV_BAD_CALL && v.status == TMV_BAD_CALL && v.section == cases[c].section &&
               v.buffer == buffer && v.write == write_chunk && v.context == &run &&
               v.file_bytes == 0 && v.chunk == 0 && v.record_bytes == 0 && v.image_bytes == 0 &&
               v.image_sum == 0 && end_kept(&v, &run) && run.writes == 0,
           l, 0, (size_t)cases[c].section, "a setup tmv_init refuses");
  }
}

static void refusals(void) {
  static tmv_verifier zeroed; /* in .bss, as a forgotten tmv_init leaves it */
  const struct layout l = {0, 0, 0, 16};
  struct run run = fresh;
  tmv_verifier v;
  /* Never initialised, or zeroed after: every call refused, and again. */
  expect(all_refused(&zeroed) && all_refused(&zeroed), &l, 0, 0, "a zero-filled verifier");
  memset(&v, 0, sizeof v);
  expect(tmv_init(NULL, 0, 0, NULL, NULL, NULL) == TMV_BAD_CALL && all_refused(&v), &l, 0, 0,
         "a zeroed verifier on the stack");
  /* NULL data: nothing with no bytes, else refused. */
  expect(tmv_init(&v, TMV_CRC32, 16, chunk_buffer, write_chunk, &run) == TMV_OK &&
             tmv_feed(&v, NULL, 0) == TMV_OK && tmv_feed(&v, NULL, 40) == TMV_BAD_CALL &&
             all_refused(&v) && v.status == TMV_BAD_CALL && run.writes == 0,
         &l, 0, 40, "NULL data");
  /* Aligned chunks need chunks and a buffer to gather them in. */
  expect(tmv_init(&v, TMV_FROM_BUFFER, 0, NULL, write_chunk, &run) == TMV_BAD_CALL &&
             tmv_init(&v, TMV_FROM_BUFFER | TMV_AS_IT_COMES, 16, chunk_buffer, write_chunk, &run) ==
                 TMV_BAD_CALL &&
             tmv_init(&v, TMV_FROM_BUFFER, 16, NULL, write_chunk, &run) == TMV_BAD_CALL,
         &l, 0, 0, "aligned chunks without chunks or buffer");
  /* After a good end every call is refused, and the verdict stays. */
  expect(tmv_init(&v, 0, 0, NULL, NULL, NULL) == TMV_OK && tmv_finish(&v) == TMV_OK &&
             all_refused(&v) && v.status == TMV_OK,
         &l, 0, 0, "a call after the good end");
  overlaps(&l);
  bad_calls_mid_run(&l);
  bad_setups(&l);
}

int main(void) {
  struct layout l;
  unsigned long state = 14;
  size_t i;
  for (i = 0; i < sizeof image; ++i) {
    state = state * 1103515245ul + 12345ul;
    image[i] = (unsigned char)(state >> 16);
  }
  for (l.crc = 0; l.crc < 2; ++l.crc) {
    for (l.big = 0; l.big < 2; ++l.big) {
      for (l.trailer = 0; l.trailer < 2; ++l.trailer) {
        for (i = 0; i < sizeof sections / sizeof sections[0]; ++i) {
          l.section = sections[i];
          good_files(&l);
          damaged_files(&l);
          cut_files(&l);
          promises(&l);
        }
      }
    }
  }
  refusals();
  cuts_that_check();
  known_answer_files();
  printf("device_test (CRC-32 %s): %lu cases, %lu failed\n", CRC_NAME, cases, failures);
  exit(failures == 0 ? 0 : 1);
}
