// SPDX-License-Identifier: MIT
// The kernels with AVX2, chosen at run time when the processor has it: this file alone is
// built with -mavx2. _mm256_mul_epi32 gives the signed 64-bit products directly. Tails
// shorter than a vector go to the scalar reference.
//
// Everything here but the table is file-local, and no inline function of a shared header is
// used: the linker finds no function built here that it could take for one of the plain build.

#include <immintrin.h>
#include <stdint.h>

#include "sample_kernels.h"

namespace {

// Gains for lanes holding left, right, left, right... samples.
struct lane_gains {
    __m256i even;  // the even lanes' gains, in the low half of each 64-bit lane
    __m256i odd;   // the odd lanes' gains, likewise
};

inline lane_gains make_gains(int32_t lgain, int32_t rgain) {
    return {_mm256_set1_epi64x(static_cast<uint32_t>(lgain)),
            _mm256_set1_epi64x(static_cast<uint32_t>(rgain))};
}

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

inline __m256i load(const void *p) {
    return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}

inline void store(void *p, __m256i v) {
    _mm256_storeu_si256(static_cast<__m256i *>(p), v);
}

// Eight samples sign-extended to 32-bit lanes.
inline __m256i load_8x16(const int16_t *p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// 32-bit lanes packed to 16 bits in order (the pack works per 128-bit half).
inline __m256i pack16(__m256i a, __m256i b) {
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// The products plus 0x8000 of the eight samples at `in` (four frames), left ones in `even`
// and right ones in `odd`, each in a 64-bit lane: bits 16 to 47 are fixed_mul's result. The
// right samples are loaded 4 bytes on, where the multiply finds them in the low halves, which
// reads 4 bytes after the 32; the `last` block of a run shifts them down instead.
struct frame_products {
    __m256i even;
    __m256i odd;
};

template <bool last>
inline frame_products mul_round(const uint8_t *in, const lane_gains &g) {
    const __m256i round = _mm256_set1_epi64x(0x8000);
    const __m256i x = load(in);
    const __m256i right = last ? _mm256_srli_epi64(x, 32) : load(in + 4);
    return {_mm256_add_epi64(_mm256_mul_epi32(x, g.even), round),
            _mm256_add_epi64(_mm256_mul_epi32(right, g.odd), round)};
}

// Four frames of 16-bit samples, each in the upper half of a 64-bit lane: bits 32 to 47 of
// the left product and of the right one side by side.
inline __m256i s16_frames(const frame_products &p) {
    return _mm256_blend_epi16(p.even, _mm256_slli_epi64(p.odd, 16), 0x88);
}

// Eight frames from `in` to `out`.
template <bool last>
inline void s16_block(const uint8_t *in, const lane_gains &g, uint8_t *out) {
    const __m256 a = _mm256_castsi256_ps(s16_frames(mul_round<last>(in, g)));
    const __m256 b = _mm256_castsi256_ps(s16_frames(mul_round<last>(in + 32, g)));
    // The upper halves of both, in order: frames 0 1 4 5 | 2 3 6 7, then 0 to 7.
    const __m256i both = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD));
    store(out, _mm256_permute4x64_epi64(both, 0xD8));
}

// Frames to convert one by one before `in` sits on a 32-byte boundary, where no load of a
// block splits a cache line: at most three for frames on 8-byte boundaries, as in the decode
// storage; none for any other address, which no stepping by frames would align.
inline uint32_t frames_to_align(const uint8_t *in, uint32_t frames) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(in);
    const uint32_t n = (a % 8 != 0) ? 0 : static_cast<uint32_t>((32 - a % 32) % 32 / 8);
    return n < frames ? n : frames;
}

void convert_s16_le_avx2(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                         uint8_t *out) {
    const lane_gains g = make_gains(lgain, rgain);
    const uint32_t peel = frames_to_align(in, frames);
    convert_s16_le_c(in, peel, lgain, rgain, out);
    in += peel * 8, out += peel * 4;
    uint32_t i = peel;
    for (; i + 16 < frames; i += 16, in += 128, out += 64) {
        s16_block<false>(in, g, out);
        s16_block<false>(in + 64, g, out + 32);
    }
    for (; i + 8 < frames; i += 8, in += 64, out += 32)
        s16_block<false>(in, g, out);
    if (i + 8 <= frames) {
        s16_block<true>(in, g, out);
        i += 8, in += 64, out += 32;
    }
    convert_s16_le_c(in, frames - i, lgain, rgain, out);
}

// fixed_mul's results of the eight samples at `in`, in order.
template <bool last>
inline __m256i products32(const uint8_t *in, const lane_gains &g) {
    const frame_products p = mul_round<last>(in, g);
    return _mm256_blend_epi32(_mm256_srli_epi64(p.even, 16), _mm256_slli_epi64(p.odd, 16), 0xAA);
}

template <bool last>
inline void s24_block(const uint8_t *in, const lane_gains &g, uint8_t *out) {
    store(out, _mm256_srai_epi32(products32<last>(in, g), 8));
    store(out + 32, _mm256_srai_epi32(products32<last>(in + 32, g), 8));
}

void convert_s24_le_avx2(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                         uint8_t *out) {
    const lane_gains g = make_gains(lgain, rgain);
    const uint32_t peel = frames_to_align(in, frames);
    convert_s24_le_c(in, peel, lgain, rgain, out);
    in += peel * 8, out += peel * 8;
    uint32_t i = peel;
    for (; i + 16 < frames; i += 16, in += 128, out += 128) {
        s24_block<false>(in, g, out);
        s24_block<false>(in + 64, g, out + 64);
    }
    for (; i + 8 < frames; i += 8, in += 64, out += 64)
        s24_block<false>(in, g, out);
    if (i + 8 <= frames) {
        s24_block<true>(in, g, out);
        i += 8, in += 64, out += 64;
    }
    convert_s24_le_c(in, frames - i, lgain, rgain, out);
}

template <bool last>
inline void s32_block(const uint8_t *in, const lane_gains &g, uint8_t *out) {
    store(out, products32<last>(in, g));
    store(out + 32, products32<last>(in + 32, g));
}

void convert_s32_le_avx2(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                         uint8_t *out) {
    const lane_gains g = make_gains(lgain, rgain);
    const uint32_t peel = frames_to_align(in, frames);
    convert_s32_le_c(in, peel, lgain, rgain, out);
    in += peel * 8, out += peel * 8;
    uint32_t i = peel;
    for (; i + 16 < frames; i += 16, in += 128, out += 128) {
        s32_block<false>(in, g, out);
        s32_block<false>(in + 64, g, out + 64);
    }
    for (; i + 8 < frames; i += 8, in += 64, out += 64)
        s32_block<false>(in, g, out);
    if (i + 8 <= frames) {
        s32_block<true>(in, g, out);
        i += 8, in += 64, out += 64;
    }
    convert_s32_le_c(in, frames - i, lgain, rgain, out);
}

// Four frames of packed samples in the low 24 bytes: bits 24 to 47 of each product (its bytes
// 3 to 5) gathered at the bottom of each 128-bit half, left and right samples taking turns,
// then the two 12-byte halves side by side.
template <bool last>
inline __m256i s24_3_frames(const uint8_t *in, const lane_gains &g) {
    const __m256i left =
        _mm256_setr_epi8(3, 4, 5, -1, -1, -1, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1, 3, 4, 5, -1,
                         -1, -1, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1);
    const __m256i right =
        _mm256_setr_epi8(-1, -1, -1, 3, 4, 5, -1, -1, -1, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1, 3,
                         4, 5, -1, -1, -1, 11, 12, 13, -1, -1, -1, -1);
    const __m256i words = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const frame_products p = mul_round<last>(in, g);
    const __m256i halves =
        _mm256_or_si256(_mm256_shuffle_epi8(p.even, left), _mm256_shuffle_epi8(p.odd, right));
    return _mm256_permutevar8x32_epi32(halves, words);
}

// The 24 bytes of four frames and, unless `exact`, 8 bytes after them.
template <bool exact>
inline void store24(uint8_t *out, __m256i packed) {
    if (exact) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16),
                         _mm256_extracti128_si256(packed, 1));
    } else {
        store(out, packed);
    }
}

void convert_s24_3le_avx2(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                          uint8_t *out) {
    const lane_gains g = make_gains(lgain, rgain);
    const uint32_t peel = frames_to_align(in, frames);
    convert_s24_3le_c(in, peel, lgain, rgain, out);
    in += peel * 8, out += peel * 6;
    uint32_t i = peel;
    // The 8 bytes a store writes past its frames are overwritten by the next store, or by the
    // tail: the loop stops while two frames remain, and the last block stores exactly.
    for (; i + 10 <= frames; i += 8, in += 64, out += 48) {
        store24<false>(out, s24_3_frames<false>(in, g));
        store24<false>(out + 24, s24_3_frames<false>(in + 32, g));
    }
    if (i + 8 <= frames) {
        store24<false>(out, s24_3_frames<true>(in, g));
        store24<true>(out + 24, s24_3_frames<true>(in + 32, g));
        i += 8, in += 64, out += 48;
    }
    convert_s24_3le_c(in, frames - i, lgain, rgain, out);
}

// The effect value of eight samples: fixed_mul(gain, s * 256) in 32-bit lanes.
inline __m256i effect_values(const int16_t *samples, const lane_gains &g) {
    return mul16(_mm256_slli_epi32(load_8x16(samples), 8), g);
}

void mix_s16_le_avx2(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const lane_gains g = make_gains(gain, gain);
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8, samples += 8, out += 32) {
        // w = the low 16 bits of v >> 8, on both channels of its frame; saturating adds clamp.
        const __m256i w = low16(_mm256_srai_epi32(effect_values(samples, g), 8));
        const __m256i both = _mm256_or_si256(_mm256_and_si256(w, low), _mm256_slli_epi32(w, 16));
        store(out, _mm256_adds_epi16(load(out), both));
    }
    mix_s16_le_c(out, samples, count - k, gain);
}

void mix_s24_le_avx2(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const lane_gains g = make_gains(gain, gain);
    const __m256i first = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i second = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8, samples += 8, out += 64) {
        const __m256i v = effect_values(samples, g);
        store(out, _mm256_add_epi32(load(out), _mm256_permutevar8x32_epi32(v, first)));
        store(out + 32, _mm256_add_epi32(load(out + 32), _mm256_permutevar8x32_epi32(v, second)));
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
    const lane_gains g = make_gains(gain, gain);
    const __m256i first = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i second = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8, samples += 8, out += 64) {
        const __m256i v = scale32(effect_values(samples, g));
        store(out, adds32(load(out), _mm256_permutevar8x32_epi32(v, first)));
        store(out + 32, adds32(load(out + 32), _mm256_permutevar8x32_epi32(v, second)));
    }
    mix_s32_le_c(out, samples, count - k, gain);
}

void gain_s16_avx2(int16_t *samples, uint32_t frames, int32_t lgain, int32_t rgain) {
    const lane_gains g = make_gains(lgain, rgain);
    uint32_t i = 0;
    for (; i + 8 <= frames; i += 8, samples += 16) {
        const __m256i a = low16(mul16(load_8x16(samples), g));
        const __m256i b = low16(mul16(load_8x16(samples + 8), g));
        store(samples, pack16(a, b));
    }
    gain_s16_c(samples, frames - i, lgain, rgain);
}

}  // namespace

const sample_kernel_table sample_kernels_avx2 = {
    "avx2",
    convert_s16_le_avx2,
    convert_s24_le_avx2,
    convert_s24_3le_avx2,
    convert_s32_le_avx2,
    mix_s16_le_avx2,
    mix_s24_le_avx2,
    mix_s24_3le_c,
    mix_s32_le_avx2,
    gain_s16_avx2,
};
