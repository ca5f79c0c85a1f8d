// What the compiler and the system let the checksum kernels use, decided here alone.
#pragma once

// The x86-64 vector kernels, written with the intrinsics of GCC and Clang.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARVELMINT_X86_KERNELS 1
// Kernels whose 32-byte registers the compiler spills to the stack: not on Windows, where GCC
// does not align the stack for them.
#if !defined(_WIN32)
#define TARVELMINT_X86_SPILLED_AVX2 1
#endif
#endif
