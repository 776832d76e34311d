// SPDX-License-Identifier: MIT
// The scalar reference of every sample kernel: plain loops over fixed_mul, which every
// vectorised variant must match byte for byte.

#include <string.h>

#include "decode_priv.h"
#include "effects_mix.h"
#include "sample_bytes.h"
#include "sample_kernels.h"

namespace {

// The FIFO holds the player's own 32-bit integers, in the host's byte order.
inline int32_t load_sample(const uint8_t *p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

int16_t clamp16(int32_t v) {
    if (v > INT16_MAX)
        return INT16_MAX;
    if (v < INT16_MIN)
        return INT16_MIN;
    return static_cast<int16_t>(v);
}

// The packed sample plus v, stored as the low 24 bits of the sum: what an S24_LE device plays
// from the 32-bit word that the s24_le layout produces. The bits above 23 cannot reach the low
// 24 bits of a sum, so the sample needs no sign extension first.
void add24(uint8_t *p, uint32_t v) {
    sample_store_le<3>(p, sample_load_le<3>(p) + v);
}

}  // namespace

void convert_s16_le_c(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                      uint8_t *out) {
    for (uint32_t i = 0; i < frames; ++i, in += 8, out += 4) {
        const int32_t l = fixed_mul(lgain, load_sample(in));
        const int32_t r = fixed_mul(rgain, load_sample(in + 4));
        sample_store_le<2>(out, static_cast<uint32_t>(l >> 16));
        sample_store_le<2>(out + 2, static_cast<uint32_t>(r >> 16));
    }
}

void convert_s24_le_c(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                      uint8_t *out) {
    for (uint32_t i = 0; i < frames; ++i, in += 8, out += 8) {
        const int32_t l = fixed_mul(lgain, load_sample(in));
        const int32_t r = fixed_mul(rgain, load_sample(in + 4));
        sample_store_le<4>(out, static_cast<uint32_t>(l >> 8));
        sample_store_le<4>(out + 4, static_cast<uint32_t>(r >> 8));
    }
}

void convert_s24_3le_c(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                       uint8_t *out) {
    for (uint32_t i = 0; i < frames; ++i, in += 8, out += 6) {
        const int32_t l = fixed_mul(lgain, load_sample(in));
        const int32_t r = fixed_mul(rgain, load_sample(in + 4));
        sample_store_le<3>(out, static_cast<uint32_t>(l) >> 8);
        sample_store_le<3>(out + 3, static_cast<uint32_t>(r) >> 8);
    }
}

void convert_s32_le_c(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                      uint8_t *out) {
    for (uint32_t i = 0; i < frames; ++i, in += 8, out += 8) {
        const int32_t l = fixed_mul(lgain, load_sample(in));
        const int32_t r = fixed_mul(rgain, load_sample(in + 4));
        sample_store_le<4>(out, static_cast<uint32_t>(l));
        sample_store_le<4>(out + 4, static_cast<uint32_t>(r));
    }
}

// Frames may sit at any address (a mapped device area), so samples are moved with memcpy,
// which compiles to plain loads and stores where alignment allows.
void mix_s16_le_c(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    for (uint32_t k = 0; k < count; ++k) {
        const int32_t w = effects_scale16(gain, samples[k]);
        int16_t lr[2];
        memcpy(lr, out, sizeof lr);
        lr[0] = clamp16(lr[0] + w);
        lr[1] = clamp16(lr[1] + w);
        memcpy(out, lr, sizeof lr);
        out += 4;
    }
}

void mix_s24_le_c(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    for (uint32_t k = 0; k < count; ++k) {
        // Unsigned arithmetic: the words wrap as two's complement, without clamping.
        const uint32_t v = static_cast<uint32_t>(effects_scale(gain, samples[k]));
        uint32_t lr[2];
        memcpy(lr, out, sizeof lr);
        lr[0] += v;
        lr[1] += v;
        memcpy(out, lr, sizeof lr);
        out += 8;
    }
}

void mix_s24_3le_c(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t v = static_cast<uint32_t>(effects_scale(gain, samples[k]));
        add24(out, v);
        add24(out + 3, v);
        out += 6;
    }
}

void mix_s32_le_c(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    for (uint32_t k = 0; k < count; ++k) {
        const int32_t v = effects_scale32(gain, samples[k]);
        int32_t lr[2];
        memcpy(lr, out, sizeof lr);
        lr[0] = effects_add32(lr[0], v);
        lr[1] = effects_add32(lr[1], v);
        memcpy(out, lr, sizeof lr);
        out += 8;
    }
}

void gain_s16_c(int16_t *samples, uint32_t frames, int32_t lgain, int32_t rgain) {
    for (uint32_t i = 0; i < frames; ++i) {
        samples[2 * i] = static_cast<int16_t>(fixed_mul(lgain, samples[2 * i]));
        samples[2 * i + 1] = static_cast<int16_t>(fixed_mul(rgain, samples[2 * i + 1]));
    }
}

namespace {

constexpr kernel_row rows[] = {
    {sample_layout::s16_le, kernel_isa::scalar, convert_s16_le_c},
    {sample_layout::s24_le, kernel_isa::scalar, convert_s24_le_c},
    {sample_layout::s24_3le, kernel_isa::scalar, convert_s24_3le_c},
    {sample_layout::s32_le, kernel_isa::scalar, convert_s32_le_c},
    {sample_layout::s16_le, kernel_isa::scalar, mix_s16_le_c},
    {sample_layout::s24_le, kernel_isa::scalar, mix_s24_le_c},
    {sample_layout::s24_3le, kernel_isa::scalar, mix_s24_3le_c},
    {sample_layout::s32_le, kernel_isa::scalar, mix_s32_le_c},
    {sample_layout::s16_le, kernel_isa::scalar, gain_s16_c},
};

}  // namespace

const kernel_row_list kernel_rows_scalar = {rows, sizeof rows / sizeof rows[0]};
