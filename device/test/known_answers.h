/* known_answers.h - the known-answer files of docs/vectors/ as the device tests see them: each
 * file's bytes and its row of index.tsv. The table itself is made at build time by
 * known_answers.cmake, so the device runs the very files and verdicts the checker runs.
 */
#ifndef KNOWN_ANSWERS_H
#define KNOWN_ANSWERS_H

#include <stddef.h>

struct known_answer {
  const char* file; /* the name in docs/vectors/ */
  const unsigned char* bytes;
  size_t size;
  int crc, big, trailer; /* the layout: crc32 or sum32, big- or little-endian, a trailer */
  size_t section;
  int status;                      /* the verdict as a TMV_ status */
  size_t first_bad;                /* with TMV_BAD_RECORD: the first bad chunk */
  unsigned char image_checksum[4]; /* the good image's checksum as the name text writes it */
};

extern const struct known_answer known_answers[];
extern const size_t known_answer_count;

#endif /* KNOWN_ANSWERS_H */
