// SPDX-License-Identifier: MIT
// Underruns of the simulated card seen through the real alsa-lib: when a late writer's stream
// stops, and where.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/device_support.h"

namespace {

using devtest::configure;
using devtest::fill_ring;
using devtest::pcm;
using devtest::pcm_setup;
using devtest::poll_until;
using devtest::sleep_s;

TEST(SimcardUnderrun, LateWriterXrunsWithTheDefaultStopThreshold) {
    for (auto access : {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED}) {
        SCOPED_TRACE(snd_pcm_access_name(access));
        simcard::card card("speed=10");
        pcm_setup s;
        s.access = access;
        pcm h;
        ASSERT_EQ(h.open(card.device()), 0);
        ASSERT_EQ(configure(h, s), 0);
        const snd_pcm_uframes_t buffer = s.period * s.periods;
        auto data = devtest::pattern(buffer * devtest::frame_bytes(s), 10);
        ASSERT_EQ(devtest::write_frames(h, access, data.data(), buffer, devtest::frame_bytes(s)),
                  static_cast<long>(buffer));
        if (snd_pcm_state(h) == SND_PCM_STATE_PREPARED) {
            ASSERT_EQ(snd_pcm_start(h), 0);
        }
        // The buffer lasts 8.5 ms at speed 10.
        ASSERT_TRUE(poll_until([&] { return snd_pcm_avail_update(h) < 0; }));
        EXPECT_EQ(snd_pcm_avail_update(h), -EPIPE);
        EXPECT_EQ(snd_pcm_state(h), SND_PCM_STATE_XRUN);
        snd_pcm_sframes_t delay = 0;
        EXPECT_EQ(snd_pcm_delay(h, &delay), -EPIPE);
        if (access == SND_PCM_ACCESS_RW_INTERLEAVED) {
            EXPECT_EQ(snd_pcm_writei(h, data.data(), 16), -EPIPE);
        }
        EXPECT_EQ(snd_pcm_recover(h, -EPIPE, 1), 0);
        EXPECT_EQ(snd_pcm_state(h), SND_PCM_STATE_PREPARED);
        EXPECT_EQ(devtest::write_frames(h, access, data.data(), 64, devtest::frame_bytes(s)), 64);
        auto xruns = card.events("xrun", "playback");
        ASSERT_EQ(xruns.size(), 1u);
        // The card stopped where the last written frame was played.
        EXPECT_EQ(xruns[0].num("hw"), static_cast<long long>(buffer));
        EXPECT_EQ(card.recording().size(), (buffer + 64) * devtest::frame_bytes(s));
    }
}

TEST(SimcardUnderrun, AStallNoticedAfterTheStopPointStillStopsThere) {
    // The clock passes the stop point while nobody calls the card; the stall trigger it then
    // finds must not carry the pointer past the frame where the stream stopped.
    simcard::card card("speed=10");
    pcm_setup s;
    pcm h;
    std::vector<unsigned char> data;
    ASSERT_NO_FATAL_FAILURE(fill_ring(card, s, h, 19, data));
    const snd_pcm_uframes_t buffer = s.period * s.periods;
    ASSERT_EQ(snd_pcm_state(h), SND_PCM_STATE_RUNNING);
    sleep_s(0.05);  // the ring lasts 8.5 ms at speed 10
    card.trigger("stall");
    EXPECT_EQ(snd_pcm_avail_update(h), -EPIPE);
    auto xruns = card.events("xrun", "playback");
    ASSERT_EQ(xruns.size(), 1u);
    EXPECT_EQ(xruns[0].num("hw"), static_cast<long long>(buffer));
    card.clear_trigger("stall");
}

// With the stop threshold at the boundary the stream runs on past the data, the card playing
// by itself. Frames then written behind the pointer are never heard (logged as `late`); frames
// written after the application pointer has been moved up past the card's are. The recording
// holds every frame written, or with record=heard what was heard: the late frames left out,
// the silence the card played in.
struct boundary_case {
    const char *name;
    bool heard;
};

void PrintTo(const boundary_case &c, std::ostream *os) {
    *os << c.name;
}

class SimcardUnderrunAtBoundary : public ::testing::TestWithParam<boundary_case> {};

TEST_P(SimcardUnderrunAtBoundary, StreamRunsOnPastTheData) {
    const boundary_case &c = GetParam();
    simcard::card card(std::string("speed=10\nrecord=") + (c.heard ? "heard" : "written"));
    pcm_setup s;
    s.access = SND_PCM_ACCESS_MMAP_INTERLEAVED;
    s.backend_swparams = true;
    pcm h;
    ASSERT_EQ(h.open(card.device()), 0);
    ASSERT_EQ(configure(h, s), 0);
    const snd_pcm_uframes_t buffer = s.period * s.periods;
    const unsigned fb = devtest::frame_bytes(s);
    auto data = devtest::pattern(buffer * fb, 11);
    ASSERT_EQ(devtest::write_frames(h, s.access, data.data(), buffer, fb),
              static_cast<long>(buffer));
    ASSERT_EQ(snd_pcm_start(h), 0);
    // The pointer goes on past the data, by more than the frames written next.
    snd_pcm_sframes_t avail = 0;
    EXPECT_TRUE(poll_until([&] {
        avail = snd_pcm_avail_update(h);
        return avail < 0 || avail > static_cast<long>(buffer + 2 * s.period);
    }));
    ASSERT_GT(avail, static_cast<long>(buffer + 2 * s.period));
    EXPECT_EQ(snd_pcm_state(h), SND_PCM_STATE_RUNNING);
    snd_pcm_sframes_t delay = 0;
    ASSERT_EQ(snd_pcm_delay(h, &delay), 0);
    EXPECT_LT(delay, 0);
    EXPECT_EQ(card.events("underrun", "playback").size(), 1u);
    EXPECT_TRUE(card.events("xrun").empty());

    // Behind the pointer: taken, never heard; recorded as written, or left out and the silence
    // played at their positions recorded instead.
    const auto late = devtest::pattern(100 * fb, 12);
    ASSERT_EQ(devtest::write_frames(h, s.access, late.data(), 100, fb), 100);
    const auto late_events = card.events("late", "playback");
    ASSERT_EQ(late_events.size(), 1u) << card.events_text();
    EXPECT_EQ(late_events[0].num("frames"), 100);
    std::vector<unsigned char> expected = data;
    if (c.heard)
        expected.resize(expected.size() + 100 * fb, 0);
    else
        expected.insert(expected.end(), late.begin(), late.end());
    EXPECT_TRUE(card.recording() == expected) << card.events_text();

    // Moved up past the pointer by a period: what is written now is heard.
    avail = snd_pcm_avail_update(h);
    ASSERT_GT(avail, static_cast<long>(buffer));
    const snd_pcm_sframes_t skip = avail - static_cast<long>(buffer) + static_cast<long>(s.period);
    ASSERT_EQ(snd_pcm_forward(h, static_cast<snd_pcm_uframes_t>(skip)), skip);
    const auto heard = devtest::pattern(100 * fb, 13);
    ASSERT_EQ(devtest::write_frames(h, s.access, heard.data(), 100, fb), 100);
    EXPECT_EQ(card.events("late", "playback").size(), 1u) << card.events_text();

    if (c.heard) {
        // The card played silence from the end of the data to the first heard frame.
        expected.resize(expected.size() + static_cast<size_t>(skip) * fb, 0);
    }
    expected.insert(expected.end(), heard.begin(), heard.end());
    EXPECT_TRUE(card.recording() == expected)
        << card.recording().size() << " bytes, expected " << expected.size() << "\n"
        << card.events_text();
}

INSTANTIATE_TEST_SUITE_P(Recording, SimcardUnderrunAtBoundary,
                         ::testing::Values(boundary_case{"EveryFrameWritten", false},
                                           boundary_case{"WhatWasHeard", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
