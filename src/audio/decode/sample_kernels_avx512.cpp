// SPDX-License-Identifier: MIT
// The conversion kernels with AVX-512 (F and BW), chosen at run time when the processor has
// both: this file alone is built with -mavx512f -mavx512bw. They are those of
// sample_kernels_wide.h over 512-bit vectors, eight frames a vector; the effects mixes and the
// capture gains have no rows here and come from AVX2's, which AVX-512 processors also have.

// GCC 12's AVX-512 headers start vectors from undefined values, which its optimiser then
// reports as maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>
#include <stdint.h>

#include "sample_kernels.h"
#include "sample_kernels_wide.h"

namespace {

struct avx512_lanes {
    using vec = __m512i;
    static constexpr uint32_t bytes = 64;

    static vec load(const void *p) { return _mm512_loadu_si512(p); }
    static void store(void *p, vec v) { _mm512_storeu_si512(p, v); }
    static vec set64(int64_t v) { return _mm512_set1_epi64(v); }
    static vec mul32(vec a, vec b) { return _mm512_mul_epi32(a, b); }
    static vec add64(vec a, vec b) { return _mm512_add_epi64(a, b); }
    static vec srli64(vec x, int n) { return _mm512_srli_epi64(x, n); }
    static vec slli64(vec x, int n) { return _mm512_slli_epi64(x, n); }
    static vec srai32(vec x, int n) { return _mm512_srai_epi32(x, n); }
    static vec odd32(vec a, vec b) { return _mm512_mask_blend_epi32(0xAAAA, a, b); }

    // Each vector's eight frames of 16-bit samples in the upper halves of its 64-bit lanes,
    // then the odd 32-bit words of both in order.
    static vec s16_pack(vec a_even, vec a_odd, vec b_even, vec b_odd) {
        const __m512i odd_words =
            _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        const __m512i a =
            _mm512_mask_blend_epi16(0x88888888u, a_even, _mm512_slli_epi64(a_odd, 16));
        const __m512i b =
            _mm512_mask_blend_epi16(0x88888888u, b_even, _mm512_slli_epi64(b_odd, 16));
        return _mm512_permutex2var_epi32(a, odd_words, b);
    }

    // Eight frames of packed samples, 48 bytes: bytes 3 to 5 of each product gathered at the
    // bottom of each 128-bit quarter, left and right taking turns, then the quarters joined;
    // the store is masked, so it is always exact.
    template <bool exact>
    static void store_s24_3(uint8_t *out, vec even, vec odd) {
        const __m512i left = _mm512_broadcast_i32x4(
            _mm_setr_epi8(3, 4, 5, -1, -1, -1, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1));
        const __m512i right = _mm512_broadcast_i32x4(
            _mm_setr_epi8(-1, -1, -1, 3, 4, 5, -1, -1, -1, 11, 12, 13, -1, -1, -1, -1));
        const __m512i words =
            _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15);
        const __m512i quarters =
            _mm512_or_si512(_mm512_shuffle_epi8(even, left), _mm512_shuffle_epi8(odd, right));
        _mm512_mask_storeu_epi32(out, 0x0FFF, _mm512_permutexvar_epi32(words, quarters));
    }
};

using conversions = wide_kernels::conversion_rows<avx512_lanes, kernel_isa::avx512>;

constexpr kernel_row rows[] = {
    conversions::s16_le,
    conversions::s24_le,
    conversions::s24_3le,
    conversions::s32_le,
};

}  // namespace

const kernel_row_list kernel_rows_avx512 = {rows, sizeof rows / sizeof rows[0]};
