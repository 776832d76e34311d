// SPDX-License-Identifier: MIT
#pragma once
// The per-sample kernels of the output path, once per instruction set: conversion of decode
// FIFO frames with per-channel gains, the effects mix and the capture gains. Every variant
// gives the same bytes as the scalar reference (the 16.16 product rounded half up, its low 32
// bits kept, nothing saturated but the 16-bit and 32-bit effect sums). The variant is chosen once,
// from what the processor reports, and the output path calls through the chosen table.
//
// Pointers need no alignment; `frames` and `count` may be any number, 0 included. Nothing is
// read or written beyond the frames or samples given.

#include <stdint.h>

#include <span>

#include "sample_layout.h"

// Converts `frames` frames (two signed 32-bit samples, 8 bytes) read at `in` into `out`, left
// samples with fixed_mul(lgain, .) and right ones with fixed_mul(rgain, .), keeping the top 16
// or 24 bits of each product, or all 32.
using sample_convert_kernel = void (*)(const uint8_t *in, uint32_t frames, int32_t lgain,
                                       int32_t rgain, uint8_t *out);

// Adds effect sample k, scaled by `gain` at 24-bit scale (at 32-bit scale: that value times
// 256), to both channels of frame k of `frames`, for k < count.
using sample_mix_kernel = void (*)(uint8_t *frames, const int16_t *samples, uint32_t count,
                                   int32_t gain);

// Replaces each sample of `frames` interleaved 16-bit stereo frames by the low 16 bits of
// fixed_mul(gain, sample), left with lgain and right with rgain.
using sample_gain16_kernel = void (*)(int16_t *samples, uint32_t frames, int32_t lgain,
                                      int32_t rgain);

struct sample_kernel_table {
    const char *name;  // "scalar", "portable", "sse2", "avx2", "avx512", "neon"
    sample_convert_kernel convert_s16_le;
    sample_convert_kernel convert_s24_le;
    sample_convert_kernel convert_s24_3le;
    sample_convert_kernel convert_s32_le;
    sample_mix_kernel mix_s16_le;   // sums clamped to 16 bits
    sample_mix_kernel mix_s24_le;   // 32-bit words, plain wrapping sums
    sample_mix_kernel mix_s24_3le;  // packed samples, the low 24 bits of the sums kept
    sample_mix_kernel mix_s32_le;   // effect value and sums clamped to 32 bits
    sample_gain16_kernel gain_s16;
};

// The scalar reference and its table.
void convert_s16_le_c(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                      uint8_t *out);
void convert_s24_le_c(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                      uint8_t *out);
void convert_s24_3le_c(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                       uint8_t *out);
void convert_s32_le_c(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                      uint8_t *out);
void mix_s16_le_c(uint8_t *frames, const int16_t *samples, uint32_t count, int32_t gain);
void mix_s24_le_c(uint8_t *frames, const int16_t *samples, uint32_t count, int32_t gain);
void mix_s24_3le_c(uint8_t *frames, const int16_t *samples, uint32_t count, int32_t gain);
void mix_s32_le_c(uint8_t *frames, const int16_t *samples, uint32_t count, int32_t gain);
void gain_s16_c(int16_t *samples, uint32_t frames, int32_t lgain, int32_t rgain);
extern const sample_kernel_table sample_kernels_c;

// Plain C++ conversions quicker than the reference's, on every processor: the scalar path of a
// processor or build without a vector variant.
extern const sample_kernel_table sample_kernels_portable;

// The vectorised variants, where the build has them (each in its own file, built for its
// instruction set; only reached when the processor reports that set).
extern const sample_kernel_table sample_kernels_sse2;
extern const sample_kernel_table sample_kernels_avx2;
extern const sample_kernel_table sample_kernels_neon;
// AVX-512 conversions to S16_LE, S24_LE, S24_3LE and S32_LE; its table takes the rest from
// AVX2.
extern const sample_convert_kernel sample_convert_avx512[4];

// Chooses the best variant this processor runs. Called once at start-up, before the output
// loop; sample_kernels() calls it on first use when nothing has chosen yet.
void sample_kernels_init();

// The chosen table.
const sample_kernel_table &sample_kernels();

// Every variant this build has and this processor can run, the scalar reference first and the
// best last.
std::span<const sample_kernel_table *const> sample_kernel_variants();

// Makes the named variant the chosen one, for benchmarks and tests that compare variants;
// false (and nothing changed) when it is not among sample_kernel_variants().
bool sample_kernels_use(const char *name);

// The conversion kernel of `layout` in `table`; null for sample_layout::none.
sample_convert_kernel sample_convert_for(const sample_kernel_table &table, sample_layout layout);

// The mix kernel of `layout` in `table`; null for sample_layout::none.
sample_mix_kernel sample_mix_for(const sample_kernel_table &table, sample_layout layout);
