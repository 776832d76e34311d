// SPDX-License-Identifier: MIT
// The simulated card's random answers (answers_seed) seen through the real alsa-lib: a pointer
// that moves in uneven steps, never ahead of the clock nor more than a period behind it, and
// never backwards, apart from its logged jumps; short transfers; a delay with a latency of at
// most a period; the same answers for the same seed and calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/device_support.h"

namespace {

using devtest::configure;
using devtest::pcm;
using devtest::pcm_setup;

constexpr unsigned RATE = 48000;
constexpr double SPEED = 4;
constexpr snd_pcm_uframes_t PERIOD = 1024;
constexpr unsigned PERIODS = 4;
constexpr long long BUFFER = PERIOD * PERIODS;

struct answers_case {
    const char *name;
    snd_pcm_stream_t stream;
    snd_pcm_access_t access;
    uint64_t seed;
};

void PrintTo(const answers_case &c, std::ostream *os) {
    *os << c.name;
}

const answers_case answers_cases[] = {
    {"PlaybackReadWrite", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, 3},
    {"PlaybackMmap", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_MMAP_INTERLEAVED, 11},
    {"CaptureReadWrite", SND_PCM_STREAM_CAPTURE, SND_PCM_ACCESS_RW_INTERLEAVED, 5},
};

// One look at the pointer: the wall time around the call and where the pointer stood.
struct sample {
    double before, after;
    long long pos;
};

// Hands at most `frames` frames over (or takes them) in one transfer; its result. With mmap
// access `frames` becomes what the ring granted.
long transfer(snd_pcm_t *h, const answers_case &c, std::vector<unsigned char> &buf,
              snd_pcm_uframes_t &frames, unsigned fbytes) {
    if (c.stream == SND_PCM_STREAM_CAPTURE)
        return snd_pcm_readi(h, buf.data(), frames);
    if (c.access == SND_PCM_ACCESS_RW_INTERLEAVED)
        return snd_pcm_writei(h, buf.data(), frames);
    const snd_pcm_channel_area_t *areas = nullptr;
    snd_pcm_uframes_t offset = 0, n = frames;
    const int err = snd_pcm_mmap_begin(h, &areas, &offset, &n);
    if (err < 0)
        return err;
    auto *dst = static_cast<unsigned char *>(areas[0].addr) + areas[0].first / 8 +
                offset * (areas[0].step / 8);
    memcpy(dst, buf.data(), n * fbytes);
    frames = n;
    return snd_pcm_mmap_commit(h, offset, n);
}

class SimcardAnswers : public ::testing::TestWithParam<answers_case> {};

// The stream runs for 0.4 s of wall time (1.6 s of audio), the test taking room (or frames) as
// it comes, in transfers of at most 700 frames, and looking at the pointer and the delay
// between them.
TEST_P(SimcardAnswers, PointerStepsJumpsShortsAndDelayStayWithinWhatADeviceMayAnswer) {
    const answers_case &c = GetParam();
    simcard::card card("speed=4\nanswers_seed=" + std::to_string(c.seed));
    pcm_setup s;
    s.access = c.access;
    s.rate = RATE;
    s.period = PERIOD;
    s.periods = PERIODS;
    s.backend_swparams = true;     // the stream runs on through an underrun or an overrun
    s.start_threshold = 1u << 30;  // started below
    pcm h;
    ASSERT_EQ(h.open(card.device(), c.stream), 0);
    ASSERT_EQ(configure(h, s), 0);
    const unsigned fbytes = devtest::frame_bytes(s);
    std::vector<unsigned char> buf(BUFFER * fbytes);
    const bool playback = c.stream == SND_PCM_STREAM_PLAYBACK;
    long long moved = 0;  // frames written, or read
    long long shorts = 0, transfers = 0;
    // A full ring before the start, taken in parts when the card cuts a transfer short.
    while (playback && moved < BUFFER) {
        auto ask = static_cast<snd_pcm_uframes_t>(BUFFER - moved);
        const long n = transfer(h, c, buf, ask, fbytes);
        ASSERT_GE(n, 1) << snd_strerror(static_cast<int>(n));
        shorts += n < static_cast<long>(ask);
        moved += n;
    }
    const double start_before = devtest::now_s();
    ASSERT_EQ(snd_pcm_start(h), 0);
    const double start_after = devtest::now_s();

    std::vector<sample> samples;
    std::set<long long> latencies;
    snd_pcm_status_t *st = nullptr;
    snd_pcm_status_alloca(&st);
    while (devtest::now_s() - start_after < 0.4) {
        const double before = devtest::now_s();
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(h);
        const double after = devtest::now_s();
        ASSERT_GE(avail, 0) << card.events_text();
        samples.push_back({before, after, playback ? moved + avail - BUFFER : moved + avail});

        ASSERT_EQ(snd_pcm_status(h, st), 0);
        const long long in_ring =
            static_cast<long long>(snd_pcm_status_get_avail(st)) + snd_pcm_status_get_delay(st);
        const long long latency = playback
                                      ? in_ring - BUFFER
                                      : snd_pcm_status_get_delay(st) - snd_pcm_status_get_avail(st);
        EXPECT_GE(latency, 0);
        EXPECT_LE(latency, static_cast<long long>(PERIOD));
        latencies.insert(latency);

        snd_pcm_uframes_t ask = std::min<snd_pcm_uframes_t>(avail, 700);
        if (ask > 0) {
            const long n = transfer(h, c, buf, ask, fbytes);
            ASSERT_GE(n, 1) << snd_strerror(static_cast<int>(n));
            ASSERT_LE(n, static_cast<long>(ask));
            ++transfers;
            shorts += n < static_cast<long>(ask);
            moved += n;
        }
        devtest::sleep_s(0.001);
    }

    // The jumps, with where the pointer jumped from.
    const auto jumps = card.events("jump", playback ? "playback" : "capture");
    for (const auto &j : jumps) {
        EXPECT_GE(j.num("frames"), 1);
        EXPECT_LE(j.num("frames"), BUFFER);
    }
    const auto jumped_below = [&](long long pos) {
        long long sum = 0;
        for (const auto &j : jumps)
            sum += j.num("hw") < pos ? j.num("frames") : 0;
        return sum;
    };
    // At 192,000 frames a second a jump is due every 2 to 16 rings: 0.4 s holds at least one.
    EXPECT_GE(jumps.size(), 1u) << card.events_text();

    const double fps = RATE * SPEED;
    std::set<long long> steps;
    for (size_t i = 0; i < samples.size(); ++i) {
        const sample &p = samples[i];
        const long long jumped = jumped_below(p.pos);
        // Never ahead of the clock (moved on by the jumps), less than a period behind it.
        const auto clock_high = static_cast<long long>((p.after - start_before) * fps);
        const auto clock_low = static_cast<long long>((p.before - start_after) * fps);
        EXPECT_LE(p.pos, clock_high + jumped) << "sample " << i;
        EXPECT_GT(p.pos, clock_low + jumped - static_cast<long long>(PERIOD)) << "sample " << i;
        if (i > 0) {
            EXPECT_GE(p.pos, samples[i - 1].pos) << "the pointer went back at sample " << i;
            if (p.pos > samples[i - 1].pos && jumped == jumped_below(samples[i - 1].pos))
                steps.insert(p.pos - samples[i - 1].pos);
        }
    }
    // Uneven steps: many sizes, not periods.
    EXPECT_GE(steps.size(), 5u);
    EXPECT_GE(latencies.size(), 2u);
    // About one transfer in eight is short, each logged.
    EXPECT_GE(transfers, 40);
    EXPECT_GE(shorts, 1);
    EXPECT_EQ(
        static_cast<long long>(card.events("short", playback ? "playback" : "capture").size()),
        shorts)
        << card.events_text();
    printf("[ figure ] %zu looks, %lld transfers, %lld short, %zu jumps, %zu step sizes\n",
           samples.size(), transfers, shorts, jumps.size(), steps.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, SimcardAnswers, ::testing::ValuesIn(answers_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The counts that 40 transfers of 100 frames into a prepared stream are taken in: nothing runs,
// so the counts depend on the seed and the calls alone.
std::vector<long> prepared_counts(const std::string &settings) {
    simcard::card card(settings);
    pcm_setup s;
    s.period = PERIOD;
    s.periods = 8;
    s.start_threshold = 1u << 30;
    pcm h;
    EXPECT_EQ(h.open(card.device()), 0);
    EXPECT_EQ(configure(h, s), 0);
    std::vector<unsigned char> buf(100 * devtest::frame_bytes(s));
    std::vector<long> counts;
    for (int i = 0; i < 40; ++i)
        counts.push_back(snd_pcm_writei(h, buf.data(), 100));
    return counts;
}

TEST(SimcardAnswersSeed, SameSeedSameAnswersOtherSeedOthersNoSeedNone) {
    const auto a = prepared_counts("answers_seed=7");
    EXPECT_EQ(a, prepared_counts("answers_seed=7"));
    EXPECT_NE(a, prepared_counts("answers_seed=8"));
    EXPECT_NE(std::count(a.begin(), a.end(), 100L), 40);
    EXPECT_EQ(prepared_counts("answers_seed=0"), std::vector<long>(40, 100L));
}

}  // namespace
