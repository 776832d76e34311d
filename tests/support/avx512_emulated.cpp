// SPDX-License-Identifier: MIT
// The AVX-512 kernels built from their own source over SIMDe's portable versions of the
// AVX-512 intrinsics, for the kernel tests on processors without AVX-512 (most test machines):
// the rows, as kernel_rows_avx512_emulated, then run against the same case tables as the
// rows the processor runs. The compiler's intrinsics header comes first, so that the kernel
// file's own include of it adds nothing after SIMDe has defined the intrinsics' names as its
// own. This file is built with the plain flags: what SIMDe cannot do with them it does in C.

// clang-format off
#include <immintrin.h>
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
// clang-format on
#include <string.h>

// Two intrinsics that Debian 12's SIMDe lacks, lane by lane (the compiler's header may have
// made their names macros of its own).
#undef _mm512_srai_epi32
#define _mm512_srai_epi32 emulated_srai_epi32
static inline simde__m512i emulated_srai_epi32(simde__m512i a, unsigned n) {
    int32_t lanes[16];
    memcpy(lanes, &a, sizeof lanes);
    for (int32_t &x : lanes)
        x = n > 31 ? (x < 0 ? -1 : 0) : x >> n;
    memcpy(&a, lanes, sizeof lanes);
    return a;
}
#undef _mm512_mask_storeu_epi32
#define _mm512_mask_storeu_epi32 emulated_mask_storeu_epi32
static inline void emulated_mask_storeu_epi32(void *p, unsigned mask, simde__m512i a) {
    int32_t lanes[16];
    memcpy(lanes, &a, sizeof lanes);
    for (int i = 0; i < 16; ++i)
        if ((mask >> i) & 1)
            memcpy(static_cast<char *>(p) + 4 * i, &lanes[i], 4);
}

// The build's own AVX-512 rows are in the backend's library: these take another name.
#define kernel_rows_avx512 kernel_rows_avx512_emulated
#include "audio/decode/sample_kernels_avx512.cpp"
