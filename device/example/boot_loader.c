/* boot_loader.c - an example boot loader over tarvelmint_verify, and its host test driver.
 *
 * Usage: boot_loader KIND ORDER SECTION TRAILER [PIECE]
 *   KIND sum32 or crc32, ORDER little or big, SECTION the chunk size (0: none), TRAILER 1 or 0,
 *   PIECE the largest piece read at a time (default 4096).
 *
 * It receives an upgrade file on standard input in pieces of varying sizes up to PIECE bytes,
 * as a transfer would bring them, and "flashes" each verified chunk to standard output. It
 * exits 0 when the whole file was good, 1 at the first bad record or a bad end (one line on
 * standard error naming it, in tarvelmint-check's words), and 2 on bad arguments.
 *
 * On a device, receive() reads the UART or radio, write_flash() programs flash, and the image
 * is marked bootable only after tmv_finish returned TMV_OK.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvelmint_verify.h"

#define MAX_SECTION (64u * 1024u * 1024u)

static int write_flash(void* context, tmv_size image_offset, const unsigned char* chunk,
                       size_t size) {
  (void)context;
  (void)image_offset;
  return fwrite(chunk, 1, size, stdout) == size ? 0 : 1;
}

/* The next piece's size: 1..piece, varying as packets of a transfer would. */
static size_t next_piece(unsigned long* state, size_t piece) {
  *state = *state * 1103515245ul + 12345ul;
  return 1u + (size_t)((*state >> 8) % piece);
}

static int parse_number(const char* text, unsigned long limit, unsigned long* value) {
  char* end = NULL;
  if (text[0] < '0' || text[0] > '9') return 0;
  *value = strtoul(text, &end, 10);
  return *end == '\0' && *value <= limit;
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

/* The one line that names why the file was refused. */
static void report(const tmv_verifier* v, int status, int big) {
  const unsigned long long trailer = (v->flags & TMV_TRAILER) ? 4u : 0u;
  const unsigned long long size = v->file_bytes;
  switch (status) {
    case TMV_BAD_RECORD:
      fprintf(stderr, "chunk %llu bad: image bytes %llu..%llu, file offset %llu, stored ",
              (unsigned long long)v->chunk, (unsigned long long)tmv_image_offset(v),
              (unsigned long long)(tmv_image_offset(v) + v->fill - 1u),
              (unsigned long long)tmv_record_offset(v));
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
      fprintf(stderr, "file size %llu: ", size);
      print_count(trailer - size, "byte");
      fputs(" too short for the layout", stderr);
      break;
    default:
      fprintf(stderr, "status %d", status);
      break;
  }
  fputc('\n', stderr);
}

int main(int argc, char** argv) {
  static unsigned char in[65536];
  unsigned long section = 0;
  unsigned long trailer = 0;
  unsigned long piece = 4096;
  unsigned long state = 1;
  unsigned flags = 0;
  unsigned char* chunk = NULL;
  tmv_verifier v;
  int status;
  size_t got;

  if (argc < 5 || argc > 6 || (strcmp(argv[1], "sum32") != 0 && strcmp(argv[1], "crc32") != 0) ||
      (strcmp(argv[2], "little") != 0 && strcmp(argv[2], "big") != 0) ||
      !parse_number(argv[3], MAX_SECTION, &section) || !parse_number(argv[4], 1, &trailer) ||
      (argc == 6 && (!parse_number(argv[5], sizeof in, &piece) || piece == 0))) {
    fputs("usage: boot_loader sum32|crc32 little|big SECTION 1|0 [PIECE]\n", stderr);
    return 2;
  }
  if (strcmp(argv[1], "crc32") == 0) flags |= TMV_CRC32;
  if (strcmp(argv[2], "big") == 0) flags |= TMV_BIG;
  if (trailer) flags |= TMV_TRAILER;
  if (section != 0 && (chunk = malloc(section)) == NULL) {
    fputs("boot_loader: no memory for the chunk buffer\n", stderr);
    return 2;
  }

  status = tmv_init(&v, flags, section, chunk, write_flash, NULL);
  while (status == TMV_OK && (got = fread(in, 1, next_piece(&state, piece), stdin)) > 0) {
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
    report(&v, status, (flags & TMV_BIG) != 0);
    return 1;
  }
  return 0;
}
