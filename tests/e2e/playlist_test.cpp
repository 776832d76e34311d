// SPDX-License-Identifier: MIT
// Playlists: track boundaries, a rate change with the device reopened, the fade-out at a
// track's end, and the IEC958 copyright status set at every track start.

#include <gtest/gtest.h>
#include <string.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "audio/decode/decode_priv.h"
#include "support/messages.h"
#include "support/scenario.h"

using namespace e2e;

namespace {

std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t from, size_t to) {
    from = std::min(from, v.size());
    to = std::min(to, v.size());
    return std::vector<uint8_t>(v.begin() + static_cast<long>(from),
                                v.begin() + static_cast<long>(to));
}

// The index in `events` of the n-th playback event called name, or -1.
long index_of(const std::vector<simcard::event> &events, const std::string &name, int n = 0) {
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].name == name && events[i].str("stream") == "playback" && n-- == 0)
            return static_cast<long>(i);
    return -1;
}

const size_t a_frames = 44100, b_frames = 24000;

// By default the player lets the old track play out before it marks a boundary at another
// rate, so the recording splits exactly where the tracks meet.
TEST(RateChange, ReopensBetweenTheTracksAndSplitsExactly) {
    simcard::card card(card_settings("S16_LE", "mmap"));
    auto run = run_on_card(
        card, {"--ramp", ramp_arg(a_frames, 44100), "--ramp", ramp_arg(b_frames, 48000, 50000)},
        backend_options(card));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    ASSERT_EQ(run.segments.size(), 2u) << run.events;
    EXPECT_EQ(run.segments[0].rate, 44100u);
    EXPECT_EQ(run.segments[1].rate, 48000u);

    // Drained and closed, then opened again at the new rate.
    auto events = card.events();
    long first = index_of(events, "hw_params"), second = index_of(events, "hw_params", 1);
    long drain = index_of(events, "drain"), close = -1;
    for (long i = first; i >= 0 && i < second; ++i)
        if (events[static_cast<size_t>(i)].name == "close")
            close = i;
    EXPECT_LT(first, drain);
    EXPECT_LT(drain, close);
    EXPECT_LT(close, second);

    auto a = convert(ramp(0, a_frames), fmt::s16, 0x10000, 0x10000);
    auto b = convert(ramp(50000, b_frames), fmt::s16, 0x10000, 0x10000);
    EXPECT_EQ(first_difference(trim_zero_frames(run.segment_bytes(0), 4), a, 4), -1);
    EXPECT_EQ(first_difference(trim_zero_frames(run.segment_bytes(1), 4), b, 4), -1);
    EXPECT_NE(run.result.out.find("num_tracks_started=2"), std::string::npos) << run.result.out;
}

// --gapless writes on across the boundary. The backend does not read past a boundary whose
// track needs another rate: the pass that meets it stops there with silence, the device is
// reopened at the new rate, and the new track plays from its first frame at its own rate,
// without an underrun (the FIFO never ran dry).
TEST(RateChange, GaplessStopsAtTheBoundaryAndTheNewTrackPlaysAtItsRate) {
    simcard::card card(card_settings("S16_LE", "rw"));
    auto run = run_on_card(card,
                           {"--gapless", "--ramp", ramp_arg(a_frames, 44100), "--ramp",
                            ramp_arg(b_frames, 48000, 50000)},
                           backend_options(card));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    ASSERT_EQ(run.segments.size(), 2u) << run.events;
    EXPECT_EQ(run.segments[0].rate, 44100u);
    EXPECT_EQ(run.segments[1].rate, 48000u);
    EXPECT_EQ(first_difference(trim_zero_frames(run.segment_bytes(0), 4),
                               convert(ramp(0, a_frames), fmt::s16, 0x10000, 0x10000), 4),
              -1);
    EXPECT_EQ(first_difference(trim_zero_frames(run.segment_bytes(1), 4),
                               convert(ramp(50000, b_frames), fmt::s16, 0x10000, 0x10000), 4),
              -1);
    EXPECT_EQ(count_of(run.log(), "Audio underrun"), 0) << run.log();
    EXPECT_NE(run.result.out.find("num_tracks_started=2"), std::string::npos) << run.result.out;
}

struct fade_case {
    const char *name;
    uint32_t next_rate;  // the second track's rate
    bool gapless;
    bool single_step;  // the backend falls back to a one-step fade
    const char *card_format = "S24_LE";
    const char *size = "24";  // -s
    fmt format = fmt::s24;    // 8 bytes a frame, as S32_LE
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const fade_case &c, std::ostream *os) {
    *os << c.name;
}

class FadeOut : public ::testing::TestWithParam<fade_case> {};

// A 3-second track with a 1-second fade-out, followed by a 1-second track.
TEST_P(FadeOut, StaircaseOfGainsBeforeTheTrackEnd) {
    const fade_case &c = GetParam();
    const size_t first_frames = 132300, second_frames = c.next_rate;
    const int32_t gain = 0xE000;
    simcard::card card(card_settings(c.card_format, "rw"));
    std::vector<std::string> args = {"-g",     "0xE000",
                                     "--tail", "1000",
                                     "--ramp", ramp_arg(first_frames, 44100),
                                     "--fade", "1000",
                                     "--ramp", ramp_arg(second_frames, c.next_rate, 30000)};
    if (c.gapless)
        args.insert(args.begin(), "--gapless");
    auto run = run_on_card(card, args, backend_options_sized(card, c.size));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    ASSERT_EQ(frame_bytes(c.format), 8u);

    fade_plan plan;
    plan.track_end = static_cast<uint32_t>(first_frames);
    plan.fade_frames = 44100;
    plan.transition_rate = 44100;
    // The player begins a fade of whole seconds 10 s + 2 steps of a tenth before the end, a
    // single-step fade two steps before it.
    plan.lead_frames = c.single_step ? 2 * 4410 : 12 * 4410;
    const bool same_rate = c.next_rate == 44100;
    // Held back at a rate change, the next track is neither marked nor written while the
    // fade runs: only the rest of the first track is buffered.
    const bool held = !same_rate && !c.gapless;
    plan.next_rate = held ? 44100 : c.next_rate;
    // All written before the fade starts: both tracks and the 1-second tail.
    plan.written =
        static_cast<uint32_t>(held ? first_frames : first_frames + second_frames + c.next_rate);

    const size_t start = leading_zero_frames(run.recording, 8);
    auto chunks = chunks_from(run, start);
    std::vector<frame32> input = ramp(0, first_frames);
    if (!held)
        input = concat(input, ramp(30000, second_frames));
    std::vector<int32_t> gains;
    auto expected = convert_with_fade(input, chunks, c.format, gain, gain, plan, &gains);

    // The staircase in the first track: plain gain first, never rising, silent by the track's
    // end; a whole-second fade passes through all its steps, a single-step fade knows only the
    // plain gain and silence.
    size_t covered = 0, i = 0;
    std::set<int32_t> seen;
    for (; i < chunks.size() && covered < first_frames; covered += chunks[i++]) {
        seen.insert(gains[i]);
        if (i > 0) {
            EXPECT_LE(gains[i], gains[i - 1]) << "chunk " << i;
        }
    }
    ASSERT_GT(i, 0u);
    EXPECT_EQ(gains[0], gain);
    if (c.single_step) {
        EXPECT_EQ(seen, (std::set<int32_t>{0, gain}));
    } else {
        EXPECT_EQ(seen.size(), 12u);
    }
    EXPECT_EQ(gains[i - 1], 0);

    if (!same_rate) {
        // Held back or not, the first track ends its device's stream: the pass that meets the
        // boundary stops there (silence after it), and the second track plays whole at its
        // own rate.
        ASSERT_EQ(run.segments.size(), 2u);
        const auto opened_first = run.segment_bytes(0);
        auto first = slice(opened_first, start * 8, (start + first_frames) * 8);
        EXPECT_EQ(first_difference(first, slice(expected, 0, first_frames * 8), 8), -1);
        EXPECT_EQ(drop_zero_frames(
                      slice(opened_first, (start + first_frames) * 8, opened_first.size()), 8)
                      .size(),
                  0u);
        auto second = convert(ramp(30000, second_frames), c.format, gain, gain);
        EXPECT_EQ(first_difference(trim_zero_frames(run.segment_bytes(1), 8), second, 8), -1);
    } else {
        ASSERT_GE(run.recording.size(), (start + input.size()) * 8);
        auto got = slice(run.recording, start * 8, (start + input.size()) * 8);
        EXPECT_EQ(first_difference(got, expected, 8), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FadeOut,
    ::testing::Values(
        // 1 s in tenths: ten steps of 6553 leave 6, the eleventh reaches 0.
        fade_case{"SameRate", 44100, false, false},
        // Another rate pending: the fallback interval, full gain for one step, then silence.
        fade_case{"NextTrackAtAnotherRate", 48000, true, true},
        // Held back at a rate change: only the first track is buffered, which the early start
        // leaves just enough for the whole fade.
        fade_case{"HeldBackRateChange", 48000, false, false},
        // All 32 bits of each faded sample.
        fade_case{"SameRateS32", 44100, false, false, "S32_LE", "32", fmt::s32}),
    [](const auto &info) { return std::string(info.param.name); });

// Channel-status byte 0 after a track start: copyright bit 2 cleared for a protected track
// and set otherwise, pre-emphasis bits 3-5 cleared, the rest kept.
unsigned char status_after(unsigned char old, bool copyright) {
    unsigned char b = copyright ? (old & ~0x04u) : (old | 0x04u);
    return static_cast<unsigned char>(b & ~0x38u);
}

TEST(Iec958, CopyrightStatusFollowsEveryTrackStart) {
    simcard::card card(card_settings("S16_LE", "mmap"));
    snd_aes_iec958_t initial;
    memset(&initial, 0, sizeof initial);
    initial.status[0] = 0x0C;  // no copyright asserted, 50/15 us pre-emphasis
    initial.status[1] = 0x82;
    initial.status[3] = 0x02;
    initial.status[23] = 0x5A;
    initial.subcode[7] = 0x33;
    card.write_iec958(initial);

    const bool protect[] = {true, false, true};
    std::vector<std::string> args;
    for (int i = 0; i < 3; ++i) {
        args.push_back("--ramp");
        args.push_back(ramp_arg(8820, 44100, static_cast<uint32_t>(i) * 10000));
        if (protect[i])
            args.push_back("--copyright");
    }
    auto run = run_on_card(card, args, backend_options(card));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();

    auto lines =
        lines_with(run.log(), test_support::message_where(msg::iec958_status) + " iec958 status: ");
    auto started = lines_with(run.log(), test_support::message_where(msg::track_started) +
                                             " playback started, copyright ");
    ASSERT_EQ(lines.size(), 3u) << run.log();
    ASSERT_EQ(started.size(), 3u) << run.log();
    unsigned char b0 = initial.status[0];
    for (int i = 0; i < 3; ++i) {
        b0 = status_after(b0, protect[i]);
        char want[64];
        snprintf(want, sizeof want, "iec958 status: %02x %02x %02x %02x", b0, initial.status[1],
                 initial.status[2], initial.status[3]);
        EXPECT_NE(lines[static_cast<size_t>(i)].find(want), std::string::npos)
            << lines[static_cast<size_t>(i)] << " wanted " << want;
        EXPECT_NE(started[static_cast<size_t>(i)].find(protect[i] ? "copyright is asserted"
                                                                  : "copyright not asserted"),
                  std::string::npos)
            << started[static_cast<size_t>(i)];
    }
    snd_aes_iec958_t final_value = card.read_iec958();
    snd_aes_iec958_t want = initial;
    want.status[0] = b0;
    EXPECT_EQ(memcmp(&final_value, &want, sizeof want), 0);
}

// A track that ends just as the decode FIFO is full: the boundary of the next track can only
// be marked once one of its frames fits. Marked at once, it would sit at the write offset of a
// full FIFO, which the backend takes as passed at its next pass, counting the next track as
// started while ten seconds of the first were still to play; the player would then end too
// soon. With read/write access every pass is one period, so a first track of a full FIFO's
// frames plus whole periods ends with the FIFO full again while the player keeps it filled.
TEST(TrackBoundary, MarkedOnlyWhenAFrameOfTheTrackFits) {
    simcard::card card(card_settings("S16_LE", "rw"));
    // Long periods (400 ms in four) give the player time to refill after every pass.
    auto backend = backend_options(card);
    for (size_t i = 0; i + 1 < backend.size(); ++i)
        if (backend[i] == "-b")
            backend[i + 1] = "400000";
    const size_t period = 4410;
    const size_t full = DECODE_FIFO_BYTES / DECODE_FRAME_BYTES - 1;
    const size_t first = full + 10 * period, second = 4410;
    auto run = run_on_card(
        card, {"--ramp", ramp_arg(first, 44100), "--ramp", ramp_arg(second, 44100, 7)}, backend);
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();
    ASSERT_EQ(run.segments.size(), 1u) << run.events;
    ASSERT_EQ(run.segments[0].period, period) << run.events;

    const auto want = convert(concat(ramp(0, first), ramp(7, second)), fmt::s16, 0x10000, 0x10000);
    const auto got = trim_zero_frames(run.recording, 4);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(first_difference(got, want, 4), -1);
    EXPECT_NE(run.result.out.find("num_tracks_started=2"), std::string::npos) << run.result.out;
}

}  // namespace
