// SPDX-License-Identifier: MIT
// The conversion kernels with AVX-512 (F and BW), chosen at run time when the processor has
// both: this file alone is built with -mavx512f -mavx512bw. Eight frames a vector; the effects
// mix and the capture gains are those of AVX2, which AVX-512 processors also have. Tails
// shorter than a vector go to the scalar reference.
//
// Everything here but the table is file-local, and no inline function of a shared header is
// used: the linker finds no function built here that it could take for one of the plain build.

// GCC 12's AVX-512 headers start vectors from undefined values, which its optimiser then
// reports as maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>
#include <stdint.h>

#include "sample_kernels.h"

namespace {

struct lane_gains {
    __m512i even;  // the left gain in the low half of each 64-bit lane
    __m512i odd;   // the right gain likewise
};

inline lane_gains make_gains(int32_t lgain, int32_t rgain) {
    return {_mm512_set1_epi64(static_cast<uint32_t>(lgain)),
            _mm512_set1_epi64(static_cast<uint32_t>(rgain))};
}

inline __m512i load(const void *p) {
    return _mm512_loadu_si512(p);
}

// The products plus 0x8000 of the sixteen samples at `in` (eight frames), left ones in `even`
// and right ones in `odd`, each in a 64-bit lane: bits 16 to 47 are fixed_mul's result. The
// right samples are loaded 4 bytes on, which reads 4 bytes after the 64; the `last` block of a
// run shifts them down instead.
struct frame_products {
    __m512i even;
    __m512i odd;
};

template <bool last>
inline frame_products mul_round(const uint8_t *in, const lane_gains &g) {
    const __m512i round = _mm512_set1_epi64(0x8000);
    const __m512i x = load(in);
    const __m512i right = last ? _mm512_srli_epi64(x, 32) : load(in + 4);
    return {_mm512_add_epi64(_mm512_mul_epi32(x, g.even), round),
            _mm512_add_epi64(_mm512_mul_epi32(right, g.odd), round)};
}

// Frames to convert one by one before `in` sits on a 64-byte boundary, where no load splits a
// cache line: at most seven for frames on 8-byte boundaries, as in the decode storage; none
// for any other address.
inline uint32_t frames_to_align(const uint8_t *in, uint32_t frames) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(in);
    const uint32_t n = (a % 8 != 0) ? 0 : static_cast<uint32_t>((64 - a % 64) % 64 / 8);
    return n < frames ? n : frames;
}

// Eight frames of 16-bit samples, each in the upper half of a 64-bit lane.
template <bool last>
inline __m512i s16_frames(const uint8_t *in, const lane_gains &g) {
    const frame_products p = mul_round<last>(in, g);
    return _mm512_mask_blend_epi16(0x88888888u, p.even, _mm512_slli_epi64(p.odd, 16));
}

template <bool last>
inline void s16_block(const uint8_t *in, const lane_gains &g, uint8_t *out) {
    const __m512i odd_words =
        _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512i a = s16_frames<last>(in, g);
    const __m512i b = s16_frames<last>(in + 64, g);
    _mm512_storeu_si512(out, _mm512_permutex2var_epi32(a, odd_words, b));
}

void convert_s16_le_avx512(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                           uint8_t *out) {
    const lane_gains g = make_gains(lgain, rgain);
    const uint32_t peel = frames_to_align(in, frames);
    convert_s16_le_c(in, peel, lgain, rgain, out);
    in += peel * 8, out += peel * 4;
    uint32_t i = peel;
    for (; i + 16 < frames; i += 16, in += 128, out += 64)
        s16_block<false>(in, g, out);
    if (i + 16 <= frames) {
        s16_block<true>(in, g, out);
        i += 16, in += 128, out += 64;
    }
    convert_s16_le_c(in, frames - i, lgain, rgain, out);
}

// fixed_mul's results of the sixteen samples at `in`, in order.
template <bool last>
inline __m512i s32_words(const uint8_t *in, const lane_gains &g) {
    const frame_products p = mul_round<last>(in, g);
    return _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(p.even, 16),
                                   _mm512_slli_epi64(p.odd, 16));
}

template <bool last>
inline __m512i s24_words(const uint8_t *in, const lane_gains &g) {
    return _mm512_srai_epi32(s32_words<last>(in, g), 8);
}

void convert_s24_le_avx512(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                           uint8_t *out) {
    const lane_gains g = make_gains(lgain, rgain);
    const uint32_t peel = frames_to_align(in, frames);
    convert_s24_le_c(in, peel, lgain, rgain, out);
    in += peel * 8, out += peel * 8;
    uint32_t i = peel;
    for (; i + 16 < frames; i += 16, in += 128, out += 128) {
        _mm512_storeu_si512(out, s24_words<false>(in, g));
        _mm512_storeu_si512(out + 64, s24_words<false>(in + 64, g));
    }
    for (; i + 8 < frames; i += 8, in += 64, out += 64)
        _mm512_storeu_si512(out, s24_words<false>(in, g));
    if (i + 8 <= frames) {
        _mm512_storeu_si512(out, s24_words<true>(in, g));
        i += 8, in += 64, out += 64;
    }
    convert_s24_le_c(in, frames - i, lgain, rgain, out);
}

void convert_s32_le_avx512(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                           uint8_t *out) {
    const lane_gains g = make_gains(lgain, rgain);
    const uint32_t peel = frames_to_align(in, frames);
    convert_s32_le_c(in, peel, lgain, rgain, out);
    in += peel * 8, out += peel * 8;
    uint32_t i = peel;
    for (; i + 16 < frames; i += 16, in += 128, out += 128) {
        _mm512_storeu_si512(out, s32_words<false>(in, g));
        _mm512_storeu_si512(out + 64, s32_words<false>(in + 64, g));
    }
    for (; i + 8 < frames; i += 8, in += 64, out += 64)
        _mm512_storeu_si512(out, s32_words<false>(in, g));
    if (i + 8 <= frames) {
        _mm512_storeu_si512(out, s32_words<true>(in, g));
        i += 8, in += 64, out += 64;
    }
    convert_s32_le_c(in, frames - i, lgain, rgain, out);
}

// Eight frames of packed samples, 48 bytes: bytes 3 to 5 of each product gathered at the
// bottom of each 128-bit quarter, left and right taking turns, then the quarters joined.
template <bool last>
inline void s24_3_block(const uint8_t *in, const lane_gains &g, uint8_t *out) {
    const __m512i left = _mm512_broadcast_i32x4(
        _mm_setr_epi8(3, 4, 5, -1, -1, -1, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1));
    const __m512i right = _mm512_broadcast_i32x4(
        _mm_setr_epi8(-1, -1, -1, 3, 4, 5, -1, -1, -1, 11, 12, 13, -1, -1, -1, -1));
    const __m512i words = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15);
    const frame_products p = mul_round<last>(in, g);
    const __m512i quarters =
        _mm512_or_si512(_mm512_shuffle_epi8(p.even, left), _mm512_shuffle_epi8(p.odd, right));
    _mm512_mask_storeu_epi32(out, 0x0FFF, _mm512_permutexvar_epi32(words, quarters));
}

void convert_s24_3le_avx512(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                            uint8_t *out) {
    const lane_gains g = make_gains(lgain, rgain);
    const uint32_t peel = frames_to_align(in, frames);
    convert_s24_3le_c(in, peel, lgain, rgain, out);
    in += peel * 8, out += peel * 6;
    uint32_t i = peel;
    for (; i + 8 < frames; i += 8, in += 64, out += 48)
        s24_3_block<false>(in, g, out);
    if (i + 8 <= frames) {
        s24_3_block<true>(in, g, out);
        i += 8, in += 64, out += 48;
    }
    convert_s24_3le_c(in, frames - i, lgain, rgain, out);
}

}  // namespace

const sample_convert_kernel sample_convert_avx512[4] = {
    convert_s16_le_avx512, convert_s24_le_avx512, convert_s24_3le_avx512, convert_s32_le_avx512};
