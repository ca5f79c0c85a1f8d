/* A stand-in for firmware: its bytes change with FIRMWARE_VERSION. */
#define TEXT(x) #x
#define VERSION_TEXT(x) TEXT(x)

const char firmware_banner[] = "example firmware " VERSION_TEXT(FIRMWARE_VERSION);
/* Enough bytes for a few chunks of 1024. */
const unsigned char firmware_table[3000] = {1, 2, 3, FIRMWARE_VERSION};

#ifdef __arm__
/* Cortex-M: the vector table (stack top, reset handler) first in flash. */
void reset(void) {
  for (;;) {
  }
}
__attribute__((section(".isr_vector"), used)) const void* const vectors[] = {
    (const void*)0x20001000, (const void*)reset, firmware_banner, firmware_table};
#else
int main(void) {
  return firmware_banner[0] == '\0' || firmware_table[0] != 1;
}
#endif
