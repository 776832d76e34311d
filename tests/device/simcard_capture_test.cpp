// SPDX-License-Identifier: MIT
// The simulated card's capture side through the real alsa-lib: the known signal in each format,
// by either access type, overruns and a file as the source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/device_support.h"

namespace {

using devtest::configure;
using devtest::pcm;
using devtest::pcm_setup;
using devtest::poll_until;

std::vector<unsigned char> signal_bytes(snd_pcm_format_t format, uint64_t first, size_t frames) {
    // The documented formula, written out here: v = k * 0x9E3779B1 for sample index
    // k = 2n + channel, delivered by its top bits.
    std::vector<unsigned char> out;
    for (uint64_t n = first; n < first + frames; ++n) {
        for (uint64_t ch = 0; ch < 2; ++ch) {
            uint32_t v = static_cast<uint32_t>((2 * n + ch) * 0x9E3779B1ull);
            if (format == SND_PCM_FORMAT_S16_LE) {
                out.push_back(static_cast<unsigned char>(v >> 16));
                out.push_back(static_cast<unsigned char>(v >> 24));
            } else {
                out.push_back(static_cast<unsigned char>(v >> 8));
                out.push_back(static_cast<unsigned char>(v >> 16));
                out.push_back(static_cast<unsigned char>(v >> 24));
                if (format == SND_PCM_FORMAT_S24_LE)
                    out.push_back((v & 0x80000000u) ? 0xFF : 0x00);
            }
        }
    }
    return out;
}

TEST(SimcardCapture, DeliversTheKnownSignalInEachFormat) {
    for (auto format : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S24_3LE}) {
        SCOPED_TRACE(snd_pcm_format_name(format));
        simcard::card card("speed=2");
        pcm_setup s;
        s.format = format;
        pcm h;
        ASSERT_EQ(h.open(card.device(), SND_PCM_STREAM_CAPTURE), 0);
        ASSERT_EQ(configure(h, s), 0);
        const size_t frames = 3000;
        std::vector<unsigned char> got(frames * devtest::frame_bytes(s));
        size_t done = 0;
        while (done < frames) {
            size_t chunk = std::min<size_t>(frames - done, 700);
            snd_pcm_sframes_t n =
                snd_pcm_readi(h, got.data() + done * devtest::frame_bytes(s), chunk);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
        EXPECT_TRUE(got == signal_bytes(format, 0, frames));
        EXPECT_TRUE(got == simcard::capture_bytes(format, 0, frames));
        h.reset();
        auto close = card.events("close", "capture");
        ASSERT_EQ(close.size(), 1u);
        EXPECT_EQ(close[0].num("frames"), static_cast<long long>(frames));
    }
}

// Takes `frames` captured frames through mmap, the way ALSA's documentation shows: one
// avail_update, then begin/commit until that many are taken (twice when the ring wraps).
std::vector<unsigned char> mmap_capture(snd_pcm_t *h, size_t frames, unsigned fbytes) {
    std::vector<unsigned char> got;
    while (got.size() < frames * fbytes) {
        if (snd_pcm_wait(h, 2000) != 1)
            break;
        snd_pcm_sframes_t avail = snd_pcm_avail_update(h);
        if (avail < 0)
            break;
        auto left = std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(avail),
                                                frames - got.size() / fbytes);
        while (left > 0) {
            const snd_pcm_channel_area_t *areas = nullptr;
            snd_pcm_uframes_t offset = 0, n = left;
            if (snd_pcm_mmap_begin(h, &areas, &offset, &n) < 0 || n == 0)
                return got;
            const auto *src = static_cast<const unsigned char *>(areas[0].addr) +
                              areas[0].first / 8 + offset * (areas[0].step / 8);
            got.insert(got.end(), src, src + n * fbytes);
            if (snd_pcm_mmap_commit(h, offset, n) != static_cast<snd_pcm_sframes_t>(n))
                return got;
            left -= n;
        }
    }
    return got;
}

TEST(SimcardCapture, MmapTakesTheSignalAcrossTheWrapAndAfterADrop) {
    // Real time: the ring lasts 85 ms, so that a busy host does not overrun it.
    simcard::card card;
    pcm_setup s;
    s.access = SND_PCM_ACCESS_MMAP_INTERLEAVED;
    const unsigned fb = devtest::frame_bytes(s);
    pcm h;
    ASSERT_EQ(h.open(card.device(), SND_PCM_STREAM_CAPTURE), 0);
    ASSERT_EQ(configure(h, s), 0);
    ASSERT_EQ(snd_pcm_start(h), 0);
    // 3000 frames in grants of whatever the clock left: the 4096-frame ring wraps mid-grant.
    const size_t first = 3000 + 4096;
    EXPECT_TRUE(mmap_capture(h, first, fb) == signal_bytes(SND_PCM_FORMAT_S16_LE, 0, first));
    // Stopped and started again, the signal goes on from the frames taken.
    ASSERT_EQ(snd_pcm_drop(h), 0);
    ASSERT_EQ(snd_pcm_prepare(h), 0);
    ASSERT_EQ(snd_pcm_start(h), 0);
    EXPECT_TRUE(mmap_capture(h, 1000, fb) == signal_bytes(SND_PCM_FORMAT_S16_LE, first, 1000));
    // A short transfer cannot be had here (ALSA takes a capture's mmap commit whole): the card
    // neither pretends to cut one nor uses up the trigger.
    card.trigger("short");
    EXPECT_TRUE(mmap_capture(h, 500, fb) == signal_bytes(SND_PCM_FORMAT_S16_LE, first + 1000, 500));
    EXPECT_TRUE(card.trigger_pending("short"));
    EXPECT_TRUE(card.events("short").empty());
    h.reset();
    auto close = card.events("close", "capture");
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].num("frames"), static_cast<long long>(first + 1500));
}

TEST(SimcardCapture, OverrunWhenNotReadInTimeAndTheSignalGoesOn) {
    simcard::card card("speed=2");
    pcm_setup s;
    pcm h;
    ASSERT_EQ(h.open(card.device(), SND_PCM_STREAM_CAPTURE), 0);
    ASSERT_EQ(configure(h, s), 0);
    std::vector<unsigned char> got(1000 * devtest::frame_bytes(s));
    ASSERT_EQ(snd_pcm_readi(h, got.data(), 1000), 1000);
    // The ring fills in 43 ms at speed 2.
    ASSERT_TRUE(poll_until([&] { return snd_pcm_avail_update(h) < 0; }));
    EXPECT_EQ(snd_pcm_readi(h, got.data(), 100), -EPIPE);
    EXPECT_EQ(snd_pcm_state(h), SND_PCM_STATE_XRUN);
    EXPECT_EQ(snd_pcm_recover(h, -EPIPE, 1), 0);
    ASSERT_EQ(snd_pcm_readi(h, got.data(), 500), 500);
    got.resize(500 * devtest::frame_bytes(s));
    // Frame numbers count what the application took: the sequence goes on at 1000.
    EXPECT_TRUE(got == signal_bytes(SND_PCM_FORMAT_S16_LE, 1000, 500));
    EXPECT_EQ(card.events("xrun", "capture").size(), 1u);
}

TEST(SimcardCapture, FileContentsWhenConfigured) {
    simcard::card card("speed=2\ncapture_file=input.raw");
    pcm_setup s;
    auto input = devtest::pattern(600 * devtest::frame_bytes(s), 14);
    simcard::write_file(card.path("input.raw"), std::string(input.begin(), input.end()));
    pcm h;
    ASSERT_EQ(h.open(card.device(), SND_PCM_STREAM_CAPTURE), 0);
    ASSERT_EQ(configure(h, s), 0);
    std::vector<unsigned char> got(800 * devtest::frame_bytes(s));
    size_t done = 0;
    while (done < 800) {
        snd_pcm_sframes_t n = snd_pcm_readi(h, got.data() + done * 4, 800 - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    // The file, then silence.
    std::vector<unsigned char> expected = input;
    expected.resize(got.size(), 0);
    EXPECT_TRUE(got == expected);
}

}  // namespace
