// SPDX-License-Identifier: MIT
// The kernels with AVX2, chosen at run time when the processor has it: this file alone is
// built with -mavx2. _mm256_mul_epi32 gives the signed 64-bit products directly. The
// conversions are those of sample_kernels_wide.h over 256-bit vectors; the effects mixes and
// the capture gains are here. Tails shorter than a vector go to the scalar reference.

#include <immintrin.h>
#include <stdint.h>

#include "sample_kernels.h"
#include "sample_kernels_wide.h"

namespace {

struct avx2_lanes {
    using vec = __m256i;
    static constexpr uint32_t bytes = 32;

    static vec load(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
    static void store(void *p, vec v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }
    static vec set64(int64_t v) { return _mm256_set1_epi64x(v); }
    static vec mul32(vec a, vec b) { return _mm256_mul_epi32(a, b); }
    static vec add64(vec a, vec b) { return _mm256_add_epi64(a, b); }
    static vec srli64(vec x, int n) { return _mm256_srli_epi64(x, n); }
    static vec slli64(vec x, int n) { return _mm256_slli_epi64(x, n); }
    static vec srai32(vec x, int n) { return _mm256_srai_epi32(x, n); }
    static vec odd32(vec a, vec b) { return _mm256_blend_epi32(a, b, 0xAA); }

    // Each vector's four frames of 16-bit samples in the upper halves of its 64-bit lanes
    // (bits 32 to 47 of the left product and of the right one side by side), then the upper
    // halves of both in order: frames 0 1 4 5 | 2 3 6 7, then 0 to 7.
    static vec s16_pack(vec a_even, vec a_odd, vec b_even, vec b_odd) {
        const __m256 a =
            _mm256_castsi256_ps(_mm256_blend_epi16(a_even, _mm256_slli_epi64(a_odd, 16), 0x88));
        const __m256 b =
            _mm256_castsi256_ps(_mm256_blend_epi16(b_even, _mm256_slli_epi64(b_odd, 16), 0x88));
        const __m256i both = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD));
        return _mm256_permute4x64_epi64(both, 0xD8);
    }

    // Four frames of packed samples, 24 bytes: bits 24 to 47 of each product (its bytes 3 to
    // 5) gathered at the bottom of each 128-bit half, left and right samples taking turns, then
    // the two 12-byte halves side by side; unless `exact`, 8 bytes more are written.
    template <bool exact>
    static void store_s24_3(uint8_t *out, vec even, vec odd) {
        const __m256i left =
            _mm256_setr_epi8(3, 4, 5, -1, -1, -1, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1, 3, 4, 5,
                             -1, -1, -1, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1);
        const __m256i right =
            _mm256_setr_epi8(-1, -1, -1, 3, 4, 5, -1, -1, -1, 11, 12, 13, -1, -1, -1, -1, -1, -1,
                             -1, 3, 4, 5, -1, -1, -1, 11, 12, 13, -1, -1, -1, -1);
        const __m256i words = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
        const __m256i halves =
            _mm256_or_si256(_mm256_shuffle_epi8(even, left), _mm256_shuffle_epi8(odd, right));
        const __m256i packed = _mm256_permutevar8x32_epi32(halves, words);
        if (exact) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16),
                             _mm256_extracti128_si256(packed, 1));
        } else {
            store(out, packed);
        }
    }
};

using lanes = avx2_lanes;
using lane_gains = wide_kernels::lane_gains<lanes>;

// fixed_mul of each 32-bit lane of x by its gain: bits 16 to 47 of the product plus 0x8000.
inline __m256i mul16(__m256i x, const lane_gains &g) {
    const __m256i round = _mm256_set1_epi64x(0x8000);
    const __m256i even = _mm256_add_epi64(_mm256_mul_epi32(x, g.even), round);
    const __m256i odd = _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), g.odd), round);
    return _mm256_blend_epi32(_mm256_srli_epi64(even, 16), _mm256_slli_epi64(odd, 16), 0xAA);
}

// The low 16 bits of each lane, sign-extended, so that a signed pack keeps them unchanged.
inline __m256i low16(__m256i v) {
    return _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
}

// Eight samples sign-extended to 32-bit lanes.
inline __m256i load_8x16(const int16_t *p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// 32-bit lanes packed to 16 bits in order (the pack works per 128-bit half).
inline __m256i pack16(__m256i a, __m256i b) {
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// The effect value of eight samples: fixed_mul(gain, s * 256) in 32-bit lanes.
inline __m256i effect_values(const int16_t *samples, const lane_gains &g) {
    return mul16(_mm256_slli_epi32(load_8x16(samples), 8), g);
}

void mix_s16_le_avx2(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const lane_gains g = wide_kernels::make_gains<lanes>(gain, gain);
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8, samples += 8, out += 32) {
        // w = the low 16 bits of v >> 8, on both channels of its frame; saturating adds clamp.
        const __m256i w = low16(_mm256_srai_epi32(effect_values(samples, g), 8));
        const __m256i both = _mm256_or_si256(_mm256_and_si256(w, low), _mm256_slli_epi32(w, 16));
        lanes::store(out, _mm256_adds_epi16(lanes::load(out), both));
    }
    mix_s16_le_c(out, samples, count - k, gain);
}

void mix_s24_le_avx2(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const lane_gains g = wide_kernels::make_gains<lanes>(gain, gain);
    const __m256i first = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i second = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8, samples += 8, out += 64) {
        const __m256i v = effect_values(samples, g);
        lanes::store(out,
                     _mm256_add_epi32(lanes::load(out), _mm256_permutevar8x32_epi32(v, first)));
        lanes::store(out + 32, _mm256_add_epi32(lanes::load(out + 32),
                                                _mm256_permutevar8x32_epi32(v, second)));
    }
    mix_s24_le_c(out, samples, count - k, gain);
}

// v * 256 in each lane, clamped to the 32-bit range.
inline __m256i scale32(__m256i v) {
    const __m256i above = _mm256_cmpgt_epi32(v, _mm256_set1_epi32(0x7FFFFF));
    const __m256i below = _mm256_cmpgt_epi32(_mm256_set1_epi32(-0x800000), v);
    const __m256i shifted = _mm256_slli_epi32(v, 8);
    return _mm256_blendv_epi8(_mm256_blendv_epi8(shifted, _mm256_set1_epi32(INT32_MAX), above),
                              _mm256_set1_epi32(INT32_MIN), below);
}

// a + b in each lane, clamped to the 32-bit range: a sum that overflowed has the sign opposite
// to both operands', and takes the limit on the side of a's sign.
inline __m256i adds32(__m256i a, __m256i b) {
    const __m256i sum = _mm256_add_epi32(a, b);
    const __m256i over = _mm256_and_si256(_mm256_xor_si256(sum, a), _mm256_xor_si256(sum, b));
    const __m256i limit = _mm256_xor_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(INT32_MAX));
    return _mm256_castps_si256(_mm256_blendv_ps(
        _mm256_castsi256_ps(sum), _mm256_castsi256_ps(limit), _mm256_castsi256_ps(over)));
}

void mix_s32_le_avx2(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const lane_gains g = wide_kernels::make_gains<lanes>(gain, gain);
    const __m256i first = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i second = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8, samples += 8, out += 64) {
        const __m256i v = scale32(effect_values(samples, g));
        lanes::store(out, adds32(lanes::load(out), _mm256_permutevar8x32_epi32(v, first)));
        lanes::store(out + 32,
                     adds32(lanes::load(out + 32), _mm256_permutevar8x32_epi32(v, second)));
    }
    mix_s32_le_c(out, samples, count - k, gain);
}

void gain_s16_avx2(int16_t *samples, uint32_t frames, int32_t lgain, int32_t rgain) {
    const lane_gains g = wide_kernels::make_gains<lanes>(lgain, rgain);
    uint32_t i = 0;
    for (; i + 8 <= frames; i += 8, samples += 16) {
        const __m256i a = low16(mul16(load_8x16(samples), g));
        const __m256i b = low16(mul16(load_8x16(samples + 8), g));
        lanes::store(samples, pack16(a, b));
    }
    gain_s16_c(samples, frames - i, lgain, rgain);
}

using conversions = wide_kernels::conversion_rows<lanes, kernel_isa::avx2>;

// The packed 24-bit mix has no version here: it comes from the portable rows.
constexpr kernel_row rows[] = {
    conversions::s16_le,
    conversions::s24_le,
    conversions::s24_3le,
    conversions::s32_le,
    {sample_layout::s16_le, kernel_isa::avx2, mix_s16_le_avx2},
    {sample_layout::s24_le, kernel_isa::avx2, mix_s24_le_avx2},
    {sample_layout::s32_le, kernel_isa::avx2, mix_s32_le_avx2},
    {sample_layout::s16_le, kernel_isa::avx2, gain_s16_avx2},
};

}  // namespace

const kernel_row_list kernel_rows_avx2 = {rows, sizeof rows / sizeof rows[0]};
