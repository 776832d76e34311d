// SPDX-License-Identifier: MIT
// capture_read against the simulated card's capture stream: the gained capture signal in a
// buffer that grows once and is then reused, a short read read on for the rest, silence after a
// read error (with its warning), and no capture at all with a 24-bit output format.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audio/decode/audio_helper.h"
#include "backend.h"
#include "capture.h"
#include "support/child_process.h"
#include "support/decode_region.h"
#include "support/device_support.h"
#include "support/messages.h"
#include "support/text.h"

namespace {

constexpr unsigned RATE = 44100;

class Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        region_.record()->capture_lgain = FIXED_ONE;
        region_.record()->capture_rgain = FIXED_ONE;
        dev_.format = SND_PCM_FORMAT_S16_LE;
    }
    void TearDown() override {
        free(cap_.buf);
        fifo_free(&region_.record()->effect_fifo);
        fifo_free(&region_.record()->fifo);
    }

    // Opens the playback PCM in `playback_format` and a running 16-bit capture PCM.
    void open(snd_pcm_format_t playback_format = SND_PCM_FORMAT_S16_LE) {
        std::string step;
        ASSERT_EQ(playback_.open(card_.device(), SND_PCM_STREAM_PLAYBACK), 0);
        devtest::pcm_setup p;
        p.format = playback_format;
        p.rate = RATE;
        p.period = 441;
        ASSERT_EQ(devtest::configure(playback_, p, &step), 0) << step;

        ASSERT_EQ(capture_.open(card_.device(), SND_PCM_STREAM_CAPTURE), 0);
        devtest::pcm_setup c;
        c.rate = RATE;
        c.period = 441;
        c.periods = 32;  // room for slow hosts (qemu, sanitizers) between reads
        ASSERT_EQ(devtest::configure(capture_, c, &step), 0) << step;
        ASSERT_EQ(snd_pcm_start(capture_), 0);

        dev_.playback_pcm = playback_;
        dev_.capture_pcm = capture_;
    }

    // The card's capture frames [first, first + frames) with the gains applied as the rule
    // says: the low 16 bits of (gain * sample + 0x8000) >> 16.
    static std::vector<int16_t> expected(uint64_t first, size_t frames, int32_t lgain,
                                         int32_t rgain) {
        const std::vector<unsigned char> raw =
            simcard::capture_bytes(SND_PCM_FORMAT_S16_LE, first, frames);
        std::vector<int16_t> out(frames * 2);
        memcpy(out.data(), raw.data(), raw.size());
        for (size_t i = 0; i < out.size(); ++i) {
            const int64_t g = i % 2 == 0 ? lgain : rgain;
            out[i] = static_cast<int16_t>((g * out[i] + 0x8000) >> 16);
        }
        return out;
    }

    std::vector<int16_t> captured(size_t frames) const {
        std::vector<int16_t> out(frames * 2);
        memcpy(out.data(), cap_.buf, out.size() * 2);
        return out;
    }

    test_support::decode_region region_;
    simcard::card card_{"formats=S16_LE,S24_LE\naccess=rw\nrates=44100\nspeed=2\n"};
    devtest::pcm playback_;
    devtest::pcm capture_;
    output_device dev_;
    capture_state cap_;
};

TEST_F(Capture, GainedSignalInABufferThatGrowsOnlyWhenNeeded) {
    ASSERT_NO_FATAL_FAILURE(open());
    region_.record()->capture_lgain = 0x8000;
    region_.record()->capture_rgain = 0x20000;

    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 441));
    ASSERT_NE(cap_.buf, nullptr);
    EXPECT_EQ(cap_.buf_size, 441 * 4);
    EXPECT_EQ(captured(441), expected(0, 441, 0x8000, 0x20000));
    const uint8_t *const first = cap_.buf;

    // Same size and smaller: the buffer is reused; the gains are read afresh for each call.
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 441));
    EXPECT_EQ(cap_.buf, first);
    EXPECT_EQ(captured(441), expected(441, 441, 0x8000, 0x20000));
    region_.record()->capture_lgain = 0;
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 200));
    EXPECT_EQ(cap_.buf, first);
    EXPECT_EQ(cap_.buf_size, 441 * 4);
    EXPECT_EQ(captured(200), expected(882, 200, 0, 0x20000));

    // Larger: a new buffer of the new size.
    region_.record()->capture_lgain = FIXED_ONE;
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 1000));
    EXPECT_EQ(cap_.buf_size, 1000 * 4);
    EXPECT_EQ(captured(1000), expected(1082, 1000, FIXED_ONE, 0x20000));
}

// Reserved ahead of the first pass (as the output loop does when it opens the capture PCM),
// the buffer is what the passes read into: none of them allocates.
TEST_F(Capture, ReservedBufferServesEveryPassUpToItsSize) {
    EXPECT_FALSE(
        capture_reserve_frames(&dev_, cap_, 441));  // no playback PCM to size the frames by
    EXPECT_EQ(cap_.buf, nullptr);

    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(capture_reserve_frames(&dev_, cap_, 441));
    ASSERT_NE(cap_.buf, nullptr);
    EXPECT_EQ(cap_.buf_size, 441 * 4);
    const uint8_t *const reserved = cap_.buf;
    ASSERT_TRUE(capture_reserve_frames(&dev_, cap_, 100));  // smaller: kept
    EXPECT_EQ(cap_.buf, reserved);

    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 441));
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 300));
    EXPECT_EQ(cap_.buf, reserved);
    EXPECT_EQ(cap_.buf_size, 441 * 4);
    EXPECT_EQ(captured(300), expected(441, 300, FIXED_ONE, FIXED_ONE));
}

// A read that the card cuts short is read on for the rest, which is there already: the pass
// holds every frame it asked for, and the next pass goes on after them. Left to the next pass,
// the rest would stay in the card's ring for good (the capture is read as fast as the output
// plays), and every short read would add to that backlog until the ring overran.
TEST_F(Capture, ShortReadIsReadOn) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 441));
    card_.trigger("short");
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 441));
    EXPECT_EQ(captured(441), expected(441, 441, FIXED_ONE, FIXED_ONE));
    const auto shorts = card_.events("short", "capture");
    ASSERT_EQ(shorts.size(), 1u);
    EXPECT_LT(shorts[0].num("accepted"), shorts[0].num("requested"));

    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 441));
    EXPECT_EQ(captured(441), expected(882, 441, FIXED_ONE, FIXED_ONE));
}

// A read error: the warning, a silent pass, and the next pass reads again.
TEST_F(Capture, ReadErrorGivesSilenceAndAWarning) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 441));
    card_.trigger("xrun");

    verbose = 1;
    ::testing::internal::CaptureStdout();
    const bool ok = capture_read(&dev_, cap_, region_.record(), 441);
    const std::string out = ::testing::internal::GetCapturedStdout();
    verbose = 0;

    EXPECT_TRUE(ok);
    EXPECT_EQ(captured(441), std::vector<int16_t>(441 * 2, 0));
    EXPECT_NE(out.find((std::string("WARN   ") + test_support::message_where(msg::overrun) +
                        " overrun? ") +
                       std::string(snd_strerror(-EPIPE))),
              std::string::npos)
        << out;
    EXPECT_FALSE(card_.events("xrun", "capture").empty());

    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 441));
    const std::vector<int16_t> again = captured(441);
    EXPECT_NE(again, std::vector<int16_t>(441 * 2, 0));
    // Where the card's signal resumes after its recovery is the card's affair: the pass must
    // hold a whole stretch of it, gained.
    bool found = false;
    for (uint64_t first = 0; first <= 2 * 441 && !found; ++first) {
        found = again == expected(first, 441, FIXED_ONE, FIXED_ONE);
    }
    EXPECT_TRUE(found);
}

// A capture that stops delivering (its clock stands still) holds a read for two of its
// periods at most: the pass plays silence, one warning says so however many passes it
// lasts, and once the capture runs again the passes read its signal on.
TEST_F(Capture, StalledCaptureHoldsAReadOnlyBriefly) {
    ASSERT_NO_FATAL_FAILURE(open());
    dev_.rate = RATE;
    dev_.period_size = 441;  // the capture's, as the loop leaves it in loopback
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 441));
    card_.trigger("stall");

    verbose = 1;
    ::testing::internal::CaptureStdout();
    // The frames captured before the stall read out first (a busy host may have left several
    // periods of them), so that the passes below meet the stalled stream itself.
    for (int pass = 0; pass < 64 && captured(441) != std::vector<int16_t>(441 * 2, 0); ++pass)
        capture_read(&dev_, cap_, region_.record(), 441);
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    for (int pass = 0; pass < 3; ++pass)
        ok = ok && capture_read(&dev_, cap_, region_.record(), 441);
    const auto held = std::chrono::steady_clock::now() - t0;
    const std::string out = ::testing::internal::GetCapturedStdout();
    verbose = 0;

    EXPECT_TRUE(ok);
    EXPECT_LT(held, std::chrono::seconds(2));  // 3 x 20 ms; without the bound, never back
    EXPECT_EQ(captured(441), std::vector<int16_t>(441 * 2, 0));
    const std::string warning = std::string("WARN   ") +
                                test_support::message_where(msg::nothing_captured) +
                                " capture delivered nothing in 20 ms";
    const size_t first = out.find(warning);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << out;

    card_.clear_trigger("stall");
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(),
                             441));  // noticed at this call: may still come back empty
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 441));
    EXPECT_NE(captured(441), std::vector<int16_t>(441 * 2, 0));
}

struct bound_case {
    const char *name;
    std::vector<const char *>
        triggers;  // fired on the capture after a first read: a stall, then the rest
    std::vector<std::string> warnings;  // each logged once by the reads
};

void PrintTo(const bound_case &c, std::ostream *os) {
    *os << c.name;
}

class CaptureBound : public Capture, public ::testing::WithParamInterface<bound_case> {};

// Whatever the capture device does, a read returns within its bound (two periods of 10 ms
// here) with a silent pass: a wait that fails while the clock stands still must not be
// followed by a transfer that waits for frames that never come. Run in a child bounded by
// an alarm, which a read that blocks for good runs into.
TEST_P(CaptureBound, ReadNeverHoldsPastItsBound) {
    const bound_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open());
    dev_.rate = RATE;
    dev_.period_size = 441;
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 441));
    const test_support::child_result r = test_support::run_in_child([&] {
        alarm(4);
        verbose = 1;
        // The stall first, and the frames captured before it read out (a busy host may have
        // left many), so that the reads below meet the stalled stream itself.
        card_.trigger(c.triggers[0]);
        for (int pass = 0; pass < 64 && captured(441) != std::vector<int16_t>(441 * 2, 0); ++pass)
            capture_read(&dev_, cap_, region_.record(), 441);
        for (size_t i = 1; i < c.triggers.size(); ++i)
            card_.trigger(c.triggers[i]);
        const auto t0 = std::chrono::steady_clock::now();
        bool ok = true;
        for (int pass = 0; pass < 5; ++pass)
            ok = ok && capture_read(&dev_, cap_, region_.record(), 441);
        const auto held = std::chrono::steady_clock::now() - t0;
        const bool silent = captured(441) == std::vector<int16_t>(441 * 2, 0);
        printf("\nheld %lld ms ok %d silent %d\n",
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(held).count()),
               ok, silent);
        return ok && silent && held < std::chrono::milliseconds(1000) ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << "status " << r.status << " (" << 128 + SIGALRM
                           << ": the read blocked)\n"
                           << r.output;
    for (const std::string &w : c.warnings)
        EXPECT_EQ(test_support::count_of(r.output, w), 1) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CaptureBound,
    ::testing::Values(
        // The stall is reported once; the failed wait is a pass's read error.
        bound_case{"StalledWaitFails",
                   {"stall", "pollerr"},
                   {std::string("WARN   ") + test_support::message_where(msg::nothing_captured) +
                        " capture delivered nothing in 20 ms",
                    std::string("WARN   ") + test_support::message_where(msg::overrun) +
                        " overrun? Input/output error"}},
        // Overrun, then the start after its recovery refused, pass after pass.
        bound_case{"OverrunThenStartRefused",
                   {"stall", "xrun", "refuse-start"},
                   {std::string("WARN   ") + test_support::message_where(msg::overrun) +
                    " overrun? Broken pipe"}}),
    [](const auto &info) { return std::string(info.param.name); });

// With a 24-bit output the capture stream is not read and the pass is silence, in frames of
// the playback format's size.
TEST_F(Capture, WideFormatIsNeverTreatedAs16Bit) {
    ASSERT_NO_FATAL_FAILURE(open(SND_PCM_FORMAT_S24_LE));
    dev_.format = SND_PCM_FORMAT_S24_LE;
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 100));
    ASSERT_EQ(cap_.buf_size, 100 * 8);
    memset(cap_.buf, 0xEE, 800);
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 100));
    for (int i = 0; i < 800; ++i)
        ASSERT_EQ(cap_.buf[i], 0) << i;

    dev_.capture_pcm = nullptr;
    capture_.reset();
    const std::vector<simcard::event> closed = card_.events("close", "capture");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].num("frames"), 0);
}

// A pass whose byte count does not fit the buffer's size field is refused without touching
// the buffer; the caller must not copy from it.
TEST_F(Capture, OversizedPassIsRefused) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(capture_read(&dev_, cap_, region_.record(), 441));
    uint8_t *const buf = cap_.buf;
    EXPECT_FALSE(
        capture_read(&dev_, cap_, region_.record(), 0x40000000u));  // 4 GiB of 4-byte frames
    EXPECT_EQ(cap_.buf, buf);
    EXPECT_EQ(cap_.buf_size, 441 * 4);
}

}  // namespace
