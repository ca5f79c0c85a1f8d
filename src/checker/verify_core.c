/* The device library's checking core, built as tarvelmint-check's own: 64-bit sizes and the
 * host's checksums, which the check stream supplies (see TMV_HOST in the header). */
#define TMV_HOST
#include "tarvelmint_verify.c"
