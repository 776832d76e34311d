// SPDX-License-Identifier: MIT
// Every kernel row this build has of an instruction set this processor runs, against the same
// case tables: conversion, effects mix and capture gains, with expected bytes worked out here
// from the 16.16 reference multiply (not from the scalar kernels); a new row is tested here as
// it is added. Lengths below, at and above one
// vector and odd ones hit the tails; inputs and outputs at odd addresses and ending right at
// an inaccessible page (the end of the decode storage) show over-reads and over-writes; gains
// 0, 1, negative, above 1 and at the 32-bit extremes show the rounding and the wrap.

#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/decode/sample_kernels.h"
#include "support/fixed_point.h"
#include "support/guarded_storage.h"

#if defined(VEXO_EMULATED_AVX512)
// The AVX-512 rows over portable intrinsics (support/avx512_emulated.cpp), which run on any
// processor.
extern const kernel_row_list kernel_rows_avx512_emulated;
#endif

// A row as the test names show it: "avx2 S16_LE convert".
void PrintTo(const kernel_row &row, std::ostream *os) {
    static const char *const ops[] = {"convert", "mix", "gain"};
    *os << kernel_isa_name(row.isa) << " " << sample_layout_name(row.layout) << " "
        << ops[static_cast<int>(row.op)];
}

namespace {

using test_support::guarded_storage;
using test_support::reference_mul16;

constexpr sample_layout kLayouts[] = {sample_layout::s16_le, sample_layout::s24_le,
                                      sample_layout::s24_3le, sample_layout::s32_le};

constexpr int32_t kGains[] = {
    0,       0x10000, -0x10000, 0x8000,    1,         -1,       0x18000,
    0x30000, 0x7FFF,  0x10001,  INT32_MAX, INT32_MIN, -0x2C000, 0x12345,
};

// Below, at and above the widest vector (8 frames), and long odd runs.
constexpr uint32_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 253, 1027};

// Full-range samples with the values where rounding and wrapping show mixed in.
std::vector<int32_t> test_samples(size_t n, uint32_t seed) {
    static const int32_t edges[] = {INT32_MIN, INT32_MAX, 0,       -1,       1,
                                    0x8000,    -0x8000,   0x7FFF,  -0x7FFF,  0x18000,
                                    3,         -3,        0x10000, -0x10000, 0x12345678};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (rng() % 3 == 0) ? edges[rng() % std::size(edges)] : any(rng);
    return v;
}

// memcpy that accepts the null data() of an empty vector.
void copy_bytes(void *dst, const void *src, size_t n) {
    if (n > 0)
        memcpy(dst, src, n);
}

void put_le(std::vector<uint8_t> &out, uint32_t v, int bytes) {
    for (int b = 0; b < bytes; ++b)
        out.push_back(static_cast<uint8_t>(v >> (8 * b)));
}

std::vector<uint8_t> expected_conversion(sample_layout layout, const std::vector<int32_t> &in,
                                         int32_t lgain, int32_t rgain) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < in.size(); ++i) {
        const int32_t v = reference_mul16(i % 2 == 0 ? lgain : rgain, in[i]);
        const uint32_t u = static_cast<uint32_t>(v);
        if (layout == sample_layout::s16_le)
            put_le(out, u >> 16, 2);
        else if (layout == sample_layout::s24_le)
            put_le(out, static_cast<uint32_t>(static_cast<int32_t>(u & 0xFFFFFF00u) >> 8), 4);
        else if (layout == sample_layout::s32_le)
            put_le(out, u, 4);
        else
            put_le(out, u >> 8, 3);
    }
    return out;
}

// The rows of one operation: each suite below runs once a row.
std::vector<kernel_row> rows_of(kernel_op op) {
    std::vector<kernel_row> rows;
    for (const kernel_row &row : sample_kernel_rows())
        if (row.op == op)
            rows.push_back(row);
    return rows;
}

#if defined(VEXO_EMULATED_AVX512)
std::vector<kernel_row> emulated_rows_of(kernel_op op) {
    std::vector<kernel_row> rows;
    for (size_t i = 0; i < kernel_rows_avx512_emulated.count; ++i)
        if (kernel_rows_avx512_emulated.rows[i].op == op)
            rows.push_back(kernel_rows_avx512_emulated.rows[i]);
    return rows;
}
#endif

// "avx2_S16_LE".
std::string row_name(const ::testing::TestParamInfo<kernel_row> &info) {
    std::string name =
        std::string(kernel_isa_name(info.param.isa)) + "_" + sample_layout_name(info.param.layout);
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name;
}

class ConvertRow : public ::testing::TestWithParam<kernel_row> {
  protected:
    sample_layout layout() const { return GetParam().layout; }
    sample_convert_kernel convert() const { return GetParam().convert; }
    const char *isa() const { return kernel_isa_name(GetParam().isa); }
};

// Runs one conversion with input and output both ending right at an inaccessible page; guard
// bytes before the output must stay.
std::vector<uint8_t> convert_guarded(sample_convert_kernel convert, sample_layout layout,
                                     const std::vector<int32_t> &in, int32_t lgain, int32_t rgain) {
    const size_t frames = in.size() / 2;
    const size_t out_bytes = frames * sample_layout_frame_bytes(layout);
    guarded_storage src(in.size() * 4);
    copy_bytes(src.data(), in.data(), in.size() * 4);
    guarded_storage dst(out_bytes + 16);
    memset(dst.data(), 0xA5, out_bytes + 16);
    uint8_t *out = dst.data() + 16;
    convert(src.data(), static_cast<uint32_t>(frames), lgain, rgain, out);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(dst.data()[i], 0xA5) << "wrote before the first frame";
    return std::vector<uint8_t>(out, out + out_bytes);
}

TEST_P(ConvertRow, MatchesReference) {
    uint32_t seed = 1;
    ASSERT_NE(convert(), nullptr);
    for (uint32_t frames : kLengths) {
        for (size_t gi = 0; gi < std::size(kGains); ++gi) {
            const int32_t lgain = kGains[gi];
            const int32_t rgain = kGains[(gi + 5) % std::size(kGains)];
            const std::vector<int32_t> in = test_samples(frames * 2, seed++);
            ASSERT_EQ(convert_guarded(convert(), layout(), in, lgain, rgain),
                      expected_conversion(layout(), in, lgain, rgain))
                << isa() << " " << sample_layout_name(layout()) << " frames " << frames << " gains "
                << lgain << " " << rgain;
        }
    }
}

// Frames at odd addresses, as a mapped device area of 6-byte frames puts them, read from an
// odd address too; bytes around the output stay as they were.
TEST_P(ConvertRow, AtUnalignedAddresses) {
    for (size_t shift = 1; shift < 8; shift += 2) {
        for (uint32_t frames : {3u, 8u, 17u, 64u}) {
            const std::vector<int32_t> in = test_samples(frames * 2, 100 + frames + shift);
            std::vector<uint8_t> raw(in.size() * 4 + shift);
            memcpy(raw.data() + shift, in.data(), in.size() * 4);
            const size_t out_bytes = frames * sample_layout_frame_bytes(layout());
            std::vector<uint8_t> out(out_bytes + 2 * shift + 8, 0x5A);
            convert()(raw.data() + shift, frames, 0x9000, -0x11000, out.data() + shift);
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + shift, out.begin() + shift + out_bytes),
                      expected_conversion(layout(), in, 0x9000, -0x11000))
                << isa() << " " << sample_layout_name(layout()) << " shift " << shift;
            for (size_t i = 0; i < out.size(); ++i) {
                const bool outside = i < shift || i >= shift + out_bytes;
                ASSERT_TRUE(!outside || out[i] == 0x5A) << isa() << " wrote outside at " << i;
            }
        }
    }
}

// A chunk that ends exactly at the end of the decode storage (after it, nothing may be read)
// and one that starts at its beginning, as the fill converts a wrapping stretch in two.
TEST_P(ConvertRow, AcrossTheStorageEnd) {
    constexpr uint32_t kStorageFrames = 1000;
    guarded_storage storage(kStorageFrames * 8);
    const std::vector<int32_t> all = test_samples(kStorageFrames * 2, 77);
    memcpy(storage.data(), all.data(), kStorageFrames * 8);
    const uint32_t fb = sample_layout_frame_bytes(layout());
    for (uint32_t tail : {1u, 3u, 7u, 13u}) {
        const uint32_t head = 21;
        std::vector<uint8_t> out((tail + head) * fb);
        convert()(storage.data() + (kStorageFrames - tail) * 8, tail, 0x10000, 0x20000, out.data());
        convert()(storage.data(), head, 0x10000, 0x20000, out.data() + tail * fb);
        std::vector<int32_t> in(all.end() - tail * 2, all.end());
        in.insert(in.end(), all.begin(), all.begin() + head * 2);
        EXPECT_EQ(out, expected_conversion(layout(), in, 0x10000, 0x20000))
            << isa() << " " << sample_layout_name(layout()) << " tail " << tail;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ConvertRow, ::testing::ValuesIn(rows_of(kernel_op::convert)),
                         row_name);
#if defined(VEXO_EMULATED_AVX512)
INSTANTIATE_TEST_SUITE_P(EmulatedRows, ConvertRow,
                         ::testing::ValuesIn(emulated_rows_of(kernel_op::convert)), row_name);
#endif

// ---- Effects mix ----

int channel_bytes(sample_layout layout) {
    return layout == sample_layout::s16_le ? 2 : layout == sample_layout::s24_3le ? 3 : 4;
}

int32_t read_channel(const uint8_t *p, sample_layout layout) {
    uint32_t u = 0;
    const int bytes = channel_bytes(layout);
    for (int b = 0; b < bytes; ++b)
        u |= static_cast<uint32_t>(p[b]) << (8 * b);
    if (bytes == 2)
        return static_cast<int16_t>(u);
    if (bytes == 3)
        return static_cast<int32_t>(u << 8) >> 8;
    return static_cast<int32_t>(u);
}

void write_channel(uint8_t *p, sample_layout layout, int32_t v) {
    const int bytes = channel_bytes(layout);
    for (int b = 0; b < bytes; ++b)
        p[b] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b));
}

int64_t clamp_to(int64_t v, int64_t lo, int64_t hi) {
    return v > hi ? hi : v < lo ? lo : v;
}

// One channel after the mix: 16 bits clamp the sum of the low 16 bits of v >> 8; S24_LE words
// wrap; packed samples keep the low 24 bits of the sum; S32_LE words take v * 256 clamped to
// 32 bits and clamp the sum.
int32_t expected_mix(sample_layout layout, int32_t channel, int32_t gain, int16_t s) {
    const int32_t v = reference_mul16(gain, s * 256);
    if (layout == sample_layout::s16_le) {
        const int32_t sum = channel + static_cast<int16_t>(v >> 8);
        return sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum;
    }
    if (layout == sample_layout::s32_le) {
        const int64_t e = clamp_to(int64_t{v} * 256, INT32_MIN, INT32_MAX);
        return static_cast<int32_t>(clamp_to(channel + e, INT32_MIN, INT32_MAX));
    }
    const uint32_t sum = static_cast<uint32_t>(channel) + static_cast<uint32_t>(v);
    if (layout == sample_layout::s24_le)
        return static_cast<int32_t>(sum);
    return static_cast<int32_t>(sum << 8) >> 8;
}

using MixRow = ::testing::TestWithParam<kernel_row>;

TEST_P(MixRow, MatchesReference) {
    static const int16_t edge_samples[] = {-32768, 32767, 0, 1, -1, 128, -128, 3, -3, 1000};
    std::mt19937 rng(5);
    const sample_layout layout = GetParam().layout;
    const sample_mix_kernel mix = GetParam().mix;
    ASSERT_NE(mix, nullptr);
    const uint32_t fb = sample_layout_frame_bytes(layout);
    const int64_t range = layout == sample_layout::s16_le   ? 32768
                          : layout == sample_layout::s32_le ? int64_t{1} << 31
                                                            : 8388608;
    for (uint32_t count : kLengths) {
        for (const int32_t gain : kGains) {
            std::vector<int16_t> samples(count);
            for (int16_t &s : samples)
                s = rng() % 4 == 0 ? edge_samples[rng() % std::size(edge_samples)]
                                   : static_cast<int16_t>(rng());
            // Channels near full scale as often as not, so that clamps and wraps show.
            std::vector<int32_t> before(2 * count);
            for (int32_t &c : before)
                c = static_cast<int32_t>(
                    rng() % 2 ? static_cast<int64_t>(rng() % (2 * range)) - range
                              : (rng() % 2 ? range - 1 - static_cast<int64_t>(rng() % 64)
                                           : -range + static_cast<int64_t>(rng() % 64)));
            // The word itself wraps (S24_LE) or clamps (S32_LE) at its ends.
            if ((layout == sample_layout::s24_le || layout == sample_layout::s32_le) && count > 1) {
                before[0] = INT32_MAX;
                before[3] = INT32_MIN;
            }
            // The frames end at an inaccessible page and follow guard bytes; odd address.
            guarded_storage buf(count * fb + 17);
            memset(buf.data(), 0xA5, 17);
            uint8_t *frames = buf.data() + 17;
            for (size_t i = 0; i < before.size(); ++i)
                write_channel(frames + i * (fb / 2), layout, before[i]);
            guarded_storage src(count * 2);
            copy_bytes(src.data(), samples.data(), count * 2);
            mix(frames, reinterpret_cast<const int16_t *>(src.data()), count, gain);
            for (size_t i = 0; i < before.size(); ++i)
                ASSERT_EQ(read_channel(frames + i * (fb / 2), layout),
                          expected_mix(layout, before[i], gain, samples[i / 2]))
                    << kernel_isa_name(GetParam().isa) << " " << sample_layout_name(layout)
                    << " count " << count << " gain " << gain << " channel " << i;
            for (int i = 0; i < 17; ++i)
                ASSERT_EQ(buf.data()[i], 0xA5) << "wrote before the first frame";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MixRow, ::testing::ValuesIn(rows_of(kernel_op::mix)), row_name);
#if defined(VEXO_EMULATED_AVX512)
INSTANTIATE_TEST_SUITE_P(EmulatedRows, MixRow,
                         ::testing::ValuesIn(emulated_rows_of(kernel_op::mix)), row_name);
#endif

// ---- Capture gains ----

using GainRow = ::testing::TestWithParam<kernel_row>;

TEST_P(GainRow, MatchesReference) {
    ASSERT_EQ(GetParam().layout, sample_layout::s16_le);
    const sample_gain16_kernel gain = GetParam().gain;
    std::mt19937 rng(9);
    for (uint32_t frames : kLengths) {
        for (size_t gi = 0; gi < std::size(kGains); ++gi) {
            const int32_t lgain = kGains[gi];
            const int32_t rgain = kGains[(gi + 3) % std::size(kGains)];
            std::vector<int16_t> samples(2 * frames);
            for (int16_t &s : samples)
                s = static_cast<int16_t>(rng() % 8 == 0 ? (rng() % 2 ? -32768 : 32767) : rng());
            guarded_storage buf(samples.size() * 2);
            copy_bytes(buf.data(), samples.data(), samples.size() * 2);
            gain(reinterpret_cast<int16_t *>(buf.data()), frames, lgain, rgain);
            for (size_t i = 0; i < samples.size(); ++i) {
                int16_t got;
                memcpy(&got, buf.data() + 2 * i, 2);
                ASSERT_EQ(got, static_cast<int16_t>(
                                   reference_mul16(i % 2 == 0 ? lgain : rgain, samples[i])))
                    << kernel_isa_name(GetParam().isa) << " frames " << frames << " sample " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, GainRow, ::testing::ValuesIn(rows_of(kernel_op::gain)), row_name);
#if defined(VEXO_EMULATED_AVX512)
INSTANTIATE_TEST_SUITE_P(EmulatedRows, GainRow,
                         ::testing::ValuesIn(emulated_rows_of(kernel_op::gain)), row_name);
#endif

// ---- Which rows there are, and which are bound ----

// The row of `op` and `layout` whose function `set` holds; null when none is.
const kernel_row *bound_row(const sample_kernel_set &set, kernel_op op, sample_layout layout) {
    for (const kernel_row &row : sample_kernel_rows()) {
        if (row.op != op || row.layout != layout)
            continue;
        if ((op == kernel_op::convert && row.convert == set.convert) ||
            (op == kernel_op::mix && row.mix == set.mix) ||
            (op == kernel_op::gain && row.gain == set.gain))
            return &row;
    }
    return nullptr;
}

constexpr kernel_op kOps[] = {kernel_op::convert, kernel_op::mix, kernel_op::gain};

TEST(SampleKernelChoice, SetsThisProcessorRuns) {
    std::string names;
    for (const kernel_isa isa : sample_kernel_isas())
        names += std::string(names.empty() ? "" : " ") + kernel_isa_name(isa);
    std::cout << "kernel sets run: " << names << "\n";

    std::vector<std::string> expected = {"scalar", "portable"};
#if !defined(VEXO_SCALAR_KERNELS)
#if defined(__x86_64__)
    expected.push_back("sse2");
    if (__builtin_cpu_supports("avx2"))
        expected.push_back("avx2");
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512bw"))
        expected.push_back("avx512");
#elif defined(__arm__)
    if ((getauxval(AT_HWCAP) & (1u << 12)) != 0)  // HWCAP_NEON
        expected.push_back("neon");
#endif
#endif
    std::vector<std::string> got;
    for (const kernel_isa isa : sample_kernel_isas())
        got.push_back(kernel_isa_name(isa));
    EXPECT_EQ(got, expected);
    // The reference has every operation of every layout (the gains: S16_LE only), and rows
    // come best first.
    const auto rows = sample_kernel_rows();
    for (const sample_layout layout : kLayouts)
        for (const kernel_op op : kOps)
            EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                    [&](const kernel_row &r) {
                                        return r.isa == kernel_isa::scalar && r.op == op &&
                                               r.layout == layout;
                                    }),
                      op != kernel_op::gain || layout == sample_layout::s16_le ? 1 : 0)
                << sample_layout_name(layout);
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_GE(rows[i - 1].isa, rows[i].isa);
}

// Each layout gets, for each operation, the row of the best set that has one (a set without
// a row of it lends the next best); sample_layout::none gets nothing.
TEST(SampleKernelChoice, BestRowOfEachOperationIsBound) {
    sample_kernels_init();
    for (const sample_layout layout : kLayouts) {
        const sample_kernel_set &set = sample_kernels(layout);
        for (const kernel_op op : kOps) {
            const kernel_row *best = nullptr;
            for (const kernel_row &row : sample_kernel_rows())
                if (row.op == op && row.layout == layout &&
                    (best == nullptr || row.isa > best->isa))
                    best = &row;
            const kernel_row *got = bound_row(set, op, layout);
            if (best == nullptr) {
                EXPECT_EQ(got, nullptr) << sample_layout_name(layout);
                continue;
            }
            ASSERT_NE(got, nullptr) << sample_layout_name(layout);
            EXPECT_EQ(got->isa, best->isa) << sample_layout_name(layout);
        }
        EXPECT_NE(set.convert, nullptr);
        EXPECT_NE(set.mix, nullptr);
        EXPECT_EQ(set.gain != nullptr, layout == sample_layout::s16_le);
    }
    const sample_kernel_set &none = sample_kernels(sample_layout::none);
    EXPECT_EQ(none.convert, nullptr);
    EXPECT_EQ(none.mix, nullptr);
    EXPECT_EQ(none.gain, nullptr);
#if defined(VEXO_EXPECT_KERNEL_VARIANT)
    // Where the build knows what the tests run on (the cross build's emulator reports NEON).
    EXPECT_STREQ(kernel_isa_name(sample_kernel_isas().back()), VEXO_EXPECT_KERNEL_VARIANT);
    const kernel_row *convert =
        bound_row(sample_kernels(sample_layout::s16_le), kernel_op::convert, sample_layout::s16_le);
    ASSERT_NE(convert, nullptr);
    EXPECT_STREQ(kernel_isa_name(convert->isa), VEXO_EXPECT_KERNEL_VARIANT);
#endif
}

// A ceiling binds rows of that set or below only; one the processor does not run changes
// nothing.
TEST(SampleKernelChoice, UseBindsOnlyRowsUpToASetThatRuns) {
    sample_kernels_init();
    const sample_kernel_set before = sample_kernels(sample_layout::s16_le);
    for (const kernel_isa isa : {kernel_isa::sse2, kernel_isa::neon, kernel_isa::avx512}) {
        const auto isas = sample_kernel_isas();
        if (std::find(isas.begin(), isas.end(), isa) != isas.end())
            continue;
        EXPECT_FALSE(sample_kernels_use(isa)) << kernel_isa_name(isa);
        EXPECT_EQ(sample_kernels(sample_layout::s16_le).convert, before.convert);
    }
    ASSERT_TRUE(sample_kernels_use(kernel_isa::scalar));
    for (const sample_layout layout : kLayouts) {
        for (const kernel_op op : kOps) {
            const kernel_row *got = bound_row(sample_kernels(layout), op, layout);
            if (op != kernel_op::gain || layout == sample_layout::s16_le) {
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got->isa, kernel_isa::scalar) << sample_layout_name(layout);
            }
        }
    }
    EXPECT_EQ(sample_kernels_bind(sample_layout::s24_le, kernel_isa::scalar).convert,
              convert_s24_le_c);
    sample_kernels_init();
    EXPECT_EQ(sample_kernels(sample_layout::s16_le).convert, before.convert);
    EXPECT_EQ(sample_kernels_bind(sample_layout::s16_le).convert, before.convert);
}

}  // namespace
