// SPDX-License-Identifier: MIT
// Conversion of decode FIFO frames to the four device layouts, checked against a reference
// written here from the rules: the gain product rounded half up and truncated to 32 bits,
// then the top 16 or 24 bits, or all 32, stored little-endian.

#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sample_convert.h"
#include "support/fixed_point.h"

namespace {

using test_support::reference_mul16;

// The bytes one sample takes in the given layout.
std::vector<uint8_t> ref_sample_bytes(sample_layout layout, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    const uint8_t b1 = (u >> 8) & 0xFF, b2 = (u >> 16) & 0xFF, b3 = u >> 24;
    switch (layout) {
        case sample_layout::s16_le:
            return {b2, b3};
        case sample_layout::s24_le:
            return {b1, b2, b3, static_cast<uint8_t>(v < 0 ? 0xFF : 0x00)};
        case sample_layout::s24_3le:
            return {b1, b2, b3};
        case sample_layout::s32_le:
            return {static_cast<uint8_t>(u & 0xFF), b1, b2, b3};
        case sample_layout::none:
            break;
    }
    return {};
}

std::vector<uint8_t> ref_convert(sample_layout layout, const std::vector<int32_t> &in,
                                 int32_t lgain, int32_t rgain) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < in.size(); i += 2) {
        for (uint8_t b : ref_sample_bytes(layout, reference_mul16(lgain, in[i])))
            out.push_back(b);
        for (uint8_t b : ref_sample_bytes(layout, reference_mul16(rgain, in[i + 1])))
            out.push_back(b);
    }
    return out;
}

std::vector<uint8_t> run(sample_layout layout, const std::vector<int32_t> &in, int32_t lgain,
                         int32_t rgain) {
    const uint32_t frames = static_cast<uint32_t>(in.size() / 2);
    std::vector<uint8_t> raw(in.size() * 4);
    memcpy(raw.data(), in.data(), raw.size());
    // One guard byte past the end shows a kernel that writes too far.
    std::vector<uint8_t> out(frames * sample_layout_frame_bytes(layout) + 1, 0xA5);
    convert_frames(layout, raw.data(), frames, lgain, rgain, out.data());
    EXPECT_EQ(out.back(), 0xA5) << "wrote past the last frame";
    out.pop_back();
    return out;
}

constexpr sample_layout kLayouts[] = {sample_layout::s16_le, sample_layout::s24_le,
                                      sample_layout::s24_3le, sample_layout::s32_le};

TEST(SampleConvert, WorkedExamplesAtFullGain) {
    struct Case {
        sample_layout layout;
        int32_t sample;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {sample_layout::s16_le, 0x12345678, {0x34, 0x12}},
        {sample_layout::s24_le, 0x12345678, {0x56, 0x34, 0x12, 0x00}},
        {sample_layout::s24_3le, 0x12345678, {0x56, 0x34, 0x12}},
        {sample_layout::s16_le, static_cast<int32_t>(0xEDCBA988), {0xCB, 0xED}},
        {sample_layout::s24_le, static_cast<int32_t>(0xEDCBA988), {0xA9, 0xCB, 0xED, 0xFF}},
        {sample_layout::s24_3le, static_cast<int32_t>(0xEDCBA988), {0xA9, 0xCB, 0xED}},
        {sample_layout::s32_le, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {sample_layout::s32_le, static_cast<int32_t>(0xEDCBA988), {0x88, 0xA9, 0xCB, 0xED}},
    };
    for (const Case &c : cases) {
        // The same sample on both channels: the right sample follows the left.
        std::vector<uint8_t> want = c.bytes;
        want.insert(want.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(run(c.layout, {c.sample, c.sample}, 0x10000, 0x10000), want)
            << "layout " << static_cast<int>(c.layout) << " sample " << std::hex << c.sample;
    }
    // Half gain on 0x12345678 gives 0x091A2B3C, of which S16_LE keeps 0x091A.
    EXPECT_EQ(run(sample_layout::s16_le, {0x12345678, 0}, 0x8000, 0x10000),
              (std::vector<uint8_t>{0x1A, 0x09, 0x00, 0x00}));
}

TEST(SampleConvert, LayoutFromFormat) {
    EXPECT_EQ(sample_layout_for(SND_PCM_FORMAT_S16_LE), sample_layout::s16_le);
    EXPECT_EQ(sample_layout_for(SND_PCM_FORMAT_S24_LE), sample_layout::s24_le);
    EXPECT_EQ(sample_layout_for(SND_PCM_FORMAT_S24_3LE), sample_layout::s24_3le);
    EXPECT_EQ(sample_layout_for(SND_PCM_FORMAT_S32_LE), sample_layout::s32_le);
    // Any other format has none: no kernel writes it.
    EXPECT_EQ(sample_layout_for(SND_PCM_FORMAT_S24_BE), sample_layout::none);
    EXPECT_EQ(sample_layout_for(SND_PCM_FORMAT_FLOAT_LE), sample_layout::none);
}

// Edge values of the product: halfway rounding both ways, wrap-around of gains above 1.0,
// the most negative sample, zero and negative gains, and gains that differ per channel.
TEST(SampleConvert, GainEdgesMatchReference) {
    struct Case {
        int32_t l, r, lgain, rgain;
    };
    const Case cases[] = {
        {3, -3, 0x8000, 0x8000},                      // halves: 2 and -1
        {0x7FFFFFFF, 0x7FFFFFFF, 0x20000, 0x10000},   // 2.0 wraps
        {INT32_MIN, INT32_MIN, -0x10000, 0x10000},    // -1.0 on the minimum wraps
        {0x40000000, -0x40000000, 0x30000, 0x30000},  // 3.0 wraps both signs
        {0x12345678, 0x12345678, 0, -0x10000},        // mute and inversion
        {0x7FFFFFFF, INT32_MIN, 0x7FFFFFFF, static_cast<int32_t>(0x80000000)},
        {0x00017FFF, -0x00017FFF, 0x10001, 0xFFFF},  // gains a hair off 1.0
        {-1, 1, 0x10000, 0x10000},                   // low bits dropped
        {0x0000FFFF, 0x00008000, 0x10000, 0x18000},
        {0x12345678, static_cast<int32_t>(0xEDCBA988), 0x4000, 0xC000},  // left/right apart
    };
    for (sample_layout layout : kLayouts) {
        for (const Case &c : cases) {
            EXPECT_EQ(run(layout, {c.l, c.r}, c.lgain, c.rgain),
                      ref_convert(layout, {c.l, c.r}, c.lgain, c.rgain))
                << "layout " << static_cast<int>(layout) << " case " << std::hex << c.l << " "
                << c.r << " gains " << c.lgain << " " << c.rgain;
        }
    }
}

// Long and odd-sized runs of random full-range samples; any loop that handles a tail or a
// block of frames differently from the rest shows here.
TEST(SampleConvert, RandomRunsOfOddLengthMatchReference) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int32_t> sample(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int32_t> gain(-0x30000, 0x30000);
    for (uint32_t frames : {1u, 2u, 3u, 7u, 16u, 253u, 1024u, 4097u}) {
        std::vector<int32_t> in(frames * 2);
        for (int32_t &s : in)
            s = sample(rng);
        const int32_t lgain = gain(rng), rgain = gain(rng);
        for (sample_layout layout : kLayouts) {
            EXPECT_EQ(run(layout, in, lgain, rgain), ref_convert(layout, in, lgain, rgain))
                << "layout " << static_cast<int>(layout) << " frames " << frames;
        }
    }
}

TEST(SampleConvert, UnalignedPointers) {
    // The mapped device area of a 6-byte layout puts frames at any byte offset.
    const std::vector<int32_t> in = {0x12345678, -0x12345678, 0x7FFF0000, INT32_MIN};
    std::vector<uint8_t> raw(in.size() * 4 + 1);
    memcpy(raw.data() + 1, in.data(), in.size() * 4);
    for (sample_layout layout : kLayouts) {
        std::vector<uint8_t> out(2 * sample_layout_frame_bytes(layout) + 1);
        convert_frames(layout, raw.data() + 1, 2, 0x9000, 0x11000, out.data() + 1);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()),
                  ref_convert(layout, in, 0x9000, 0x11000));
    }
}

}  // namespace
