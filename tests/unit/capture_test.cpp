// SPDX-License-Identifier: MIT
// The capture gains: each 16-bit sample becomes the low 16 bits of the 16.16 product, halves
// rounded up, wrapping instead of clamping; left and right take their own gains.

#include <gtest/gtest.h>

#include <vector>

#include "capture.h"

namespace {

struct GainCase {
    int32_t gain;
    int16_t sample;
    int16_t expected;  // worked out by hand: (gain * sample + 0x8000) >> 16, low 16 bits
};

TEST(CaptureGains, Table) {
    const GainCase cases[] = {
        {0x10000, 32767, 32767},  {0x10000, -32768, -32768},
        {0x10000, -5, -5},        {0x8000, 3, 2},
        {0x8000, -3, -1},         {0x8000, 1, 1},
        {0x8000, -1, 0},          {0x20000, 20000, -25536},
        {0x20000, -20000, 25536}, {0, 32767, 0},
        {0, -32768, 0},           {0x4000, 6, 2},
        {-0x10000, 1234, -1234},  {-0x10000, -32768, -32768},  // 32,768 wraps back
        {0x18000, 30000, -20536},
    };
    for (const GainCase &c : cases) {
        // Left with the case's gain and unity on the right, then the other way round: each
        // channel takes its own gain and leaves the other alone.
        int16_t frames[4] = {c.sample, c.sample, c.sample, c.sample};
        capture_apply_gains(frames, 1, c.gain, 0x10000);
        capture_apply_gains(frames + 2, 1, 0x10000, c.gain);
        EXPECT_EQ(frames[0], c.expected) << c.gain << " x " << c.sample;
        EXPECT_EQ(frames[1], c.sample) << c.gain << " x " << c.sample;
        EXPECT_EQ(frames[2], c.sample) << c.gain << " x " << c.sample;
        EXPECT_EQ(frames[3], c.expected) << c.gain << " x " << c.sample;
    }
}

// Exactly `frames` frames are changed, however many follow.
TEST(CaptureGains, StopsAfterTheGivenFrames) {
    std::vector<int16_t> samples(2 * 301);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(i * 37 - 9000);
    std::vector<int16_t> gained = samples;
    capture_apply_gains(gained.data(), 300, 0x8000, 0x20000);
    for (size_t i = 0; i < 600; i += 2) {
        EXPECT_EQ(gained[i], static_cast<int16_t>((samples[i] * 0x8000 + 0x8000) >> 16)) << i;
        EXPECT_EQ(gained[i + 1], static_cast<int16_t>(samples[i + 1] * 2)) << i;
    }
    EXPECT_EQ(gained[600], samples[600]);
    EXPECT_EQ(gained[601], samples[601]);
}

}  // namespace
