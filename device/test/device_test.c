/* device_test.c - the device library's table of cases, in plain C for the device itself.
 *
 * It runs on the emulated Cortex-M3 (scripts/device-test) and on the host (ctest). The files
 * come from a writer of its own, and every verdict is compared with one worked out on the
 * whole file at once, not streamed: both deliberately simpler than the library.
 * Prints each failed case and a closing count; exits 0 when every case passed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
static unsigned char chunk_buffer[MAX_SECTION];

static unsigned long failures;
static unsigned long cases;

/* ---- the independent model ---- */

static uint32_t model_checksum(int crc, const unsigned char* data, size_t size) {
  uint32_t value = crc ? 0xffffffffu : 0u;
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

/* The verdict on the whole file: records by place, the last one holding what is left. */
static int model_verdict(const struct layout* l, size_t size, size_t* bad_chunk) {
  const size_t trailer = l->trailer ? 4u : 0u;
  size_t body;
  size_t at = 0;
  size_t k = 0;
  uint32_t sum = 0;
  static unsigned char data[MAX_FILE];
  size_t data_size = 0;
  if (size < trailer) return TMV_TOO_SHORT;
  body = size - trailer;
  if (l->section == 0) {
    memcpy(data, file, body);
    data_size = body;
  }
  while (l->section != 0 && at < body) {
    const size_t record = body - at < l->section + 4u ? body - at : l->section + 4u;
    if (record <= 4u) return TMV_BAD_SIZE;
    if (stored_value(file + at + record - 4u, l->big) !=
        model_checksum(l->crc, file + at, record - 4u)) {
      *bad_chunk = k;
      return TMV_BAD_RECORD;
    }
    memcpy(data + data_size, file + at, record - 4u);
    data_size += record - 4u;
    at += record;
    ++k;
  }
  sum = model_checksum(l->crc, data, data_size);
  if (l->trailer && stored_value(file + body, l->big) != sum) return TMV_BAD_TRAILER;
  return TMV_OK;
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

struct run {
  size_t written;
  size_t writes;
  size_t refuse_at;
  int in_order;
};

static int write_chunk(void* context, tmv_size offset, const unsigned char* chunk, size_t size) {
  struct run* run = (struct run*)context;
  if (run->writes++ == run->refuse_at) return 1;
  if (offset != run->written || run->written + size > sizeof written) {
    run->in_order = 0;
    return 1;
  }
  memcpy(written + run->written, chunk, size);
  run->written += size;
  return 0;
}

static int verify(const struct layout* l, size_t size, size_t piece, struct run* run,
                  tmv_verifier* v) {
  const unsigned flags = (l->crc ? TMV_CRC32 : TMV_SUM32) | (l->big ? TMV_BIG : TMV_LITTLE) |
                         (l->trailer ? TMV_TRAILER : TMV_NO_TRAILER);
  size_t at = 0;
  int status =
      tmv_init(v, flags, (tmv_size)l->section, l->section ? chunk_buffer : NULL, write_chunk, run);
  while (status == TMV_OK && at < size) {
    const size_t take = size - at < piece ? size - at : piece;
    status = tmv_feed(v, file + at, take);
    at += take;
  }
  return status == TMV_OK ? tmv_finish(v) : status;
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

/* Good files: OK, and the chunks handed out, put together, are the image. */
static void good_files(const struct layout* l) {
  const size_t s = l->section ? l->section : 1000u;
  const size_t sizes[] = {0, 1, s - 1, s, s + 1, 2 * s, 3 * s - 1};
  size_t i, p;
  for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    const size_t size = write_file(l, sizes[i]);
    for (p = 0; p < sizeof pieces / sizeof pieces[0]; ++p) {
      struct run run = {0, 0, (size_t)-1, 1};
      tmv_verifier v;
      const int status = verify(l, size, pieces[p], &run, &v);
      expect(status == TMV_OK && run.in_order && run.written == sizes[i] &&
                 memcmp(written, image, sizes[i]) == 0,
             l, sizes[i], pieces[p], "good file");
    }
  }
}

/* Damaged files: the verdict the whole-file model gives, nothing bad handed out. */
static void damaged_files(const struct layout* l) {
  const size_t image_size = l->section ? 2u * l->section + 1u : 40u;
  const size_t good = write_file(l, image_size);
  int damage;
  size_t p;
  for (damage = 0; damage < 5; ++damage) {
    size_t size = write_file(l, image_size);
    size_t place = l->section ? l->section + 4u : 5u; /* chunk 1's first byte */
    size_t bad_chunk = 0;
    int expected;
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
      default:
        file[size++] = 0x5au;
        break; /* a byte added */
    }
    expected = model_verdict(l, size, &bad_chunk);
    for (p = 0; p < sizeof pieces / sizeof pieces[0]; ++p) {
      struct run run = {0, 0, (size_t)-1, 1};
      tmv_verifier v;
      const int status = verify(l, size, pieces[p], &run, &v);
      int same = status == expected && run.in_order;
      if (status == TMV_BAD_RECORD) {
        same = same && v.chunk == bad_chunk &&
               tmv_record_offset(&v) == bad_chunk * (l->section + 4u) &&
               run.written == bad_chunk * l->section && memcmp(written, image, run.written) == 0;
      }
      expect(same, l, image_size, pieces[p], "damaged file");
    }
  }
  /* A refused write stops the run: nothing is written after it. */
  if (l->section != 0) {
    struct run run = {0, 0, 1, 1};
    tmv_verifier v;
    const int status = verify(l, good, 3, &run, &v);
    expect(status == TMV_REFUSED && v.chunk == 1 && run.writes == 2 && run.written == l->section, l,
           image_size, 3, "refused chunk");
  }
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
        }
      }
    }
  }
  printf("device_test (CRC-32 %s): %lu cases, %lu failed\n", CRC_NAME, cases, failures);
  exit(failures == 0 ? 0 : 1);
}
