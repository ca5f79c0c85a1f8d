/* A boot loader's use of the device library: only that it compiles and links for the target. */
#include "tarvelmint_verify.h"

static int store(void* context, tmv_size offset, const unsigned char* chunk, size_t size) {
  (void)context;
  (void)offset;
  (void)chunk;
  (void)size;
  return 0;
}

int boot_check(const unsigned char* file, size_t size) {
  static unsigned char chunk[1024];
  tmv_verifier v;
  int status = tmv_init(&v, TMV_CRC32 | TMV_LITTLE | TMV_TRAILER, sizeof chunk, chunk, store, 0);
  if (status == TMV_OK) status = tmv_feed(&v, file, size);
  if (status == TMV_OK) status = tmv_finish(&v);
  return status;
}
