// SPDX-License-Identifier: MIT
// Test noise: one random value per frame, added to the left sample only, in the format's own
// width with wrap-around, and nothing written outside the pass.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "test_noise.h"

namespace {

// A scripted random source: hands out the values of `script` in turn and counts the calls.
const std::vector<int> *script;
size_t calls;

int scripted_rng() {
    const int v = (*script)[calls % script->size()];
    ++calls;
    return v;
}

struct layout {
    const char *name;
    snd_pcm_format_t format;
    uint32_t frame_bytes;
    int sample_bytes;
    int64_t step;  // per unit of (r % 256) - 127, from the noise rule of the format
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const layout &c, std::ostream *os) {
    *os << c.name;
}

const layout layouts[] = {
    {"S16_LE", SND_PCM_FORMAT_S16_LE, 4, 2, 128},
    {"S24_3LE", SND_PCM_FORMAT_S24_3LE, 6, 3, 32768},
    {"S24_LE", SND_PCM_FORMAT_S24_LE, 8, 4, 32768},
    {"S32_LE", SND_PCM_FORMAT_S32_LE, 8, 4, 8388608},
};

uint64_t read_le(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int b = 0; b < bytes; ++b)
        v |= static_cast<uint64_t>(p[b]) << (8 * b);
    return v;
}

void write_le(uint8_t *p, int bytes, uint64_t v) {
    for (int b = 0; b < bytes; ++b)
        p[b] = static_cast<uint8_t>(v >> (8 * b));
}

// Random values chosen for their residues mod 256: the extremes 0 and 255, the midpoint 127,
// values above 255, and RAND_MAX.
const std::vector<int> values = {0, 255, 127, 128, 256, 511, 1000003, RAND_MAX, 42, 300, 1, 254};

// Left samples near the top and bottom of each width, so that the noise wraps both ways.
uint64_t start_sample(int i, int sample_bytes) {
    const uint64_t mask = (1ull << (8 * sample_bytes)) - 1;
    const uint64_t top = mask >> 1;  // largest positive value
    const uint64_t picks[] = {0, top, top + 1, mask, 12345, top - 100};
    return picks[i % 6] & mask;
}

class TestNoise : public ::testing::TestWithParam<layout> {};

TEST_P(TestNoise, AddsOneStepToEachLeftSampleWithWrapAround) {
    const layout &l = GetParam();
    // Odd frame count and a guard zone after the pass.
    const uint32_t frames = 29;
    const size_t guard = 32;
    std::vector<uint8_t> buf(frames * l.frame_bytes + guard);
    for (size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
    for (uint32_t i = 0; i < frames; ++i)
        write_le(&buf[i * l.frame_bytes], l.sample_bytes,
                 start_sample(static_cast<int>(i), l.sample_bytes));
    const std::vector<uint8_t> before = buf;

    script = &values;
    calls = 0;
    add_test_noise(buf.data(), frames, sample_layout_for(l.format), scripted_rng);
    EXPECT_EQ(calls, frames);

    const uint64_t mask = (1ull << (8 * l.sample_bytes)) - 1;
    for (uint32_t i = 0; i < frames; ++i) {
        const uint8_t *p = &buf[i * l.frame_bytes];
        const uint64_t orig = read_le(&before[i * l.frame_bytes], l.sample_bytes);
        const int64_t units = static_cast<int64_t>(values[i % values.size()] % 256) - 127;
        const uint64_t expected = (orig + static_cast<uint64_t>(units * l.step)) & mask;
        EXPECT_EQ(read_le(p, l.sample_bytes), expected) << l.name << " frame " << i;
        // The right sample, the rest of the frame, is untouched.
        EXPECT_EQ(0, memcmp(p + l.sample_bytes, &before[i * l.frame_bytes + l.sample_bytes],
                            l.frame_bytes - l.sample_bytes))
            << l.name << " frame " << i;
    }
    EXPECT_EQ(0, memcmp(&buf[frames * l.frame_bytes], &before[frames * l.frame_bytes], guard))
        << l.name << ": written past the pass";
}

TEST_P(TestNoise, OnSilenceTheLeftChannelCarriesNoiseWithinHalfScale) {
    const layout &l = GetParam();
    const uint32_t frames = 257;
    std::vector<uint8_t> buf(frames * l.frame_bytes, 0);
    srand(7);
    add_test_noise(buf.data(), frames, sample_layout_for(l.format), rand);

    // The same sequence from the same seed, recomputed.
    srand(7);
    const int bits = 8 * l.sample_bytes;
    for (uint32_t i = 0; i < frames; ++i) {
        const int64_t units = static_cast<int64_t>(rand() % 256) - 127;
        uint64_t raw = read_le(&buf[i * l.frame_bytes], l.sample_bytes);
        // Sign-extend the stored sample.
        int64_t v = static_cast<int64_t>(raw << (64 - bits)) >> (64 - bits);
        EXPECT_EQ(v, units * l.step) << l.name << " frame " << i;
        EXPECT_GE(v, -127 * l.step);
        EXPECT_LE(v, 128 * l.step);
        EXPECT_EQ(0, v % l.step);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, TestNoise, ::testing::ValuesIn(layouts),
                         [](const ::testing::TestParamInfo<layout> &info) {
                             return std::string(info.param.name).substr(0, 3) +
                                    std::string(info.param.name).substr(4);
                         });

TEST(TestNoiseOther, UnknownFormatsAreLeftAlone) {
    std::vector<uint8_t> buf(64, 0x5A);
    script = &values;
    calls = 0;
    add_test_noise(buf.data(), 8, sample_layout_for(SND_PCM_FORMAT_FLOAT_LE), scripted_rng);
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(buf, std::vector<uint8_t>(64, 0x5A));
}

}  // namespace

// The noise's own generator gives the sequence glibc's rand gives a process that never seeds
// it (the state of seed 1), and starts it over when seeded again; rand's own state is left
// alone.
TEST(TestNoiseGenerator, FollowsTheUnseededRandSequence) {
    test_noise_seed();
    srand(1);  // the state an unseeded process starts from
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(test_noise_rand(), rand()) << "value " << i;
    const int next_rand = rand();
    test_noise_seed();
    srand(1);
    for (int i = 0; i < 5001; ++i)
        test_noise_rand();
    for (int i = 0; i < 5000; ++i)
        rand();
    EXPECT_EQ(rand(), next_rand);
}
