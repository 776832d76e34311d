// SPDX-License-Identifier: MIT
// PCM set-up against the simulated card: format and access fallbacks, the period count the
// card grants, the software parameters and the IEC958 control, closing, and the start-up probe.

#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "backend_log.h"
#include "support/loop_harness.h"
#include "support/messages.h"

namespace {

using loop_test::count_of;
using loop_test::line_body;

class PcmSetup : public ::testing::Test {
  protected:
    void SetUp() override {
        simcard::use_in_process();
        device_ = card_.device();
        cfg_.playback_device = device_.data();
        cfg_.flags = FLAG_STREAM_PLAYBACK;
        cfg_.buffer_time = 100000;
        cfg_.period_count = 4;
        cfg_.format = SND_PCM_FORMAT_S16_LE;
        dev_ = output_device(cfg_);
        region_.record()->set_sample_rate = 44100;
        verbose = 1;
    }
    void TearDown() override {
        verbose = 0;
        pcm_close(&dev_, &dev_.capture_pcm, SND_PCM_STREAM_CAPTURE);
        pcm_close(&dev_, &dev_.playback_pcm, SND_PCM_STREAM_PLAYBACK);
        track_resampler_close(dev_.resampler);
    }

    // Runs `step` with stdout captured; returns what it printed.
    template <typename F>
    std::string logged(F step) {
        ::testing::internal::CaptureStdout();
        step();
        return ::testing::internal::GetCapturedStdout();
    }

    std::vector<simcard::event> hw_params() const { return card_.events("hw_params", "playback"); }

    // Shared with the forked loop.
    test_support::decode_region region_{{.across_fork = true}};
    simcard::card card_;
    std::string device_;
    backend_config cfg_;
    output_device dev_;
};

// The chain of formats for each -s value, on cards with some of them: the first the card has
// is taken, reported once, and asked for directly by the next open.
struct format_case {
    const char *name;
    const char *card_formats;
    snd_pcm_format_t asked;  // what -s asked for
    bool opens;
    snd_pcm_format_t format_after;
    size_t fallback_messages;  // "S24_LE unavailable trying S24_3LE"
    size_t refusals;           // "Sample format not available"
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const format_case &c, std::ostream *os) {
    *os << c.name;
}

constexpr snd_pcm_format_t S16 = SND_PCM_FORMAT_S16_LE;
constexpr snd_pcm_format_t S24 = SND_PCM_FORMAT_S24_LE;
constexpr snd_pcm_format_t S24_3 = SND_PCM_FORMAT_S24_3LE;
constexpr snd_pcm_format_t S32 = SND_PCM_FORMAT_S32_LE;

const format_case format_cases[] = {
    // 32: S32_LE, S24_LE, S24_3LE, S16_LE.
    {"Asked32Taken", "formats=S16_LE,S24_LE,S24_3LE,S32_LE", S32, true, S32, 0, 0},
    {"Asked32ToS24LE", "formats=S16_LE,S24_LE,S24_3LE", S32, true, S24, 0, 0},
    {"Asked32ToPacked", "formats=S16_LE,S24_3LE", S32, true, S24_3, 1, 0},
    {"Asked32ToS16", "formats=S16_LE", S32, true, S16, 1, 0},
    // 24: S24_LE, S24_3LE, S32_LE, S16_LE.
    {"Asked24Taken", "formats=S16_LE,S24_LE,S24_3LE,S32_LE", S24, true, S24, 0, 0},
    {"Asked24ToPacked", "formats=S16_LE,S24_3LE,S32_LE", S24, true, S24_3, 1, 0},
    {"Asked24ToS32", "formats=S16_LE,S32_LE", S24, true, S32, 1, 0},
    {"Asked24ToS16", "formats=S16_LE", S24, true, S16, 1, 0},
    // 16: S16_LE, S32_LE, S24_LE, S24_3LE.
    {"Asked16Taken", "formats=S16_LE,S24_LE,S24_3LE,S32_LE", S16, true, S16, 0, 0},
    {"Asked16ToS32", "formats=S24_LE,S24_3LE,S32_LE", S16, true, S32, 0, 0},
    {"Asked16ToS24LE", "formats=S24_LE,S24_3LE", S16, true, S24, 0, 0},
    {"Asked16ToPacked", "formats=S24_3LE", S16, true, S24_3, 1, 0},
    // No format of the chain: both attempts (mmap, then read/write) go through it and fail;
    // the format asked for stays.
    {"Asked32NoneOfThem", "formats=U8", S32, false, S32, 2, 2},
    {"Asked24NoneOfThem", "formats=S16_BE", S24, false, S24, 2, 2},
    {"Asked16NoneOfThem", "formats=U8,S16_BE", S16, false, S16, 2, 2},
};

class PcmSetupFormat : public PcmSetup, public ::testing::WithParamInterface<format_case> {};

TEST_P(PcmSetupFormat, FallsBackThroughTheChainAndKeepsTheFormatTaken) {
    const format_case &c = GetParam();
    card_.configure(c.card_formats);
    cfg_.format = dev_.format = c.asked;
    int rc = 0;
    const std::string out =
        logged([&] { rc = pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK); });

    EXPECT_EQ(rc == 0, c.opens) << out;
    EXPECT_EQ(dev_.format, c.format_after);
    EXPECT_EQ(count_of(out, line_body("INFO", test_support::message_where(msg::open_s24_fallback) +
                                                  " S24_LE unavailable trying S24_3LE")),
              c.fallback_messages)
        << out;
    EXPECT_EQ(count_of(out, line_body("ERROR", test_support::message_where(msg::open_format) +
                                                   " Sample format not available: ")),
              c.refusals)
        << out;
    const std::string taken =
        std::string(test_support::message_where(msg::format_taken) + " Sample format ") +
        snd_pcm_format_name(c.format_after) + "\n";
    EXPECT_EQ(count_of(out, test_support::message_where(msg::format_taken) + " "),
              c.opens ? 1u : 0u)
        << out;
    if (!c.opens)
        return;
    EXPECT_EQ(count_of(out, line_body("INFO", taken.c_str())), 1u) << out;
    ASSERT_EQ(hw_params().size(), 1u);
    EXPECT_EQ(hw_params()[0].str("format"), snd_pcm_format_name(c.format_after));
    // A later open asks for the format taken directly, and does not report it again.
    const std::string again =
        logged([&] { rc = pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(count_of(again, "S24_LE unavailable"), 0u) << again;
    EXPECT_EQ(count_of(again, "Sample format"), 0u) << again;
    EXPECT_EQ(dev_.format, c.format_after);
    ASSERT_EQ(hw_params().size(), 2u);
    EXPECT_EQ(hw_params()[1].str("format"), snd_pcm_format_name(c.format_after));
}

INSTANTIATE_TEST_SUITE_P(Formats, PcmSetupFormat, ::testing::ValuesIn(format_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The format taken stays while the card offers it, even when the card would now have the one
// asked for; after pcm_format_restart (a device that came back after a loss) the chain starts
// from the format asked for again, and the format taken is reported again.
TEST_F(PcmSetup, RestartGoesThroughTheChainFromItsHead) {
    card_.configure("formats=S16_LE,S32_LE");
    cfg_.format = dev_.format = SND_PCM_FORMAT_S24_LE;
    ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0);
    EXPECT_EQ(dev_.format, SND_PCM_FORMAT_S32_LE);

    card_.configure("formats=S16_LE,S24_LE,S32_LE");
    std::string out = logged(
        [&] { ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0); });
    EXPECT_EQ(dev_.format, SND_PCM_FORMAT_S32_LE);
    EXPECT_EQ(count_of(out, "Sample format"), 0u) << out;

    pcm_format_restart(&cfg_, &dev_);
    out = logged(
        [&] { ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0); });
    EXPECT_EQ(dev_.format, SND_PCM_FORMAT_S24_LE);
    EXPECT_EQ(count_of(out, line_body("INFO", test_support::message_where(msg::format_taken) +
                                                  " Sample format S24_LE\n")),
              1u)
        << out;
    ASSERT_EQ(hw_params().size(), 3u);
    EXPECT_EQ(hw_params()[2].str("format"), "S24_LE");
}

// While the log is muted (the quiet reopens of a lost device) the format is not reported and
// not marked reported: the next report, unmuted, logs it.
TEST_F(PcmSetup, FormatTakenWhileMutedIsReportedAfterwards) {
    cfg_.format = dev_.format = SND_PCM_FORMAT_S32_LE;
    backend_log_mute(true);
    const std::string muted = logged(
        [&] { ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0); });
    backend_log_mute(false);
    EXPECT_EQ(muted, "");
    const std::string out = logged([&] { pcm_format_report(&dev_); });
    EXPECT_EQ(count_of(out, line_body("INFO", test_support::message_where(msg::format_taken) +
                                                  " Sample format S32_LE\n")),
              1u)
        << out;
    EXPECT_EQ(logged([&] { pcm_format_report(&dev_); }), "");
}

// The capture stream delivers what the playback plays: it is not moved along the chain.
TEST_F(PcmSetup, CaptureTakesTheFormatInForceOnly) {
    card_.configure("formats=S32_LE");
    cfg_.format = dev_.format = SND_PCM_FORMAT_S16_LE;
    cfg_.capture_device = device_.data();
    int rc = 0;
    const std::string out =
        logged([&] { rc = pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_CAPTURE); });
    EXPECT_LT(rc, 0);
    EXPECT_EQ(dev_.format, SND_PCM_FORMAT_S16_LE);
    EXPECT_EQ(count_of(out, line_body("ERROR", test_support::message_where(msg::open_format) +
                                                   " Sample format not available: ")),
              1u)
        << out;
}

TEST_F(PcmSetup, WithoutMmapFallsBackToReadWrite) {
    card_.configure("access=rw");
    int rc = -1;
    const std::string out =
        logged([&] { rc = pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK); });
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(dev_.use_mmap, 0);
    EXPECT_EQ(count_of(out, line_body("ERROR", test_support::message_where(msg::open_access) +
                                                   " Access type not available: ")),
              1u)
        << out;
    // The half-configured handle was closed before the second attempt opened another.
    const auto opens = card_.events("open", "playback");
    const auto closes = card_.events("close", "playback");
    EXPECT_EQ(opens.size(), 2u);
    EXPECT_EQ(closes.size(), 1u);
    ASSERT_EQ(hw_params().size(), 1u);
    EXPECT_EQ(hw_params()[0].str("access"), "RW_INTERLEAVED");
    EXPECT_EQ(dev_.rate, 44100u);
}

// A handle whose hardware configuration failed was never set up: it holds nothing to play out,
// and closing it (before the read/write attempt, at the next open, or at a close) reports
// nothing. Only the step that failed is logged, once per attempt.
struct failed_configuration_case {
    const char *name;
    const char *card;
    bool opens;
    std::string refusal;  // the message of the failing step
    size_t refusals;
};

const failed_configuration_case failed_configuration_cases[] = {
    {"NoMmap", "access=rw", true,
     test_support::message_where(msg::open_access) + " Access type not available: ", 1},
    // None of the formats a playback open falls back through.
    {"FormatRefused", "formats=U8", false,
     test_support::message_where(msg::open_format) + " Sample format not available: ", 2},
    {"ChannelsRefused", "channels=1", false,
     test_support::message_where(msg::open_channels) + " Channel count not available: ", 2},
};

void PrintTo(const failed_configuration_case &c, std::ostream *os) {
    *os << c.name;
}

class PcmSetupFailedConfiguration
    : public PcmSetup,
      public ::testing::WithParamInterface<failed_configuration_case> {};

TEST_P(PcmSetupFailedConfiguration, ClosesItsHandleQuietly) {
    const failed_configuration_case &c = GetParam();
    card_.configure(c.card);
    int rc = 0;
    const std::string out = logged([&] {
        rc = pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK);
        // Once more, which closes the handle the last attempt left, then a close.
        pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK);
        pcm_close(&dev_, &dev_.playback_pcm, SND_PCM_STREAM_PLAYBACK);
    });
    EXPECT_EQ(rc == 0, c.opens) << out;
    EXPECT_EQ(count_of(out, line_body("ERROR", c.refusal)), 2 * c.refusals) << out;
    EXPECT_EQ(count_of(out, "ERROR"), 2 * c.refusals) << out;
    EXPECT_EQ(count_of(out, "pcm_close:"), 0u) << out;
    EXPECT_EQ(dev_.playback_pcm, nullptr);
    EXPECT_EQ(card_.events("close", "playback").size(), card_.events("open", "playback").size());
}

INSTANTIATE_TEST_SUITE_P(Steps, PcmSetupFailedConfiguration,
                         ::testing::ValuesIn(failed_configuration_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PcmSetup, MmapWhenTheCardHasIt) {
    int rc = -1;
    logged([&] { rc = pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(dev_.use_mmap, 1);
    ASSERT_EQ(hw_params().size(), 1u);
    EXPECT_EQ(hw_params()[0].str("access"), "MMAP_INTERLEAVED");
    EXPECT_EQ(hw_params()[0].num("period_size"), dev_.period_size);
}

TEST_F(PcmSetup, KeepsThePeriodCountTheCardGrants) {
    card_.configure("periods_max=3");
    ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0);
    EXPECT_EQ(dev_.period_count, 3u);
    // The card now takes more, but the next open asks for the count granted before.
    card_.configure("periods_max=32");
    ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0);
    ASSERT_EQ(hw_params().size(), 2u);
    EXPECT_EQ(hw_params()[0].num("periods"), 3);
    EXPECT_EQ(hw_params()[1].num("periods"), 3);
    EXPECT_EQ(dev_.period_count, 3u);
}

// The playback PCM opens at the rate the record asks for; a rate of 0 is reported and replaced
// by 44,100 Hz for the open, the record keeping its 0. A rate no device can have is reported
// and not asked for: the open keeps the rate asked for before (44,100 Hz at first). The card
// grants its nearest rate to a rate it does not have, and `rate` is what it granted.
struct rate_case {
    const char *name;
    uint32_t asked;
    uint32_t opened;      // what the card runs at, and `rate`
    uint32_t requested;   // what the open asked the card for
    std::string message;  // the one error message, or empty
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const rate_case &c, std::ostream *os) {
    *os << c.name;
}

const rate_case rate_cases[] = {
    {"Asked96000", 96000, 96000, 96000, ""},
    {"Asked22050", 22050, 22050, 22050, ""},
    {"ZeroOpensAt44100", 0, 44100, 44100,
     test_support::message_where(msg::rate_invalid) + " invalid sample rate\n"},
    {"OneGetsTheLowestRate", 1, 8000, 1, ""},
    {"AboveTheHighestRate", 200000, 192000, 200000, ""},
    {"AllOnesIsRefused", 0xFFFFFFFFu, 44100, 44100,
     test_support::message_where(msg::rate_out_of_range) +
         " Sample rate 4294967295 out of range, opening at 44100 Hz"},
    {"JustAboveTheLimitIsRefused", 768001, 44100, 44100,
     test_support::message_where(msg::rate_out_of_range) +
         " Sample rate 768001 out of range, opening at 44100 Hz"},
};

class PcmSetupRate : public PcmSetup, public ::testing::WithParamInterface<rate_case> {};

TEST_P(PcmSetupRate, OpensAtTheRequestedRate) {
    const rate_case &c = GetParam();
    region_.record()->set_sample_rate = c.asked;
    int rc = -1;
    const std::string out =
        logged([&] { rc = pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK); });
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(count_of(out, "ERROR"), c.message.empty() ? 0u : 1u) << out;
    if (!c.message.empty()) {
        EXPECT_EQ(count_of(out, line_body("ERROR", c.message)), 1u) << out;
    }
    EXPECT_EQ(dev_.rate, c.opened);
    EXPECT_EQ(dev_.requested_rate, c.requested);
    EXPECT_EQ(region_.record()->set_sample_rate, c.asked);
    ASSERT_EQ(hw_params().size(), 1u);
    EXPECT_EQ(hw_params()[0].num("rate"), c.opened);
}

// A refused rate after a successful open keeps that open's rate.
TEST_F(PcmSetup, RefusedRateKeepsTheRateAskedForBefore) {
    region_.record()->set_sample_rate = 48000;
    ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0);
    region_.record()->set_sample_rate = 0x80000000u;
    int rc = -1;
    const std::string out =
        logged([&] { rc = pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK); });
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(
        count_of(out, line_body("ERROR",
                                test_support::message_where(msg::rate_out_of_range) +
                                    " Sample rate 2147483648 out of range, opening at 48000 Hz")),
        1u)
        << out;
    ASSERT_EQ(hw_params().size(), 2u);
    EXPECT_EQ(hw_params()[1].num("rate"), 48000);
    EXPECT_EQ(dev_.rate, 48000u);
}

INSTANTIATE_TEST_SUITE_P(Rates, PcmSetupRate, ::testing::ValuesIn(rate_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PcmSetup, FailedOpenKeepsThePreviousRate) {
    ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0);
    card_.configure("open_error=EBUSY");
    region_.record()->set_sample_rate = 48000;
    int rc = 0;
    const std::string out =
        logged([&] { rc = pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK); });
    EXPECT_EQ(rc, -EBUSY);
    EXPECT_EQ(dev_.rate, 44100u);
    EXPECT_EQ(dev_.use_mmap, 0);
    EXPECT_EQ(dev_.playback_pcm, nullptr);
    EXPECT_EQ(count_of(out, line_body("ERROR", test_support::message_where(msg::open_playback) +
                                                   " Playback open error: ")),
              2u)
        << out;
}

// A decode FIFO lock that cannot be had (the player has overwritten its mutex): the requested
// rate is not read, and the device opens again at the rate it had.
TEST_F(PcmSetup, LockNotObtainedKeepsTheRateItHad) {
    region_.record()->set_sample_rate = 96000;
    ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0);
    memset(static_cast<void *>(&region_.record()->fifo.mutex), 0xFF, sizeof(pthread_mutex_t));
    region_.record()->set_sample_rate = 48000;
    int rc = -1;
    const std::string out =
        logged([&] { rc = pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK); });
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(dev_.rate, 96000u);
    ASSERT_EQ(hw_params().size(), 2u);
    EXPECT_EQ(hw_params()[1].num("rate"), 96000);
    EXPECT_EQ(region_.record()->fifo.lock, 0);
}

// Software parameters and the IEC958 control belong to decoded playback only.
struct flags_case {
    const char *name;
    uint32_t flags;
    bool playback_extras;
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const flags_case &c, std::ostream *os) {
    *os << c.name;
}

const flags_case flags_cases[] = {
    {"Playback", FLAG_STREAM_PLAYBACK, true},
    {"PlaybackAndNoise", FLAG_STREAM_PLAYBACK | FLAG_STREAM_NOISE, true},
    {"NoiseOnly", FLAG_STREAM_NOISE, false},
    {"EffectsOnly", FLAG_STREAM_EFFECTS, false},
};

class PcmSetupFlags : public PcmSetup, public ::testing::WithParamInterface<flags_case> {};

TEST_P(PcmSetupFlags, SoftwareParametersAndControlOnlyForPlayback) {
    const flags_case &c = GetParam();
    cfg_.flags = c.flags;
    ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0);

    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    ASSERT_EQ(snd_pcm_sw_params_current(dev_.playback_pcm, sw), 0);
    snd_pcm_uframes_t boundary = 0, stop = 0, start = 0, silence_threshold = 1, silence_size = 0;
    snd_pcm_sw_params_get_boundary(sw, &boundary);
    snd_pcm_sw_params_get_stop_threshold(sw, &stop);
    snd_pcm_sw_params_get_start_threshold(sw, &start);
    snd_pcm_sw_params_get_silence_threshold(sw, &silence_threshold);
    snd_pcm_sw_params_get_silence_size(sw, &silence_size);
    snd_pcm_uframes_t buffer = 0;
    {
        snd_pcm_hw_params_t *hw;
        snd_pcm_hw_params_alloca(&hw);
        ASSERT_EQ(snd_pcm_hw_params_current(dev_.playback_pcm, hw), 0);
        snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    }
    if (c.playback_extras) {
        EXPECT_EQ(stop, boundary);
        EXPECT_EQ(start, boundary) << "the loop starts the stream itself";
        EXPECT_EQ(silence_threshold, 0u);
        EXPECT_EQ(silence_size, boundary);
        EXPECT_NE(dev_.hctl, nullptr);
        EXPECT_NE(dev_.iec958_elem, nullptr);
    } else {
        // ALSA's defaults: start at the first frame, stop when the ring runs dry, no silencing.
        EXPECT_EQ(start, 1u);
        EXPECT_EQ(stop, buffer);
        EXPECT_EQ(silence_size, 0u);
        EXPECT_EQ(dev_.hctl, nullptr);
        EXPECT_EQ(dev_.iec958_elem, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, PcmSetupFlags, ::testing::ValuesIn(flags_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PcmSetup, ControlOpenFailureStillOpens) {
    card_.configure("ctl_open_error=ENODEV");
    int rc = -1;
    const std::string out =
        logged([&] { rc = pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK); });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(dev_.playback_pcm, nullptr);
    EXPECT_EQ(dev_.hctl, nullptr);
    EXPECT_EQ(dev_.iec958_elem, nullptr);
    EXPECT_EQ(count_of(out, line_body("ERROR", test_support::message_where(msg::open_hctl_open) +
                                                   " snd_hctl_open failed: ")),
              1u)
        << out;
}

TEST_F(PcmSetup, CardWithoutIec958ControlGivesNoElementAndNoMessage) {
    card_.configure("iec958=0");
    int rc = -1;
    const std::string out =
        logged([&] { rc = pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK); });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(dev_.hctl, nullptr);
    EXPECT_EQ(dev_.iec958_elem, nullptr);
    EXPECT_EQ(count_of(out, "ERROR"), 0u) << out;
}

TEST_F(PcmSetup, CloseDrainsClosesAndReleasesTheControl) {
    ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0);
    ASSERT_NE(dev_.hctl, nullptr);
    EXPECT_EQ(pcm_close(&dev_, &dev_.playback_pcm, SND_PCM_STREAM_PLAYBACK), 0);
    EXPECT_EQ(dev_.playback_pcm, nullptr);
    EXPECT_EQ(dev_.hctl, nullptr);
    EXPECT_EQ(dev_.iec958_elem, nullptr);
    EXPECT_EQ(card_.events("drain", "playback").size(), 1u);
    EXPECT_EQ(card_.events("close", "playback").size(), 1u);
}

TEST_F(PcmSetup, CloseOfAnEmptySlotTouchesNothing) {
    ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0);
    snd_hctl_t *const hctl = dev_.hctl;
    snd_pcm_t *empty = nullptr;
    EXPECT_EQ(pcm_close(&dev_, &empty, SND_PCM_STREAM_PLAYBACK), 0);
    EXPECT_EQ(pcm_close(&dev_, &dev_.capture_pcm, SND_PCM_STREAM_CAPTURE), 0);
    EXPECT_EQ(dev_.hctl, hctl);
    EXPECT_NE(dev_.playback_pcm, nullptr);
    EXPECT_TRUE(card_.events("close").empty());
}

TEST_F(PcmSetup, VerboseOpenDumpsTheSetup) {
    ASSERT_EQ(snd_output_stdio_attach(&alsa_output, stdout, 0), 0);
    std::string out = logged([&] {
        EXPECT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0);
        snd_output_flush(alsa_output);
    });
    verbose = 0;
    pcm_close(&dev_, &dev_.playback_pcm, SND_PCM_STREAM_PLAYBACK);
    std::string quiet = logged([&] {
        EXPECT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0);
        snd_output_flush(alsa_output);
    });
    snd_output_close(alsa_output);
    alsa_output = nullptr;
    EXPECT_NE(out.find("period_size"), std::string::npos) << out;
    EXPECT_EQ(quiet.find("period_size"), std::string::npos) << quiet;
}

TEST_F(PcmSetup, CaptureOpensAtThePlaybackRateAndSetsThePeriod) {
    region_.record()->set_sample_rate = 48000;
    ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_PLAYBACK), 0);
    const std::string cap = card_.device("period_bytes_max=1024");
    cfg_.capture_device = const_cast<char *>(cap.c_str());
    ASSERT_EQ(pcm_open(&cfg_, &dev_, region_.record(), SND_PCM_STREAM_CAPTURE), 0);
    ASSERT_NE(dev_.capture_pcm, nullptr);
    EXPECT_EQ(dev_.use_mmap, 1);
    const auto cap_hw = card_.events("hw_params", "capture");
    ASSERT_EQ(cap_hw.size(), 1u);
    EXPECT_EQ(cap_hw[0].num("rate"), 48000);
    EXPECT_EQ(cap_hw[0].str("access"), "RW_INTERLEAVED");
    EXPECT_EQ(dev_.period_size, cap_hw[0].num("period_size"));
    EXPECT_LE(dev_.period_size, 1024 / 4);
    // Closing the capture stream leaves the playback control alone.
    EXPECT_EQ(pcm_close(&dev_, &dev_.capture_pcm, SND_PCM_STREAM_CAPTURE), 0);
    EXPECT_NE(dev_.hctl, nullptr);
    cfg_.capture_device = nullptr;
}

// The start-up probe.
TEST_F(PcmSetup, ProbeReportsTheHighestRate) {
    card_.configure("rates=8000,44100,96000");
    region_.record()->max_rate = 0;
    int rc = -1;
    const std::string out = logged([&] { rc = pcm_test(&cfg_, region_.record()); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(region_.record()->max_rate, 96000u);
    EXPECT_EQ(count_of(out, line_body("DEBUG", test_support::message_where(msg::test_max_rate) +
                                                   " max sample rate 96000")),
              1u)
        << out;
    EXPECT_EQ(dev_.playback_pcm, nullptr);
    EXPECT_EQ(card_.events("open").size(), card_.events("close").size());
}

TEST_F(PcmSetup, ProbeOfADeviceThatWillNotOpen) {
    card_.configure("open_error=ENODEV");
    int rc = 0;
    const std::string out = logged([&] { rc = pcm_test(&cfg_, region_.record()); });
    EXPECT_EQ(rc, -ENODEV);
    EXPECT_EQ(count_of(out, line_body("ERROR", test_support::message_where(msg::test_open) +
                                                   " Playback open error: ")),
              1u)
        << out;
}

TEST_F(PcmSetup, ProbeOfAnEmptyConfigurationSpace) {
    // Every period is larger than the largest buffer: no configuration exists.
    card_.configure("period_bytes_min=65536\nbuffer_bytes_max=4096");
    region_.record()->max_rate = 7;
    int rc = 0;
    const std::string out = logged([&] { rc = pcm_test(&cfg_, region_.record()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(
        count_of(out, test_support::message_where(msg::test_hw_any) + " hwparam init error: "), 1u)
        << out;
    EXPECT_EQ(card_.events("open").size(), card_.events("close").size());
}

// A close that fails after the probe is only reported: whether the device can be probed is
// settled before the close, so the result follows the probe either way, and the card's
// descriptor is released all the same.
struct probe_close_case {
    const char *name;
    const char *card;
    int result;
    std::string message;
};

void PrintTo(const probe_close_case &c, std::ostream *os) {
    *os << c.name;
}

const probe_close_case probe_close_cases[] = {
    {"AfterASuccessfulProbe", "rates=8000,48000\nclose_error=EIO", 0,
     test_support::message_where(msg::test_close_after_probe) + " snd_pcm_close error: "},
    {"AfterAFailedProbe", "period_bytes_min=65536\nbuffer_bytes_max=4096\nclose_error=EIO", -1,
     test_support::message_where(msg::test_close_after_failure) + " snd_pcm_close error: "},
};

class PcmSetupProbeClose : public PcmSetup,
                           public ::testing::WithParamInterface<probe_close_case> {};

TEST_P(PcmSetupProbeClose, IsReportedAndTheResultFollowsTheProbe) {
    const probe_close_case &c = GetParam();
    card_.configure(c.card);
    device_ = card_.hooked_device();
    cfg_.playback_device = device_.data();
    int rc = 7;
    const std::string out = logged([&] { rc = pcm_test(&cfg_, region_.record()); });
    EXPECT_EQ(rc, c.result) << out;
    const std::string failed = std::string(c.message) + snd_strerror(-EIO);
    EXPECT_EQ(count_of(out, line_body("ERROR", failed)), 1u) << out;
    EXPECT_EQ(count_of(out, "snd_pcm_close error"), 1u) << out;
    EXPECT_EQ(card_.events("close_error").size(), 1u) << card_.events_text();
    EXPECT_EQ(card_.events("open").size(), card_.events("close").size()) << card_.events_text();
}

INSTANTIATE_TEST_SUITE_P(Probe, PcmSetupProbeClose, ::testing::ValuesIn(probe_close_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The hooked device fails its close only when told to, once for the trigger file.
TEST_F(PcmSetup, HookedCardClosesCleanlyUnlessTold) {
    device_ = card_.hooked_device();
    cfg_.playback_device = device_.data();
    int rc = -7;
    std::string out = logged([&] { rc = pcm_test(&cfg_, region_.record()); });
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(count_of(out, "snd_pcm_close error"), 0u) << out;
    card_.trigger("close-error");
    out = logged([&] { rc = pcm_test(&cfg_, region_.record()); });
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(count_of(out, line_body("ERROR", std::string(test_support::message_where(
                                                               msg::test_close_after_probe) +
                                                           " snd_pcm_close error: ") +
                                                   snd_strerror(-EIO))),
              1u)
        << out;
    EXPECT_FALSE(card_.trigger_pending("close-error"));
    out = logged([&] { rc = pcm_test(&cfg_, region_.record()); });
    EXPECT_EQ(count_of(out, "snd_pcm_close error"), 0u) << out;
    EXPECT_EQ(card_.events("close_error").size(), 1u) << card_.events_text();
}

}  // namespace
