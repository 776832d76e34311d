// SPDX-License-Identifier: MIT
// The playback fill on an in-process region: timing requests, underruns, skip-ahead, chunking
// at the storage end, track starts and the guard against a broken control block.
//
// Unless a case says otherwise the decode FIFO holds a numbered stream: frame k has left
// sample (k+1) << 16 and right sample -((k+1) << 16), so at gain 1.0 an S16_LE device gets
// k+1 and -(k+1), and silence reads as 0.

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/decode/audio_helper.h"
#include "backend.h"
#include "playback_fill.h"
#include "support/decode_region.h"
#include "support/guarded_storage.h"
#include "support/messages.h"
#include "support/text.h"

namespace {

constexpr uint32_t kPeriod = 1024;
constexpr uint32_t kRate = 44100;
constexpr size_t kGuard = 16;  // bytes past the pass that must stay untouched
constexpr uint8_t kGuardByte = 0xEE;

uint32_t fake_now;
uint32_t fake_clock() {
    return fake_now;
}

using test_support::count_of;

class Fill : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }

    void TearDown() override {
        fifo_unlock(&d->fifo);
        verbose = 0;
    }

    // A fresh region: running, gains 1.0, an S16_LE device at 44,100 Hz, empty FIFO.
    void reset() {
        if (d != nullptr)
            fifo_unlock(&d->fifo);
        ASSERT_EQ(region.init(), 0);
        d = region.record();
        storage = region.view().decode_storage;
        fifo_lock(&d->fifo);
        d->lgain = d->rgain = 0x10000;
        d->decode_state = DECODE_RUNNING;
        d->track_sample_rate = kRate;
        next_id = 1;
        memory = playback_fill_memory{};
        last = playback_fill_result{};
        fake_now = 100000;
        st = output_device{};
        env = playback_fill_env{};
        env.frame_bytes = 4;
        env.delay = 0;
        env.rate = kRate;
        env.period_size = kPeriod;
        env.period_count = 3;
        env.layout = sample_layout::s16_le;
        env.now_ms = fake_clock;
    }

    // Both offsets at `offset`: an empty FIFO whose next frame goes there.
    void place(uint32_t offset) { d->fifo.rptr = d->fifo.wptr = offset; }

    // Appends n numbered frames at the write offset.
    void put(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i, ++next_id) {
            const int32_t l = static_cast<int32_t>(next_id << 16);
            const int32_t r = static_cast<int32_t>(0u - (next_id << 16));
            memcpy(storage + d->fifo.wptr, &l, 4);
            memcpy(storage + d->fifo.wptr + 4, &r, 4);
            fifo_wptr_incby(&d->fifo, 8);
        }
    }

    // Appends raw frames at the write offset.
    void put_raw(const std::vector<int32_t> &samples) {
        for (size_t i = 0; i < samples.size(); i += 2) {
            memcpy(storage + d->fifo.wptr, &samples[i], 4);
            memcpy(storage + d->fifo.wptr + 4, &samples[i + 1], 4);
            fifo_wptr_incby(&d->fifo, 8);
        }
    }

    // Runs one pass into a fresh buffer and returns the pass's bytes; the bytes after it
    // must be left alone.
    std::vector<uint8_t> pass(uint32_t frames = kPeriod, uint32_t remaining = kPeriod) {
        std::vector<uint8_t> out(static_cast<size_t>(frames) * env.frame_bytes + kGuard, 0xAB);
        memset(out.data() + out.size() - kGuard, kGuardByte, kGuard);
        last = playback_fill(d, storage, out.data(), frames, remaining, env, memory);
        for (size_t i = out.size() - kGuard; i < out.size(); ++i) {
            EXPECT_EQ(out[i], kGuardByte) << "wrote past the pass at byte " << i;
        }
        out.resize(out.size() - kGuard);
        return out;
    }

    // The left samples of an S16_LE pass, after checking that each right sample mirrors
    // its left one.
    static std::vector<int> ids(const std::vector<uint8_t> &out) {
        std::vector<int> v;
        for (size_t i = 0; i + 4 <= out.size(); i += 4) {
            const int16_t l = static_cast<int16_t>(out[i] | out[i + 1] << 8);
            const int16_t r = static_cast<int16_t>(out[i + 2] | out[i + 3] << 8);
            EXPECT_EQ(r, static_cast<int16_t>(-l)) << "frame " << i / 4;
            v.push_back(l);
        }
        return v;
    }

    // first, first+1, ..., n values.
    static std::vector<int> run_of(int first, size_t n) {
        std::vector<int> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = first + static_cast<int>(i);
        return v;
    }

    static std::vector<int> zeros(size_t n) { return std::vector<int>(n, 0); }

    static std::vector<int> cat(std::vector<int> a, const std::vector<int> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    test_support::decode_region region;
    decode_record *d = nullptr;
    uint8_t *storage = nullptr;  // d's decode FIFO storage, guarded by some tests
    output_device st{};
    playback_fill_env env{};
    playback_fill_memory memory;
    playback_fill_result last;  // of the last pass()
    uint32_t next_id = 1;
};

TEST_F(Fill, ProgressReportOnFirstPassOnly) {
    struct Case {
        int32_t elapsed;
        snd_pcm_sframes_t delay;
        uint32_t remaining;
        bool reported;
        uint32_t played;
    };
    const Case cases[] = {
        {100000, 3072, kPeriod, true, 96928},
        {2000, 3072, kPeriod, true, 0},  // delay beyond what was taken
        {3072, 3072, kPeriod, true, 0},  // equal is not smaller
        {5000, -8, kPeriod, true, 0},    // a negative delay
        {5000, 0, kPeriod, true, 5000},
        {100000, 3072, 512, false, 0},  // a later pass of a split period
    };
    for (const Case &c : cases) {
        reset();
        d->decode_state = 0;  // the report comes before the running check
        d->elapsed_samples = c.elapsed;
        d->played_samples = 0xDEAD;
        d->played_timestamp = -7;
        env.delay = c.delay;
        fake_now = 123456;
        pass(c.remaining == kPeriod ? kPeriod : c.remaining, c.remaining);
        if (c.reported) {
            EXPECT_EQ(d->played_samples, c.played) << c.elapsed << " " << c.delay;
            EXPECT_EQ(d->played_timestamp, 123456);
        } else {
            EXPECT_EQ(d->played_samples, 0xDEADu);
            EXPECT_EQ(d->played_timestamp, -7);
        }
    }
}

TEST_F(Fill, AutostartNeedsStrictlyMoreThanBothThresholds) {
    struct Case {
        uint32_t period_count;
        uint32_t threshold;  // tenths of a second
        uint32_t avail;
        bool starts;
    };
    const Case cases[] = {
        {3, 0, 6144, false},                          // exactly 1,024 x 6
        {3, 0, 6145, true},   {3, 20, 88200, false},  // exactly 2 s at 44,100 Hz
        {3, 20, 88201, true}, {3, 20, 6145, false},  {2, 0, 5120, false}, {2, 0, 5121, true},
    };
    for (const Case &c : cases) {
        reset();
        constexpr uint32_t kPlayerBit = 0x100;
        d->decode_state = DECODE_AUTOSTART | kPlayerBit;
        d->output_threshold = c.threshold;
        env.period_count = c.period_count;
        put(c.avail);
        const std::vector<int> got = ids(pass());
        const std::string what = std::to_string(c.period_count) + "/" +
                                 std::to_string(c.threshold) + "/" + std::to_string(c.avail);
        if (c.starts) {
            EXPECT_EQ(d->decode_state, DECODE_RUNNING | kPlayerBit) << what;
            EXPECT_EQ(got, run_of(1, kPeriod)) << what;  // playing begins in this very pass
        } else {
            EXPECT_EQ(d->decode_state, DECODE_AUTOSTART | kPlayerBit) << what;
            EXPECT_EQ(got, zeros(kPeriod)) << what;
            EXPECT_EQ(fifo_bytes_used(&d->fifo), c.avail * 8) << what;
        }
    }
}

TEST_F(Fill, AutostartTurnsNearStartTimeIntoSilence) {
    struct Case {
        int64_t ahead_ms;      // start_at_ms - now
        uint32_t silent;       // silent frames at the start of the pass
        int32_t silence_left;  // add_silence_ms after the pass
    };
    const Case cases[] = {
        // 4,999 ms is 220,455 frames: the whole pass, which spends 1,024,000 / 44,100 = 23 ms.
        {4999, kPeriod, 4999 - 23},
        {5000, 0, 0},
        {0, 0, 0},
        {-1, 0, 0},
        // 1 ms is 44 frames, worth 0 ms, and the 1 ms left over is dropped.
        {1, 44, 0},
    };
    for (const Case &c : cases) {
        reset();
        d->decode_state = DECODE_AUTOSTART;
        put(7000);
        fake_now = 200000;
        d->start_at_ms = static_cast<uint32_t>(fake_now + c.ahead_ms);
        const std::vector<int> got = ids(pass());
        EXPECT_EQ(got, cat(zeros(c.silent), run_of(1, kPeriod - c.silent))) << c.ahead_ms;
        EXPECT_EQ(d->add_silence_ms, c.silence_left) << c.ahead_ms;
    }
}

TEST_F(Fill, NotRunningPlaysSilenceAndTouchesNothing) {
    d->decode_state = 0;
    put(5000);
    d->check_start_point = 1;
    d->start_point = 0;  // passed as soon as anything is read
    d->add_silence_ms = 50;
    d->elapsed_samples = 42;
    EXPECT_EQ(ids(pass()), zeros(kPeriod));
    EXPECT_EQ(d->fifo.rptr, 0u);
    EXPECT_EQ(d->elapsed_samples, 42);
    EXPECT_EQ(d->check_start_point, 1u);
    EXPECT_EQ(d->num_tracks_started, 0);
    EXPECT_EQ(d->add_silence_ms, 50);
}

TEST_F(Fill, SilenceIsCountedDownAcrossPasses) {
    struct Case {
        int32_t ms;
        uint32_t silent_frames;
        std::vector<int32_t> field;  // add_silence_ms after each pass
    };
    const Case cases[] = {
        {100, 4448, {77, 54, 31, 8, 0}},
        {250, 10 * kPeriod + 882, {227, 204, 181, 158, 135, 112, 89, 66, 43, 20, 0}},
        {1, 44, {0}},
        // 97,392 ms at 44,100 Hz is 4,294,987,200 frame-milliseconds, past 32 bits: a whole
        // pass of silence all the same, never a few frames that give back no millisecond.
        {97392, 3 * kPeriod, {97369, 97346, 97323}},
    };
    for (const Case &c : cases) {
        reset();
        put(20000);
        d->add_silence_ms = c.ms;
        std::vector<int> stream;
        std::vector<int32_t> field;
        for (size_t i = 0; i < c.field.size(); ++i) {
            stream = cat(stream, ids(pass()));
            field.push_back(d->add_silence_ms);
        }
        EXPECT_EQ(field, c.field) << c.ms;
        EXPECT_EQ(stream, cat(zeros(c.silent_frames), run_of(1, stream.size() - c.silent_frames)))
            << c.ms;
    }
}

// Below 1,000 Hz a frame lasts longer than a millisecond: a request, or the rest of one, that
// is shorter than a frame gives no frame of silence, and must still be used up rather than
// stay in the field for good. The frames are those of the request, rounded down.
TEST_F(Fill, SilenceBelowAThousandHertzIsUsedUp) {
    constexpr uint32_t kShortPeriod = 16;
    struct Case {
        uint32_t rate;
        int32_t ms;
        uint32_t silent_frames;
        std::vector<int32_t> field;  // add_silence_ms after each pass
    };
    const Case cases[] = {
        {400, 2, 0, {0}},           // 0.8 of a frame
        {300, 3, 0, {0}},           // 0.9 of a frame
        {400, 7, 2, {0}},           // 2.8 frames: 2, which give back 5 ms
        {250, 7, 1, {0}},           // 1.75 frames: 1, which gives back 4 ms
        {300, 60, 18, {7, 0}},      // 16 frames give back 53 ms; the 7 left are 2.1 frames
        {999, 40, 39, {24, 8, 0}},  // 16 frames give back 16 ms; 8 ms are 7.99 frames
        {1000, 100, 100, {84, 68, 52, 36, 20, 4, 0}},  // as at any rate from 1,000 Hz
    };
    for (const Case &c : cases) {
        reset();
        env.rate = c.rate;
        env.period_size = kShortPeriod;
        put(2000);
        d->add_silence_ms = c.ms;
        std::vector<int> stream;
        std::vector<int32_t> field;
        for (size_t i = 0; i < c.field.size(); ++i) {
            stream = cat(stream, ids(pass(kShortPeriod, kShortPeriod)));
            field.push_back(d->add_silence_ms);
        }
        // And it stays used up.
        stream = cat(stream, ids(pass(kShortPeriod, kShortPeriod)));
        EXPECT_EQ(d->add_silence_ms, 0) << c.rate << " Hz, " << c.ms << " ms";
        EXPECT_EQ(field, c.field) << c.rate << " Hz, " << c.ms << " ms";
        EXPECT_EQ(stream, cat(zeros(c.silent_frames), run_of(1, stream.size() - c.silent_frames)))
            << c.rate << " Hz, " << c.ms << " ms";
    }
}

// Passes shorter than a millisecond (a ring of small periods) each give back no whole
// millisecond: the silence must still be used up, near the length asked for, and the audio
// behind it play. The field counts down once per millisecond of frames written.
TEST_F(Fill, SilenceInPassesShorterThanAMillisecondIsUsedUp) {
    struct Case {
        uint32_t rate;
        uint32_t period;
        int32_t ms;
    };
    const Case cases[] = {
        {44100, 39, 118},  // a 9.7 ms ring of 11 periods
        {48000, 16, 50},
        {44100, 1, 3},
        {48000, 47, 2},  // 47 frames are 0.98 ms; 2 ms are 96 frames
    };
    for (const Case &c : cases) {
        reset();
        env.rate = c.rate;
        env.period_size = c.period;
        put(20000);
        d->add_silence_ms = c.ms;
        const uint64_t asked = uint64_t{static_cast<uint32_t>(c.ms)} * c.rate / 1000;
        const uint32_t passes = static_cast<uint32_t>(asked / c.period) + 8;
        std::vector<int> stream;
        int32_t last = c.ms;
        bool counts_down = true;
        for (uint32_t i = 0; i < passes; ++i) {
            stream = cat(stream, ids(pass(c.period, c.period)));
            counts_down = counts_down && d->add_silence_ms <= last && d->add_silence_ms >= 0;
            last = d->add_silence_ms;
        }
        const std::string what = std::to_string(c.rate) + " Hz, period " +
                                 std::to_string(c.period) + ", " + std::to_string(c.ms) + " ms";
        EXPECT_TRUE(counts_down) << what;
        EXPECT_EQ(d->add_silence_ms, 0) << what;
        size_t silent = 0;
        while (silent < stream.size() && stream[silent] == 0)
            ++silent;
        ASSERT_LT(silent, stream.size()) << what << ": the audio never played";
        // Short of the request by at most the last millisecond (dropped when 1 ms is left),
        // beyond it by no more than the pass that was under way.
        EXPECT_GE(silent + c.rate / 1000 + 1, asked) << what;
        EXPECT_LE(silent, asked + c.period) << what;
        EXPECT_EQ(stream, cat(zeros(silent), run_of(1, stream.size() - silent))) << what;
    }
}

TEST_F(Fill, WholePassOfSilenceSkipsUnderrunAndTrackStart) {
    for (uint32_t underrun : {0u, DECODE_UNDERRUN}) {
        reset();
        verbose = 1;
        d->decode_state = DECODE_RUNNING | underrun;
        d->add_silence_ms = 100;
        d->check_start_point = 1;  // an empty FIFO would count it as passed
        testing::internal::CaptureStdout();
        EXPECT_EQ(ids(pass()), zeros(kPeriod));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_of(log, "underrun"), 0u) << log;
        EXPECT_EQ(d->decode_state, DECODE_RUNNING | underrun);
        EXPECT_EQ(d->check_start_point, 1u);
    }
}

TEST_F(Fill, UnderrunPadsWithSilenceAndIsLoggedOnce) {
    verbose = 1;
    testing::internal::CaptureStdout();
    put(300);
    EXPECT_EQ(ids(pass()), cat(run_of(1, 300), zeros(724)));
    EXPECT_TRUE(d->decode_state & DECODE_UNDERRUN);
    EXPECT_EQ(ids(pass()), zeros(kPeriod));
    EXPECT_EQ(ids(pass()), zeros(kPeriod));
    // Exactly enough ends the underrun.
    put(kPeriod);
    EXPECT_EQ(ids(pass()), run_of(301, kPeriod));
    EXPECT_FALSE(d->decode_state & DECODE_UNDERRUN);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(log, "Audio underrun"), 1u) << log;
    EXPECT_NE(
        log.find(std::string(" ERROR  ") + test_support::message_where(msg::fill_underrun) +
                 " Audio underrun: used 300 frames, requested 1024 frames. elapsed samples 0\n"),
        std::string::npos)
        << log;

    // A new underrun is a new message, with the frames still to fill after any silence.
    testing::internal::CaptureStdout();
    put(10);
    d->add_silence_ms = 10;  // 441 silent frames first
    EXPECT_EQ(ids(pass()), cat(zeros(441), cat(run_of(1325, 10), zeros(kPeriod - 451))));
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(log, "Audio underrun"), 1u) << log;
    EXPECT_NE(log.find("Audio underrun: used 10 frames, requested 583 frames. elapsed samples "
                       "1324\n"),
              std::string::npos)
        << log;
}

// Only what lies beyond this pass may go, so skipping never starves it. Expected figures
// worked out by hand for passes of 1,024 frames.
TEST_F(Fill, SkipAheadDiscardsOnlyTheSurplus) {
    struct Case {
        uint32_t avail;
        uint32_t skip_bytes;
        uint32_t skipped;     // frames discarded before the pass
        uint32_t played;      // frames of audio in the pass, silence after them
        uint32_t bytes_left;  // skip_ahead_bytes afterwards
    };
    const Case cases[] = {
        {10000, 80000, 8976, 1024, 8192},  // the surplus is 8,976 frames, less than asked
        {10000, 8000, 1000, 1024, 0},      // the whole request
        {10000, 7, 0, 1024, 7},            // less than a frame is never consumed
        {1024, 80000, 0, 1024, 80000},     // no surplus
        {500, 80000, 0, 500, 80000},       // an underrun: nothing skipped
        {1025, 12, 1, 1024, 4},            // one frame of surplus, one whole frame asked
    };
    for (const Case &c : cases) {
        reset();
        put(c.avail);
        d->skip_ahead_bytes = c.skip_bytes;
        const std::vector<int> got = ids(pass());
        const std::string what = std::to_string(c.avail) + "/" + std::to_string(c.skip_bytes);
        EXPECT_EQ(got,
                  cat(run_of(static_cast<int>(c.skipped) + 1, c.played), zeros(kPeriod - c.played)))
            << what;
        EXPECT_EQ(d->skip_ahead_bytes, c.bytes_left) << what;
        EXPECT_EQ(d->elapsed_samples, static_cast<int32_t>(c.skipped + c.played)) << what;
        EXPECT_EQ(d->fifo.rptr, (c.skipped + c.played) * 8) << what;
    }
}

TEST_F(Fill, SkipAcrossStorageEndIsSplit) {
    verbose = 1;
    place(DECODE_FIFO_BYTES - 100 * 8);  // 100 frames before the end
    put(10000);
    d->skip_ahead_bytes = 5000 * 8;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ids(pass()), run_of(5001, kPeriod));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d->fifo.rptr, (5000 + kPeriod - 100) * 8);
    EXPECT_EQ(d->skip_ahead_bytes, 0u);
    EXPECT_EQ(d->elapsed_samples, static_cast<int32_t>(5000 + kPeriod));
    EXPECT_NE(log.find(std::string(" DEBUG  ") + test_support::message_where(msg::skipping) +
                       " Skipping 5000 frames\n"),
              std::string::npos)
        << log;
}

TEST_F(Fill, CopyAcrossStorageEndEqualsOneChunk) {
    struct Case {
        snd_pcm_format_t format;
        uint32_t frame_bytes;
    };
    const Case cases[] = {
        {SND_PCM_FORMAT_S16_LE, 4}, {SND_PCM_FORMAT_S24_LE, 8}, {SND_PCM_FORMAT_S24_3LE, 6}};
    std::vector<int32_t> samples(2 * kPeriod);
    uint32_t x = 0x9E3779B9;
    for (int32_t &s : samples) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<int32_t>(x);
    }
    for (const Case &c : cases) {
        std::vector<uint8_t> outputs[2];
        for (uint32_t start : {0u, DECODE_FIFO_BYTES - 300 * 8}) {
            reset();
            env.layout = sample_layout_for(c.format);
            env.frame_bytes = c.frame_bytes;
            d->lgain = 0x9000;
            d->rgain = 0x14000;
            place(start);
            put_raw(samples);
            outputs[start == 0 ? 0 : 1] = pass();
            EXPECT_EQ(d->fifo.rptr, (start + kPeriod * 8) % DECODE_FIFO_BYTES);
            EXPECT_EQ(d->elapsed_samples, static_cast<int32_t>(kPeriod));
        }
        EXPECT_EQ(outputs[0], outputs[1]) << "format " << c.format;
    }
}

TEST_F(Fill, GainsAreReadAtEveryChunk) {
    // With the split the pass converts in two chunks; both use the record's gains, left to
    // left only and right to right only.
    place(DECODE_FIFO_BYTES - 10 * 8);
    put_raw(std::vector<int32_t>(2 * 20, 0x01000000));
    d->lgain = 0x20000;
    d->rgain = 0x8000;
    const std::vector<uint8_t> out = pass(20, 20);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(out[4 * i], 0x00) << i;  // 0x0200'0000 >> 16 = 0x0200
        EXPECT_EQ(out[4 * i + 1], 0x02) << i;
        EXPECT_EQ(out[4 * i + 2], 0x80) << i;  // 0x0080'0000 >> 16 = 0x0080
        EXPECT_EQ(out[4 * i + 3], 0x00) << i;
    }
}

// A track at the device's rate starts where the pass passes its boundary and plays on in the
// same pass; one at another rate stops the pass at its boundary (silence after it), so that no
// frame of it plays before the device is reopened at its rate.
TEST_F(Fill, TrackStartRequestsRateAndDisarmsFade) {
    struct Case {
        uint32_t track_rate;
        uint32_t set_rate_before;
        uint32_t want_set_rate;
        uint32_t copyright;
        const char *copyright_text;
        uint32_t read;  // frames of the pass read from the FIFO
    };
    const Case cases[] = {
        {kRate, 22050, 22050, 1, "is", kPeriod},  // same rate as the device: left as it was
        {48000, 44100, 48000, 0, "not", 500},
    };
    for (const Case &c : cases) {
        reset();
        verbose = 1;
        put(2048);
        d->set_sample_rate = c.set_rate_before;
        d->check_start_point = 1;
        d->start_point = 500 * 8;
        d->track_sample_rate = c.track_rate;
        d->track_copyright = c.copyright;
        d->transition_period = 220500;
        d->transition_sample_rate = kRate;
        d->samples_until_fade = 1000000;  // still counting down
        d->transition_gain_step = 77;
        d->played_timestamp = 5;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ids(pass()), cat(run_of(1, c.read), zeros(kPeriod - c.read)));
        EXPECT_EQ(d->fifo.rptr, c.read * DECODE_FRAME_BYTES);
        // What playback_callback does when a pass reports a track start.
        EXPECT_TRUE(last.track_started);
        if (last.track_started)
            playback_track_started(d, &st);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(d->check_start_point, 0u);
        EXPECT_EQ(d->num_tracks_started, 1);
        EXPECT_EQ(d->elapsed_samples, static_cast<int32_t>(c.read - 500));
        EXPECT_EQ(d->decode_state & DECODE_UNDERRUN, 0u);
        EXPECT_EQ(d->played_timestamp, 0);
        EXPECT_EQ(d->transition_period, 0u);
        EXPECT_EQ(d->transition_gain_step, 0);
        EXPECT_EQ(d->set_sample_rate, c.want_set_rate);
        EXPECT_NE(log.find(std::string(std::string(" DEBUG  ") +
                                       test_support::message_where(msg::track_started) +
                                       " playback started, copyright ") +
                           c.copyright_text + " asserted\n"),
                  std::string::npos)
            << log;
        // The boundary is passed once: the next pass reports no track start.
        pass();
        EXPECT_FALSE(last.track_started);
    }
}

// A device that plays another rate than the one asked for, unconverted (no resampler could be
// made): a track at the rate asked for, or at the rate the device plays, needs no reopen (the
// request stays what the device was opened for), and the pass plays on across its boundary.
TEST_F(Fill, TrackAtTheRateAskedForOrPlayedPlaysOnThroughAnUnconvertedDevice) {
    for (const uint32_t track_rate : {kRate, 48000u}) {
        SCOPED_TRACE(track_rate);
        reset();
        put(2048);
        env.rate = 48000;
        env.requested_rate = kRate;
        d->check_start_point = 1;
        d->start_point = 500 * 8;
        d->track_sample_rate = track_rate;
        EXPECT_EQ(ids(pass()), run_of(1, kPeriod));
        EXPECT_TRUE(last.track_started);
        EXPECT_EQ(d->elapsed_samples, static_cast<int32_t>(kPeriod - 500));
        EXPECT_EQ(d->set_sample_rate, kRate);
    }
}

// The fade gain scales every chunk the fill converts; a faded-out track is silent while the
// FIFO goes on being read, and the next track plays at its plain gains from its first frame,
// also in the pass that holds its start point.
TEST_F(Fill, FadeScalesTheChunksUntilTheNextTrackStarts) {
    put(3 * kPeriod);
    d->transition_period = 220500;
    d->transition_sample_rate = kRate;
    d->samples_until_fade = 0;
    d->transition_gain_step = 1310;  // the fade is under way
    d->transition_gain = 0x8000;
    d->transition_sample_step = 4410;
    d->transition_samples_in_step = 0;

    // Half gain: left k << 16 becomes k / 2, rounded down; right -(k << 16) becomes -k / 2,
    // rounded down as well.
    const std::vector<uint8_t> half = pass();
    for (int k = 1; k <= static_cast<int>(kPeriod); ++k) {
        const uint8_t *f = half.data() + (k - 1) * 4;
        const int16_t l = static_cast<int16_t>(f[0] | f[1] << 8);
        const int16_t r = static_cast<int16_t>(f[2] | f[3] << 8);
        ASSERT_EQ(l, k / 2) << k;
        ASSERT_EQ(r, -(k + 1) / 2) << k;
    }
    EXPECT_EQ(d->transition_gain, 0x8000);  // 1,024 frames do not make a 4,410-frame step
    EXPECT_EQ(d->transition_samples_in_step, kPeriod);

    // Faded out, with the next track starting 500 frames into the pass.
    d->transition_gain = 0;
    d->check_start_point = 1;
    d->start_point = (kPeriod + 500) * 8;
    EXPECT_EQ(ids(pass()), cat(zeros(500), run_of(kPeriod + 501, kPeriod - 500)));
    EXPECT_EQ(d->fifo.rptr, 2 * kPeriod * 8);
    EXPECT_EQ(d->num_tracks_started, 1);
    EXPECT_EQ(d->elapsed_samples, static_cast<int32_t>(kPeriod - 500));
    EXPECT_EQ(d->transition_period, 0u);
    EXPECT_EQ(d->transition_gain_step, 0);

    EXPECT_EQ(ids(pass()), run_of(2 * kPeriod + 1, kPeriod));
}

// Where the next track's start point lies in a pass decides which of its frames are the fading
// track's: those before it play at the fade gain (here 0 after a fallback fade, so silence),
// the new track's at the plain gains from its first frame, whatever chunk or skip reaches it.
// A start point at the write offset has no frame of the new track in the FIFO yet: the whole
// pass is the old track's, faded.
struct boundary_case {
    const char *name;
    uint32_t rptr;      // where the pass reads from (frames)
    uint32_t boundary;  // start point, frames after rptr
    uint32_t frames;    // numbered frames in the FIFO
    uint32_t skip;      // skip_ahead_bytes / 8
    size_t silent;      // frames of the pass at the fade gain 0
};

const boundary_case boundary_cases[] = {
    {"InsideThePass", 0, 300, 3 * kPeriod, 0, 300},
    {"AtTheReadOffset", 0, 0, 3 * kPeriod, 0, 0},
    {"AtTheLastFrame", 0, kPeriod - 1, 3 * kPeriod, 0, kPeriod - 1},
    {"AtTheWriteOffset", 0, kPeriod, kPeriod, 0, kPeriod},
    {"AfterTheStorageEnd", DECODE_FIFO_BYTES / 8 - 200, 700, 3 * kPeriod, 0, 700},
    {"AtTheStorageEnd", DECODE_FIFO_BYTES / 8 - 200, 200, 3 * kPeriod, 0, 200},
    {"PassedBySkip", 0, 100, 3 * kPeriod, 500, 0},
    {"ReachedBySkip", 0, 500, 3 * kPeriod, 500, 0},
    {"BeyondTheSkip", 0, 600, 3 * kPeriod, 500, 100},
};

void PrintTo(const boundary_case &c, std::ostream *os) {
    *os << c.name;
}

class FillBoundary : public Fill, public ::testing::WithParamInterface<boundary_case> {};

TEST_P(FillBoundary, TheNewTrackPlaysAtItsOwnGainFromItsFirstFrame) {
    const boundary_case &c = GetParam();
    place(c.rptr * 8);
    put(c.frames);
    // A fallback fade that has reached 0.
    d->transition_period = 44100;
    d->transition_sample_rate = kRate;
    d->samples_until_fade = 0;
    d->transition_gain_step = 429496729;
    d->transition_gain = 0;
    d->transition_sample_step = 4410;
    d->check_start_point = 1;
    d->start_point = (c.rptr + c.boundary) % (DECODE_FIFO_BYTES / 8) * 8;
    d->skip_ahead_bytes = c.skip * 8;

    const std::vector<int> got = ids(pass());
    EXPECT_EQ(got, cat(zeros(c.silent),
                       run_of(static_cast<int>(c.skip + c.silent) + 1, kPeriod - c.silent)));
    EXPECT_TRUE(last.track_started) << "the boundary is passed in this pass";
    EXPECT_EQ(d->transition_period, 0u);
    EXPECT_EQ(d->transition_gain_step, 0);
    EXPECT_EQ(d->elapsed_samples, static_cast<int32_t>(c.skip + kPeriod - c.boundary));
}

INSTANTIATE_TEST_SUITE_P(Boundaries, FillBoundary, ::testing::ValuesIn(boundary_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Fill, TrackStartNotYetReached) {
    put(4096);
    d->check_start_point = 1;
    d->start_point = 2000 * 8;
    d->track_sample_rate = 48000;
    pass();
    EXPECT_EQ(d->check_start_point, 1u);
    EXPECT_EQ(d->num_tracks_started, 0);
    EXPECT_EQ(d->elapsed_samples, static_cast<int32_t>(kPeriod));
    EXPECT_EQ(d->set_sample_rate, 44100u);
}

TEST_F(Fill, EmptyFifoStillDetectsStartPoint) {
    place(1234 * 8);
    d->check_start_point = 1;
    d->start_point = 1234 * 8;
    d->track_sample_rate = 32000;
    EXPECT_EQ(ids(pass()), zeros(kPeriod));
    EXPECT_EQ(d->num_tracks_started, 1);
    EXPECT_EQ(d->check_start_point, 0u);
    EXPECT_EQ(d->elapsed_samples, 0);
    EXPECT_EQ(d->set_sample_rate, 32000u);
    EXPECT_TRUE(d->decode_state & DECODE_UNDERRUN);
}

TEST_F(Fill, BrokenControlBlockPlaysSilenceAndReportsOnce) {
    struct Case {
        uint32_t size, rptr, wptr;
    };
    const Case cases[] = {
        {DECODE_FIFO_BYTES - 8, 0, 8000},
        {DECODE_FIFO_BYTES, DECODE_FIFO_BYTES, 0},
        {DECODE_FIFO_BYTES, 0, DECODE_FIFO_BYTES + 8},
        {DECODE_FIFO_BYTES, 4, 8000},
        {DECODE_FIFO_BYTES, 0, 8003},
        {0, 0, 0},
        {UINT32_MAX, 8, 16},
    };
    for (const Case &c : cases) {
        reset();
        verbose = 1;
        put(5000);
        d->fifo.size = c.size;
        d->fifo.rptr = c.rptr;
        d->fifo.wptr = c.wptr;
        d->elapsed_samples = 9;
        d->check_start_point = 1;
        const std::string what =
            std::to_string(c.size) + "/" + std::to_string(c.rptr) + "/" + std::to_string(c.wptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ids(pass()), zeros(kPeriod)) << what;
        EXPECT_EQ(ids(pass()), zeros(kPeriod)) << what;
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(d->fifo.size, c.size) << what;
        EXPECT_EQ(d->fifo.rptr, c.rptr) << what;
        EXPECT_EQ(d->fifo.wptr, c.wptr) << what;
        EXPECT_EQ(d->elapsed_samples, 9) << what;
        EXPECT_EQ(d->check_start_point, 1u) << what;
        EXPECT_EQ(count_of(log, "Decode FIFO control block broken"), 1u) << what << log;
        EXPECT_NE(
            log.find((std::string(" ERROR  ") + test_support::message_where(msg::fifo_broken) +
                      " Decode FIFO control block broken: size ") +
                     std::to_string(c.size) + ", rptr " + std::to_string(c.rptr) + ", wptr " +
                     std::to_string(c.wptr) + "; playing silence\n"),
            std::string::npos)
            << log;
    }

    // Repaired, it plays again; broken once more, it is reported once more.
    reset();
    verbose = 1;
    put(3000);
    testing::internal::CaptureStdout();
    d->fifo.rptr = 3;
    pass();
    d->fifo.rptr = 0;
    EXPECT_EQ(ids(pass()), run_of(1, kPeriod));
    d->fifo.rptr = 5;
    pass();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(log, "Decode FIFO control block broken"), 2u) << log;
}

// ---- A control block rewritten while a pass runs ----
//
// The player may rewrite the decode FIFO's offsets and size at any moment, by mistake even
// without the lock. The pass works from the copy it checked: the storage (guarded here, so
// that a stray access faults) is read only inside its bounds, and only the advanced read
// offset is stored back.

struct midpass_rewrite {
    const char *what;
    uint32_t start;       // checked read offset
    uint32_t skip_bytes;  // skip_ahead_bytes
    uint32_t size, rptr;  // what the player writes after the check (0: that field unchanged)
};

const midpass_rewrite *rewrite_now;
decode_record *rewrite_record;  // the record the rewrite lands in
int clock_calls;

// The clock the fill reads at autostart, after its check of the control block and before it
// reads the storage: the player's rewrite lands exactly there.
uint32_t rewriting_clock() {
    // The first reading is the progress report, before the check.
    if (++clock_calls == 2) {
        if (rewrite_now->size != 0)
            rewrite_record->fifo.size = rewrite_now->size;
        if (rewrite_now->rptr != 0)
            rewrite_record->fifo.rptr = rewrite_now->rptr;
    }
    return fake_now;
}

TEST_F(Fill, RewriteAfterTheCheckIsNotFollowed) {
    const midpass_rewrite cases[] = {
        {"size grown past the storage", DECODE_FIFO_BYTES - 100 * 8, 0,
         DECODE_FIFO_BYTES + 4096 * 8, 0},
        {"size grown, with a skip", DECODE_FIFO_BYTES - 100 * 8, 200 * 8,
         DECODE_FIFO_BYTES + 4096 * 8, 0},
        // Read freshly, an offset at the end gives chunks of no frames, for ever.
        {"read offset moved to the end", 8000, 0, 0, DECODE_FIFO_BYTES},
        {"read offset moved near the end", 8000, 0, 0, DECODE_FIFO_BYTES - 8},
    };
    test_support::guarded_storage guarded(DECODE_FIFO_BYTES);
    alarm(20);  // a pass that loops for ever ends the test
    for (const midpass_rewrite &c : cases) {
        reset();
        storage = guarded.data();
        place(c.start);
        put(7000);
        const uint32_t wptr = d->fifo.wptr;
        d->decode_state = DECODE_AUTOSTART;  // so that the clock is read after the check
        d->skip_ahead_bytes = c.skip_bytes;
        rewrite_now = &c;
        rewrite_record = d;
        clock_calls = 0;
        env.now_ms = rewriting_clock;

        const uint32_t skip = c.skip_bytes / 8;
        EXPECT_EQ(ids(pass()), run_of(static_cast<int>(1 + skip), kPeriod)) << c.what;
        EXPECT_EQ(clock_calls, 2) << c.what;
        EXPECT_EQ(d->fifo.rptr, (c.start + (skip + kPeriod) * 8) % DECODE_FIFO_BYTES) << c.what;
        EXPECT_EQ(d->fifo.size, c.size != 0 ? c.size : DECODE_FIFO_BYTES) << c.what;
        EXPECT_EQ(d->fifo.wptr, wptr) << c.what;
        EXPECT_EQ(d->elapsed_samples, static_cast<int32_t>(skip + kPeriod)) << c.what;
    }
    alarm(0);
    storage = region.bytes() + DECODE_FIFO_OFFSET;
}

// A player that keeps rewriting the read offset and the size without the lock, from another
// thread, while passes run: each value it writes is sane by itself, yet a pass that read a
// field afresh after its check (or at every chunk) would mix two of them and go past the
// storage end, into the guard pages. Each pass also leaves the read offset either as the
// player wrote it or on a whole frame inside the storage.
TEST_F(Fill, ControlBlockHammeredWithoutTheLockStaysInside) {
    struct Case {
        const char *what;
        uint32_t rptr[2];
        uint32_t size[2];
    };
    const Case cases[] = {
        {"read offset", {0, DECODE_FIFO_BYTES - 8}, {DECODE_FIFO_BYTES, DECODE_FIFO_BYTES}},
        {"size",
         {DECODE_FIFO_BYTES - 8, DECODE_FIFO_BYTES - 8},
         {DECODE_FIFO_BYTES, DECODE_FIFO_BYTES + 2048 * 8}},
    };
    test_support::guarded_storage guarded(DECODE_FIFO_BYTES);
    alarm(60);
    for (const Case &c : cases) {
        reset();
        storage = guarded.data();
        d->skip_ahead_bytes = 4096;  // skips too, across the end
        put(4000);                   // at least a pass from either read offset

        std::atomic<bool> stop{false};
        std::thread player([&] {
            for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                __atomic_store_n(&d->fifo.rptr, c.rptr[i % 2], __ATOMIC_RELAXED);
                __atomic_store_n(&d->fifo.size, c.size[i % 2], __ATOMIC_RELAXED);
            }
        });
        std::vector<uint8_t> out(kPeriod * 4);
        int outside = 0;
        // As many periods as a quarter of a second allows: a race that a build leaves
        // narrow still comes up.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (std::chrono::steady_clock::now() < end) {
            playback_fill(d, storage, out.data(), kPeriod, kPeriod, env, memory);
            const uint32_t r = __atomic_load_n(&d->fifo.rptr, __ATOMIC_RELAXED);
            if (r != c.rptr[0] && r != c.rptr[1] && (r >= DECODE_FIFO_BYTES || r % 8 != 0))
                ++outside;
        }
        stop = true;
        player.join();
        EXPECT_EQ(outside, 0) << c.what;
    }
    alarm(0);
    storage = region.bytes() + DECODE_FIFO_OFFSET;
}

// Values the player may write that have no sensible meaning must still leave every pass
// bounded: no division by zero, nothing written past the pass, the offsets still whole
// frames inside the storage.
TEST_F(Fill, HostileRequestsStayBounded) {
    struct Case {
        const char *what;
        uint32_t rate;
        int32_t silence_ms;
        uint32_t threshold;
        uint32_t start_point;
        uint32_t skip_bytes;
    };
    const Case cases[] = {
        {"rate 0 with silence", 0, 100, 0, 0, 0},
        {"rate 0 with skip", 0, 0, 0, 0, 80000},
        {"negative silence", kRate, -5, 0, 0, 0},
        {"most negative silence", kRate, INT32_MIN, 0, 0, 0},
        {"huge silence", kRate, INT32_MAX, 0, 0, 0},
        {"huge threshold", kRate, 0, UINT32_MAX, 0, 0},
        {"start point past storage", kRate, 0, 0, 0xFFFFFFF8u, 0},
        {"huge skip", kRate, 0, 0, 0, UINT32_MAX},
    };
    for (const Case &c : cases) {
        reset();
        env.rate = c.rate;
        d->decode_state = DECODE_AUTOSTART;
        d->add_silence_ms = c.silence_ms;
        d->output_threshold = c.threshold;
        d->check_start_point = c.start_point != 0;
        d->start_point = c.start_point;
        d->skip_ahead_bytes = c.skip_bytes;
        place(DECODE_FIFO_BYTES - 4000 * 8);
        put(30000);
        for (int i = 0; i < 40; ++i) {
            if (i % 3 == 0)
                put(700);
            pass(kPeriod - 24 * static_cast<uint32_t>(i % 2), kPeriod);
            // The control block as the player laid it out: whole frames inside the storage.
            ASSERT_EQ(d->fifo.size, DECODE_FIFO_BYTES) << c.what;
            ASSERT_LT(d->fifo.rptr, DECODE_FIFO_BYTES) << c.what << " pass " << i;
            ASSERT_LT(d->fifo.wptr, DECODE_FIFO_BYTES) << c.what << " pass " << i;
            ASSERT_EQ(d->fifo.rptr % 8, 0u) << c.what << " pass " << i;
            ASSERT_EQ(d->fifo.wptr % 8, 0u) << c.what << " pass " << i;
        }
    }
}

TEST_F(Fill, FormatsWriteTheirFrameSize) {
    // A short pass of each layout fills exactly its bytes, silence included.
    struct Case {
        snd_pcm_format_t format;
        uint32_t frame_bytes;
    };
    const Case cases[] = {{SND_PCM_FORMAT_S16_LE, 4},
                          {SND_PCM_FORMAT_S24_LE, 8},
                          {SND_PCM_FORMAT_S24_3LE, 6},
                          {SND_PCM_FORMAT_S32_LE, 8}};
    for (const Case &c : cases) {
        reset();
        env.layout = sample_layout_for(c.format);
        env.frame_bytes = c.frame_bytes;
        put_raw({0x12345678, static_cast<int32_t>(0xEDCBA988)});
        d->add_silence_ms = 1;  // 44 frames
        const std::vector<uint8_t> out = pass(50, 50);
        for (size_t i = 0; i < 44 * c.frame_bytes; ++i)
            ASSERT_EQ(out[i], 0) << i;
        const uint8_t *f = out.data() + 44 * c.frame_bytes;
        switch (c.format) {
            case SND_PCM_FORMAT_S16_LE:
                EXPECT_EQ(std::vector<uint8_t>(f, f + 4),
                          (std::vector<uint8_t>{0x34, 0x12, 0xCB, 0xED}));
                break;
            case SND_PCM_FORMAT_S24_LE:
                EXPECT_EQ(std::vector<uint8_t>(f, f + 8),
                          (std::vector<uint8_t>{0x56, 0x34, 0x12, 0x00, 0xA9, 0xCB, 0xED, 0xFF}));
                break;
            case SND_PCM_FORMAT_S24_3LE:
                EXPECT_EQ(std::vector<uint8_t>(f, f + 6),
                          (std::vector<uint8_t>{0x56, 0x34, 0x12, 0xA9, 0xCB, 0xED}));
                break;
            case SND_PCM_FORMAT_S32_LE:
                EXPECT_EQ(std::vector<uint8_t>(f, f + 8),
                          (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 0x88, 0xA9, 0xCB, 0xED}));
                break;
            default:
                FAIL() << c.format;
        }
        for (size_t i = 45 * c.frame_bytes; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0) << i;
    }
}

// A device format that no kernel writes (none is ever configured, but the fill must not write
// half-converted frames if one were) plays silence over its whole frames; the FIFO is still
// read as if it had been played.
TEST_F(Fill, LayoutWithoutKernelPlaysSilence) {
    env.layout = sample_layout_for(SND_PCM_FORMAT_FLOAT_LE);
    env.frame_bytes = 8;
    put(kPeriod);
    const std::vector<uint8_t> out = pass();
    EXPECT_EQ(out, std::vector<uint8_t>(kPeriod * 8, 0));
    EXPECT_EQ(d->fifo.rptr, kPeriod * 8);
    EXPECT_EQ(d->elapsed_samples, static_cast<int32_t>(kPeriod));
}

TEST_F(Fill, WithoutTheLockStops) {
    put(100);
    EXPECT_DEATH(
        {
            fifo_unlock(&d->fifo);
            pass();
        },
        "src/audio/decode/decode_alsa_backend:279: playback_callback: Assertion "
        "`\\(&\\(decode_audio->fifo\\)\\)->lock' failed");
}

// A device at 48,000 Hz playing a 44,100 Hz track: the fill takes and counts track frames
// (what the resampler asks for), inserted silence is counted at the track's rate, and the
// progress report subtracts the device delay at the track's rate and what the resampler holds.
class ResampledFill : public Fill {
  protected:
    void SetUp() override {
        Fill::SetUp();
        env.rate = 48000;
        ASSERT_EQ(track_resampler_open(resampler, kRate, 48000, kPeriod), 0);
    }
    void TearDown() override {
        track_resampler_close(resampler);
        Fill::TearDown();
    }
    std::vector<uint8_t> resampled_pass(uint32_t frames = kPeriod, uint32_t remaining = kPeriod) {
        std::vector<uint8_t> out(static_cast<size_t>(frames) * env.frame_bytes + kGuard, 0xAB);
        memset(out.data() + out.size() - kGuard, kGuardByte, kGuard);
        last = playback_fill_resampled(d, storage, out.data(), frames, remaining, env, kRate,
                                       resampler, memory);
        for (size_t i = out.size() - kGuard; i < out.size(); ++i)
            EXPECT_EQ(out[i], kGuardByte) << "wrote past the pass at byte " << i;
        out.resize(out.size() - kGuard);
        return out;
    }
    track_resampler resampler;
    // Track frames a first pass of kPeriod device frames takes.
    const uint32_t first_take = (kPeriod * kRate + 47999) / 48000 + TRACK_RESAMPLER_MARGIN;
};

TEST_F(ResampledFill, TakesTrackFramesAndReportsProgressInThem) {
    put(8000);
    resampled_pass();
    EXPECT_EQ(static_cast<uint32_t>(d->elapsed_samples), first_take);
    EXPECT_EQ(d->fifo.rptr, first_take * DECODE_FRAME_BYTES);

    env.delay = 480;  // ten milliseconds at the device's rate: 441 track frames
    const uint32_t held = track_resampler_held_frames(resampler);
    const uint32_t elapsed = static_cast<uint32_t>(d->elapsed_samples);
    resampled_pass();
    EXPECT_EQ(d->played_samples, elapsed - 441 - held);
    EXPECT_EQ(d->played_timestamp, static_cast<int32_t>(fake_now));

    // A later pass of the same period reports nothing.
    d->played_samples = 7;
    resampled_pass(100, 200);
    EXPECT_EQ(d->played_samples, 7u);
}

TEST_F(ResampledFill, SilenceIsCountedAtTheTracksRate) {
    put(8000);
    d->add_silence_ms = 10;  // 441 frames at 44,100 Hz
    resampled_pass();
    EXPECT_EQ(d->add_silence_ms, 0);
    EXPECT_EQ(static_cast<uint32_t>(d->elapsed_samples), first_take - 441);
}

TEST_F(ResampledFill, FadeCountsDownInTrackFrames) {
    put(8000);
    d->transition_period = 2 * kRate;
    d->transition_sample_rate = kRate;
    d->samples_until_fade = 2000;
    resampled_pass();
    EXPECT_EQ(d->samples_until_fade, 2000 - first_take);
}

TEST_F(ResampledFill, NotRunningPlaysSilenceAndStartsTheStreamAfresh) {
    put(8000);
    resampled_pass();
    EXPECT_GT(resampler.pending + track_resampler_held_frames(resampler), 0u);
    d->decode_state = 0;
    const int32_t elapsed = d->elapsed_samples;
    const auto out = resampled_pass();
    EXPECT_EQ(std::vector<uint8_t>(out.size(), 0), out);
    EXPECT_EQ(d->elapsed_samples, elapsed);
    EXPECT_EQ(resampler.pending, 0u);
}

}  // namespace
