// SPDX-License-Identifier: MIT
// The kernels with SSE2, the x86_64 baseline. SSE2 multiplies 32-bit lanes only unsigned
// (into 64 bits), so the signed product is had from the unsigned one by the usual correction
// of its upper half. Tails shorter than a vector go to the scalar reference.

#include <emmintrin.h>
#include <stdint.h>

#include "sample_kernels.h"

namespace {

// Gains for lanes holding left, right, left, right samples.
struct lane_gains {
    __m128i g;     // the gains
    __m128i g_hi;  // the odd lanes' gains moved to the even lanes
    __m128i neg;   // all ones in the lanes of a negative gain
};

inline lane_gains make_gains(int32_t lgain, int32_t rgain) {
    const __m128i g = _mm_set_epi32(rgain, lgain, rgain, lgain);
    return {g, _mm_srli_epi64(g, 32), _mm_srai_epi32(g, 31)};
}

// fixed_mul of each 32-bit lane of x by its gain: bits 16 to 47 of the product plus 0x8000.
// The unsigned product of the lanes' bit patterns exceeds the signed one by 2^32 times
// (x when the gain is negative, plus the gain when x is negative); bits 16 to 47 therefore
// differ by that correction shifted up 16, modulo 2^32.
inline __m128i mul16(__m128i x, const lane_gains &g) {
    const __m128i round = _mm_set_epi32(0, 0x8000, 0, 0x8000);
    const __m128i even = _mm_add_epi64(_mm_mul_epu32(x, g.g), round);
    const __m128i odd = _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(x, 32), g.g_hi), round);
    const __m128i low_lanes = _mm_set_epi32(0, -1, 0, -1);
    const __m128i u = _mm_or_si128(_mm_and_si128(_mm_srli_epi64(even, 16), low_lanes),
                                   _mm_andnot_si128(low_lanes, _mm_slli_epi64(odd, 16)));
    const __m128i correction =
        _mm_add_epi32(_mm_and_si128(x, g.neg), _mm_and_si128(g.g, _mm_srai_epi32(x, 31)));
    return _mm_sub_epi32(u, _mm_slli_epi32(correction, 16));
}

// The low 16 bits of each lane, sign-extended, so that a signed pack keeps them unchanged.
inline __m128i low16(__m128i v) {
    return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
}

inline __m128i load(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void store(uint8_t *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Four samples sign-extended to 32-bit lanes, from 8 bytes at p.
inline __m128i load_4x16(const int16_t *p) {
    const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    return _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
}

void convert_s16_le_sse2(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                         uint8_t *out) {
    const lane_gains g = make_gains(lgain, rgain);
    uint32_t i = 0;
    for (; i + 4 <= frames; i += 4, in += 32, out += 16) {
        const __m128i a = _mm_srai_epi32(mul16(load(in), g), 16);
        const __m128i b = _mm_srai_epi32(mul16(load(in + 16), g), 16);
        store(out, _mm_packs_epi32(a, b));
    }
    convert_s16_le_c(in, frames - i, lgain, rgain, out);
}

void convert_s24_le_sse2(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                         uint8_t *out) {
    const lane_gains g = make_gains(lgain, rgain);
    uint32_t i = 0;
    for (; i + 2 <= frames; i += 2, in += 16, out += 16)
        store(out, _mm_srai_epi32(mul16(load(in), g), 8));
    convert_s24_le_c(in, frames - i, lgain, rgain, out);
}

void convert_s32_le_sse2(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                         uint8_t *out) {
    const lane_gains g = make_gains(lgain, rgain);
    uint32_t i = 0;
    for (; i + 2 <= frames; i += 2, in += 16, out += 16)
        store(out, mul16(load(in), g));
    convert_s32_le_c(in, frames - i, lgain, rgain, out);
}

void convert_s24_3le_sse2(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                          uint8_t *out) {
    const lane_gains g = make_gains(lgain, rgain);
    const __m128i low_lanes = _mm_set_epi32(0, -1, 0, -1);
    const __m128i low_half = _mm_set_epi32(0, 0, -1, -1);
    uint32_t i = 0;
    for (; i + 2 <= frames; i += 2, in += 16, out += 12) {
        // Bits 8 to 31 of each product, the four 24-bit samples then packed together: each
        // 64-bit lane's upper sample moved down to bit 24, the upper 48 bits down to byte 6.
        const __m128i t = _mm_srli_epi32(mul16(load(in), g), 8);
        const __m128i p = _mm_or_si128(_mm_and_si128(t, low_lanes),
                                       _mm_srli_epi64(_mm_andnot_si128(low_lanes, t), 8));
        const __m128i packed = _mm_or_si128(_mm_and_si128(p, low_half),
                                            _mm_srli_si128(_mm_andnot_si128(low_half, p), 2));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), packed);
        const int32_t top = _mm_cvtsi128_si32(_mm_srli_si128(packed, 8));
        __builtin_memcpy(out + 8, &top, 4);
    }
    convert_s24_3le_c(in, frames - i, lgain, rgain, out);
}

// The effect value of four samples: fixed_mul(gain, s * 256) in 32-bit lanes.
inline __m128i effect_values(const int16_t *samples, const lane_gains &g) {
    return mul16(_mm_slli_epi32(load_4x16(samples), 8), g);
}

void mix_s16_le_sse2(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const lane_gains g = make_gains(gain, gain);
    const __m128i low = _mm_set1_epi32(0xFFFF);
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4, samples += 4, out += 16) {
        // w = the low 16 bits of v >> 8, on both channels of its frame; saturating adds clamp.
        const __m128i w = low16(_mm_srai_epi32(effect_values(samples, g), 8));
        const __m128i both = _mm_or_si128(_mm_and_si128(w, low), _mm_slli_epi32(w, 16));
        store(out, _mm_adds_epi16(load(out), both));
    }
    mix_s16_le_c(out, samples, count - k, gain);
}

void mix_s24_le_sse2(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const lane_gains g = make_gains(gain, gain);
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4, samples += 4, out += 32) {
        const __m128i v = effect_values(samples, g);
        store(out, _mm_add_epi32(load(out), _mm_unpacklo_epi32(v, v)));
        store(out + 16, _mm_add_epi32(load(out + 16), _mm_unpackhi_epi32(v, v)));
    }
    mix_s24_le_c(out, samples, count - k, gain);
}

// v * 256 in each lane, clamped to the 32-bit range.
inline __m128i scale32(__m128i v) {
    const __m128i above = _mm_cmpgt_epi32(v, _mm_set1_epi32(0x7FFFFF));
    const __m128i below = _mm_cmplt_epi32(v, _mm_set1_epi32(-0x800000));
    const __m128i inside = _mm_andnot_si128(_mm_or_si128(above, below), _mm_slli_epi32(v, 8));
    return _mm_or_si128(inside, _mm_or_si128(_mm_and_si128(above, _mm_set1_epi32(INT32_MAX)),
                                             _mm_and_si128(below, _mm_set1_epi32(INT32_MIN))));
}

// a + b in each lane, clamped to the 32-bit range: a sum that overflowed has the sign opposite
// to both operands', and takes the limit on the side of a's sign.
inline __m128i adds32(__m128i a, __m128i b) {
    const __m128i sum = _mm_add_epi32(a, b);
    const __m128i over =
        _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(sum, a), _mm_xor_si128(sum, b)), 31);
    const __m128i limit = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(INT32_MAX));
    return _mm_or_si128(_mm_andnot_si128(over, sum), _mm_and_si128(over, limit));
}

void mix_s32_le_sse2(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const lane_gains g = make_gains(gain, gain);
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4, samples += 4, out += 32) {
        const __m128i v = scale32(effect_values(samples, g));
        store(out, adds32(load(out), _mm_unpacklo_epi32(v, v)));
        store(out + 16, adds32(load(out + 16), _mm_unpackhi_epi32(v, v)));
    }
    mix_s32_le_c(out, samples, count - k, gain);
}

void gain_s16_sse2(int16_t *samples, uint32_t frames, int32_t lgain, int32_t rgain) {
    const lane_gains g = make_gains(lgain, rgain);
    uint32_t i = 0;
    for (; i + 4 <= frames; i += 4, samples += 8) {
        const __m128i a = low16(mul16(load_4x16(samples), g));
        const __m128i b = low16(mul16(load_4x16(samples + 4), g));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(samples), _mm_packs_epi32(a, b));
    }
    gain_s16_c(samples, frames - i, lgain, rgain);
}

// The packed 24-bit mix has no vector version here: it comes from the portable rows.
constexpr kernel_row rows[] = {
    {sample_layout::s16_le, kernel_isa::sse2, convert_s16_le_sse2},
    {sample_layout::s24_le, kernel_isa::sse2, convert_s24_le_sse2},
    {sample_layout::s24_3le, kernel_isa::sse2, convert_s24_3le_sse2},
    {sample_layout::s32_le, kernel_isa::sse2, convert_s32_le_sse2},
    {sample_layout::s16_le, kernel_isa::sse2, mix_s16_le_sse2},
    {sample_layout::s24_le, kernel_isa::sse2, mix_s24_le_sse2},
    {sample_layout::s32_le, kernel_isa::sse2, mix_s32_le_sse2},
    {sample_layout::s16_le, kernel_isa::sse2, gain_s16_sse2},
};

}  // namespace

const kernel_row_list kernel_rows_sse2 = {rows, sizeof rows / sizeof rows[0]};
