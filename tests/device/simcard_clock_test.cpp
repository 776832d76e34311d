// SPDX-License-Identifier: MIT
// The simulated card's clock seen through the real alsa-lib: wall time, waits, drain and the
// status it reports.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/device_support.h"
#include "support/text.h"

namespace {

using devtest::configure;
using devtest::fill_ring;
using devtest::pcm;
using devtest::pcm_setup;
using devtest::poll_until;

// Writes one second of 48 kHz audio to a card and drains it; the wall time it took.
double play_one_second(const std::string &settings, unsigned periods) {
    simcard::card card(settings);
    pcm_setup s;
    s.rate = 48000;
    s.period = 1200;
    s.periods = periods;
    pcm h;
    EXPECT_EQ(h.open(card.device()), 0);
    EXPECT_EQ(configure(h, s), 0);
    auto data = devtest::pattern(48000 * devtest::frame_bytes(s), 5);
    const double t0 = devtest::now_s();
    EXPECT_EQ(snd_pcm_writei(h, data.data(), 48000), 48000);
    EXPECT_EQ(snd_pcm_drain(h), 0);
    return devtest::now_s() - t0;
}

// Sanity bounds only (the card plays at its speed, not instantly and not stuck); the figure
// is printed.
TEST(SimcardClock, OneSecondOfAudioTakesAboutOneSecond) {
    const double took = play_one_second("", 4);
    printf("[ figure ] 1 s of audio at speed 1 took %.3f s of wall time\n", took);
    EXPECT_GT(took, 0.7);
    EXPECT_LT(took, 5.0);
}

TEST(SimcardClock, SpeedFactorScalesWallTime) {
    // 16 periods: 40 ms of wall time at this speed, so that a busy host does not underrun.
    const double took = play_one_second("speed=10", 16);
    printf("[ figure ] 1 s of audio at speed 10 took %.3f s of wall time\n", took);
    EXPECT_GT(took, 0.05);
    EXPECT_LT(took, 1.0);
}

TEST(SimcardClock, WaitBlocksUntilAPeriodHasPlayed) {
    simcard::card card("speed=2");
    pcm_setup s;
    pcm h;
    std::vector<unsigned char> data;
    ASSERT_NO_FATAL_FAILURE(fill_ring(card, s, h, 7, data));
    ASSERT_EQ(snd_pcm_state(h), SND_PCM_STATE_RUNNING);
    for (int i = 0; i < 5; ++i) {
        // Full ring: no room until the clock has played a period.
        ASSERT_LT(snd_pcm_avail_update(h), static_cast<long>(s.period));
        double t0 = devtest::now_s();
        ASSERT_EQ(snd_pcm_wait(h, 2000), 1);
        double waited = devtest::now_s() - t0;
        snd_pcm_sframes_t avail = snd_pcm_avail_update(h);
        EXPECT_GE(avail, static_cast<long>(s.period));
        if (i == 0)
            printf("[ figure ] wait for a %lu-frame period at speed 2 took %.1f ms\n",
                   static_cast<unsigned long>(s.period), waited * 1e3);
        ASSERT_EQ(snd_pcm_writei(h, data.data(), static_cast<snd_pcm_uframes_t>(avail)), avail);
    }
}

TEST(SimcardClock, DrainStartsAPreparedStreamAndPlaysItOut) {
    // Frames written but never started (the start threshold is out of reach): a drain starts
    // the stream and returns once they have been played, as on a kernel card.
    simcard::card card;
    pcm_setup s;
    s.start_threshold = 1u << 30;
    pcm h;
    ASSERT_EQ(h.open(card.device()), 0);
    ASSERT_EQ(configure(h, s), 0);
    const snd_pcm_uframes_t frames = 2400;  // 50 ms at 48 kHz
    auto data = devtest::pattern(frames * devtest::frame_bytes(s), 16);
    ASSERT_EQ(snd_pcm_writei(h, data.data(), frames), static_cast<long>(frames));
    ASSERT_EQ(snd_pcm_state(h), SND_PCM_STATE_PREPARED);
    const double t0 = devtest::now_s();
    ASSERT_EQ(snd_pcm_drain(h), 0);
    const double took = devtest::now_s() - t0;
    EXPECT_GT(took, 0.04);
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(card.events("start", "playback").size(), 1u);
    auto drained = card.events("drained", "playback");
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].num("hw"), static_cast<long long>(frames));
}

TEST(SimcardClock, StatusDelayAvailAndTriggerTimestampAgree) {
    simcard::card card;
    pcm_setup s;
    s.start_threshold = 1u << 30;  // start explicitly
    pcm h;
    std::vector<unsigned char> data;
    ASSERT_NO_FATAL_FAILURE(fill_ring(card, s, h, 8, data));
    const snd_pcm_uframes_t buffer = s.period * s.periods;
    snd_pcm_sframes_t delay = 0;
    ASSERT_EQ(snd_pcm_delay(h, &delay), 0);
    EXPECT_EQ(delay, static_cast<long>(buffer));  // prepared: nothing played yet
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    ASSERT_EQ(snd_pcm_start(h), 0);
    gettimeofday(&after, nullptr);
    // Until more than 1,000 frames (23 ms at 48 kHz) have played.
    ASSERT_TRUE(poll_until([&] { return snd_pcm_avail_update(h) > 1000; }));
    snd_pcm_status_t *st = nullptr;
    snd_pcm_status_alloca(&st);
    ASSERT_EQ(snd_pcm_status(h, st), 0);
    EXPECT_EQ(snd_pcm_status_get_state(st), SND_PCM_STATE_RUNNING);
    snd_pcm_uframes_t avail = snd_pcm_status_get_avail(st);
    snd_pcm_sframes_t sdelay = snd_pcm_status_get_delay(st);
    EXPECT_EQ(static_cast<snd_pcm_uframes_t>(sdelay) + avail, buffer);
    // The ring of 4096 frames leaves some 60 ms of slack before it runs dry.
    EXPECT_GT(avail, 1000u);
    EXPECT_LT(avail, buffer);
    snd_timestamp_t trig{};
    snd_pcm_status_get_trigger_tstamp(st, &trig);
    auto us = [](long long s, long long u) { return s * 1000000 + u; };
    EXPECT_GE(us(trig.tv_sec, trig.tv_usec), us(before.tv_sec, before.tv_usec));
    EXPECT_LE(us(trig.tv_sec, trig.tv_usec), us(after.tv_sec, after.tv_usec));
}

// timing=FILE: one line per wake-up that the card's timer ended, with its transfer and the
// processor it woke on, written
// when the stream is closed or, for a program that exits without closing it, at its exit.
TEST(SimcardClock, TimingNotesEveryWakeUpAndItsTransfer) {
    for (const bool close_it : {true, false}) {
        SCOPED_TRACE(close_it ? "closed" : "left open at exit");
        simcard::card card("speed=2\ntiming=timing.log");
        constexpr int wakes = 5;
        // Per wake-up: how long the wait and the transfer after it took together, in ns.
        auto *bounds =
            static_cast<double *>(mmap(nullptr, wakes * sizeof(double), PROT_READ | PROT_WRITE,
                                       MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(bounds, MAP_FAILED);
        const pid_t child = fork();
        if (child == 0) {
            pcm_setup s;
            pcm h;
            std::vector<unsigned char> data;
            fill_ring(card, s, h, 7, data);
            for (int i = 0; i < wakes; ++i) {
                const double t0 = devtest::now_s();
                if (snd_pcm_wait(h, 2000) != 1)
                    _exit(1);
                const snd_pcm_sframes_t avail = snd_pcm_avail_update(h);
                if (avail <= 0 ||
                    snd_pcm_writei(h, data.data(), static_cast<snd_pcm_uframes_t>(avail)) != avail)
                    _exit(2);
                bounds[i] = (devtest::now_s() - t0) * 1e9;
            }
            if (close_it)
                h.reset();
            exit(0);  // the card's module writes what is still open
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::vector<std::string> lines;
        std::string text = test_support::read_text(card.path("timing.log"));
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        ASSERT_EQ(lines.size(), static_cast<size_t>(wakes) + 1) << text;
        EXPECT_EQ(lines.back(), "# samples 5 dropped 0");
        for (int i = 0; i < wakes; ++i) {
            long long due_to_wake = -1, wake_to_transfer = -1;
            double due = 0;
            int cpu = -1;
            ASSERT_EQ(sscanf(lines[i].c_str(), "%lld %lld %lf %d", &due_to_wake, &wake_to_transfer,
                             &due, &cpu),
                      4)
                << lines[i];
            EXPECT_GE(cpu, 0) << lines[i];
            EXPECT_LT(cpu, sysconf(_SC_NPROCESSORS_CONF)) << lines[i];
            EXPECT_GE(due_to_wake, 0) << lines[i];
            EXPECT_GE(wake_to_transfer, 0) << lines[i];
            EXPECT_GT(due, 0) << lines[i];
            EXPECT_LE(static_cast<double>(wake_to_transfer), bounds[i]) << lines[i];
        }
        munmap(bounds, wakes * sizeof(double));
    }
}

}  // namespace
