// SPDX-License-Identifier: MIT
// A device without the track's rate: the card offers one rate only, and the backend converts
// the decoded stream to it. What the card records must be speexdsp's conversion of the frames
// the player sent (computed here in one call on the whole stream, which gives the same frames
// as the backend's passes, tests/unit/track_resampler_test.cpp), bit for bit, in the track's
// pitch and length; the conversion is reported once.

#include <math.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/decode/track_resampler.h"
#include "support/messages.h"
#include "support/scenario.h"

using namespace e2e;

namespace {

struct resample_case {
    const char *name;
    uint32_t track_rate;
    uint32_t card_rate;
    const char *formats;
    const char *access;
    const char *size;  // -s, or "" for none
    fmt played;
    const char *gain;  // -g, as the player reads it
    int32_t gain16;    // the same in 16.16
};

void PrintTo(const resample_case &c, std::ostream *os) {
    *os << c.name;
}

// The signed sample of the left channel of frame i of a recording in format f, at 32-bit scale.
double left_at(const std::vector<uint8_t> &rec, fmt f, size_t i) {
    const uint8_t *p = rec.data() + i * frame_bytes(f);
    switch (f) {
        case fmt::s16:
            return static_cast<int16_t>(p[0] | p[1] << 8) * 65536.0;
        case fmt::s24:
            return static_cast<int32_t>(static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) << 8) *
                   1.0;
        case fmt::s24_3:
            return static_cast<int32_t>(static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) << 8) *
                   1.0;
        case fmt::s32:
            return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 |
                                        static_cast<uint32_t>(p[3]) << 24) *
                   1.0;
    }
    return 0;
}

// The frequency of a tone in frames [from, to) of a recording at `rate`, from its rising zero
// crossings (placed between the samples by linear interpolation).
double tone_frequency(const std::vector<uint8_t> &rec, fmt f, size_t from, size_t to,
                      uint32_t rate) {
    double first = -1, last = -1;
    size_t crossings = 0;
    for (size_t i = from; i + 1 < to; ++i) {
        const double a = left_at(rec, f, i), b = left_at(rec, f, i + 1);
        if (a < 0 && b >= 0) {
            const double at = static_cast<double>(i) + a / (a - b);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    return static_cast<double>(crossings - 1) * rate / (last - first);
}

// What the backend plays: the frames sent, with the gain, through speexdsp from a fresh
// stream, silence after them (the player's tail), in the device's format without its leading
// and trailing silence.
std::vector<uint8_t> expected_stream(const std::vector<frame32> &sent, const resample_case &c) {
    std::vector<int32_t> in;
    for (const frame32 &f : sent) {
        in.push_back(reference_mul16(c.gain16, f.l));
        in.push_back(reference_mul16(c.gain16, f.r));
    }
    in.resize(in.size() + 2 * 8192, 0);
    const size_t capacity = in.size() / 2 * c.card_rate / c.track_rate + 64;
    std::vector<int32_t> out(2 * capacity);
    const long made = track_resample_whole(c.track_rate, c.card_rate, in.data(),
                                           static_cast<uint32_t>(in.size() / 2), out.data(),
                                           static_cast<uint32_t>(capacity));
    EXPECT_GT(made, 0);
    std::vector<frame32> frames;
    for (long i = 0; i < made; ++i)
        frames.push_back({out[2 * i], out[2 * i + 1]});
    return trim_zero_frames(convert(frames, c.played, 0x10000, 0x10000), frame_bytes(c.played));
}

class Resampled : public ::testing::TestWithParam<resample_case> {};

TEST_P(Resampled, TheTrackPlaysAtItsPitchAndLengthAsSpeexdspConvertsIt) {
    const resample_case &c = GetParam();
    // Under an emulator (the cross build's tests) the conversion takes a third of each period
    // at real time, as measured by vexo_bench_resample under qemu-arm: the card runs at it.
    const std::string speed = simcard::cross_build() ? "1" : "4";
    simcard::card card("formats=" + std::string(c.formats) + "\naccess=" + c.access +
                       "\nrates=" + std::to_string(c.card_rate) + "\nspeed=" + speed + "\n");
    const size_t frames = c.track_rate;  // one second of a 1 kHz tone
    const std::string dump = card.path("sent-");
    auto run = run_on_card(card,
                           {"--speed", speed, "--write-wav", dump, "-g", c.gain, "--tone",
                            "1000:" + std::to_string(frames) + "f:" + std::to_string(c.track_rate)},
                           backend_options_sized(card, c.size));
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();
    for (const auto &s : run.segments)
        ASSERT_EQ(s.rate, c.card_rate) << run.events;
    ASSERT_FALSE(run.segments.empty()) << run.events;
    ASSERT_EQ(run.segments[0].format, c.played);

    const std::string said = (test_support::message_where(msg::resampling) + " Device plays ") +
                             std::to_string(c.card_rate) + " Hz: " + std::to_string(c.track_rate) +
                             " Hz resampled to it";
    const auto warned = lines_with(run.log(), said);
    EXPECT_EQ(warned.size(), 1u) << run.log();
    for (const auto &line : warned)
        EXPECT_NE(line.find("WARN"), std::string::npos) << line;

    uint32_t rate = 0;
    const auto sent = read_wav32(dump + "0.wav", &rate);
    ASSERT_EQ(rate, c.track_rate);
    ASSERT_EQ(sent.size(), frames);

    const size_t fb = frame_bytes(c.played);
    const auto got = trim_zero_frames(run.recording, fb);
    const auto expected = expected_stream(sent, c);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(first_difference(got, expected, fb), -1);

    // Its length: the track's second at the card's rate, give or take the resampler's filter,
    // which rings for a few frames on each side.
    const double played = static_cast<double>(got.size() / fb);
    EXPECT_NEAR(played, static_cast<double>(c.card_rate), 200.0);

    // Its pitch, within a cent, over the middle of the tone.
    const double hz =
        tone_frequency(got, c.played, got.size() / fb / 10, got.size() / fb * 9 / 10, c.card_rate);
    EXPECT_LT(fabs(1200 * log2(hz / 1000)), 1.0) << hz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(
    Cards, Resampled,
    ::testing::Values(resample_case{"Up44100To48000S24Mmap", 44100, 48000, "S24_LE", "mmap", "24",
                                    fmt::s24, "1", 0x10000},
                      resample_case{"Up44100To48000S16RwHalfGain", 44100, 48000, "S16_LE", "rw", "",
                                    fmt::s16, "0.5", 0x8000},
                      resample_case{"Down48000To44100S243le", 48000, 44100, "S24_3LE", "mmap", "24",
                                    fmt::s24_3, "1", 0x10000},
                      resample_case{"Up44100To48000S32", 44100, 48000, "S32_LE", "mmap", "32",
                                    fmt::s32, "1", 0x10000}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
