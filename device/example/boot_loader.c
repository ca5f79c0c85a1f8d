/* boot_loader.c - an example boot loader over tarvelmint_verify, and its host test driver.
 *
 * Usage: boot_loader KIND ORDER SECTION TRAILER [PIECE [FILE_SIZE]]
 *   KIND sum32 or crc32, ORDER little or big, SECTION the chunk size (0: none), TRAILER 1 or 0,
 *   PIECE the largest piece read at a time (default 4096), FILE_SIZE the upgrade file's size
 *   as the transfer announced it (then told to the verifier with tmv_expect).
 *
 * It receives an upgrade file on standard input in pieces of varying sizes up to PIECE bytes,
 * as a transfer would bring them, and "flashes" each verified chunk to standard output. It
 * exits 0 when the whole file was good, 1 at the first bad record or a bad end (one line on
 * standard error naming it, in tarvelmint-check's words), and 2 on bad arguments.
 *
 * Without a trailer only FILE_SIZE tells a file cut at a record boundary from a whole one.
 * On a device, receive() reads the UART or radio, write_flash() programs the staging area or
 * inactive slot, and the image is marked bootable only after tmv_finish returned TMV_OK.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvelmint_verify.h"

#define MAX_SECTION (64u * 1024u * 1024u)

/* Each chunk leaves the stdio buffer before the next: a failed write is the chunk's own. */
static int write_flash(void* context, tmv_size image_offset, const unsigned char* chunk,
                       size_t size) {
  (void)context;
  (void)image_offset;
  return fwrite(chunk, 1, size, stdout) == size && fflush(stdout) == 0 ? 0 : 1;
}

/* The next piece's size: 1..piece, varying as packets of a transfer would. */
static size_t next_piece(unsigned long* state, size_t piece) {
  *state = *state * 1103515245ul + 12345ul;
  return 1u + (size_t)((*state >> 8) % piece);
}

static int parse_number(const char* text, unsigned long long limit, unsigned long long* value) {
  char* end = NULL;
  if (text[0] < '0' || text[0] > '9') return 0;
  errno = 0;
  *value = strtoull(text, &end, 10);
  return *end == '\0' && errno == 0 && *value <= limit;
}

/* "n word" or "n words". */
static void print_count(unsigned long long count, const char* word) {
  fprintf(stderr, "%llu %s%s", count, word, count == 1 ? "" : "s");
}

static void print_bytes(const unsigned char* bytes) {
  fprintf(stderr, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
}

/* A checksum as its 4 stored bytes in the layout's order. */
static void print_checksum(uint32_t sum, int big) {
  unsigned char bytes[4];
  int i;
  for (i = 0; i < 4; ++i) bytes[big ? 3 - i : i] = (unsigned char)(sum >> (8 * i));
  print_bytes(bytes);
}

/* The size's statuses: against the announced size (`announced`), the layout and the build. */
static void report_size(const tmv_verifier* v, int status, const unsigned long long* announced) {
  const unsigned long long trailer = (v->flags & TMV_TRAILER) ? 4u : 0u;
  const unsigned long long size = v->file_bytes;
  if (status == TMV_SIZE_LIMIT) {
    fprintf(stderr, "file larger than %llu bytes: build with TMV_WIDE", size);
  } else if (status == TMV_TOO_LONG) {
    fprintf(stderr, "file longer than the announced %llu bytes", *announced);
  } else if (announced != NULL && size < *announced) {
    fprintf(stderr, "file size %llu: ", size);
    print_count(*announced - size, "byte");
    fprintf(stderr, " short of the announced %llu", *announced);
  } else {
    fprintf(stderr, "file size %llu: ", size);
    print_count(trailer - size, "byte");
    fputs(" too short for the layout", stderr);
  }
}

/* The one line that names why the file was refused. */
static void report(const tmv_verifier* v, int status, int big,
                   const unsigned long long* announced) {
  const unsigned long long trailer = (v->flags & TMV_TRAILER) ? 4u : 0u;
  const unsigned long long size = v->file_bytes;
  switch (status) {
    case TMV_BAD_RECORD:
      fprintf(stderr, "chunk %llu bad: image bytes %llu..%llu, file offset %llu, stored ",
              (unsigned long long)v->chunk, (unsigned long long)tmv_image_offset(v),
              (unsigned long long)(v->image_bytes - 1u), (unsigned long long)tmv_record_offset(v));
      print_bytes(v->stored);
      fputs(", computed ", stderr);
      print_checksum(v->chunk_sum, big);
      break;
    case TMV_REFUSED:
      fprintf(stderr, "chunk %llu: flash write failed", (unsigned long long)v->chunk);
      break;
    case TMV_BAD_TRAILER:
      fprintf(stderr, "trailer bad: file offset %llu, stored ", size - 4u);
      print_bytes(v->stored);
      fputs(", computed ", stderr);
      print_checksum(v->image_sum, big);
      break;
    case TMV_BAD_SIZE: {
      /* The last record holds 1..4 bytes: that many too long, or short of 5. */
      const unsigned long long rest = (size - trailer) % (v->section + 4u);
      fprintf(stderr, "file size %llu: ", size);
      print_count(rest, "byte");
      fputs(" too long or ", stderr);
      print_count(5u - rest, "byte");
      fputs(" too short for the layout", stderr);
      break;
    }
    case TMV_TOO_SHORT:
    case TMV_TOO_LONG:
    case TMV_SIZE_LIMIT:
      report_size(v, status, announced);
      break;
    default:
      fprintf(stderr, "status %d", status);
      break;
  }
  fputc('\n', stderr);
}

/* What the arguments say. */
struct arguments {
  unsigned flags;
  unsigned long long section;
  unsigned long long piece;
  int announced; /* whether file_size was given */
  unsigned long long file_size;
};

static int parse_arguments(int argc, char** argv, size_t largest_piece, struct arguments* a) {
  unsigned long long trailer = 0;
  a->flags = 0;
  a->piece = 4096;
  a->announced = argc == 7;
  if (argc < 5 || argc > 7 || (strcmp(argv[1], "sum32") != 0 && strcmp(argv[1], "crc32") != 0) ||
      (strcmp(argv[2], "little") != 0 && strcmp(argv[2], "big") != 0) ||
      !parse_number(argv[3], MAX_SECTION, &a->section) || !parse_number(argv[4], 1, &trailer) ||
      (argc >= 6 && (!parse_number(argv[5], largest_piece, &a->piece) || a->piece == 0)) ||
      (argc == 7 && !parse_number(argv[6], (tmv_size)-1, &a->file_size))) {
    return 0;
  }
  if (strcmp(argv[1], "crc32") == 0) a->flags |= TMV_CRC32;
  if (strcmp(argv[2], "big") == 0) a->flags |= TMV_BIG;
  if (trailer) a->flags |= TMV_TRAILER;
  return 1;
}

int main(int argc, char** argv) {
  static unsigned char in[65536];
  unsigned long state = 1;
  unsigned char* chunk = NULL;
  struct arguments a;
  tmv_verifier v;
  int status;
  size_t got;

  if (!parse_arguments(argc, argv, sizeof in, &a)) {
    fputs("usage: boot_loader sum32|crc32 little|big SECTION 1|0 [PIECE [FILE_SIZE]]\n", stderr);
    return 2;
  }
  if (a.section != 0 && (chunk = malloc((size_t)a.section)) == NULL) {
    fputs("boot_loader: no memory for the chunk buffer\n", stderr);
    return 2;
  }

  status = tmv_init(&v, a.flags, (tmv_size)a.section, chunk, write_flash, NULL);
  /* The size the transfer announced: without a trailer, the only sign of a cut file. */
  if (status == TMV_OK && a.announced) status = tmv_expect(&v, (tmv_size)a.file_size);
  while (status == TMV_OK && (got = fread(in, 1, next_piece(&state, (size_t)a.piece), stdin)) > 0) {
    status = tmv_feed(&v, in, got);
  }
  if (status == TMV_OK && ferror(stdin)) {
    fputs("boot_loader: cannot read standard input\n", stderr);
    free(chunk);
    return 1;
  }
  if (status == TMV_OK) status = tmv_finish(&v);
  if (fflush(stdout) != 0 && status == TMV_OK) status = TMV_REFUSED;
  free(chunk);
  if (status != TMV_OK) {
    report(&v, status, (a.flags & TMV_BIG) != 0, a.announced ? &a.file_size : NULL);
    return 1;
  }
  return 0;
}
