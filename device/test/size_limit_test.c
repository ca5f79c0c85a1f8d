/* size_limit_test.c - a file of more than 4 GiB through the verifier, on the host.
 *
 * With 32-bit sizes (no TMV_WIDE) the byte that would take the file past 2^32 - 1 bytes is
 * refused with TMV_SIZE_LIMIT, and the run never ends in TMV_OK; with TMV_WIDE the same file
 * checks as any other. sum32 and a trailer, an image of 2^32 bytes (zeros, the last byte 1),
 * without chunks and with chunks of 64 KiB, fed about 1 MiB at a time (one block fed again and
 * again, then a last one), then the trailer: the good one (01 00 00 00) and a bad one (zeros).
 * Then one feed of more than 4 GiB (zeros, which are good sum32 records and trailer, in memory
 * the C library maps only as it is read): with 32-bit sizes the bytes up to the limit are
 * taken, and with a size announced the announced size stops the run first.
 * Exits 0 when every case gave what this build must give.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvelmint_verify.h"

#define BLOCKS 4096u
#define IMAGE_PER_BLOCK (1024u * 1024u) /* BLOCKS of them: 2^32 image bytes */
#define SECTION (64u * 1024u)
#define RECORDS_PER_BLOCK (IMAGE_PER_BLOCK / SECTION)
#define MAX_BLOCK (IMAGE_PER_BLOCK + 4u * RECORDS_PER_BLOCK)

static unsigned char block[MAX_BLOCK];
static unsigned char last_block[MAX_BLOCK];
static unsigned char chunk_buffer[SECTION];

/* What the write function saw: every offset where the bytes before it end, or not. */
struct written {
  unsigned long long bytes;
  int in_order;
};

static int count_bytes(void* context, tmv_size offset, const unsigned char* chunk, size_t size) {
  struct written* w = (struct written*)context;
  (void)chunk;
  if ((unsigned long long)offset != w->bytes) w->in_order = 0;
  w->bytes += size;
  return 0;
}

/* Fills the two blocks for the section: image bytes zero but the very last, which is 1, and
 * after each chunk its checksum (0, the last one's 1, little-endian). Returns a block's size. */
static size_t make_blocks(size_t section) {
  const size_t size = section ? IMAGE_PER_BLOCK + 4u * RECORDS_PER_BLOCK : IMAGE_PER_BLOCK;
  memset(block, 0, size);
  memset(last_block, 0, size);
  if (section) {
    last_block[size - 5u] = 1;
    last_block[size - 4u] = 1;
  } else {
    last_block[size - 1u] = 1;
  }
  return size;
}

/* Feeds the whole file and its trailer; the run's status. */
static int run(size_t section, size_t block_size, const unsigned char* trailer, struct written* w,
               tmv_verifier* v) {
  unsigned i;
  int status = tmv_init(v, TMV_SUM32 | TMV_LITTLE | TMV_TRAILER, (tmv_size)section,
                        section ? chunk_buffer : NULL, count_bytes, w);
  for (i = 0; status == TMV_OK && i < BLOCKS; ++i) {
    status = tmv_feed(v, i + 1u < BLOCKS ? block : last_block, block_size);
  }
  if (status == TMV_OK) status = tmv_feed(v, trailer, 4);
  return status == TMV_OK ? tmv_finish(v) : status;
}

/* Feeds `size` zero bytes in one call, sum32 with a trailer in `section`, the size announced
 * first unless it is 0; then tmv_finish, and every call after the end keeps the status. */
static int one_feed(const unsigned char* zeros, size_t size, size_t section, tmv_size announced,
                    struct written* w, tmv_verifier* v) {
  int status = tmv_init(v, TMV_SUM32 | TMV_TRAILER, (tmv_size)section,
                        section ? chunk_buffer : NULL, count_bytes, w);
  int end;
  if (status == TMV_OK && announced != 0) status = tmv_expect(v, announced);
  if (status == TMV_OK) status = tmv_feed(v, zeros, size);
  if (status == TMV_OK) status = tmv_finish(v);
  end = status == TMV_OK ? TMV_BAD_CALL : status;
  return tmv_feed(v, zeros, 1) == end && tmv_finish(v) == end ? status : -1;
}

/* One feed of 65537 records of 64 KiB and the trailer: 2^32 + 262152 bytes, all zeros. */
static unsigned one_feed_cases(int wide) {
#if SIZE_MAX > 0xffffffffu
  static const size_t records = 65537u;
  const size_t size = records * (SECTION + 4u) + 4u;
  const unsigned long long limit = 0xffffffffull;
  const struct {
    size_t section;
    tmv_size announced; /* 0: none */
    int status, wide_status;
    unsigned long long file_bytes, wide_file_bytes; /* taken; 0: the whole feed */
  } cases[] = {
      /* The limit: 32-bit sizes take the bytes up to it. */
      {0, 0, TMV_SIZE_LIMIT, TMV_OK, limit, 0},
      {SECTION, 0, TMV_SIZE_LIMIT, TMV_OK, limit, 0},
      /* Announced: the announced size is reached first, the limit itself included. */
      {SECTION, 100, TMV_TOO_LONG, TMV_TOO_LONG, 100, 100},
      {0, (tmv_size)limit, TMV_TOO_LONG, TMV_TOO_LONG, limit, limit},
  };
  unsigned char* zeros = (unsigned char*)calloc(size, 1);
  unsigned failures = 0;
  size_t c;
  if (zeros == NULL) {
    printf("FAILED: no memory for one feed of %llu bytes\n", (unsigned long long)size);
    return 1;
  }
  for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    struct written w = {0, 1};
    tmv_verifier v;
    const int expected = wide ? cases[c].wide_status : cases[c].status;
    const unsigned long long taken = wide ? cases[c].wide_file_bytes : cases[c].file_bytes;
    const unsigned long long file_bytes = taken != 0 ? taken : size;
    const int status = one_feed(zeros, size, cases[c].section, cases[c].announced, &w, &v);
    /* What was taken was handed out as far as it was checked: without chunks all but the
     * trailer's 4 held bytes, with chunks the records the held-back bytes follow (all of
     * them, without the trailer, once the file is good). */
    const unsigned long long hold = cases[c].section ? 8u : 4u;
    const unsigned long long checked =
        cases[c].section ? (file_bytes - hold) / (SECTION + 4u) * SECTION : file_bytes - hold;
    const unsigned long long image = size - 4u - (cases[c].section ? 4u * records : 0u);
    if (status != expected || (unsigned long long)v.file_bytes != file_bytes || !w.in_order ||
        w.bytes != (status == TMV_OK ? image : checked)) {
      ++failures;
      printf(
          "FAILED: one feed, section %lu, announced %llu: status %d, %llu bytes taken, %llu "
          "handed out\n",
          (unsigned long)cases[c].section, (unsigned long long)cases[c].announced, status,
          (unsigned long long)v.file_bytes, w.bytes);
    }
  }
  free(zeros);
  return failures;
#else
  (void)wide;
  printf("size_limit_test: no feed of more than 4 GiB where size_t has 32 bits\n");
  return 0;
#endif
}

int main(void) {
  static const unsigned char good[4] = {1, 0, 0, 0};
  static const unsigned char bad[4] = {0, 0, 0, 0};
  static const size_t sections[] = {0, SECTION};
  const int wide = sizeof(tmv_size) == 8;
  unsigned failures = 0;
  size_t s;
  int t;
  for (s = 0; s < 2; ++s) {
    const size_t block_size = make_blocks(sections[s]);
    for (t = 0; t < 2; ++t) {
      struct written w = {0, 1};
      tmv_verifier v;
      const int status = run(sections[s], block_size, t == 0 ? good : bad, &w, &v);
      const int expected = !wide ? TMV_SIZE_LIMIT : t == 0 ? TMV_OK : TMV_BAD_TRAILER;
      int same = status == expected && w.in_order;
      if (wide && t == 0) {
        /* The whole image went out; a call after the good end is refused, the verdict kept. */
        same =
            same && w.bytes == 1ull << 32 && tmv_finish(&v) == TMV_BAD_CALL && v.status == TMV_OK;
      } else {
        same = same && tmv_finish(&v) == expected; /* the run's end stays */
      }
      if (!wide) {
        /* Every byte up to the limit was taken, none beyond; nothing past it handed out. */
        same = same && v.file_bytes == (tmv_size)-1 && w.bytes < 1ull << 32 &&
               tmv_feed(&v, bad, 1) == TMV_SIZE_LIMIT;
      }
      if (!same) {
        ++failures;
        printf("FAILED: section %lu, %s trailer: status %d, %llu bytes handed out\n",
               (unsigned long)sections[s], t == 0 ? "good" : "bad", status, w.bytes);
      }
    }
  }
  failures += one_feed_cases(wide);
  printf("size_limit_test (%s sizes): 8 cases, %u failed\n", wide ? "64-bit" : "32-bit", failures);
  return failures == 0 ? 0 : 1;
}
