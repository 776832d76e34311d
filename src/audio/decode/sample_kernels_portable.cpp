// SPDX-License-Identifier: MIT
// The conversions in plain C++ for processors without a vector variant here (an ARM core
// without NEON, a build with the scalar kernels only), faster than the reference loops: four
// frames a step, each output cut from its product with one shift, and packed 24-bit samples
// leaving in whole words rather than byte by byte; the effects mixes scale in line rather than
// through a call a sample. They give the reference's bytes; the capture gains are the
// reference's own.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "sample_bytes.h"
#include "sample_kernels.h"

namespace {

// fixed_mul(gain, sample) as bits 32 to 63 of a 64-bit word, so that each output takes its
// bits with one shift. With 64-bit registers the gain is moved up 16 bits first, so that the
// product lands there by itself: (gain << 16) * sample + (0x8000 << 16), modulo 2^64, is the
// rounded product moved up 16 bits, whose bits above 47 fall off the top. With 32-bit
// registers a 32 x 32 bit product is cheaper, and the compiler folds the shift into the
// output's.
#if UINTPTR_MAX > 0xFFFFFFFFu
using prepared_gain = uint64_t;

inline prepared_gain prepare(int32_t gain) {
    return static_cast<uint64_t>(static_cast<int64_t>(gain)) << 16;
}

inline uint64_t product_bits(prepared_gain gain, int32_t sample) {
    return gain * static_cast<uint64_t>(static_cast<int64_t>(sample)) + (uint64_t{0x8000} << 16);
}
#else
using prepared_gain = int32_t;

inline prepared_gain prepare(int32_t gain) {
    return gain;
}

inline uint64_t product_bits(prepared_gain gain, int32_t sample) {
    return static_cast<uint64_t>(static_cast<int64_t>(gain) * sample + 0x8000) << 16;
}
#endif

// The FIFO holds the player's 32-bit integers in the host's order.
inline int32_t load_sample(const uint8_t *p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// fixed_mul(gain, sample) >> 16, as the 16 bits an S16_LE device plays.
inline uint32_t to_s16(prepared_gain gain, const uint8_t *in) {
    return static_cast<uint32_t>(product_bits(gain, load_sample(in)) >> 48);
}

// fixed_mul(gain, sample) >> 8, sign-extended from its bit 23 as an S24_LE word holds it.
inline uint32_t to_s24(prepared_gain gain, const uint8_t *in) {
    return static_cast<uint32_t>(static_cast<int64_t>(product_bits(gain, load_sample(in))) >> 40);
}

// fixed_mul(gain, sample) itself, as an S32_LE device plays it.
inline uint32_t to_s32(prepared_gain gain, const uint8_t *in) {
    return static_cast<uint32_t>(product_bits(gain, load_sample(in)) >> 32);
}

// The low 24 bits of fixed_mul(gain, sample) >> 8, in the low 24 bits of the result.
inline uint32_t to_s24_packed(prepared_gain gain, const uint8_t *in) {
    return static_cast<uint32_t>(product_bits(gain, load_sample(in)) >> 40);
}

// Four frames a step (the loop's own counting is then a small part of the work), then frame
// by frame; `frame(in, out)` converts one frame.
constexpr uint32_t STEP = 4;

template <uint32_t OutBytes, typename Frame>
inline void each_frame(const uint8_t *in, uint32_t frames, uint8_t *out, Frame frame) {
    const uint8_t *const end = in + static_cast<size_t>(frames / STEP) * STEP * 8;
    for (; in != end; in += STEP * 8, out += STEP * OutBytes) {
#pragma GCC unroll 4
        for (uint32_t k = 0; k < STEP; ++k)
            frame(in + 8 * k, out + OutBytes * k);
    }
    for (uint32_t k = 0; k < frames % STEP; ++k)
        frame(in + 8 * k, out + OutBytes * k);
}

// A conversion whose samples leave as little-endian words of `Bytes` bytes, cut by `to`.
template <int Bytes, uint32_t (*to)(prepared_gain, const uint8_t *)>
void convert_words(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain, uint8_t *out) {
    const prepared_gain lg = prepare(lgain), rg = prepare(rgain);
    each_frame<2 * Bytes>(in, frames, out, [lg, rg](const uint8_t *i, uint8_t *o) {
        sample_store_le<Bytes>(o, to(lg, i));
        sample_store_le<Bytes>(o + Bytes, to(rg, i + 4));
    });
}

void convert_s24_3le_portable(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                              uint8_t *out) {
    if (frames == 0)
        return;
    const prepared_gain lg = prepare(lgain), rg = prepare(rgain);
    // Each sample leaves in a 4-byte store whose top byte (a zero) the next sample's store
    // overwrites, so only the last frame needs stores of 3 bytes.
    each_frame<6>(in, frames - 1, out, [lg, rg](const uint8_t *i, uint8_t *o) {
        sample_store_le<4>(o, to_s24_packed(lg, i));
        sample_store_le<4>(o + 3, to_s24_packed(rg, i + 4));
    });
    in += static_cast<size_t>(frames - 1) * 8;
    out += static_cast<size_t>(frames - 1) * 6;
    sample_store_le<3>(out, to_s24_packed(lg, in));
    sample_store_le<3>(out + 3, to_s24_packed(rg, in + 4));
}

// effects_scale(gain, sample): the effect sample at 24-bit scale times the gain.
inline int32_t effect_scale(prepared_gain gain, int16_t sample) {
    return static_cast<int32_t>(static_cast<uint32_t>(product_bits(gain, sample * 256) >> 32));
}

inline int16_t clamp16(int32_t v) {
    return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

void mix_s16_le_portable(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const prepared_gain g = prepare(gain);
    for (uint32_t k = 0; k < count; ++k, out += 4) {
        const int32_t w = static_cast<int16_t>(effect_scale(g, samples[k]) >> 8);
        int16_t lr[2];
        memcpy(lr, out, sizeof lr);
        lr[0] = clamp16(lr[0] + w);
        lr[1] = clamp16(lr[1] + w);
        memcpy(out, lr, sizeof lr);
    }
}

// The 24-bit mixes wrap without clamping, in unsigned arithmetic.
void mix_s24_le_portable(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const prepared_gain g = prepare(gain);
    for (uint32_t k = 0; k < count; ++k, out += 8) {
        const uint32_t v = static_cast<uint32_t>(effect_scale(g, samples[k]));
        uint32_t lr[2];
        memcpy(lr, out, sizeof lr);
        lr[0] += v;
        lr[1] += v;
        memcpy(out, lr, sizeof lr);
    }
}

void mix_s24_3le_portable(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const prepared_gain g = prepare(gain);
    for (uint32_t k = 0; k < count; ++k, out += 6) {
        const uint32_t v = static_cast<uint32_t>(effect_scale(g, samples[k]));
        sample_store_le<3>(out, sample_load_le<3>(out) + v);
        sample_store_le<3>(out + 3, sample_load_le<3>(out + 3) + v);
    }
}

// The 32-bit mix clamps the effect value (the 24-bit one times 256) and each sum, in 32-bit
// arithmetic: the overflow test of the add, and the 24-bit range of the value before it is
// moved up, cost less than 64-bit sums on a 32-bit processor.
inline int32_t scale32(int32_t v) {
    if (v > 0x7FFFFF)
        return INT32_MAX;
    if (v < -0x800000)
        return INT32_MIN;
    return static_cast<int32_t>(static_cast<uint32_t>(v) << 8);
}

inline int32_t add32(int32_t a, int32_t b) {
    int32_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return a < 0 ? INT32_MIN : INT32_MAX;
    return sum;
}

void mix_s32_le_portable(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const prepared_gain g = prepare(gain);
    for (uint32_t k = 0; k < count; ++k, out += 8) {
        const int32_t v = scale32(effect_scale(g, samples[k]));
        int32_t lr[2];
        memcpy(lr, out, sizeof lr);
        lr[0] = add32(lr[0], v);
        lr[1] = add32(lr[1], v);
        memcpy(out, lr, sizeof lr);
    }
}

// The capture gains are the reference's: no row.
constexpr kernel_row rows[] = {
    {sample_layout::s16_le, kernel_isa::portable, convert_words<2, to_s16>},
    {sample_layout::s24_le, kernel_isa::portable, convert_words<4, to_s24>},
    {sample_layout::s24_3le, kernel_isa::portable, convert_s24_3le_portable},
    {sample_layout::s32_le, kernel_isa::portable, convert_words<4, to_s32>},
    {sample_layout::s16_le, kernel_isa::portable, mix_s16_le_portable},
    {sample_layout::s24_le, kernel_isa::portable, mix_s24_le_portable},
    {sample_layout::s24_3le, kernel_isa::portable, mix_s24_3le_portable},
    {sample_layout::s32_le, kernel_isa::portable, mix_s32_le_portable},
};

}  // namespace

const kernel_row_list kernel_rows_portable = {rows, sizeof rows / sizeof rows[0]};
