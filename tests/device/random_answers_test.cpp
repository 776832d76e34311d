// SPDX-License-Identifier: MIT
// The output loop against a card that answers at random (answers_seed): a pointer in uneven
// steps, so that avail, the mmap grants and the splits at the ring's end vary from call to
// call; now and then a jump of the pointer by up to a ring, which can leave the loop behind it;
// short transfers of playback and capture; a delay with a latency added. What the card
// recorded is every frame the loop was given, in order, bit for bit; the progress the loop
// reports never runs ahead of what the card has played; the loop ends when its player does.

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "support/loop_harness.h"

namespace {

using namespace std::chrono_literals;
using loop_test::count_of;
using loop_test::loop_runner;
using loop_test::loop_setup;

constexpr uint32_t RATE = 44100;
constexpr double SPEED = 4;
constexpr uint32_t FRAMES_QUEUED = 400000;  // decoded frames in the FIFO: 9 s of audio

struct answers_case {
    const char *name;
    const char *card;    // the card's access setting: none (the playback takes mmap), or rw
    const char *access;  // the access the playback takes
    bool loopback;       // the capture of the same card looped through, else decoded audio
    uint64_t seed;
};

void PrintTo(const answers_case &c, std::ostream *os) {
    *os << c.name;
}

const answers_case answers_cases[] = {
    {"DecodedMmapSeed1", "", "MMAP_INTERLEAVED", false, 1},
    {"DecodedMmapSeed2", "", "MMAP_INTERLEAVED", false, 2},
    {"DecodedReadWriteSeed3", "access=rw", "RW_INTERLEAVED", false, 3},
    {"DecodedReadWriteSeed4", "access=rw", "RW_INTERLEAVED", false, 4},
    {"LoopbackMmapSeed5", "", "MMAP_INTERLEAVED", true, 5},
    {"LoopbackReadWriteSeed6", "access=rw", "RW_INTERLEAVED", true, 6},
};

// Decoded frame i: both samples with their low 16 bits clear (so the S16_LE output is exactly
// their top half) and never silent.
void decoded_frame(uint32_t i, int32_t &left, int32_t &right) {
    left = static_cast<int32_t>(((i % 65535) + 1) << 16);
    right = static_cast<int32_t>((((i * 2654435761u) >> 16) | 1) << 16);
}

// The S16_LE frames the card should record for the first `frames` decoded frames.
std::vector<unsigned char> decoded_output(size_t frames) {
    std::vector<unsigned char> out(frames * 4);
    for (uint32_t i = 0; i < frames; ++i) {
        int32_t l, r;
        decoded_frame(i, l, r);
        const auto l16 = static_cast<int16_t>(l >> 16), r16 = static_cast<int16_t>(r >> 16);
        memcpy(&out[4 * i], &l16, 2);
        memcpy(&out[4 * i + 2], &r16, 2);
    }
    return out;
}

// One look at the progress the loop reported.
struct progress {
    uint32_t played;
    uint32_t read_ms;  // the monotonic milliseconds when the count was read
};

class RandomAnswers : public ::testing::TestWithParam<answers_case> {
  protected:
    void SetUp() override { simcard::use_in_process(); }

    simcard::card card_{"speed=4"};
    test_support::decode_region region_{{.across_fork = true}};
    loop_runner runner_{region_, card_.path("loop.log")};
};

TEST_P(RandomAnswers, EveryFrameIsRecordedInOrderAndProgressStaysBehindThePointer) {
    const answers_case &c = GetParam();
    card_.configure("speed=4\n" + std::string(c.card) + "\nanswers_seed=" + std::to_string(c.seed));
    decode_record *d = region_.record();
    loop_setup setup;
    setup.playback_device = card_.device();
    if (c.loopback) {
        d->decode_state = DECODE_LOOPBACK;
        d->capture_lgain = FIXED_ONE;
        d->capture_rgain = FIXED_ONE;
        setup.capture_device = card_.device();
    } else {
        uint8_t *storage = region_.bytes() + DECODE_FIFO_OFFSET;
        for (uint32_t i = 0; i < FRAMES_QUEUED; ++i) {
            int32_t l, r;
            decoded_frame(i, l, r);
            memcpy(storage + 8 * i, &l, 4);
            memcpy(storage + 8 * i + 4, &r, 4);
        }
        d->fifo.wptr = FRAMES_QUEUED * 8;
        d->lgain = d->rgain = FIXED_ONE;
        d->decode_state = DECODE_RUNNING;
    }

    // About 1.5 s of wall time; at least two jumps of the playback pointer in it.
    const size_t want = 260000 * 4;
    std::vector<progress> looks;
    runner_.start(setup);
    const bool reached = runner_.wait_until(
        [&] {
            // The count with the time it was read, which is after the report: the backend
            // writes played_samples before played_timestamp, so a count read between the two
            // would be paired with the report before it.
            const uint32_t played = d->played_samples;
            looks.push_back({played, vexo::monotonic_ms()});
            return loop_test::recorded_bytes(card_) >= want &&
                   card_.events("jump", "playback").size() >= 2;
        },
        20s);
    runner_.kill_player();
    const int rc = runner_.finish(10s);
    EXPECT_TRUE(reached) << runner_.log() << card_.events_text();
    EXPECT_EQ(rc, loop_runner::RETURNED) << runner_.log();

    const auto hw = card_.events("hw_params", "playback");
    ASSERT_EQ(hw.size(), 1u) << card_.events_text();
    EXPECT_EQ(hw[0].str("access"), c.access);
    const auto jumps = card_.events("jump", "playback");
    const auto shorts = card_.events("short", "playback");
    const auto capture_shorts = card_.events("short", "capture");
    const std::string log = runner_.log();
    printf(
        "[ figure ] %zu jumps, %zu underruns, %zu short writes, %zu short reads, %zu late "
        "messages\n",
        jumps.size(), card_.events("underrun", "playback").size(), shorts.size(),
        capture_shorts.size(), count_of(log, "late by "));

    auto rec = card_.recording();
    ASSERT_GE(rec.size(), want);
    size_t capture_overruns = 0;
    if (c.loopback) {
        // A capture overrun comes only from a jump of the capture pointer past its ring (the
        // card logs the jump and the overrun together), or from a loop held up past both rings
        // (a loaded machine, an emulator): then the playback ran empty too, within two rings'
        // wall time of it. A capture read that falls behind by itself overruns alone.
        std::vector<simcard::event> capture;
        for (const auto &e : card_.events())
            if (e.str("stream") == "capture")
                capture.push_back(e);
        const auto playback_underruns = card_.events("underrun", "playback");
        const double two_rings_s = 2 * 4410 / (RATE * SPEED);
        const auto held_up = [&](double t) {
            return std::any_of(
                playback_underruns.begin(), playback_underruns.end(),
                [&](const simcard::event &u) { return fabs(u.time - t) <= two_rings_s; });
        };
        for (size_t i = 0; i < capture.size(); ++i) {
            if (capture[i].name != "xrun")
                continue;
            ++capture_overruns;
            EXPECT_TRUE((i > 0 && capture[i - 1].name == "jump") || held_up(capture[i].time))
                << "a capture overrun without a jump or a playback underrun beside it\n"
                << card_.events_text().substr(0, 8000);
        }
        // The capture signal, frame after frame from the first: no frame lost, whatever the
        // answers. Silence is let in before the capture's first frames, and for a pass or two
        // at each overrun.
        const auto silent = [&](size_t i) {
            return std::all_of(&rec[4 * i], &rec[4 * i + 4],
                               [](unsigned char b) { return b == 0; });
        };
        const size_t frames = rec.size() / 4;
        std::vector<unsigned char> heard;
        size_t runs = 0, first = 0;
        while (first < frames && silent(first))
            ++first;
        EXPECT_LT(first, 4 * 4410u) << "silent for more than a ring at the start";
        for (size_t i = first; i < frames; ++i) {
            if (silent(i)) {
                runs += i == first || !silent(i - 1);
                continue;
            }
            heard.insert(heard.end(), &rec[4 * i], &rec[4 * i + 4]);
        }
        EXPECT_LE(runs, capture_overruns) << "silence let in where the capture did not overrun";
        const auto expected = simcard::capture_bytes(SND_PCM_FORMAT_S16_LE, 0, heard.size() / 4);
        size_t same = 0;
        while (same < heard.size() && heard[same] == expected[same])
            ++same;
        EXPECT_EQ(same, heard.size())
            << "the recording leaves the capture signal at frame " << same / 4 << "\n"
            << card_.events_text().substr(0, 8000) << log;
    } else {
        // Every decoded frame, in order: nothing lost at a jump, a short count or a split.
        rec.resize(rec.size() / 4 * 4);
        const auto expected = decoded_output(rec.size() / 4);
        size_t same = 0;
        while (same < rec.size() && rec[same] == expected[same])
            ++same;
        EXPECT_EQ(same, rec.size())
            << "the recording leaves the decoded frames at frame " << same / 4 << "\n"
            << card_.events_text().substr(0, 6000) << log;

        // The progress the loop reported never runs ahead of the card's pointer: when it was
        // read, at most the frames the card's clock had played since the start plus the jumps
        // logged by then (a millisecond of slack for the times' resolution).
        const auto start = card_.events("start", "playback");
        ASSERT_EQ(start.size(), 1u) << card_.events_text();
        const double start_ms = start[0].time * 1000;
        size_t checked = 0;
        for (const progress &p : looks) {
            if (p.played == 0)
                continue;
            double jumped = 0;
            for (const auto &j : jumps)
                jumped += j.time * 1000 <= p.read_ms + 1 ? j.num("frames") : 0;
            // The timestamp is the monotonic milliseconds truncated to 32 bits.
            const double since_ms = static_cast<double>(static_cast<uint32_t>(
                                        p.read_ms - static_cast<uint32_t>(start_ms))) +
                                    1;
            EXPECT_LE(p.played, since_ms * RATE * SPEED / 1000 + jumped)
                << "read at " << p.read_ms << " ms";
            ++checked;
        }
        EXPECT_GE(checked, 10u);
    }
    // Nothing but the catch-up message and its recoveries: no transfer given up, no failure.
    EXPECT_EQ(count_of(log, "ERROR  audio_thread_execute:"), 2u) << log;  // the two at exit
    EXPECT_EQ(count_of(log, "overrun? "), capture_overruns) << log;
    EXPECT_EQ(count_of(log, "WARN "), count_of(log, "late by ") + capture_overruns) << log;
}

INSTANTIATE_TEST_SUITE_P(Cards, RandomAnswers, ::testing::ValuesIn(answers_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
