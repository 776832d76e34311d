// SPDX-License-Identifier: MIT
// What the record asks of the output: the rate a playback open asks for, how the loopback bit
// is met, and the reopen decision a pass takes, each as a table of the cases that matter with
// the answer the backend's documented behaviour gives.

#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "audio/decode/decode_priv.h"
#include "output_request.h"

namespace {

// The rate word as a playback open reads it: 0 is reported and opens at 44,100 Hz; a rate no
// device has is reported and the rate asked for last is kept (44,100 Hz before any open);
// every other word is the rate asked for, 1 Hz and 768,000 Hz included.
struct rate_case {
    const char *name;
    uint32_t word;
    uint32_t opened_for;
    pcm_rate_request::kind_t kind;
    uint32_t rate;
};

const rate_case rate_cases[] = {
    {"ZeroBeforeAnyOpen", 0, 0, pcm_rate_request::unset, 44100},
    {"ZeroAfterAnOpenIsStill44100", 0, 96000, pcm_rate_request::unset, 44100},
    {"One", 1, 44100, pcm_rate_request::asked, 1},
    {"TheHighest", 768000, 44100, pcm_rate_request::asked, 768000},
    {"TheSameAsBefore", 48000, 48000, pcm_rate_request::asked, 48000},
    {"JustAboveBeforeAnyOpen", 768001, 0, pcm_rate_request::out_of_range, 44100},
    {"JustAboveKeepsTheRate", 768001, 48000, pcm_rate_request::out_of_range, 48000},
    {"AllOnesKeepsTheRate", 0xFFFFFFFFu, 22050, pcm_rate_request::out_of_range, 22050},
};

class OutputRate : public ::testing::TestWithParam<rate_case> {};

TEST_P(OutputRate, OpensAtTheRateTheWordAsksFor) {
    const rate_case &c = GetParam();
    const pcm_rate_request r = output_rate_request(c.word, c.opened_for);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.rate, c.rate);
    // A request is acted on by a reopen when it names a rate other than the one opened for.
    EXPECT_EQ(output_rate_changes(c.word, c.opened_for),
              c.kind == pcm_rate_request::asked && c.rate != c.opened_for);
}

INSTANTIATE_TEST_SUITE_P(Words, OutputRate, ::testing::ValuesIn(rate_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The loopback bit at an open: looped through with a capture device and 16-bit samples (the
// output at 44,100 Hz whatever the player's word), declined with a wider format, off without
// the bit or without a device (the music at its own word, hostile or not).
struct loopback_case {
    const char *name;
    uint32_t decode_state;
    bool capture_device;
    int bits;
    output_loopback want;
};

const loopback_case loopback_cases[] = {
    {"Off", DECODE_RUNNING, true, 16, output_loopback::off},
    {"AskedWithoutADevice", DECODE_LOOPBACK, false, 16, output_loopback::off},
    {"Looped", DECODE_LOOPBACK, true, 16, output_loopback::capture},
    {"EveryBitSet", 0xFFFFFFFFu, true, 16, output_loopback::capture},
    {"EveryOtherBitSet", ~DECODE_LOOPBACK, true, 16, output_loopback::off},
    {"Declined24", DECODE_LOOPBACK, true, 24, output_loopback::declined},
    {"Declined32", DECODE_LOOPBACK | DECODE_RUNNING, true, 32, output_loopback::declined},
    {"WideWithoutADevice", DECODE_LOOPBACK, false, 32, output_loopback::off},
};

class OutputLoopback : public ::testing::TestWithParam<loopback_case> {};

TEST_P(OutputLoopback, MetAsTheFormatAllows) {
    const loopback_case &c = GetParam();
    EXPECT_EQ(output_loopback_for(c.decode_state, c.capture_device, c.bits), c.want);
    for (const uint32_t word : {0u, 1u, 44100u, 96000u, 768001u, 0xFFFFFFFFu})
        EXPECT_EQ(output_open_rate_word(c.want, word),
                  c.want == output_loopback::capture ? 44100u : word)
            << word;
}

INSTANTIATE_TEST_SUITE_P(Bits, OutputLoopback, ::testing::ValuesIn(loopback_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Declined after the open took a wider format: the playback, just opened at 44,100 Hz, opens
// again only for a music word that is a rate other than that one.
TEST(OutputDecline, ReopensForTheMusicRateOnly) {
    EXPECT_TRUE(output_reopen_after_decline(48000, 44100));
    EXPECT_TRUE(output_reopen_after_decline(1, 44100));
    EXPECT_FALSE(output_reopen_after_decline(44100, 44100));
    EXPECT_FALSE(output_reopen_after_decline(0, 44100));
    EXPECT_FALSE(output_reopen_after_decline(768001, 44100));
    EXPECT_FALSE(output_reopen_after_decline(0xFFFFFFFFu, 44100));
}

// The decision a pass takes on the record it leaves: a reopen for a rate a device can have
// other than the one opened for, or when the loopback wanted (bit, device, 16-bit samples)
// differs from the capture held (open, or lost and tried again: the same to the decision); a rate
// no device has is refused (noted for its report) and changes nothing; 0 changes nothing either.
struct decision_case {
    const char *name;
    uint32_t word;
    uint32_t decode_state;
    output_opened now;
    bool reopen;
    uint32_t refused;
};

output_opened opened(uint32_t rate, bool device = false, bool capture = false, int bits = 16) {
    output_opened o;
    o.rate = rate;
    o.capture_device = device;
    o.capture = capture;
    o.sample_bits = bits;
    return o;
}

const decision_case decision_cases[] = {
    {"SameRate", 44100, DECODE_RUNNING, opened(44100), false, 0},
    {"AChange", 48000, DECODE_RUNNING, opened(44100), true, 0},
    {"ZeroNeverReopens", 0, 0, opened(48000), false, 0},
    {"One", 1, 0, opened(44100), true, 0},
    {"TheHighest", 768000, 0, opened(44100), true, 0},
    {"JustAboveIsRefused", 768001, 0, opened(44100), false, 768001},
    {"AllOnesIsRefused", 0xFFFFFFFFu, 0, opened(44100), false, 0xFFFFFFFFu},
    // A device that granted 44,100 Hz for 48,000: the request it was opened for is met.
    {"TheRequestedRate", 48000, 0, opened(48000), false, 0},
    {"LoopbackAsked", 44100, DECODE_LOOPBACK, opened(44100, true), true, 0},
    {"LoopbackHeldOpenOrLost", 44100, DECODE_LOOPBACK, opened(44100, true, true), false, 0},
    {"LoopbackWithoutADevice", 44100, DECODE_LOOPBACK, opened(44100), false, 0},
    {"LoopbackDeclined", 44100, DECODE_LOOPBACK, opened(44100, true, false, 24), false, 0},
    {"LoopbackEndedWhileHeldOrLost", 44100, DECODE_RUNNING, opened(44100, true, true), true, 0},
    {"LoopbackAndARate", 96000, DECODE_LOOPBACK, opened(44100, true, true), true, 0},
    {"LoopbackAndARefusedRate", 768001, DECODE_LOOPBACK, opened(44100, true, true), false, 768001},
    {"LoopbackAndZero", 0, DECODE_LOOPBACK, opened(44100, true, false), true, 0},
};

class OutputReopen : public ::testing::TestWithParam<decision_case> {};

TEST_P(OutputReopen, DecidedByRateAndLoopback) {
    const decision_case &c = GetParam();
    const output_reopen r = output_reopen_decision(c.word, c.decode_state, c.now);
    EXPECT_EQ(r.reopen, c.reopen);
    EXPECT_EQ(r.refused_rate, c.refused);
}

INSTANTIATE_TEST_SUITE_P(Records, OutputReopen, ::testing::ValuesIn(decision_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
