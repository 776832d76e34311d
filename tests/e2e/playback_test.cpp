// SPDX-License-Identifier: MIT
// The player and the backend on the simulated card: what the card records must be the decoded
// frames converted by the rules (gains by 16.16 multiply, top bits kept), bit for bit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/messages.h"
#include "support/scenario.h"

using namespace e2e;

namespace {

struct format_case {
    const char *name;
    const char *card_formats;
    const char *card_access;
    const char *size;  // -s, or "" for none
    fmt played;
    const char *access_label;
    bool s24_refused;  // the backend steps from S24_LE to S24_3LE
    bool no_mmap;      // the backend falls back to read/write access
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const format_case &c, std::ostream *os) {
    *os << c.name;
}

class PlaybackFormat : public ::testing::TestWithParam<format_case> {};

TEST_P(PlaybackFormat, RampIsRecordedBitExact) {
    const format_case &c = GetParam();
    simcard::card card(card_settings(c.card_formats, c.card_access));
    const size_t frames = 22050;
    auto run = run_on_card(card, {"--ramp", ramp_arg(frames, 44100, 1000)},
                           backend_options_sized(card, c.size));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    ASSERT_EQ(run.segments.size(), 1u) << run.events;
    EXPECT_EQ(run.segments[0].format, c.played);
    EXPECT_EQ(run.segments[0].access, c.access_label);

    const size_t fb = frame_bytes(c.played);
    auto expected = convert(ramp(1000, frames), c.played, 0x10000, 0x10000);
    auto got = trim_zero_frames(run.recording, fb);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(first_difference(got, expected, fb), -1);

    EXPECT_EQ(count_of(run.log(), test_support::message_where(msg::open_s24_fallback) +
                                      " S24_LE unavailable trying S24_3LE"),
              c.s24_refused ? 1 : 0);
    EXPECT_EQ(count_of(run.log(), test_support::message_where(msg::open_access) +
                                      " Access type not available"),
              c.no_mmap ? 1 : 0);
    // The format taken, once.
    EXPECT_EQ(
        count_of(run.log(), test_support::message_where(msg::format_taken) + " Sample format "), 1)
        << run.log();
    const char *const names[] = {"S16_LE", "S24_LE", "S24_3LE", "S32_LE"};
    EXPECT_EQ(count_of(run.log(), std::string(test_support::message_where(msg::format_taken) +
                                              " Sample format ") +
                                      names[static_cast<int>(c.played)] + "\n"),
              1)
        << run.log();
    EXPECT_EQ(count_of(run.log(), "Audio underrun"), 0) << run.log();
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PlaybackFormat,
    ::testing::Values(
        format_case{"S16Mmap", "S16_LE", "mmap", "", fmt::s16, "MMAP_INTERLEAVED", false, false},
        format_case{"S16Rw", "S16_LE", "rw", "", fmt::s16, "RW_INTERLEAVED", false, true},
        format_case{"S24Mmap", "S24_LE", "mmap", "24", fmt::s24, "MMAP_INTERLEAVED", false, false},
        format_case{"S24Rw", "S24_LE", "rw", "24", fmt::s24, "RW_INTERLEAVED", false, true},
        format_case{"S243leMmap", "S24_3LE", "mmap", "24", fmt::s24_3, "MMAP_INTERLEAVED", true,
                    false},
        format_case{"S243leRw", "S24_3LE", "rw", "24", fmt::s24_3, "RW_INTERLEAVED", true, true},
        // A card with S16_LE and S32_LE only, as many USB DACs are: -s 32 and -s 24 both play
        // S32_LE, all 32 bits of each gained sample.
        format_case{"S32Mmap", "S16_LE,S32_LE", "mmap", "32", fmt::s32, "MMAP_INTERLEAVED", false,
                    false},
        format_case{"S32Rw", "S16_LE,S32_LE", "rw", "32", fmt::s32, "RW_INTERLEAVED", false, true},
        format_case{"S24AskedS32Mmap", "S16_LE,S32_LE", "mmap", "24", fmt::s32, "MMAP_INTERLEAVED",
                    true, false},
        format_case{"S24AskedS32Rw", "S16_LE,S32_LE", "rw", "24", fmt::s32, "RW_INTERLEAVED", true,
                    true},
        // -s 16 on a card without S16_LE.
        format_case{"S16AskedS32Mmap", "S24_3LE,S32_LE", "mmap", "", fmt::s32, "MMAP_INTERLEAVED",
                    false, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct gain_case {
    const char *name;
    const char *lgain;  // as the player reads it
    const char *rgain;
    int32_t l, r;  // the same gains in 16.16
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const gain_case &c, std::ostream *os) {
    *os << c.name;
}

class PlaybackGain : public ::testing::TestWithParam<gain_case> {};

TEST_P(PlaybackGain, ApplyPerChannelWithRoundingAndWrap) {
    const gain_case &c = GetParam();
    simcard::card card(card_settings("S24_LE", "mmap"));
    const size_t frames = 70000;  // the ramp passes full scale in both directions
    auto run = run_on_card(
        card, {"--lgain", c.lgain, "--rgain", c.rgain, "--ramp", ramp_arg(frames, 44100)},
        backend_options(card, true));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    auto expected = trim_zero_frames(convert(ramp(0, frames), fmt::s24, c.l, c.r), 8);
    auto got = trim_zero_frames(run.recording, 8);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(first_difference(got, expected, 8), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Gains, PlaybackGain,
    ::testing::Values(gain_case{"Half", "0.5", "0.5", 0x8000, 0x8000},
                      gain_case{"LeftOnly", "1", "0", 0x10000, 0},
                      gain_case{"InvertedAndQuiet", "-1", "0x1999", -0x10000, 0x1999},
                      gain_case{"AboveUnityWraps", "1.5", "0x20000", 0x18000, 0x20000}),
    [](const auto &info) { return std::string(info.param.name); });

// A recording from the system's sounds: 48 kHz mono 16-bit, so the player asks for 48 kHz
// before the first frame plays and duplicates the channel.
TEST(RealAudio, SpeechFilePlaysAtItsRateOnBothChannels) {
    const std::string wav = "/usr/share/sounds/alsa/Front_Center.wav";
    if (access(wav.c_str(), R_OK) != 0)
        GTEST_SKIP() << wav << " is not installed";
    simcard::card card(card_settings("S16_LE", "mmap"));
    const std::string dump = card.path("sent-");
    auto run = run_on_card(card, {"--write-wav", dump, "-g", "0.75", wav}, backend_options(card));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();

    uint32_t rate = 0;
    auto sent = read_wav32(dump + "0.wav", &rate);
    ASSERT_EQ(rate, 48000u);
    ASSERT_GT(sent.size(), 10000u);
    for (const auto &f : sent)
        ASSERT_EQ(f.l, f.r);  // mono on both channels

    // The output opens at 44,100 Hz and plays silence until it is reopened at 48 kHz.
    ASSERT_EQ(run.segments.size(), 2u) << run.events;
    EXPECT_EQ(run.segments[0].rate, 44100u);
    EXPECT_EQ(run.segments[1].rate, 48000u);
    auto first = run.segment_bytes(0);
    EXPECT_EQ(drop_zero_frames(first, 4).size(), 0u);
    auto expected = trim_zero_frames(convert(sent, fmt::s16, 0xC000, 0xC000), 4);
    auto got = trim_zero_frames(run.segment_bytes(1), 4);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(first_difference(got, expected, 4), -1);
    EXPECT_NE(run.result.out.find("num_tracks_started=1"), std::string::npos) << run.result.out;
}

// Frames of silence the backend inserts for a request of `ms`, pass by pass, before the audio.
size_t inserted_silence(uint32_t ms, uint32_t rate, size_t period) {
    size_t total = 0;
    int32_t left = static_cast<int32_t>(ms);
    while (left != 0) {
        size_t n = std::min<size_t>(static_cast<uint32_t>(left) * rate / 1000, period);
        total += n;
        left -= static_cast<int32_t>(n * 1000 / rate);
        if (left <= 1)
            left = 0;
        if (n < period)
            break;  // the audio starts in this pass
    }
    return total;
}

TEST(Timing, InsertedSilencePrecedesTheAudio) {
    simcard::card card(card_settings("S16_LE", "rw"));
    const size_t frames = 13230;
    auto run = run_on_card(card, {"--silence-ms", "100", "--ramp", ramp_arg(frames, 44100)},
                           backend_options(card));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    ASSERT_EQ(run.segments.size(), 1u);
    const size_t period = run.segments[0].period;
    const size_t silence = inserted_silence(100, 44100, period);
    // Before the silence, only whole periods of not-yet-running output.
    const size_t zeros = leading_zero_frames(run.recording, 4);
    ASSERT_GE(zeros, silence);
    EXPECT_EQ((zeros - silence) % period, 0u) << "zeros " << zeros << ", silence " << silence;
    auto expected = convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000);
    auto got = trim_zero_frames(run.recording, 4);
    EXPECT_EQ(first_difference(got, expected, 4), -1);
}

// A ring of small periods (39 frames, under a millisecond each): the silence is used up all
// the same, close to the length asked for, and the audio after it plays whole. The card runs
// at real time to leave the backend its 9.7 ms of ring.
TEST(Timing, InsertedSilenceEndsWithPeriodsShorterThanAMillisecond) {
    simcard::card card("formats=S16_LE\naccess=mmap\nrates=44100,48000\nspeed=1\n");
    const size_t frames = 13230;
    auto run = run_on_card(
        card,
        {"--speed", "1", "--tail", "600", "--silence-ms", "100", "--ramp", ramp_arg(frames, 44100)},
        {"-v", "-d", card.device(), "-b", "9749", "-p", "11", "-f", "1"});
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    ASSERT_EQ(run.segments.size(), 1u);
    ASSERT_EQ(run.segments[0].period, 39u);
    // 100 ms are 4,410 frames; the last millisecond may be dropped.
    EXPECT_GE(leading_zero_frames(run.recording, 4), 4410u - 45u);
    auto expected = convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000);
    auto got = trim_zero_frames(run.recording, 4);
    EXPECT_EQ(first_difference(got, expected, 4), -1);
}

struct skip_case {
    const char *option;
    const char *value;
    size_t skipped;  // frames
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const skip_case &c, std::ostream *os) {
    *os << c.option;
}

class SkipAhead : public ::testing::TestWithParam<skip_case> {};

TEST_P(SkipAhead, DiscardsTheFirstFrames) {
    const skip_case &c = GetParam();
    simcard::card card(card_settings("S16_LE", "mmap"));
    const size_t frames = 22050;
    auto run = run_on_card(card, {c.option, c.value, "--ramp", ramp_arg(frames, 44100)},
                           backend_options(card));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    auto expected = convert(ramp(static_cast<uint32_t>(c.skipped), frames - c.skipped), fmt::s16,
                            0x10000, 0x10000);
    auto got = trim_zero_frames(run.recording, 4);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(first_difference(got, expected, 4), -1);
}

INSTANTIATE_TEST_SUITE_P(Options, SkipAhead,
                         ::testing::Values(skip_case{"--skip-ms", "100", 4410},
                                           // a part of a frame is never skipped
                                           skip_case{"--skip", "8003", 1000}),
                         [](const auto &info) {
                             return std::string(info.param.option + 2) == "skip-ms" ? "Milliseconds"
                                                                                    : "Bytes";
                         });

struct autostart_case {
    const char *threshold;  // tenths of a second
    bool plays;
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const autostart_case &c, std::ostream *os) {
    *os << c.threshold;
}

class Autostart : public ::testing::TestWithParam<autostart_case> {};

// 1 s of audio and 0.2 s of tail are buffered in all; the backend starts only when strictly
// more than the threshold is there.
TEST_P(Autostart, StartsOnlyAboveTheThreshold) {
    const autostart_case &c = GetParam();
    simcard::card card(card_settings("S16_LE", "mmap"));
    auto run = run_on_card(card,
                           {"--autostart", c.threshold, "--tail", "200", "--drain-timeout", "1500",
                            "--ramp", "44100f:44100"},
                           backend_options(card));
    if (c.plays) {
        ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
        auto expected = convert(ramp(0, 44100), fmt::s16, 0x10000, 0x10000);
        EXPECT_EQ(first_difference(trim_zero_frames(run.recording, 4), expected, 4), -1);
    } else {
        EXPECT_EQ(run.result.exit_code(), 1) << run.result.out << run.result.err;
        EXPECT_NE(run.result.err.find("did not play out"), std::string::npos) << run.result.err;
        EXPECT_GT(run.recording.size(), 0u);
        EXPECT_EQ(drop_zero_frames(run.recording, 4).size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, Autostart,
                         ::testing::Values(autostart_case{"10", true}, autostart_case{"12", false}),
                         [](const auto &info) {
                             return std::string("Threshold") + info.param.threshold;
                         });

// A start time 1 s ahead becomes silence inserted before the audio. Wall time passes between
// the request and the start, so only a lower bound is certain.
TEST(Timing, StartTimeDelaysTheAudio) {
    simcard::card card(card_settings("S16_LE", "mmap"));
    auto run =
        run_on_card(card, {"--autostart", "1", "--start-at", "1000", "--ramp", "22050f:44100"},
                    backend_options(card));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    EXPECT_GE(leading_zero_frames(run.recording, 4), 700u * 44100 / 1000);
    auto expected = convert(ramp(0, 22050), fmt::s16, 0x10000, 0x10000);
    EXPECT_EQ(first_difference(trim_zero_frames(run.recording, 4), expected, 4), -1);
}

}  // namespace
