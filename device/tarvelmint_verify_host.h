/* tarvelmint_verify_host.h - the device library as tarvelmint-check builds it; not for devices,
 * and not installed with the library.
 *
 * The checker compiles tarvelmint_verify.c a second time with TMV_HOST defined, and its own
 * code includes this header in place of tarvelmint_verify.h. That build differs from a
 * device's in three ways:
 *   - 64-bit sizes and offsets (TMV_WIDE);
 *   - link names of its own (tmv_host_init...), so that it links beside a device build, as
 *     the tests that compare the two do; the renames below apply to every user of this header;
 *   - the checksums come from the program, through the verifier's context: the tmv_host_
 *     functions declared below, which the program defines. A chunk's checksum then joins the
 *     image checksum without reading the chunk again, and whole records lying in the fed data
 *     are checksummed TMV_HOST_BATCH at a time.
 * A source cannot see both builds: this header must come before any include of
 * tarvelmint_verify.h, and a source that includes it uses the renamed names alone.
 */
#ifndef TARVELMINT_VERIFY_HOST_H
#define TARVELMINT_VERIFY_HOST_H

#ifdef TARVELMINT_VERIFY_H
#error "tarvelmint_verify.h was included before tarvelmint_verify_host.h: one build per source"
#endif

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

#include "tarvelmint_verify.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* TARVELMINT_VERIFY_HOST_H */
