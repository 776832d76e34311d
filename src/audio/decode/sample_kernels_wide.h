// SPDX-License-Identifier: MIT
#pragma once
// The conversion kernels of the wide x86 sets, written once over the vector width: the AVX2
// file (256-bit vectors) and the AVX-512 file (512-bit) each instantiate them with a lanes
// struct of their own, defined in their unnamed namespace, so that every instance has internal
// linkage and is built with that file's flags only (sample_kernels.h says why that matters).
// For that, everything here is a template over the lanes struct: nothing else may be added.
//
// A lanes struct L has `vec`, `bytes` (one vector's: bytes / 8 frames of the decode FIFO), and
// static functions load, store, set64 (a value in every 64-bit lane), mul32 (the signed 64-bit
// products of the even 32-bit lanes), add64, srli64, slli64, srai32, odd32 (the even 32-bit
// lanes of its first operand and the odd ones of its second), s16_pack (two vectors of
// products to one of S16_LE frames, see below) and store_s24_3 (one vector of products to
// packed 24-bit frames, writing 8 bytes past them unless told `exact`, or where the set can
// mask its store).
//
// The multiply: a left sample times the left gain in the even 32-bit lanes, a right one times
// the right gain in the odd lanes, each product plus 0x8000 in its 64-bit lane, so that bits
// 16 to 47 are fixed_mul's result. The right samples are loaded 4 bytes on, where the multiply
// finds them in the even lanes, which reads 4 bytes after the vector's frames; the last block
// of a run shifts them down instead.

#include <stdint.h>

#include "sample_kernels.h"

namespace wide_kernels {

template <class L>
struct lane_gains {
    typename L::vec even;  // the left gain in the low half of each 64-bit lane
    typename L::vec odd;   // the right gain likewise
};

template <class L>
lane_gains<L> make_gains(int32_t lgain, int32_t rgain) {
    return {L::set64(static_cast<uint32_t>(lgain)), L::set64(static_cast<uint32_t>(rgain))};
}

// The products plus 0x8000 of the frames of one vector at `in`, left ones in `even` and right
// ones in `odd`, each in a 64-bit lane.
template <class L>
struct frame_products {
    typename L::vec even;
    typename L::vec odd;
};

template <class L, bool last>
frame_products<L> mul_round(const uint8_t *in, const lane_gains<L> &g) {
    const typename L::vec round = L::set64(0x8000);
    const typename L::vec x = L::load(in);
    const typename L::vec right = last ? L::srli64(x, 32) : L::load(in + 4);
    return {L::add64(L::mul32(x, g.even), round), L::add64(L::mul32(right, g.odd), round)};
}

// fixed_mul's results of the frames of one vector at `in`, in order.
template <class L, bool last>
typename L::vec products32(const uint8_t *in, const lane_gains<L> &g) {
    const frame_products<L> p = mul_round<L, last>(in, g);
    return L::odd32(L::srli64(p.even, 16), L::slli64(p.odd, 16));
}

// Frames to convert one by one before `in` sits on a vector boundary, where no load splits a
// cache line: for frames on 8-byte boundaries, as in the decode storage, fewer than a vector's;
// none for any other address, which no stepping by frames would align.
template <class L>
uint32_t frames_to_align(const uint8_t *in, uint32_t frames) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(in);
    const uint32_t n =
        (a % 8 != 0) ? 0 : static_cast<uint32_t>((L::bytes - a % L::bytes) % L::bytes / 8);
    return n < frames ? n : frames;
}

// The blocks a run is made of: `frames` frames from `in` to `out` (`out_bytes` a frame); a
// block not marked last needs `after` frames after its own (for its over-read, and for what
// store_s24_3 writes past its frames).
template <class L>
struct s16_block {
    static constexpr uint32_t frames = 2 * L::bytes / 8;
    static constexpr uint32_t out_bytes = 4;
    static constexpr uint32_t after = 1;
    template <bool last>
    static void run(const uint8_t *in, const lane_gains<L> &g, uint8_t *out) {
        const frame_products<L> a = mul_round<L, last>(in, g);
        const frame_products<L> b = mul_round<L, last>(in + L::bytes, g);
        L::store(out, L::s16_pack(a.even, a.odd, b.even, b.odd));
    }
};

// Eight frames of S24_LE (`shift` 8) or S32_LE (`shift` 0): one vector of words each vector
// of frames.
template <class L, int shift>
struct s32_block {
    static constexpr uint32_t frames = 8;
    static constexpr uint32_t out_bytes = 8;
    static constexpr uint32_t after = 1;
    template <bool last>
    static void run(const uint8_t *in, const lane_gains<L> &g, uint8_t *out) {
        for (uint32_t j = 0; j < 64 / L::bytes; ++j) {
            typename L::vec words = products32<L, last>(in + j * L::bytes, g);
            if constexpr (shift != 0)
                words = L::srai32(words, shift);
            L::store(out + j * L::bytes, words);
        }
    }
};

// Eight frames of S24_3LE, 48 bytes.
template <class L>
struct s24_3_block {
    static constexpr uint32_t frames = 8;
    static constexpr uint32_t out_bytes = 6;
    static constexpr uint32_t after = 2;
    template <bool last>
    static void run(const uint8_t *in, const lane_gains<L> &g, uint8_t *out) {
        constexpr uint32_t n = 64 / L::bytes;
        for (uint32_t j = 0; j < n; ++j) {
            const frame_products<L> p = mul_round<L, last>(in + j * L::bytes, g);
            uint8_t *to = out + j * (L::bytes / 8) * 6;
            if (last && j + 1 == n)
                L::template store_s24_3<true>(to, p.even, p.odd);
            else
                L::template store_s24_3<false>(to, p.even, p.odd);
        }
    }
};

// A conversion: the frames before the first vector boundary and those after the last whole
// block go to the scalar reference, the blocks between two at a time, then one, and the last
// block is marked last.
template <class L, class Block, sample_convert_kernel reference>
void convert(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain, uint8_t *out) {
    constexpr uint32_t n = Block::frames;
    constexpr uint32_t in_step = n * 8;
    constexpr uint32_t out_step = n * Block::out_bytes;
    const lane_gains<L> g = make_gains<L>(lgain, rgain);
    const uint32_t peel = frames_to_align<L>(in, frames);
    reference(in, peel, lgain, rgain, out);
    in += peel * 8, out += peel * Block::out_bytes;
    uint32_t i = peel;
    for (; i + 2 * n + Block::after <= frames; i += 2 * n, in += 2 * in_step, out += 2 * out_step) {
        Block::template run<false>(in, g, out);
        Block::template run<false>(in + in_step, g, out + out_step);
    }
    for (; i + n + Block::after <= frames; i += n, in += in_step, out += out_step)
        Block::template run<false>(in, g, out);
    if (i + n <= frames) {
        Block::template run<true>(in, g, out);
        i += n, in += in_step, out += out_step;
    }
    reference(in, frames - i, lgain, rgain, out);
}

// The rows of the conversions, for the lanes struct's set.
template <class L, kernel_isa isa>
struct conversion_rows {
    static constexpr kernel_row s16_le{sample_layout::s16_le, isa,
                                       convert<L, s16_block<L>, convert_s16_le_c>};
    static constexpr kernel_row s24_le{sample_layout::s24_le, isa,
                                       convert<L, s32_block<L, 8>, convert_s24_le_c>};
    static constexpr kernel_row s24_3le{sample_layout::s24_3le, isa,
                                        convert<L, s24_3_block<L>, convert_s24_3le_c>};
    static constexpr kernel_row s32_le{sample_layout::s32_le, isa,
                                       convert<L, s32_block<L, 0>, convert_s32_le_c>};
};

}  // namespace wide_kernels
