// SPDX-License-Identifier: MIT
// What the simulated card records through the real alsa-lib, and its event log: every frame in
// order across reopens, what a close keeps, and transfers that fail partway.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/device_support.h"

namespace {

using devtest::configure;
using devtest::pcm;
using devtest::pcm_setup;

struct layout {
    snd_pcm_format_t format;
    snd_pcm_access_t access;
};

TEST(SimcardRecording, EveryWrittenFrameLandsInOrderAcrossReopens) {
    const layout layouts[] = {
        {SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED},
        {SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_MMAP_INTERLEAVED},
        {SND_PCM_FORMAT_S24_LE, SND_PCM_ACCESS_RW_INTERLEAVED},
        {SND_PCM_FORMAT_S24_LE, SND_PCM_ACCESS_MMAP_INTERLEAVED},
        {SND_PCM_FORMAT_S24_3LE, SND_PCM_ACCESS_RW_INTERLEAVED},
        {SND_PCM_FORMAT_S24_3LE, SND_PCM_ACCESS_MMAP_INTERLEAVED},
    };
    // Speed 2: a 4096-frame ring lasts 46 ms of wall time, so that a busy host does not
    // underrun it.
    simcard::card card("speed=2");
    std::vector<unsigned char> expected;
    std::vector<size_t> offsets;
    uint32_t seed = 1;
    for (const auto &l : layouts) {
        SCOPED_TRACE(std::string(snd_pcm_format_name(l.format)) + " " +
                     snd_pcm_access_name(l.access));
        pcm_setup s;
        s.format = l.format;
        s.access = l.access;
        s.rate = 44100;
        s.start_threshold = s.period * s.periods;  // start once the ring is full, as aplay does
        // Odd length: the last transfer is a partial period and mmap wraps mid-write.
        const size_t frames = 5 * 1024 + 37;
        pcm h;
        ASSERT_EQ(h.open(card.device()), 0);
        std::string step;
        ASSERT_EQ(configure(h, s, &step), 0) << step;
        auto data = devtest::pattern(frames * devtest::frame_bytes(s), seed++);
        // Two writes of uneven size.
        long a = devtest::write_frames(h, l.access, data.data(), 301, devtest::frame_bytes(s));
        ASSERT_EQ(a, 301);
        long b = devtest::write_frames(h, l.access, data.data() + 301 * devtest::frame_bytes(s),
                                       frames - 301, devtest::frame_bytes(s));
        ASSERT_EQ(b, static_cast<long>(frames - 301));
        ASSERT_EQ(snd_pcm_drain(h), 0);
        // Everything is on disk when drain returns.
        offsets.push_back(expected.size());
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(card.recording().size(), expected.size());
    }
    EXPECT_TRUE(card.recording() == expected);

    auto hw = card.events("hw_params", "playback");
    ASSERT_EQ(hw.size(), std::size(layouts));
    for (size_t i = 0; i < hw.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hw[i].str("format"), snd_pcm_format_name(layouts[i].format));
        EXPECT_EQ(hw[i].str("access"), snd_pcm_access_name(layouts[i].access));
        EXPECT_EQ(hw[i].num("rate"), 44100);
        EXPECT_EQ(hw[i].num("period_size"), 1024);
        EXPECT_EQ(hw[i].num("periods"), 4);
        EXPECT_EQ(hw[i].num("buffer_size"), 4096);
        EXPECT_EQ(hw[i].num("offset"), static_cast<long long>(offsets[i]));
    }
    EXPECT_EQ(card.events("open", "playback").size(), std::size(layouts));
    EXPECT_EQ(card.events("drain", "playback").size(), std::size(layouts));
    EXPECT_EQ(card.events("start", "playback").size(), std::size(layouts));
}

TEST(SimcardRecording, CloseWithoutDrainKeepsTheWrittenFrames) {
    simcard::card card("speed=20");
    pcm_setup s;
    s.access = SND_PCM_ACCESS_MMAP_INTERLEAVED;
    auto data = devtest::pattern(700 * devtest::frame_bytes(s), 9);
    {
        pcm h;
        ASSERT_EQ(h.open(card.device()), 0);
        ASSERT_EQ(configure(h, s), 0);
        ASSERT_EQ(devtest::write_frames(h, s.access, data.data(), 700, devtest::frame_bytes(s)),
                  700);
    }
    EXPECT_TRUE(card.recording() == data);
    auto close = card.events("close", "playback");
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].num("frames"), 700);
}

TEST(SimcardRecording, AFullDiskFailsTheTransfer) {
    // /dev/full accepts the open and refuses every write with ENOSPC.
    simcard::card card("recording=/dev/full\nspeed=20");
    pcm_setup s;
    pcm h;
    ASSERT_EQ(h.open(card.device()), 0);
    ASSERT_EQ(configure(h, s), 0);
    auto data = devtest::pattern(256 * devtest::frame_bytes(s), 3);
    EXPECT_LT(snd_pcm_writei(h, data.data(), 256), 0);
    EXPECT_EQ(card.events("record_error").size(), 1u);
}

TEST(SimcardRecording, AWriteCutOffPartwayLeavesOnlyWholeTransfers) {
    // The file-size limit stops the second transfer's write partway, as a disk filling up
    // would. The failed transfer must leave none of its bytes behind, or every frame recorded
    // after it would be misplaced. Run in a child, which alone has the limit. At real speed,
    // so that the ring cannot run dry between the two writes on a busy or emulated machine.
    simcard::card card("speed=1");
    pcm_setup s;
    const unsigned fb = devtest::frame_bytes(s);
    auto data = devtest::pattern(2000 * fb, 17);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1500 * fb, 1500 * fb};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(10);
        pcm h;
        if (h.open(card.device()) != 0 || configure(h, s) != 0)
            _exit(11);
        if (snd_pcm_writei(h, data.data(), 1000) != 1000)
            _exit(12);
        if (snd_pcm_writei(h, data.data() + 1000 * fb, 1000) != -EIO)
            _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    data.resize(1000 * fb);
    EXPECT_TRUE(card.recording() == data);
    EXPECT_EQ(card.events("record_error").size(), 1u);
}

}  // namespace
