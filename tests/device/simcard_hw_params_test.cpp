// SPDX-License-Identifier: MIT
// The simulated card's hardware parameters seen through the real alsa-lib: a refused setting
// fails in the call that sets it, and rates, periods and sizes stay inside what the card lists.
#include <gtest/gtest.h>

#include <functional>

#include "support/device_support.h"

namespace {

using devtest::configure;
using devtest::pcm;
using devtest::pcm_setup;

// Negotiates hardware parameters with cards of different limits, one setting at a time, without
// playing anything. Each test opens a card, lets snd_pcm_hw_params_any fill a container with
// everything the card allows, and then narrows it with the set calls. A value outside the limits
// must fail in its own set call and not later, when the whole set is installed. The "near" calls
// and range queries must answer from the card's list or range.
struct refusal_case {
    const char *name;
    const char *settings;
    std::function<int(snd_pcm_t *, snd_pcm_hw_params_t *)> refused;
    std::function<int(snd_pcm_t *, snd_pcm_hw_params_t *)> accepted;
};

// Each helper turns a value into a function that sets it. The value is captured by copy, so the
// stored functions stay valid after the helper has returned.
TEST(SimcardHwParams, RefusedSettingFailsInItsOwnCall) {
    auto format = [](snd_pcm_format_t f) {
        return [f](snd_pcm_t *h, snd_pcm_hw_params_t *p) {
            return snd_pcm_hw_params_set_format(h, p, f);
        };
    };
    auto access = [](snd_pcm_access_t a) {
        return [a](snd_pcm_t *h, snd_pcm_hw_params_t *p) {
            return snd_pcm_hw_params_set_access(h, p, a);
        };
    };
    auto rate = [](unsigned r) {
        return [r](snd_pcm_t *h, snd_pcm_hw_params_t *p) {
            // Direction 0 asks for exactly this rate, so a neighbouring one is no substitute.
            return snd_pcm_hw_params_set_rate(h, p, r, 0);
        };
    };
    auto channels = [](unsigned c) {
        return [c](snd_pcm_t *h, snd_pcm_hw_params_t *p) {
            return snd_pcm_hw_params_set_channels(h, p, c);
        };
    };
    // Each row pairs a value the card must refuse with one it must take. The row for mono has no
    // settings, so it tests the card's default channel limits.
    const refusal_case cases[] = {
        {"S24_LE on a 16-bit card", "formats=S16_LE", format(SND_PCM_FORMAT_S24_LE),
         format(SND_PCM_FORMAT_S16_LE)},
        {"S24_LE on a packed-24 card", "formats=S24_3LE", format(SND_PCM_FORMAT_S24_LE),
         format(SND_PCM_FORMAT_S24_3LE)},
        {"S16_LE on a 24-bit card", "formats=S24_LE,S24_3LE", format(SND_PCM_FORMAT_S16_LE),
         format(SND_PCM_FORMAT_S24_LE)},
        {"mmap on a read/write card", "access=RW_INTERLEAVED",
         access(SND_PCM_ACCESS_MMAP_INTERLEAVED), access(SND_PCM_ACCESS_RW_INTERLEAVED)},
        {"read/write on an mmap card", "access=MMAP_INTERLEAVED",
         access(SND_PCM_ACCESS_RW_INTERLEAVED), access(SND_PCM_ACCESS_MMAP_INTERLEAVED)},
        {"an unlisted rate", "rates=44100,48000", rate(46000), rate(48000)},
        {"mono", "", channels(1), channels(2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        simcard::card card(c.settings);
        pcm h;
        ASSERT_EQ(h.open(card.device()), 0);
        snd_pcm_hw_params_t *p = nullptr;
        // The container is zeroed stack memory that lasts until the test returns, so nothing frees
        // it.
        snd_pcm_hw_params_alloca(&p);
        ASSERT_GE(snd_pcm_hw_params_any(h, p), 0);
        EXPECT_LT(c.refused(h, p), 0);
        // The refusal left the container usable: the accepted value still goes in.
        EXPECT_EQ(c.accepted(h, p), 0);
    }
}

TEST(SimcardHwParams, RateNearPicksListedRatesExactly) {
    simcard::card card("rates=32000,44100,48000,96000");
    // A listed rate comes back unchanged, while one beyond either end goes to the nearest end:
    // 192000 gives 96000 and 8000 gives 32000.
    struct {
        unsigned ask, get;
    } const cases[] = {{44100, 44100}, {48000, 48000},  {96000, 96000},
                       {32000, 32000}, {192000, 96000}, {8000, 32000}};
    for (auto c : cases) {
        SCOPED_TRACE(c.ask);
        // Installing parameters ties the handle to one rate, so each case opens its own.
        pcm h;
        ASSERT_EQ(h.open(card.device()), 0);
        snd_pcm_hw_params_t *p = nullptr;
        snd_pcm_hw_params_alloca(&p);
        ASSERT_GE(snd_pcm_hw_params_any(h, p), 0);
        // As the backend does: resampling allowed, then the nearest rate.
        ASSERT_EQ(snd_pcm_hw_params_set_rate_resample(h, p, 1), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_access(h, p, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_format(h, p, SND_PCM_FORMAT_S16_LE), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_channels(h, p, 2), 0);
        // Goes in as the wish and comes back as the rate chosen.
        unsigned r = c.ask;
        ASSERT_EQ(snd_pcm_hw_params_set_rate_near(h, p, &r, nullptr), 0);
        EXPECT_EQ(r, c.get);
        ASSERT_EQ(snd_pcm_hw_params(h, p), 0);
        // Read back after the install, to show that the rate reported as nearest is the one in
        // force.
        unsigned actual = 0;
        ASSERT_EQ(snd_pcm_hw_params_get_rate(p, &actual, nullptr), 0);
        EXPECT_EQ(actual, c.get);
    }
}

TEST(SimcardHwParams, RateProbeReportsTheHighestListedRate) {
    // The lists are not sorted, so the highest rate is found wherever it stands: 192000 is third
    // of four. The last list also uses slashes in place of commas.
    struct {
        const char *settings;
        unsigned max;
    } const cases[] = {{"rates=44100", 44100},
                       {"rates=96000,44100,48000", 96000},
                       {"rates=8000/22050/192000/48000", 192000}};
    for (auto c : cases) {
        SCOPED_TRACE(c.settings);
        simcard::card card(c.settings);
        pcm h;
        ASSERT_EQ(h.open(card.device()), 0);
        snd_pcm_hw_params_t *p = nullptr;
        snd_pcm_hw_params_alloca(&p);
        ASSERT_GE(snd_pcm_hw_params_any(h, p), 0);
        // With resampling off, the maximum is the hardware's own and not one a converter could
        // offer.
        ASSERT_EQ(snd_pcm_hw_params_set_rate_resample(h, p, 0), 0);
        unsigned max = 0;
        ASSERT_EQ(snd_pcm_hw_params_get_rate_max(p, &max, nullptr), 0);
        EXPECT_EQ(max, c.max);
    }
}

TEST(SimcardHwParams, PeriodCountAndSizeStayInsideTheConfiguredRanges) {
    // 3 periods only, periods of 256..1024 bytes (64..256 S16 stereo frames).
    simcard::card card("periods_min=3\nperiods_max=3\nperiod_bytes_min=256\nperiod_bytes_max=1024");
    pcm h;
    ASSERT_EQ(h.open(card.device()), 0);
    snd_pcm_hw_params_t *p = nullptr;
    snd_pcm_hw_params_alloca(&p);
    ASSERT_GE(snd_pcm_hw_params_any(h, p), 0);
    // Format and channels come first because they fix the frame size. At 2 bytes times 2 channels,
    // 256 bytes are 64 frames and 1024 bytes are 256.
    ASSERT_EQ(snd_pcm_hw_params_set_format(h, p, SND_PCM_FORMAT_S16_LE), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_channels(h, p, 2), 0);
    // Four periods are asked for; the card allows only three, so the nearest is 3.
    unsigned periods = 4;
    ASSERT_EQ(snd_pcm_hw_params_set_periods_near(h, p, &periods, nullptr), 0);
    EXPECT_EQ(periods, 3u);
    // 512 frames would be 2048 bytes, twice the largest period.
    EXPECT_LT(snd_pcm_hw_params_set_period_size(h, p, 512, 0), 0);
    snd_pcm_uframes_t lo = 0, hi = 0;
    // Queried after the refused size, so this also shows that the refusal did not narrow the
    // range.
    ASSERT_EQ(snd_pcm_hw_params_get_period_size_min(p, &lo, nullptr), 0);
    ASSERT_EQ(snd_pcm_hw_params_get_period_size_max(p, &hi, nullptr), 0);
    EXPECT_EQ(lo, 64u);
    EXPECT_EQ(hi, 256u);
}

}  // namespace
