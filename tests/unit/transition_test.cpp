// SPDX-License-Identifier: MIT
// The fade-out staircase and the fitting of its length to the buffered audio.

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/decode/audio_helper.h"
#include "backend.h"
#include "support/child_process.h"
#include "support/decode_region.h"
#include "support/fixed_point.h"
#include "support/messages.h"
#include "transition.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kSecond = kRate * 8;  // FIFO bytes of one second at 44,100 Hz

using test_support::reference_mul16;

// The interval worked out one tenth of a second at a time, in 64 bits, with no guards: the
// plain rule, valid wherever its figures stay in range.
int64_t ref_interval(uint32_t rate, uint32_t period, uint32_t used) {
    const int64_t bps = int64_t{rate} * 8;
    if (used < bps)
        return 1;
    const int64_t seconds = period / rate;
    int64_t interval = seconds * 65536;
    int64_t bytes = seconds * bps;
    const int64_t tenth = bps / 10 / 8 * 8;
    while (used < bytes + tenth) {
        interval -= TRANSITION_TENTH_INTERVAL;
        bytes -= tenth;
    }
    return interval == 0 ? 1 : interval;
}

class Fade : public ::testing::Test {
  protected:
    void SetUp() override {
        d = region.record();
        fifo_lock(&d->fifo);
        d->track_sample_rate = kRate;
        d->transition_sample_rate = kRate;
    }

    void TearDown() override {
        fifo_unlock(&d->fifo);
        verbose = 0;
    }

    // `bytes` of audio buffered, starting at offset 0.
    void buffer(uint32_t bytes) {
        d->fifo.rptr = 0;
        d->fifo.wptr = bytes;
    }

    void arm(uint32_t period, uint32_t until_fade = 0) {
        d->transition_period = period;
        d->samples_until_fade = until_fade;
        d->transition_gain_step = 0;
    }

    // The gains of a chunk of `count` frames, from a copy of the control block as it stands, as
    // a pass takes it.
    transition_gains gains(uint32_t count, int32_t lgain, int32_t rgain) {
        return apply_transition_gain(d, fifo_read_view(&d->fifo), count, lgain, rgain);
    }

    // The fade gain a chunk was played with (gains 1.0 in).
    int32_t chunk(uint32_t count) { return gains(count, 0x10000, 0x10000).left; }

    int32_t interval() { return determine_transition_interval(d, fifo_read_view(&d->fifo)); }

    test_support::decode_region region;
    decode_record *d = nullptr;
};

TEST_F(Fade, WorkedFadesStepDownToZero) {
    struct Case {
        const char *what;
        uint32_t period;
        uint32_t buffered;
        uint32_t transition_rate;
        int log_seconds;
        int32_t step;
        uint32_t sample_step;
        int steps_to_zero;
        int32_t gain_before_last;
    };
    const Case cases[] = {
        {"5 s, 8 s buffered", 220500, 8 * kSecond, kRate, 5, 1310, 4410, 51, 36},
        {"5 s, 3.05 s buffered", 220500, 1076040, kRate, 2, 2259, 4410, 30, 25},
        {"rates differ", 220500, 8 * kSecond, 48000, 0, 429496729, 4800, 1, 65536},
        {"1 s, 1.1 s buffered", 44100, kSecond + kSecond / 10, kRate, 1, 6553, 4410, 11, 6},
        {"1 s, exactly 1 s buffered", 44100, kSecond, kRate, 0, 7281, 4410, 10, 65536 - 9 * 7281},
    };
    for (const Case &c : cases) {
        buffer(c.buffered);
        d->transition_sample_rate = c.transition_rate;
        arm(c.period);
        verbose = 1;
        testing::internal::CaptureStdout();
        // Chunks of one step each: chunk k plays at the gain left after k steps.
        std::vector<int32_t> played;
        int32_t expect = 0x10000;
        for (int k = 0; k < 200 && expect > 0; ++k) {
            const transition_gains g = gains(c.transition_rate / 10, 0x10000, 0x8000);
            played.push_back(g.left);
            EXPECT_EQ(g.left, expect) << c.what << " chunk " << k;
            EXPECT_EQ(g.right, reference_mul16(0x8000, expect)) << c.what << " chunk " << k;
            expect = std::max(expect - c.step, 0);
        }
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(d->transition_gain_step, c.step) << c.what;
        EXPECT_EQ(d->transition_sample_step, c.sample_step) << c.what;
        ASSERT_EQ(played.size(), static_cast<size_t>(c.steps_to_zero)) << c.what;
        EXPECT_EQ(played.back(), c.gain_before_last) << c.what;
        EXPECT_EQ(d->transition_gain, 0) << c.what;
        EXPECT_EQ(chunk(1), 0) << c.what;  // and silent from then on
        const std::string line =
            (std::string(" DEBUG  ") + test_support::message_where(msg::fade_started) +
             " Starting FADEOUT over ") +
            std::to_string(c.log_seconds) + " seconds, transition_gain_step " +
            std::to_string(c.step) + ", transition_sample_step " + std::to_string(c.sample_step) +
            "\n";
        EXPECT_NE(log.find(line), std::string::npos) << c.what << "\n" << log;
    }
}

TEST_F(Fade, WholeSecondFadesEndOnTheRightStep) {
    // At 22,050 Hz ten seconds and a tenth fit in the FIFO.
    d->track_sample_rate = d->transition_sample_rate = 22050;
    buffer(22050 * 8 * 101 / 10);
    const struct {
        uint32_t seconds;
        int steps;
    } cases[] = {{1, 11}, {2, 21}, {5, 51}, {8, 81}, {10, 101}};
    for (const auto &c : cases) {
        arm(c.seconds * 22050);
        int steps = 0;
        while (chunk(2205) != 0 && steps < 1000)
            ++steps;
        EXPECT_EQ(steps, c.steps) << c.seconds << " s";
        EXPECT_EQ(d->transition_gain, 0);
    }
}

TEST_F(Fade, CountdownThenFadeWithCarry) {
    buffer(8 * kSecond);
    arm(220500, 10000);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(gains(1024, 0x9000, 0x7000).left, 0x9000);
        EXPECT_EQ(d->transition_gain_step, 0);
    }
    EXPECT_EQ(d->samples_until_fade, 784u);
    // The tenth chunk starts the fade and plays at full gain; the fifth chunk of the fade
    // brings the count to 5,120 and makes the first step.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(chunk(1024), 0x10000) << i;
    EXPECT_EQ(d->samples_until_fade, 0u);
    EXPECT_EQ(d->transition_gain, 64226);
    EXPECT_EQ(d->transition_samples_in_step, 710u);
    const transition_gains g = gains(1024, 0x9000, 0x7000);
    EXPECT_EQ(g.left, reference_mul16(0x9000, 64226));
    EXPECT_EQ(g.right, reference_mul16(0x7000, 64226));
}

TEST_F(Fade, FadeStartsOnTheChunkThatReachesTheCount) {
    buffer(8 * kSecond);
    const struct {
        uint32_t until, count;
        bool starts;
    } cases[] = {{0, 1, true}, {500, 500, true}, {500, 499, false}, {500, 501, true}};
    for (const auto &c : cases) {
        arm(220500, c.until);
        EXPECT_EQ(chunk(c.count), 0x10000);
        EXPECT_EQ(d->transition_gain_step != 0, c.starts) << c.until << "/" << c.count;
        EXPECT_EQ(d->samples_until_fade, c.starts ? 0 : c.until - c.count);
    }
}

TEST_F(Fade, LongChunkTakesSeveralSteps) {
    buffer(8 * kSecond);
    arm(220500);
    EXPECT_EQ(chunk(10000), 0x10000);
    EXPECT_EQ(d->transition_gain, 0x10000 - 2 * 1310);
    EXPECT_EQ(d->transition_samples_in_step, 1180u);
}

// Fade words a player left in a state this code never sets (a step of no frames, a count of
// frames far beyond any chunk, the smallest gain step) ask for up to billions of steps in one
// chunk. They are taken at once, with the outcome of taking them one by one; one at a time,
// the chunk would hold the real-time pass for seconds. Each case runs in a child bounded to
// two seconds, which a step-by-step walk far exceeds.
TEST_F(Fade, ManyStepsInOneChunkAreTakenAtOnce) {
    struct Case {
        const char *what;
        int32_t gain, gain_step;
        uint32_t sample_step, in_step, count;
        int32_t want_gain;
        uint32_t want_in_step;
    } cases[] = {
        {"step of no frames", 0x7FFF0000, 1, 0, 5, 1024, 0, 5 + 1024},
        {"huge count, one frame a step", 0x7FFF0000, 1, 1, 0xF0000000u, 0x100, 0,
         0xF0000100u - 0x7FFF0000u},
        {"huge count stops short of zero", 0x7FFF0000, 1, 2, 0x10000000u, 0, 0x7FFF0000 - 0x8000000,
         0},
        {"negative gain ends at once", -5, 7, 3, 10, 0, 0, 7},
        {"last step takes the rest", 10, 4, 1, 3, 0, 0, 0},
    };
    buffer(8 * kSecond);
    for (const Case &c : cases) {
        d->transition_period = 220500;
        d->samples_until_fade = 0;
        d->transition_gain = c.gain;
        d->transition_gain_step = c.gain_step;
        d->transition_sample_step = c.sample_step;
        d->transition_samples_in_step = c.in_step;
        const pid_t child = test_support::start_child(
            [&] {
                const int32_t played = chunk(c.count);
                return played == c.gain && d->transition_gain == c.want_gain &&
                               d->transition_samples_in_step == c.want_in_step
                           ? 0
                           : 1;
            },
            2);
        ASSERT_GT(child, 0);
        EXPECT_EQ(test_support::wait_child(child), 0) << c.what;
    }
}

TEST_F(Fade, IdleLeavesGainsAndFieldsAlone) {
    d->transition_period = 0;
    d->samples_until_fade = 3;
    d->transition_gain = 1234;
    const transition_gains g = gains(1024, 0x12345, -0x8000);
    EXPECT_EQ(g.left, 0x12345);
    EXPECT_EQ(g.right, -0x8000);
    EXPECT_EQ(d->samples_until_fade, 3u);
    EXPECT_EQ(d->transition_gain, 1234);
}

TEST_F(Fade, NewCountdownDuringFadeResumesAtReachedGain) {
    buffer(8 * kSecond);
    arm(220500);
    for (int i = 0; i < 3; ++i)
        chunk(4410);  // three steps
    const int32_t reached = 0x10000 - 3 * 1310;
    ASSERT_EQ(d->transition_gain, reached);
    d->samples_until_fade = 5000;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(gains(1024, 0x9000, 0x9000).left, 0x9000);
    EXPECT_EQ(d->samples_until_fade, 904u);
    EXPECT_EQ(chunk(1024), reached);  // not a new fade from 1.0
}

TEST_F(Fade, FadedOutputStaysSilentWhileCounting) {
    d->transition_sample_rate = 48000;  // fallback: one step to silence
    buffer(8 * kSecond);
    arm(220500);
    uint32_t counted = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(chunk(1024), 0x10000) << i;  // full gain until 4,800 frames are counted
        counted += 1024;
    }
    EXPECT_EQ(d->transition_gain, 0);
    counted -= 4800;
    // Chunks longer than a step: nothing is stepped any more, yet every frame is counted.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(chunk(5000), 0);
        counted += 5000;
        EXPECT_EQ(d->transition_samples_in_step, counted);
    }
}

TEST_F(Fade, RateBelowTenSilencesAfterFirstChunk) {
    d->track_sample_rate = d->transition_sample_rate = 5;
    buffer(8 * kSecond);
    arm(50);
    // Ten seconds, all of them buffered: nothing to shorten, so the interval stands.
    EXPECT_EQ(interval(), 10 << 16);
    EXPECT_EQ(chunk(1024), 0x10000);
    EXPECT_EQ(d->transition_sample_step, 0u);
    EXPECT_EQ(chunk(1024), 0);
    EXPECT_EQ(chunk(1024), 0);
}

// Requests whose figures would divide by zero, overflow 32 bits or shorten for ever take the
// fallback interval, and the fade they start still ends.
TEST_F(Fade, RequestsThatCannotBeFittedFallBack) {
    const struct {
        const char *what;
        uint32_t transition_rate, track_rate, period, buffered;
    } cases[] = {
        {"both rates 0", 0, 0, 44100, 8 * kSecond},
        {"bytes per second overflow", 0x20000000, 0x20000000, 0xFFFFFFFF, 8 * kSecond},
        {"bytes per second overflow, just", 0x20000000, 0x20000000, 0x60000000, 3000000},
        {"rate below 10, to be shortened", 7, 7, 700, 104},
        {"length overflows", kRate, kRate, 0xFFFFFFFF, 8 * kSecond},
        {"shortened past zero", 15, 15, 150, 120},
        {"request under a second", kRate, kRate, 44099, 8 * kSecond},
    };
    for (const auto &c : cases) {
        d->transition_sample_rate = c.transition_rate;
        d->track_sample_rate = c.track_rate;
        buffer(c.buffered);
        arm(c.period);
        // The fallback is the smallest positive 16.16 interval.
        EXPECT_EQ(interval(), 1) << c.what;
        int chunks = 0;
        while (chunk(1024) != 0 && chunks < 100000)
            ++chunks;
        EXPECT_LT(chunks, 100000) << c.what;
        EXPECT_EQ(d->transition_gain, 0) << c.what;
        EXPECT_GT(d->transition_gain_step, 0) << c.what;
    }
}

// A control block that the player has grown past the storage (it may write the block at any
// moment) counts billions of bytes buffered: a request of hundreds of millions of seconds at
// 1 Hz then fits them, and ten times its interval is far beyond 32 bits (and 64-bit
// arithmetic on it would overflow). It gets the fallback.
TEST_F(Fade, HugeIntervalOverAGrownBlockFallsBack) {
    d->transition_sample_rate = 1;
    d->track_sample_rate = 1;
    d->fifo.size = 0xFFFFFFF0u;
    d->fifo.rptr = 0;
    d->fifo.wptr = 0xFFFFFF00u;
    for (uint32_t period : {0x1FFFFF00u, 0x10000000u, 214748365u}) {
        arm(period);
        EXPECT_EQ(interval(), 1) << period;
    }
    // The longest interval whose tenfold still fits.
    arm(3276);
    EXPECT_EQ(interval(), 3276 << 16);
}

TEST_F(Fade, IntervalMatchesTenthByTenthShortening) {
    for (uint32_t rate : {8000u, 22050u, 44100u, 44101u, 48000u, 96000u}) {
        d->transition_sample_rate = d->track_sample_rate = rate;
        for (uint32_t seconds : {1u, 2u, 3u, 5u, 9u, 30u, 3600u}) {
            for (uint32_t tenths : {9u, 10u, 11u, 19u, 30u, 31u, 55u, 99u}) {
                const uint64_t want_bytes = uint64_t{rate} * 8 * tenths / 10 / 8 * 8;
                if (want_bytes >= DECODE_FIFO_BYTES)
                    continue;
                const uint32_t used = static_cast<uint32_t>(want_bytes) + 8 * (tenths % 3);
                buffer(used);
                d->transition_period = seconds * rate + rate / 2;
                EXPECT_EQ(interval(), ref_interval(rate, d->transition_period, used))
                    << rate << " Hz, " << seconds << " s, " << used << " bytes";
            }
        }
    }
}

// The fade is fitted to the audio that the pass's checked copy of the control block counts,
// not to what the block holds when the fade starts: the player may have written other offsets
// since (a grown block among them), which the pass has not checked and does not read from.
TEST_F(Fade, IntervalFollowsThePassCopyNotTheLiveBlock) {
    const struct {
        const char *what;
        uint32_t copy_used;
        uint32_t live_size, live_wptr;
        int32_t step;  // of a 5 s request fitted to copy_used
    } cases[] = {
        {"more written since the copy", 1076040, DECODE_FIFO_BYTES, 8 * kSecond, 2259},
        {"less left since the copy", 8 * kSecond, DECODE_FIFO_BYTES, 1076040, 1310},
        {"block grown past the storage", 1076040, 0xFFFFFFF0u, 0xFFFFFF00u, 2259},
    };
    for (const auto &c : cases) {
        buffer(c.copy_used);
        const fifo_view copy = fifo_read_view(&d->fifo);
        d->fifo.size = c.live_size;
        d->fifo.wptr = c.live_wptr;
        arm(220500);
        EXPECT_EQ(apply_transition_gain(d, copy, 1024, 0x10000, 0x10000).left, 0x10000) << c.what;
        EXPECT_EQ(d->transition_gain_step, c.step) << c.what;
        EXPECT_EQ(determine_transition_interval(d, copy), ref_interval(kRate, 220500, c.copy_used))
            << c.what;
        d->fifo.size = DECODE_FIFO_BYTES;
    }
}

TEST_F(Fade, WithoutTheLockStops) {
    EXPECT_DEATH(
        {
            const fifo_view v = fifo_read_view(&d->fifo);
            fifo_unlock(&d->fifo);
            determine_transition_interval(d, v);
        },
        "\\./src/audio/decode/decode_priv:239: determine_transition_interval: Assertion "
        "`\\(&\\(decode_audio->fifo\\)\\)->lock' failed");
}

}  // namespace
