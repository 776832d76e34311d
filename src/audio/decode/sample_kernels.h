// SPDX-License-Identifier: MIT
#pragma once
// The per-sample kernels of the output path as rows: each row says what its function does
// (the operation), to which sample layout and with which instruction set. Every variant gives
// the same bytes as the scalar reference (the 16.16 product rounded half up, its low 32 bits
// kept, nothing saturated but the 16-bit and 32-bit effect sums). A layout's kernels are bound
// once, from what the processor reports, into a sample_kernel_set that the caller holds; the
// output path calls through it, never through the rows.
//
// Pointers need no alignment; `frames` and `count` may be any number, 0 included. Nothing is
// read or written beyond the frames or samples given.
//
// Each instruction set's kernels live in a file of their own, the only one built with that
// set's compiler flags (sample_kernels_<set>.cpp), and export nothing but their row list. The
// linker merges inline functions and template instances of one name from every object into
// one, whichever object it takes it from, so a function built with -mavx2 must never share a
// name with one of the plain build: in those files every function is in an unnamed namespace
// or a template instantiated with a type from one (both have internal linkage: nothing to
// merge), and no non-template inline function of a shared header is called (the row lists are
// constant data, made without running any code). The test unit.kernel_isa_symbols checks their
// objects for any other external or weak symbol.

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "sample_layout.h"

// Converts `frames` frames (two signed 32-bit samples, 8 bytes) read at `in` into `out`, left
// samples with fixed_mul(lgain, .) and right ones with fixed_mul(rgain, .), keeping the top 16
// or 24 bits of each product, or all 32.
using sample_convert_kernel = void (*)(const uint8_t *in, uint32_t frames, int32_t lgain,
                                       int32_t rgain, uint8_t *out);

// Adds effect sample k, scaled by `gain` at 24-bit scale (at 32-bit scale: that value times
// 256), to both channels of frame k of `frames`, for k < count. S16_LE clamps its sums to 16
// bits, S24_LE wraps its 32-bit words, S24_3LE keeps the low 24 bits of the sums and S32_LE
// clamps the effect value and the sums to 32 bits.
using sample_mix_kernel = void (*)(uint8_t *frames, const int16_t *samples, uint32_t count,
                                   int32_t gain);

// Replaces each sample of `frames` interleaved 16-bit stereo frames by the low 16 bits of
// fixed_mul(gain, sample), left with lgain and right with rgain (the capture gains).
using sample_gain16_kernel = void (*)(int16_t *samples, uint32_t frames, int32_t lgain,
                                      int32_t rgain);

// What a row's function does.
enum class kernel_op : uint8_t {
    convert,  // a sample_convert_kernel to the row's layout
    mix,      // a sample_mix_kernel into frames of the row's layout
    gain,     // a sample_gain16_kernel (its layout is S16_LE)
};

// The instruction sets, least preferred first: of the rows for one operation and layout, the
// one of the greatest set the processor runs is bound. scalar is the reference, portable plain
// C++ quicker than it; the others are built only for their architecture.
enum class kernel_isa : uint8_t { scalar, portable, sse2, avx2, avx512, neon };

// "scalar", "portable", "sse2", "avx2", "avx512", "neon".
const char *kernel_isa_name(kernel_isa isa);

struct kernel_row {
    constexpr kernel_row()
        : op(kernel_op::convert),
          layout(sample_layout::none),
          isa(kernel_isa::scalar),
          convert(nullptr) {}
    constexpr kernel_row(sample_layout l, kernel_isa i, sample_convert_kernel f)
        : op(kernel_op::convert), layout(l), isa(i), convert(f) {}
    constexpr kernel_row(sample_layout l, kernel_isa i, sample_mix_kernel f)
        : op(kernel_op::mix), layout(l), isa(i), mix(f) {}
    constexpr kernel_row(sample_layout l, kernel_isa i, sample_gain16_kernel f)
        : op(kernel_op::gain), layout(l), isa(i), gain(f) {}

    kernel_op op;
    sample_layout layout;
    kernel_isa isa;
    union {  // the member that `op` names
        sample_convert_kernel convert;
        sample_mix_kernel mix;
        sample_gain16_kernel gain;
    };
};

// One instruction set's rows, as its file exports them.
struct kernel_row_list {
    const kernel_row *rows;
    size_t count;
};

// The kernels of one layout, bound once: null where the layout has none (sample_layout::none;
// the gains, for any layout but S16_LE).
struct sample_kernel_set {
    sample_convert_kernel convert = nullptr;
    sample_mix_kernel mix = nullptr;
    sample_gain16_kernel gain = nullptr;
};

// The scalar reference, which the vector variants also call for the frames before and after
// their vectors.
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

// The row lists, each in its own file; a list of a set this build lacks is not defined.
extern const kernel_row_list kernel_rows_scalar;    // every operation and layout
extern const kernel_row_list kernel_rows_portable;  // on every processor
extern const kernel_row_list kernel_rows_sse2;      // x86_64
extern const kernel_row_list kernel_rows_avx2;      // x86_64, when cpuid reports AVX2
extern const kernel_row_list kernel_rows_avx512;    // x86_64, AVX-512 F and BW besides
extern const kernel_row_list kernel_rows_neon;      // 32-bit ARM, when HWCAP reports NEON

// Every row this build has of a set this processor runs, the best set first (cpuid on x86,
// the auxiliary vector's HWCAP on ARM, asked once).
std::span<const kernel_row> sample_kernel_rows();

// The sets of those rows, the scalar reference first and the best last.
std::span<const kernel_isa> sample_kernel_isas();

// The kernels of `layout` from the best rows of a set up to `best` (the best this processor
// runs when not given): for each operation the first such row of sample_kernel_rows(). For the
// caller to hold, bound once when the device's format is known, never per period.
sample_kernel_set sample_kernels_bind(sample_layout layout, kernel_isa best);
sample_kernel_set sample_kernels_bind(sample_layout layout);

// The output path's kernels of every layout, bound at start-up, before the output loop, by
// sample_kernels_init() (sample_kernels() binds them on first use when nothing has).
void sample_kernels_init();
const sample_kernel_set &sample_kernels(sample_layout layout);

// Binds every layout's kernels again from the rows of sets up to `best`, for benchmarks and
// fuzz targets that compare variants through the output path; false (and nothing changed)
// when `best` is not among sample_kernel_isas(). sample_kernels_init() binds the best again.
bool sample_kernels_use(kernel_isa best);
