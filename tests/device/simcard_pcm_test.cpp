// The simulated card seen through the real alsa-lib: what it accepts, what it records, how its
// clock behaves, and how each injected fault looks to a client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/device_support.h"

namespace {

using devtest::configure;
using devtest::pcm;
using devtest::pcm_setup;

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(s * 1e6)));
}

// Polls `done` every millisecond until it holds or `limit_s` seconds have passed; true when it
// held. The card's clock is waited for this way rather than with a fixed sleep.
bool poll_until(const std::function<bool()> &done, double limit_s = 5.0) {
    const double end = devtest::now_s() + limit_s;
    while (!done()) {
        if (devtest::now_s() > end)
            return false;
        sleep_s(0.001);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Hardware parameters: a refused setting fails in the call that sets it.

struct refusal_case {
    const char *name;
    const char *settings;
    std::function<int(snd_pcm_t *, snd_pcm_hw_params_t *)> refused;
    std::function<int(snd_pcm_t *, snd_pcm_hw_params_t *)> accepted;
};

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
            return snd_pcm_hw_params_set_rate(h, p, r, 0);
        };
    };
    auto channels = [](unsigned c) {
        return [c](snd_pcm_t *h, snd_pcm_hw_params_t *p) {
            return snd_pcm_hw_params_set_channels(h, p, c);
        };
    };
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
        snd_pcm_hw_params_alloca(&p);
        ASSERT_GE(snd_pcm_hw_params_any(h, p), 0);
        EXPECT_LT(c.refused(h, p), 0);
        // The refusal left the container usable: the accepted value still goes in.
        EXPECT_EQ(c.accepted(h, p), 0);
    }
}

TEST(SimcardHwParams, RateNearPicksListedRatesExactly) {
    simcard::card card("rates=32000,44100,48000,96000");
    struct {
        unsigned ask, get;
    } const cases[] = {{44100, 44100}, {48000, 48000},  {96000, 96000},
                       {32000, 32000}, {192000, 96000}, {8000, 32000}};
    for (auto c : cases) {
        SCOPED_TRACE(c.ask);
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
        unsigned r = c.ask;
        ASSERT_EQ(snd_pcm_hw_params_set_rate_near(h, p, &r, nullptr), 0);
        EXPECT_EQ(r, c.get);
        ASSERT_EQ(snd_pcm_hw_params(h, p), 0);
        unsigned actual = 0;
        ASSERT_EQ(snd_pcm_hw_params_get_rate(p, &actual, nullptr), 0);
        EXPECT_EQ(actual, c.get);
    }
}

TEST(SimcardHwParams, RateProbeReportsTheHighestListedRate) {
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
    ASSERT_EQ(snd_pcm_hw_params_set_format(h, p, SND_PCM_FORMAT_S16_LE), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_channels(h, p, 2), 0);
    unsigned periods = 4;
    ASSERT_EQ(snd_pcm_hw_params_set_periods_near(h, p, &periods, nullptr), 0);
    EXPECT_EQ(periods, 3u);
    EXPECT_LT(snd_pcm_hw_params_set_period_size(h, p, 512, 0), 0);
    snd_pcm_uframes_t lo = 0, hi = 0;
    ASSERT_EQ(snd_pcm_hw_params_get_period_size_min(p, &lo, nullptr), 0);
    ASSERT_EQ(snd_pcm_hw_params_get_period_size_max(p, &hi, nullptr), 0);
    EXPECT_EQ(lo, 64u);
    EXPECT_EQ(hi, 256u);
}

// ---------------------------------------------------------------------------------------------
// Recording and event log.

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

// ---------------------------------------------------------------------------------------------
// Clock.

// Opens the card's playback stream with `s` and writes a whole ring of pattern `seed` into
// it, which starts the stream unless `s` holds the start back.
void fill_ring(const simcard::card &card, const pcm_setup &s, pcm &h, uint32_t seed,
               std::vector<unsigned char> &data) {
    ASSERT_EQ(h.open(card.device()), 0);
    ASSERT_EQ(configure(h, s), 0);
    const snd_pcm_uframes_t buffer = s.period * s.periods;
    data = devtest::pattern(buffer * devtest::frame_bytes(s), seed);
    ASSERT_EQ(snd_pcm_writei(h, data.data(), buffer), static_cast<long>(buffer));
}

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

std::string read_all(const std::string &path) {
    std::string out;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}

// timing=FILE: one line per wake-up that the card's timer ended, with its transfer, written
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
        std::string text = read_all(card.path("timing.log"));
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        ASSERT_EQ(lines.size(), static_cast<size_t>(wakes) + 1) << text;
        EXPECT_EQ(lines.back(), "# samples 5 dropped 0");
        for (int i = 0; i < wakes; ++i) {
            long long due_to_wake = -1, wake_to_transfer = -1;
            double due = 0;
            ASSERT_EQ(
                sscanf(lines[i].c_str(), "%lld %lld %lf", &due_to_wake, &wake_to_transfer, &due), 3)
                << lines[i];
            EXPECT_GE(due_to_wake, 0) << lines[i];
            EXPECT_GE(wake_to_transfer, 0) << lines[i];
            EXPECT_GT(due, 0) << lines[i];
            EXPECT_LE(static_cast<double>(wake_to_transfer), bounds[i]) << lines[i];
        }
        munmap(bounds, wakes * sizeof(double));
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

// ---------------------------------------------------------------------------------------------
// Underruns.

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

// ---------------------------------------------------------------------------------------------
// Faults on cue.

struct running_stream {
    simcard::card card;
    pcm_setup s;
    pcm h;
    std::vector<unsigned char> data;

    running_stream(const std::string &settings, snd_pcm_access_t access)
        : card("speed=2\n" + settings) {
        s.access = access;
        data = devtest::pattern(s.period * s.periods * devtest::frame_bytes(s), 12);
    }
    // Opens, fills the ring and starts.
    void start() {
        ASSERT_EQ(h.open(card.device()), 0);
        ASSERT_EQ(configure(h, s), 0);
        ASSERT_EQ(devtest::write_frames(h, s.access, data.data(), s.period * s.periods,
                                        devtest::frame_bytes(s)),
                  static_cast<long>(s.period * s.periods));
        if (snd_pcm_state(h) == SND_PCM_STATE_PREPARED) {
            ASSERT_EQ(snd_pcm_start(h), 0);
        }
    }
    long write(size_t frames) {
        return devtest::write_frames(h, s.access, data.data(), frames, devtest::frame_bytes(s));
    }
};

const snd_pcm_access_t both_access[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                        SND_PCM_ACCESS_MMAP_INTERLEAVED};

TEST(SimcardFaults, XrunTriggerRecoversByPrepare) {
    for (auto access : both_access) {
        SCOPED_TRACE(snd_pcm_access_name(access));
        running_stream r("", access);
        r.start();
        r.card.trigger("xrun");
        EXPECT_EQ(snd_pcm_avail_update(r.h), -EPIPE);
        EXPECT_FALSE(r.card.trigger_pending("xrun"));  // consumed
        EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_XRUN);
        EXPECT_EQ(snd_pcm_wait(r.h, 100), -EPIPE);
        EXPECT_EQ(snd_pcm_recover(r.h, -EPIPE, 1), 0);
        EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_PREPARED);
        EXPECT_EQ(r.write(256), 256);
    }
}

TEST(SimcardFaults, SuspendThenResumeOrPrepare) {
    // A resumed stream goes on with the frames in its ring; one that could not resume is, as
    // after the prepare a kernel card's client falls back on, empty.
    struct {
        const char *settings;
        snd_pcm_state_t after;
        bool emptied;
    } const cases[] = {{"resume=1", SND_PCM_STATE_RUNNING, false},
                       {"resume=0", SND_PCM_STATE_PREPARED, true}};
    for (auto access : both_access) {
        for (auto c : cases) {
            SCOPED_TRACE(std::string(snd_pcm_access_name(access)) + " " + c.settings);
            running_stream r(c.settings, access);
            r.start();
            r.card.trigger("suspend");
            snd_pcm_avail_update(r.h);
            EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_SUSPENDED);
            EXPECT_EQ(snd_pcm_wait(r.h, 100), -ESTRPIPE);
            if (access == SND_PCM_ACCESS_RW_INTERLEAVED) {
                EXPECT_EQ(snd_pcm_writei(r.h, r.data.data(), 16), -ESTRPIPE);
            }
            snd_pcm_sframes_t delay = 0;
            EXPECT_EQ(snd_pcm_delay(r.h, &delay), -ESTRPIPE);
            EXPECT_EQ(snd_pcm_recover(r.h, -ESTRPIPE, 1), 0);
            EXPECT_EQ(snd_pcm_state(r.h), c.after);
            const auto buffer = static_cast<snd_pcm_sframes_t>(r.s.period * r.s.periods);
            const snd_pcm_sframes_t avail = snd_pcm_avail_update(r.h);
            if (c.emptied) {
                EXPECT_EQ(avail, buffer);
                EXPECT_EQ(snd_pcm_delay(r.h, &delay), 0);
                EXPECT_EQ(delay, 0);
            } else {
                EXPECT_LT(avail, buffer / 2);
            }
            EXPECT_GT(r.write(128), 0);
            EXPECT_EQ(r.card.events("suspend").size(), 1u);
            EXPECT_EQ(r.card.events("resume").size(), c.after == SND_PCM_STATE_RUNNING ? 1u : 0u);
        }
    }
}

TEST(SimcardFaults, FaultPendingAtTheStartRefusesIt) {
    // A prepared stream that holds a ring of frames; the card notices the trigger when the
    // application starts it.
    struct {
        const char *trigger;
        int error;
        snd_pcm_state_t state;
    } const cases[] = {{"suspend", -ESTRPIPE, SND_PCM_STATE_SUSPENDED},
                       {"disconnect", -ENODEV, SND_PCM_STATE_DISCONNECTED}};
    for (auto c : cases) {
        SCOPED_TRACE(c.trigger);
        simcard::card card("speed=2");
        pcm_setup s;
        s.start_threshold = 1u << 30;  // start explicitly
        pcm h;
        std::vector<unsigned char> data;
        ASSERT_NO_FATAL_FAILURE(fill_ring(card, s, h, 15, data));
        card.trigger(c.trigger);
        EXPECT_EQ(snd_pcm_start(h), c.error);
        EXPECT_EQ(snd_pcm_state(h), c.state);
        EXPECT_EQ(snd_pcm_wait(h, 100), c.error);
        EXPECT_EQ(card.events(c.trigger).size(), 1u);
        EXPECT_TRUE(card.events("start").empty());
    }
}

// While DIR/refuse-start exists every start fails with -EIO and the stream stays prepared, its
// ring untouched; once the file is gone the same stream starts and plays.
TEST(SimcardFaults, RefusedStartWhileTheTriggerLasts) {
    simcard::card card("speed=2");
    pcm_setup s;
    s.start_threshold = 1u << 30;  // start explicitly
    pcm h;
    std::vector<unsigned char> data;
    ASSERT_NO_FATAL_FAILURE(fill_ring(card, s, h, 16, data));
    card.trigger("refuse-start");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(snd_pcm_start(h), -EIO);
        EXPECT_EQ(snd_pcm_state(h), SND_PCM_STATE_PREPARED);
    }
    EXPECT_TRUE(card.trigger_pending("refuse-start"));  // lasting, not consumed
    EXPECT_EQ(card.events("start_refused", "playback").size(), 2u) << card.events_text();
    EXPECT_TRUE(card.events("start").empty());
    EXPECT_EQ(snd_pcm_avail_update(h), 0);
    card.clear_trigger("refuse-start");
    ASSERT_EQ(snd_pcm_start(h), 0);
    EXPECT_EQ(snd_pcm_state(h), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(snd_pcm_wait(h, 1000), 1);
    EXPECT_GT(snd_pcm_avail_update(h), 0);
    EXPECT_EQ(card.events("start", "playback").size(), 1u);
}

TEST(SimcardFaults, ShortTransferAcceptsHalf) {
    for (auto access : both_access) {
        SCOPED_TRACE(snd_pcm_access_name(access));
        running_stream r("", access);
        r.start();
        ASSERT_EQ(snd_pcm_wait(r.h, 2000), 1);
        r.card.trigger("short");
        EXPECT_EQ(r.write(512), 256);
        // The next transfer is whole again.
        ASSERT_EQ(snd_pcm_wait(r.h, 2000), 1);
        EXPECT_EQ(r.write(256), 256);
        // The ring, then the accepted half, then the whole transfer: nothing of the refused
        // half recorded, nothing twice.
        const size_t fb = devtest::frame_bytes(r.s);
        std::vector<unsigned char> expected = r.data;
        for (int i = 0; i < 2; ++i)
            expected.insert(expected.end(), r.data.begin(), r.data.begin() + 256 * fb);
        EXPECT_TRUE(r.card.recording() == expected);
        auto shorts = r.card.events("short");
        ASSERT_EQ(shorts.size(), 1u);
        EXPECT_EQ(shorts[0].num("accepted"), 256);
        EXPECT_EQ(shorts[0].num("requested"), 512);
    }
}

TEST(SimcardFaults, DisconnectIsForGood) {
    for (auto access : both_access) {
        SCOPED_TRACE(snd_pcm_access_name(access));
        running_stream r("", access);
        r.start();
        r.card.trigger("disconnect");
        snd_pcm_avail_update(r.h);
        EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_DISCONNECTED);
        EXPECT_EQ(snd_pcm_wait(r.h, 100), -ENODEV);
        EXPECT_EQ(r.write(64), -ENODEV);
        EXPECT_LT(snd_pcm_recover(r.h, -ENODEV, 1), 0);
        EXPECT_EQ(snd_pcm_prepare(r.h), -ENODEV);
        EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_DISCONNECTED);
    }
}

TEST(SimcardFaults, PollErrorFailsOneWait) {
    running_stream r("", SND_PCM_ACCESS_MMAP_INTERLEAVED);
    r.start();
    r.card.trigger("pollerr");
    EXPECT_EQ(snd_pcm_wait(r.h, 1000), -EIO);
    EXPECT_EQ(snd_pcm_wait(r.h, 2000), 1);
    EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_RUNNING);
}

TEST(SimcardFaults, StallStopsTheClockUntilCleared) {
    running_stream r("", SND_PCM_ACCESS_MMAP_INTERLEAVED);
    r.start();
    ASSERT_EQ(snd_pcm_wait(r.h, 2000), 1);
    ASSERT_GT(r.write(static_cast<size_t>(snd_pcm_avail_update(r.h))), 0);
    r.card.trigger("stall");
    snd_pcm_sframes_t before = snd_pcm_avail_update(r.h);
    EXPECT_EQ(snd_pcm_wait(r.h, 150), 0);  // timed out: no period played
    EXPECT_EQ(snd_pcm_avail_update(r.h), before);
    EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_RUNNING);
    r.card.clear_trigger("stall");
    // The card notices at the next call, as a waiter that timed out makes one.
    EXPECT_EQ(snd_pcm_avail_update(r.h), before);
    EXPECT_EQ(snd_pcm_wait(r.h, 2000), 1);
    EXPECT_GT(snd_pcm_avail_update(r.h), before);
}

TEST(SimcardFaults, PositionalFaultsFireAtTheirFrame) {
    // Each fault at frame 5000 of the stream: the ring holds 4096, so it fires in the
    // transfers after the first refill.
    struct {
        const char *settings;
        const char *event;
        int error;  // what the next transfer (or wait) reports
    } const cases[] = {
        {"xrun_at=5000", "xrun", -EPIPE},
        {"suspend_at=5000", "suspend", -ESTRPIPE},
        {"disconnect_at=5000", "disconnect", -ENODEV},
    };
    for (auto access : both_access) {
        for (auto c : cases) {
            SCOPED_TRACE(std::string(snd_pcm_access_name(access)) + " " + c.settings);
            running_stream r(c.settings, access);
            r.start();
            long written = 4096;
            int error = 0;
            while (written < 9000 && error == 0) {
                int w = snd_pcm_wait(r.h, 2000);
                if (w < 0) {
                    error = w;
                    break;
                }
                snd_pcm_sframes_t avail = snd_pcm_avail_update(r.h);
                if (avail < 0) {
                    error = static_cast<int>(avail);
                    break;
                }
                long n = r.write(static_cast<size_t>(std::min<long>(avail, 1024)));
                if (n < 0)
                    error = static_cast<int>(n);
                else
                    written += n;
            }
            EXPECT_EQ(error, c.error);
            EXPECT_GE(written, 5000);
            EXPECT_LT(written, 5000 + 1024 + 1);
            EXPECT_EQ(r.card.events(c.event).size(), 1u);
        }
    }
}

TEST(SimcardFaults, ShortAtCutsTheTransferAtThatFrame) {
    for (auto access : both_access) {
        SCOPED_TRACE(snd_pcm_access_name(access));
        simcard::card card("speed=2\nshort_at=300");
        pcm_setup s;
        s.access = access;
        pcm h;
        ASSERT_EQ(h.open(card.device()), 0);
        ASSERT_EQ(configure(h, s), 0);
        auto data = devtest::pattern(1000 * devtest::frame_bytes(s), 13);
        EXPECT_EQ(devtest::write_frames(h, access, data.data(), 1000, devtest::frame_bytes(s)),
                  300);
        data.resize(300 * devtest::frame_bytes(s));
        EXPECT_TRUE(card.recording() == data);
    }
}

TEST(SimcardFaults, RefusedOpen) {
    struct {
        const char *settings;
        const char *trigger;
        int error;
    } const cases[] = {{"open_error=ENODEV", nullptr, -ENODEV},
                       {"open_error=16", nullptr, -EBUSY},
                       {"", "refuse-open", -EBUSY}};
    for (auto c : cases) {
        SCOPED_TRACE(c.settings);
        simcard::card card(c.settings);
        if (c.trigger)
            card.trigger(c.trigger);
        pcm h;
        EXPECT_EQ(h.open(card.device()), c.error);
        EXPECT_EQ(card.events("open_refused").size(), 1u);
    }
}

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

// ---------------------------------------------------------------------------------------------
// Capture.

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
