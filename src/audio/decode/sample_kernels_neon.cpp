// SPDX-License-Identifier: MIT
// The kernels with NEON on 32-bit ARM, chosen at run time when the kernel reports NEON in the
// auxiliary vector (the armhf baseline does not promise it): this file alone is built with
// -mfpu=neon. vmull_s32 gives the signed 64-bit products; vrshrn_n_s64 adds 0x8000, shifts by
// 16 and keeps the low 32 bits, which is fixed_mul exactly. Tails shorter than a vector go to
// the scalar reference.

#include <arm_neon.h>
#include <stdint.h>

#include "sample_kernels.h"

namespace {

// fixed_mul of x = left, right, left, right by the gains (left, right).
inline int32x4_t mul16(int32x4_t x, int32x2_t gains) {
    return vcombine_s32(vrshrn_n_s64(vmull_s32(vget_low_s32(x), gains), 16),
                        vrshrn_n_s64(vmull_s32(vget_high_s32(x), gains), 16));
}

// Byte loads and stores: no alignment is asked of any pointer.
inline int32x4_t load32(const uint8_t *p) {
    return vreinterpretq_s32_u8(vld1q_u8(p));
}

inline void store32(uint8_t *p, int32x4_t v) {
    vst1q_u8(p, vreinterpretq_u8_s32(v));
}

inline int16x8_t load16(const void *p) {
    return vreinterpretq_s16_u8(vld1q_u8(static_cast<const uint8_t *>(p)));
}

inline void store16(void *p, int16x8_t v) {
    vst1q_u8(static_cast<uint8_t *>(p), vreinterpretq_u8_s16(v));
}

inline int32x2_t make_gains(int32_t lgain, int32_t rgain) {
    const int32_t g[2] = {lgain, rgain};
    return vld1_s32(g);
}

void convert_s16_le_neon(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                         uint8_t *out) {
    const int32x2_t g = make_gains(lgain, rgain);
    uint32_t i = 0;
    for (; i + 4 <= frames; i += 4, in += 32, out += 16) {
        const int16x4_t a = vshrn_n_s32(mul16(load32(in), g), 16);
        const int16x4_t b = vshrn_n_s32(mul16(load32(in + 16), g), 16);
        store16(out, vcombine_s16(a, b));
    }
    convert_s16_le_c(in, frames - i, lgain, rgain, out);
}

void convert_s24_le_neon(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                         uint8_t *out) {
    const int32x2_t g = make_gains(lgain, rgain);
    uint32_t i = 0;
    for (; i + 2 <= frames; i += 2, in += 16, out += 16)
        store32(out, vshrq_n_s32(mul16(load32(in), g), 8));
    convert_s24_le_c(in, frames - i, lgain, rgain, out);
}

void convert_s32_le_neon(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                         uint8_t *out) {
    const int32x2_t g = make_gains(lgain, rgain);
    uint32_t i = 0;
    for (; i + 2 <= frames; i += 2, in += 16, out += 16)
        store32(out, mul16(load32(in), g));
    convert_s32_le_c(in, frames - i, lgain, rgain, out);
}

void convert_s24_3le_neon(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                          uint8_t *out) {
    const int32x2_t g = make_gains(lgain, rgain);
    uint32_t i = 0;
    for (; i + 4 <= frames; i += 4, in += 32, out += 24) {
        // Eight samples split into their bytes 1, 2 and 3, stored interleaved three by three.
        const uint32x4_t a = vreinterpretq_u32_s32(mul16(load32(in), g));
        const uint32x4_t b = vreinterpretq_u32_s32(mul16(load32(in + 16), g));
        const uint16x8_t mid = vcombine_u16(vshrn_n_u32(a, 8), vshrn_n_u32(b, 8));
        const uint16x8_t top = vcombine_u16(vshrn_n_u32(a, 16), vshrn_n_u32(b, 16));
        uint8x8x3_t planes;
        planes.val[0] = vmovn_u16(mid);
        planes.val[1] = vshrn_n_u16(mid, 8);
        planes.val[2] = vshrn_n_u16(top, 8);
        vst3_u8(out, planes);
    }
    convert_s24_3le_c(in, frames - i, lgain, rgain, out);
}

// The effect value of four samples: fixed_mul(gain, s * 256).
inline int32x4_t effect_values(const int16_t *samples, int32x2_t g) {
    const int16x4_t s = vreinterpret_s16_u8(vld1_u8(reinterpret_cast<const uint8_t *>(samples)));
    return mul16(vshlq_n_s32(vmovl_s16(s), 8), g);
}

void mix_s16_le_neon(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const int32x2_t g = make_gains(gain, gain);
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4, samples += 4, out += 16) {
        // w = the low 16 bits of v >> 8, on both channels of its frame; saturating adds clamp.
        const int16x4_t w = vshrn_n_s32(effect_values(samples, g), 8);
        const int16x4x2_t both = vzip_s16(w, w);
        store16(out, vqaddq_s16(load16(out), vcombine_s16(both.val[0], both.val[1])));
    }
    mix_s16_le_c(out, samples, count - k, gain);
}

void mix_s24_le_neon(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const int32x2_t g = make_gains(gain, gain);
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4, samples += 4, out += 32) {
        const int32x4_t v = effect_values(samples, g);
        const int32x4x2_t both = vzipq_s32(v, v);
        store32(out, vaddq_s32(load32(out), both.val[0]));
        store32(out + 16, vaddq_s32(load32(out + 16), both.val[1]));
    }
    mix_s24_le_c(out, samples, count - k, gain);
}

void mix_s32_le_neon(uint8_t *out, const int16_t *samples, uint32_t count, int32_t gain) {
    const int32x2_t g = make_gains(gain, gain);
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4, samples += 4, out += 32) {
        // v * 256 and the sums, each clamped to 32 bits by the saturating shift and adds.
        const int32x4_t v = vqshlq_n_s32(effect_values(samples, g), 8);
        const int32x4x2_t both = vzipq_s32(v, v);
        store32(out, vqaddq_s32(load32(out), both.val[0]));
        store32(out + 16, vqaddq_s32(load32(out + 16), both.val[1]));
    }
    mix_s32_le_c(out, samples, count - k, gain);
}

void gain_s16_neon(int16_t *samples, uint32_t frames, int32_t lgain, int32_t rgain) {
    const int32x2_t g = make_gains(lgain, rgain);
    uint32_t i = 0;
    for (; i + 4 <= frames; i += 4, samples += 8) {
        const int16x8_t s = load16(samples);
        const int16x4_t a = vmovn_s32(mul16(vmovl_s16(vget_low_s16(s)), g));
        const int16x4_t b = vmovn_s32(mul16(vmovl_s16(vget_high_s16(s)), g));
        store16(samples, vcombine_s16(a, b));
    }
    gain_s16_c(samples, frames - i, lgain, rgain);
}

// The packed 24-bit mix has no vector version here: it comes from the portable rows.
constexpr kernel_row rows[] = {
    {sample_layout::s16_le, kernel_isa::neon, convert_s16_le_neon},
    {sample_layout::s24_le, kernel_isa::neon, convert_s24_le_neon},
    {sample_layout::s24_3le, kernel_isa::neon, convert_s24_3le_neon},
    {sample_layout::s32_le, kernel_isa::neon, convert_s32_le_neon},
    {sample_layout::s16_le, kernel_isa::neon, mix_s16_le_neon},
    {sample_layout::s24_le, kernel_isa::neon, mix_s24_le_neon},
    {sample_layout::s32_le, kernel_isa::neon, mix_s32_le_neon},
    {sample_layout::s16_le, kernel_isa::neon, gain_s16_neon},
};

}  // namespace

const kernel_row_list kernel_rows_neon = {rows, sizeof rows / sizeof rows[0]};
