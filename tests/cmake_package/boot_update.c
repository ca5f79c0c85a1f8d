/* A boot loader's use of the updater: only that it compiles and links for the target. */
#include "tarvelmint_update.h"

static int no_read(void* context, uint32_t address, unsigned char* data, size_t size) {
  (void)context;
  (void)address;
  (void)data;
  (void)size;
  return 1;
}

static int no_program(void* context, uint32_t address, const unsigned char* data, size_t size) {
  (void)context;
  (void)address;
  (void)data;
  (void)size;
  return 1;
}

static int no_erase(void* context, uint32_t address) {
  (void)context;
  (void)address;
  return 1;
}

int boot_update(unsigned* slot) {
  /* The sizes fit together: 8 times 4096 is 32768, where the second slot ends (20480 + 12288), and
     the first ends where the second starts. */
  static const tmu_region sectors[] = {{4096, 8}};
  static const tmu_flash flash = {no_read, no_program, no_erase, 0, sectors, 1, 0, 4, 0xff};
  static const uint32_t slots[2] = {8192, 20480}, sizes[2] = {12288, 12288};
  tmu_updater u;
  int status = tmu_init(&u, &flash, slots, sizes, 0, 8192);
  /* When tmu_init fails, tmu_boot is skipped and slot stays unwritten, so callers must check the
     status first. */
  if (status == TMV_OK) status = tmu_boot(&u, slot);
  return status;
}
