// SPDX-License-Identifier: MIT
// The simulated card's configuration: its options and file, settings it refuses, a missing card,
// and the descriptors its opens leave behind.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/device_support.h"

namespace {

using devtest::configure;
using devtest::pcm;
using devtest::pcm_setup;

TEST(SimcardConfig, OptsArgumentOverridesTheFile) {
    simcard::card card("formats=S16_LE");
    pcm h;
    ASSERT_EQ(h.open(card.device("formats=S24_3LE;rates=22050")), 0);
    snd_pcm_hw_params_t *p = nullptr;
    snd_pcm_hw_params_alloca(&p);
    ASSERT_GE(snd_pcm_hw_params_any(h, p), 0);
    EXPECT_LT(snd_pcm_hw_params_test_format(h, p, SND_PCM_FORMAT_S16_LE), 0);
    EXPECT_EQ(snd_pcm_hw_params_test_format(h, p, SND_PCM_FORMAT_S24_3LE), 0);
    EXPECT_EQ(snd_pcm_hw_params_test_rate(h, p, 22050, 0), 0);
    EXPECT_LT(snd_pcm_hw_params_test_rate(h, p, 44100, 0), 0);
}

TEST(SimcardConfig, BadSettingsRefuseTheOpen) {
    for (const char *settings :
         {"formats=S17_LE", "speed=0", "periods_min=9\nperiods_max=3", "no_such_key=1", "rates="}) {
        SCOPED_TRACE(settings);
        simcard::card card(settings);
        pcm h;
        EXPECT_LT(h.open(card.device()), 0);
    }
}

TEST(SimcardConfig, MissingCardDirectoryRefusesEveryOpen) {
    // Without its directory a card could record, log or keep its control nowhere; a capture
    // or control open must not succeed regardless.
    const std::string device = "simcard:DIR=/nonexistent/simcard-card";
    for (auto stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
        SCOPED_TRACE(stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture");
        pcm h;
        EXPECT_LT(h.open(device, stream), 0);
    }
    snd_ctl_t *ctl = nullptr;
    EXPECT_LT(snd_ctl_open(&ctl, device.c_str(), 0), 0);
}

size_t open_descriptors() {
    size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
}

TEST(SimcardConfig, OpensAndClosesLeaveNoDescriptorBehind) {
    // At real speed, so that the capture read cannot overrun on a busy or emulated machine.
    simcard::card card("speed=1");
    pcm_setup s;
    auto data = devtest::pattern(600 * devtest::frame_bytes(s), 18);
    auto cycle = [&] {
        for (auto stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
            pcm h;
            ASSERT_EQ(h.open(card.device(), stream), 0);
            ASSERT_EQ(configure(h, s), 0);
            if (stream == SND_PCM_STREAM_PLAYBACK) {
                ASSERT_EQ(snd_pcm_writei(h, data.data(), 600), 600);
                ASSERT_EQ(snd_pcm_wait(h, 1000), 1);
            } else {
                ASSERT_EQ(snd_pcm_readi(h, data.data(), 100), 100);
            }
        }
        card.trigger("refuse-open");
        pcm refused;
        EXPECT_EQ(refused.open(card.device()), -EBUSY);
        card.clear_trigger("refuse-open");
        pcm bad;
        EXPECT_LT(bad.open(card.device("no_such_key=1")), 0);
        snd_ctl_t *ctl = nullptr;
        ASSERT_EQ(snd_ctl_open(&ctl, card.device().c_str(), 0), 0);
        snd_ctl_close(ctl);
    };
    cycle();  // alsa-lib's configuration and the module are loaded once, on first use
    const size_t before = open_descriptors();
    for (int i = 0; i < 5; ++i)
        cycle();
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
