// SPDX-License-Identifier: MIT
// The effects mixer against an in-process region: mixing arithmetic per output layout, batching
// across the end of the effect storage, the resampled path checked against speexdsp itself,
// retuning, and the guards against a corrupt effect FIFO and a missing resampler.

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "audio/decode/audio_helper.h"
#include "audio/decode/effects_mix.h"
#include "audio/decode/sample_kernels.h"
#include "support/decode_region.h"
#include "support/guarded_storage.h"
#include "support/messages.h"

namespace {

std::vector<std::string> logged;

void record_log(int number, ...) {
    const auto id = static_cast<msg::id>(number);
    char text[512];
    va_list ap;
    va_start(ap, number);
    message_vformat(text, sizeof text, id, ap);
    va_end(ap);
    logged.push_back(std::to_string(message_of(id).priority) + " " + text);
}

// What a logged record of message `id` begins with.
std::string record_start(msg::id id) {
    return std::to_string(LOG_DAEMON | LOG_ERR) + " " + test_support::message_where(id) + " ";
}

constexpr uint32_t SAMPLES = EFFECT_FIFO_BYTES / 2;  // samples the effect storage holds

// A deterministic, varied effect signal.
int16_t signal(uint32_t k) {
    return static_cast<int16_t>(static_cast<int32_t>(k * 7919 % 40001) - 20000);
}

class Effects : public ::testing::Test {
  protected:
    void SetUp() override {
        view_.record->effect_gain = FIXED_ONE;
        logged.clear();
        decode_log_hook = record_log;
    }
    void TearDown() override {
        // The resampler normally lives until exit; each test starts without one.
        if (mixer_.resampler != nullptr)
            speex_resampler_destroy(mixer_.resampler);
        mixer_.resampler = nullptr;
        decode_log_hook = nullptr;
        fifo_free(&view_.record->effect_fifo);
        fifo_free(&view_.record->fifo);
    }

    fifo *effects() { return &view_.record->effect_fifo; }

    // Empties the FIFO with both offsets at `offset` bytes.
    void place(uint32_t offset) {
        effects()->rptr = offset;
        effects()->wptr = offset;
    }

    // Writes samples as the player does, wrapping at the storage end.
    void put(const std::vector<int16_t> &samples) {
        fifo *f = effects();
        fifo_lock(f);
        ASSERT_GE(fifo_bytes_free(f), samples.size() * 2);
        for (const int16_t s : samples) {
            memcpy(view_.effect_storage + f->wptr, &s, 2);
            fifo_wptr_incby(f, 2);
        }
        fifo_unlock(f);
    }

    uint32_t used_bytes() {
        fifo_lock(effects());
        const uint32_t used = fifo_bytes_used(effects());
        fifo_unlock(effects());
        return used;
    }

    test_support::decode_region region_;
    region_view view_ = region_.view();
    effects_mixer mixer_;  // as a device owns one

    // The mixer on the fixture's region, with the kernels bound for `layout` as a device
    // binds them at its open.
    void mix_effects(uint8_t *buffer, uint32_t frames, sample_layout layout, uint32_t rate) {
        decode_mix_effects(mixer_, view_, buffer, frames, layout, sample_kernels(layout), rate);
    }
};

std::vector<int16_t> make_signal(uint32_t n, uint32_t from = 0) {
    std::vector<int16_t> v(n);
    for (uint32_t k = 0; k < n; ++k)
        v[k] = signal(from + k);
    return v;
}

// 16-bit stereo frames of a buffer.
int16_t left16(const std::vector<uint8_t> &b, size_t frame) {
    int16_t v;
    memcpy(&v, b.data() + frame * 4, 2);
    return v;
}
int16_t right16(const std::vector<uint8_t> &b, size_t frame) {
    int16_t v;
    memcpy(&v, b.data() + frame * 4 + 2, 2);
    return v;
}

// ---- Arithmetic of one sample mixed into one frame ----

struct ArithmeticCase {
    const char *name;
    int width;
    uint32_t frame_bytes;
    int32_t gain;
    int16_t sample;
    int32_t left, right;                    // channel values before the mix
    int32_t expected_left, expected_right;  // after it (the low 24 bits for packed samples)
};

// Each channel written and read back in the layout's own encoding.
void store_channel(uint8_t *frame, uint32_t frame_bytes, int channel, int32_t value) {
    if (frame_bytes == 4) {
        const auto v = static_cast<int16_t>(value);
        memcpy(frame + channel * 2, &v, 2);
    } else if (frame_bytes == 8) {
        memcpy(frame + channel * 4, &value, 4);
    } else {
        const auto u = static_cast<uint32_t>(value);
        for (int i = 0; i < 3; ++i)
            frame[channel * 3 + i] = static_cast<uint8_t>(u >> (8 * i));
    }
}

int32_t load_channel(const uint8_t *frame, uint32_t frame_bytes, int channel) {
    if (frame_bytes == 4) {
        int16_t v;
        memcpy(&v, frame + channel * 2, 2);
        return v;
    }
    if (frame_bytes == 8) {
        int32_t v;
        memcpy(&v, frame + channel * 4, 4);
        return v;
    }
    uint32_t u = 0;
    for (int i = 0; i < 3; ++i)
        u |= static_cast<uint32_t>(frame[channel * 3 + i]) << (8 * i);
    return static_cast<int32_t>(u << 8) >> 8;  // as a signed 24-bit value
}

void PrintTo(const ArithmeticCase &c, std::ostream *os) {
    *os << c.name;
}

class MixArithmetic : public Effects, public ::testing::WithParamInterface<ArithmeticCase> {};

TEST_P(MixArithmetic, OneSampleIntoOneFrame) {
    const ArithmeticCase &c = GetParam();
    view_.record->effect_gain = c.gain;
    put({c.sample});

    // The frame, then a guard frame that must stay as it is.
    std::vector<uint8_t> buffer(2 * c.frame_bytes, 0xA5);
    store_channel(buffer.data(), c.frame_bytes, 0, c.left);
    store_channel(buffer.data(), c.frame_bytes, 1, c.right);
    mix_effects(buffer.data(), 1, sample_layout_of(c.width, c.frame_bytes), 44100);

    EXPECT_EQ(load_channel(buffer.data(), c.frame_bytes, 0), c.expected_left);
    EXPECT_EQ(load_channel(buffer.data(), c.frame_bytes, 1), c.expected_right);
    for (uint32_t i = c.frame_bytes; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xA5) << i;
    EXPECT_EQ(used_bytes(), 0u);  // consumed, whatever the gain
}

// Expected values worked out by hand: v = (g * s * 256 + 32768) >> 16; at width 16 the added
// value is v >> 8 and the sums are clamped; at width 24 v is added as it is; at width 32 v * 256
// is added, both it and the sums clamped to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, MixArithmetic,
    ::testing::Values(
        ArithmeticCase{"s16_unity", 16, 4, 65536, 1000, 100, -200, 1100, 800},
        ArithmeticCase{"s16_clamp_high", 16, 4, 65536, 1000, 32000, 0, 32767, 1000},
        ArithmeticCase{"s16_clamp_low", 16, 4, 65536, -1000, -32000, 0, -32768, -1000},
        ArithmeticCase{"s16_half_gain_up", 16, 4, 32768, 3, 10, 10, 11, 11},
        ArithmeticCase{"s16_half_gain_down", 16, 4, 32768, -3, 10, 10, 8, 8},
        ArithmeticCase{"s16_gain_zero", 16, 4, 0, 30000, 1234, -4321, 1234, -4321},
        // w = 40,000 does not fit 16 bits and is kept as -25,536 before the clamped sum.
        ArithmeticCase{"s16_w_keeps_low_16_bits", 16, 4, 131072, 20000, 0, -32768, -25536, -32768},
        ArithmeticCase{"s24_unity", 24, 8, 65536, -1, 5000, 5000, 4744, 4744},
        ArithmeticCase{"s24_no_clamp", 24, 8, 256, 1000, 8388000, 0, 8389000, 1000},
        ArithmeticCase{"s24_word_wraps", 24, 8, 65536, 1000, 2147483392, 0, -2147227904, 256000},
        ArithmeticCase{"s24_gain_one_rounds_up", 24, 8, 1, 128, 0, 7, 1, 8},
        ArithmeticCase{"s24_gain_one_half_negative", 24, 8, 1, -128, 0, 7, 0, 7},
        ArithmeticCase{"s24_small_v", 24, 8, 4, 1000, 8388000, -3, 8388016, 13},
        ArithmeticCase{"s24_gain_zero", 24, 8, 0, 32767, 77, -77, 77, -77},
        ArithmeticCase{"s24_3_unity", 24, 6, 65536, -1, 5000, -5000, 4744, -5256},
        ArithmeticCase{"s24_3_wraps_in_24_bits", 24, 6, 65536, 1000, 8388000, -8388000, -8133216,
                       -8132000},
        ArithmeticCase{"s24_3_half_gain", 24, 6, 32768, -3, 0, 1, -384, -383},
        ArithmeticCase{"s24_3_gain_zero", 24, 6, 0, -32768, -1, 1, -1, 1},
        ArithmeticCase{"s32_unity", 32, 8, 65536, 1000, 100, -200, 65536100, 65535800},
        ArithmeticCase{"s32_clamp_high", 32, 8, 65536, 1000, 2147483000, 0, INT32_MAX, 65536000},
        ArithmeticCase{"s32_clamp_low", 32, 8, 65536, -1000, -2147483000, 0, INT32_MIN, -65536000},
        // The 24-bit value 1 of a gain of 1 on 128 is 256 here; -128 rounds to 0 as there.
        ArithmeticCase{"s32_gain_one_rounds_up", 32, 8, 1, 128, 0, 7, 256, 263},
        ArithmeticCase{"s32_gain_one_half_negative", 32, 8, 1, -128, 0, 7, 0, 7},
        ArithmeticCase{"s32_full_scale_effect", 32, 8, 65536, 32767, 0, -2147418112, 2147418112, 0},
        // v = -16,777,216 at gain 2.0: v * 256 is below the 32-bit range and is its minimum,
        // which plus the maximum is -1.
        ArithmeticCase{"s32_effect_value_clamps", 32, 8, 131072, -32768, 0, INT32_MAX, INT32_MIN,
                       -1},
        ArithmeticCase{"s32_gain_zero", 32, 8, 0, -32768, INT32_MIN, INT32_MAX, INT32_MIN,
                       INT32_MAX}),
    [](const auto &info) { return std::string(info.param.name); });

// A packed period is addressed in 6-byte frames: every frame gets its own sample and nothing
// after frames * 6 bytes is written (an odd count reaches the tail of any loop).
TEST_F(Effects, PackedPeriodStaysInsideItsFrames) {
    constexpr uint32_t frames = 253;
    const std::vector<int16_t> samples = make_signal(frames);
    put(samples);
    std::vector<uint8_t> buffer(frames * 6 + 16, 0x5A);
    for (uint32_t i = 0; i < frames; ++i) {
        store_channel(buffer.data() + i * 6, 6, 0, static_cast<int32_t>(i) * 1000);
        store_channel(buffer.data() + i * 6, 6, 1, -static_cast<int32_t>(i));
    }
    mix_effects(buffer.data(), frames, sample_layout_of(24, 6), 44100);
    for (uint32_t i = 0; i < frames; ++i) {
        const int32_t v = samples[i] * 256;
        ASSERT_EQ(load_channel(buffer.data() + i * 6, 6, 0), static_cast<int32_t>(i) * 1000 + v)
            << i;
        ASSERT_EQ(load_channel(buffer.data() + i * 6, 6, 1), -static_cast<int32_t>(i) + v) << i;
    }
    for (size_t i = frames * 6; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0x5A) << i;
}

TEST_F(Effects, UnknownLayoutWritesNothingAndConsumesNothing) {
    put(make_signal(10));
    for (const auto &[width, frame_bytes] : {std::pair{16, 8u}, {24, 4u}, {32, 6u}, {16, 6u}}) {
        std::vector<uint8_t> buffer(64, 0x33);
        mix_effects(buffer.data(), 4, sample_layout_of(width, frame_bytes), 44100);
        EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0x33)) << width << "/" << frame_bytes;
    }
    EXPECT_EQ(used_bytes(), 20u);
}

// ---- Batches at 44,100 Hz ----

TEST_F(Effects, PeriodTakesOnlyItsFramesWorth) {
    const std::vector<int16_t> samples = make_signal(1000);
    put(samples);
    std::vector<uint8_t> buffer(442 * 4, 0);
    mix_effects(buffer.data(), 441, sample_layout_of(16, 4), 44100);
    for (size_t i = 0; i < 441; ++i) {
        ASSERT_EQ(left16(buffer, i), samples[i]) << i;
        ASSERT_EQ(right16(buffer, i), samples[i]) << i;
    }
    EXPECT_EQ(left16(buffer, 441), 0);
    EXPECT_EQ(used_bytes(), 559u * 2);
    EXPECT_EQ(effects()->rptr, 441u * 2);
}

TEST_F(Effects, BatchesSplitAtTheStorageEnd) {
    // 300 samples before the end of the storage, 200 after it.
    place(EFFECT_FIFO_BYTES - 600);
    const std::vector<int16_t> samples = make_signal(500);
    put(samples);
    ASSERT_EQ(effects()->wptr, 400u);

    std::vector<uint8_t> buffer(441 * 8 + 8, 0);
    mix_effects(buffer.data(), 441, sample_layout_of(24, 8), 44100);
    for (size_t i = 0; i < 441; ++i) {
        int32_t l, r;
        memcpy(&l, buffer.data() + i * 8, 4);
        memcpy(&r, buffer.data() + i * 8 + 4, 4);
        ASSERT_EQ(l, samples[i] * 256) << i;
        ASSERT_EQ(r, samples[i] * 256) << i;
    }
    EXPECT_EQ(std::vector<uint8_t>(buffer.end() - 8, buffer.end()), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(effects()->rptr, 141u * 2);
    EXPECT_EQ(used_bytes(), 59u * 2);
}

TEST_F(Effects, FewerSamplesThanFramesMixOnlyTheFirstFrames) {
    put(make_signal(100));
    std::vector<uint8_t> buffer(441 * 4, 0);
    mix_effects(buffer.data(), 441, sample_layout_of(16, 4), 44100);
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(left16(buffer, i), signal(i)) << i;
        ASSERT_EQ(right16(buffer, i), signal(i)) << i;
    }
    for (size_t i = 100; i < 441; ++i) {
        ASSERT_EQ(left16(buffer, i), 0) << i;
        ASSERT_EQ(right16(buffer, i), 0) << i;
    }
    EXPECT_EQ(used_bytes(), 0u);
}

// Nothing to mix: the buffer and FIFO stay as they are and the lock is given back.
TEST_F(Effects, NothingToMix) {
    struct Case {
        const char *name;
        uint32_t frames;
        uint32_t bytes_in_fifo;  // written straight into the storage at offset 100
    };
    for (const Case &c :
         {Case{"zero_frames", 0, 20}, Case{"empty", 441, 0}, Case{"single_byte", 441, 1}}) {
        SCOPED_TRACE(c.name);
        effects()->rptr = 100;
        effects()->wptr = 100 + c.bytes_in_fifo;
        std::vector<uint8_t> buffer(441 * 4, 0x11);
        mix_effects(buffer.data(), c.frames, sample_layout_of(16, 4), 44100);
        EXPECT_EQ(buffer, std::vector<uint8_t>(441 * 4, 0x11));
        EXPECT_EQ(effects()->rptr, 100u);
        EXPECT_EQ(effects()->wptr, 100u + c.bytes_in_fifo);
        EXPECT_EQ(effects()->lock, 0);
        EXPECT_EQ(mixer_.resampler, nullptr);
        EXPECT_TRUE(logged.empty());
    }
}

// ---- The guard against a corrupt effect FIFO ----

TEST_F(Effects, InsaneFifoIsLeftAloneAndReportedOnce) {
    struct Case {
        const char *name;
        uint32_t size, rptr, wptr;
    };
    for (const Case &c :
         {Case{"size_larger", EFFECT_FIFO_BYTES + 2, 0, 200}, Case{"size_smaller", 1000, 0, 200},
          Case{"rptr_at_size", EFFECT_FIFO_BYTES, EFFECT_FIFO_BYTES, 200},
          Case{"wptr_past_size", EFFECT_FIFO_BYTES, 0, EFFECT_FIFO_BYTES + 200},
          Case{"rptr_odd", EFFECT_FIFO_BYTES, 1, 201}}) {
        SCOPED_TRACE(c.name);
        logged.clear();
        fifo *f = effects();
        f->size = c.size;
        f->rptr = c.rptr;
        f->wptr = c.wptr;
        memset(view_.effect_storage, 0x7F, EFFECT_FIFO_BYTES);

        std::vector<uint8_t> buffer(441 * 4, 0);
        for (int call = 0; call < 3; ++call) {
            // frames 0 returns before looking at the FIFO at all.
            mix_effects(buffer.data(), call == 1 ? 0 : 441, sample_layout_of(16, 4), 44100);
        }
        EXPECT_EQ(buffer, std::vector<uint8_t>(441 * 4, 0));
        EXPECT_EQ(f->size, c.size);
        EXPECT_EQ(f->rptr, c.rptr);
        EXPECT_EQ(f->wptr, c.wptr);
        EXPECT_EQ(f->lock, 0);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].rfind(record_start(msg::effect_fifo_not_sane), 0), 0u) << logged[0];

        // Once sane again, mixing resumes; a later corruption is reported afresh.
        f->size = EFFECT_FIFO_BYTES;
        f->rptr = 0;
        f->wptr = 4;
        mix_effects(buffer.data(), 441, sample_layout_of(16, 4), 44100);
        EXPECT_EQ(left16(buffer, 0), 0x7F7F);
        EXPECT_EQ(f->rptr, 4u);
        f->size = c.size;
        f->rptr = c.rptr;
        f->wptr = c.wptr;
        mix_effects(buffer.data(), 441, sample_layout_of(16, 4), 44100);
        EXPECT_EQ(logged.size(), 2u);

        // Sane again before the next case, which is then reported as a fault of its own.
        f->size = EFFECT_FIFO_BYTES;
        f->rptr = f->wptr = 0;
        mix_effects(buffer.data(), 441, sample_layout_of(16, 4), 44100);
    }
}

// An odd write offset only leaves a byte that is not a whole sample; it is not counted.
TEST_F(Effects, OddWriteOffsetIsNotAFault) {
    put(make_signal(3));
    effects()->wptr += 1;
    std::vector<uint8_t> buffer(8 * 4, 0);
    mix_effects(buffer.data(), 8, sample_layout_of(16, 4), 44100);
    EXPECT_EQ(left16(buffer, 2), signal(2));
    EXPECT_EQ(left16(buffer, 3), 0);
    EXPECT_EQ(effects()->rptr, 6u);
    EXPECT_TRUE(logged.empty());
}

// A player that keeps rewriting the read offset or the size without the lock while periods
// are mixed: each value is sane by itself, yet a batch that read a field afresh after its
// check would mix two of them and run past the storage end. The storage is guarded here, so
// that any such access faults, whether the samples are copied or resampled.
TEST_F(Effects, ControlBlockHammeredWithoutTheLockStaysInside) {
    struct Case {
        const char *what;
        uint32_t rate;
        uint32_t rptr[2];
        uint32_t size[2];
    };
    constexpr uint32_t E = EFFECT_FIFO_BYTES;
    const Case cases[] = {
        {"read offset, copied", 44100, {0, E - 2}, {E, E}},
        {"read offset, resampled", 48000, {0, E - 2}, {E, E}},
        {"size, copied", 44100, {E - 2, E - 2}, {E, E + 4096}},
    };
    test_support::guarded_storage guarded(EFFECT_FIFO_BYTES);
    view_.effect_storage = guarded.data();
    alarm(60);
    for (const Case &c : cases) {
        fifo *f = effects();
        f->size = E;
        f->rptr = 0;
        f->wptr = 2000;  // 1,000 samples from either read offset
        memset(view_.effect_storage, 0x11, E);
        std::atomic<bool> stop{false};
        std::thread player([&] {
            for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                __atomic_store_n(&f->rptr, c.rptr[i % 2], __ATOMIC_RELAXED);
                __atomic_store_n(&f->size, c.size[i % 2], __ATOMIC_RELAXED);
            }
        });
        std::vector<uint8_t> buffer(441 * 4);
        int outside = 0;
        // As many periods as a quarter of a second allows: a race that a build leaves
        // narrow still comes up.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (std::chrono::steady_clock::now() < end) {
            mix_effects(buffer.data(), 441, sample_layout_of(16, 4), c.rate);
            const uint32_t r = __atomic_load_n(&f->rptr, __ATOMIC_RELAXED);
            if (r != c.rptr[0] && r != c.rptr[1] && (r >= E || r % 2 != 0))
                ++outside;
        }
        stop = true;
        player.join();
        f->size = E;
        EXPECT_EQ(outside, 0) << c.what;
    }
    alarm(0);
    view_.effect_storage = region_.bytes() + EFFECT_FIFO_OFFSET;
}

// A lock that cannot be obtained (here: a mutex the player has overwritten, which the library
// refuses) leaves the period, the FIFO and the lock count alone, at any rate.
TEST_F(Effects, LockNotObtainedMixesNothing) {
    put(make_signal(1000));
    memset(static_cast<void *>(&effects()->mutex), 0xFF, sizeof(pthread_mutex_t));
    for (const uint32_t rate : {44100u, 48000u}) {
        std::vector<uint8_t> buffer(441 * 4, 0);
        mix_effects(buffer.data(), 441, sample_layout_of(16, 4), rate);
        EXPECT_EQ(buffer, std::vector<uint8_t>(441 * 4, 0)) << rate;
        EXPECT_EQ(effects()->rptr, 0u) << rate;
        EXPECT_EQ(effects()->wptr, 2000u) << rate;
        EXPECT_EQ(effects()->lock, 0) << rate;
    }
    pthread_mutex_init(&effects()->mutex, nullptr);
}

// ---- Resampling, with speexdsp called directly as the reference ----

// The test's own resampler, put through the calls that the batch rules ask for.
class Oracle {
  public:
    explicit Oracle(uint32_t rate) {
        int err = 0;
        st_ = speex_resampler_init(1, 44100, rate, 2, &err);
    }
    ~Oracle() { speex_resampler_destroy(st_); }
    Oracle(const Oracle &) = delete;
    Oracle &operator=(const Oracle &) = delete;

    void retune(uint32_t rate) {
        speex_resampler_reset_mem(st_);
        speex_resampler_set_rate(st_, 44100, rate);
    }

    // One period of `frames` from a ring of samples: batches stop at the ring's end, ask for
    // no more than 88,200 samples, and the period ends early once a batch writes nothing.
    // Returns the samples to mix; `ring_read` and `ring_count` are advanced.
    std::vector<int16_t> period(const std::vector<int16_t> &ring, uint32_t &ring_read,
                                uint32_t &ring_count, uint32_t frames) {
        std::vector<int16_t> out;
        while (frames > 0) {
            const uint32_t contiguous = std::min<uint32_t>(ring_count, SAMPLES - ring_read);
            spx_uint32_t in_len = contiguous;
            spx_uint32_t out_len = std::min<uint32_t>(frames, 88200);
            std::vector<int16_t> chunk(out_len);
            speex_resampler_process_int(st_, 0, ring.data() + ring_read, &in_len, chunk.data(),
                                        &out_len);
            ring_read = (ring_read + in_len) % SAMPLES;
            ring_count -= in_len;
            if (out_len == 0)
                break;
            out.insert(out.end(), chunk.begin(), chunk.begin() + out_len);
            frames -= out_len;
        }
        return out;
    }

  private:
    SpeexResamplerState *st_;
};

struct ResampleCase {
    const char *name;
    uint32_t rate;
    uint32_t start_sample;         // where the FIFO's content begins in the storage
    std::vector<uint32_t> writes;  // samples the player adds before each period
    uint32_t frames;               // frames per period
};

void PrintTo(const ResampleCase &c, std::ostream *os) {
    *os << c.name;
}

class Resampled : public Effects, public ::testing::WithParamInterface<ResampleCase> {};

// Period after period, the mixed output equals what speexdsp gives for the same batches, and
// the FIFO gives up exactly the input the resampler consumed.
TEST_P(Resampled, MatchesSpeexdsp) {
    const ResampleCase &c = GetParam();
    place(c.start_sample * 2);
    std::vector<int16_t> ring(SAMPLES, 0);
    uint32_t ring_read = c.start_sample;
    uint32_t ring_count = 0;
    uint32_t written = 0;
    Oracle oracle(c.rate);
    effects_resampler_init(mixer_, c.rate);  // as the device open does

    for (size_t p = 0; p < c.writes.size(); ++p) {
        SCOPED_TRACE("period " + std::to_string(p));
        const std::vector<int16_t> more = make_signal(c.writes[p], written);
        put(more);
        for (uint32_t k = 0; k < c.writes[p]; ++k) {
            ring[(ring_read + ring_count + k) % SAMPLES] = more[k];
        }
        ring_count += c.writes[p];
        written += c.writes[p];

        const std::vector<int16_t> expected = oracle.period(ring, ring_read, ring_count, c.frames);
        std::vector<uint8_t> buffer(static_cast<size_t>(c.frames) * 4 + 4, 0);
        mix_effects(buffer.data(), c.frames, sample_layout_of(16, 4), c.rate);

        ASSERT_NE(mixer_.resampler, nullptr);
        for (size_t i = 0; i < c.frames; ++i) {
            const int16_t want = i < expected.size() ? expected[i] : 0;
            ASSERT_EQ(left16(buffer, i), want) << i;
            ASSERT_EQ(right16(buffer, i), want) << i;
        }
        EXPECT_EQ(left16(buffer, c.frames), 0);
        EXPECT_EQ(effects()->rptr, ring_read * 2);
        EXPECT_EQ(used_bytes(), ring_count * 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Resampled,
                         ::testing::Values(
                             // History carries from period to period; an empty FIFO between two
                             // bursts asks the resampler only for output it still holds.
                             ResampleCase{"periods_48k", 48000, 0, {2000, 0, 0, 300}, 441},
                             ResampleCase{"down_to_22050", 22050, 17, {1500, 100}, 256},
                             ResampleCase{"across_the_end", 48000, SAMPLES - 300, {500, 200}, 441},
                             ResampleCase{"short_input", 96000, 0, {50, 50}, 1024},
                             // More frames than the scratch holds: several batches in one call.
                             ResampleCase{"longer_than_scratch", 192000, 0, {SAMPLES - 1}, 100000}),
                         [](const auto &info) { return std::string(info.param.name); });

// The mixer never makes a resampler (that allocates, in the real-time loop): without the one
// the device open makes, the samples a call would have used are dropped, and the open's
// resampler then serves the next calls.
TEST_F(Effects, MixerLeavesTheResamplerToTheOpen) {
    put(make_signal(1000));
    std::vector<uint8_t> buffer(64 * 4, 0);
    mix_effects(buffer.data(), 64, sample_layout_of(16, 4), 48000);
    EXPECT_EQ(mixer_.resampler, nullptr);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64 * 4, 0));
    EXPECT_EQ(effects()->rptr, 2u * ((64 * 44100 + 47999) / 48000));

    effects_resampler_init(mixer_, 48000);
    ASSERT_NE(mixer_.resampler, nullptr);
    spx_uint32_t in = 0, out = 0;
    speex_resampler_get_rate(mixer_.resampler, &in, &out);
    EXPECT_EQ(in, 44100u);
    EXPECT_EQ(out, 48000u);
    mix_effects(buffer.data(), 64, sample_layout_of(16, 4), 48000);
    EXPECT_NE(buffer, std::vector<uint8_t>(64 * 4, 0));
}

// A reopen at a new rate clears and retunes the resampler: its output matches a reference
// that is reset and retuned the same way. A call at a rate the open did not tune it for
// (never made by the loop) drops its samples and leaves the resampler as it was.
TEST_F(Effects, NewRateResetsAndRetunes) {
    effects_resampler_init(mixer_, 48000);
    ASSERT_NE(mixer_.resampler, nullptr);
    Oracle oracle(48000);
    std::vector<int16_t> ring(SAMPLES, 0);
    const std::vector<int16_t> samples = make_signal(1200);
    std::copy(samples.begin(), samples.end(), ring.begin());
    uint32_t ring_read = 0, ring_count = 1200;
    put(samples);

    std::vector<uint8_t> buffer(300 * 4, 0);
    mix_effects(buffer.data(), 300, sample_layout_of(16, 4), 48000);
    oracle.period(ring, ring_read, ring_count, 300);

    std::fill(buffer.begin(), buffer.end(), 0);
    const uint32_t before = effects()->rptr;
    mix_effects(buffer.data(), 300, sample_layout_of(16, 4), 96000);
    EXPECT_EQ(buffer, std::vector<uint8_t>(300 * 4, 0));
    spx_uint32_t in = 0, out = 0;
    speex_resampler_get_rate(mixer_.resampler, &in, &out);
    EXPECT_EQ(out, 48000u);
    const uint32_t dropped = (effects()->rptr - before) / 2;
    EXPECT_EQ(dropped, (300u * 44100 + 95999) / 96000);
    ring_read += dropped;
    ring_count -= dropped;

    effects_resampler_init(mixer_, 96000);
    oracle.retune(96000);
    const std::vector<int16_t> expected = oracle.period(ring, ring_read, ring_count, 300);
    mix_effects(buffer.data(), 300, sample_layout_of(16, 4), 96000);
    speex_resampler_get_rate(mixer_.resampler, &in, &out);
    EXPECT_EQ(out, 96000u);
    ASSERT_EQ(expected.size(), 300u);
    for (size_t i = 0; i < 300; ++i)
        ASSERT_EQ(left16(buffer, i), expected[i]) << i;
    EXPECT_EQ(effects()->rptr, ring_read * 2);
}

// effects_resampler_init leaves the resampler alone at 44,100 Hz and at its own rate (the
// history is kept: the next period continues the reference without a reset).
TEST_F(Effects, InitTouchesTheResamplerOnlyForANewRate) {
    effects_resampler_init(mixer_, 44100);
    EXPECT_EQ(mixer_.resampler, nullptr);

    effects_resampler_init(mixer_, 32000);
    SpeexResamplerState *const created = mixer_.resampler;
    ASSERT_NE(created, nullptr);
    Oracle oracle(32000);
    std::vector<int16_t> ring(SAMPLES, 0);
    const std::vector<int16_t> samples = make_signal(2000);
    std::copy(samples.begin(), samples.end(), ring.begin());
    uint32_t ring_read = 0, ring_count = 2000;
    put(samples);
    std::vector<uint8_t> buffer(200 * 4, 0);
    mix_effects(buffer.data(), 200, sample_layout_of(16, 4), 32000);
    oracle.period(ring, ring_read, ring_count, 200);

    effects_resampler_init(mixer_, 44100);
    effects_resampler_init(mixer_, 32000);
    EXPECT_EQ(mixer_.resampler, created);
    spx_uint32_t in = 0, out = 0;
    speex_resampler_get_rate(mixer_.resampler, &in, &out);
    EXPECT_EQ(out, 32000u);

    const std::vector<int16_t> expected = oracle.period(ring, ring_read, ring_count, 200);
    std::fill(buffer.begin(), buffer.end(), 0);
    mix_effects(buffer.data(), 200, sample_layout_of(16, 4), 32000);
    for (size_t i = 0; i < 200; ++i)
        ASSERT_EQ(left16(buffer, i), expected[i]) << i;
}

// At 44,100 Hz an existing resampler is neither used nor retuned, even with an empty FIFO.
TEST_F(Effects, DirectRateBypassesAnExistingResampler) {
    effects_resampler_init(mixer_, 48000);
    ASSERT_NE(mixer_.resampler, nullptr);
    std::vector<uint8_t> buffer(100 * 4, 0);
    mix_effects(buffer.data(), 100, sample_layout_of(16, 4), 44100);
    EXPECT_EQ(buffer, std::vector<uint8_t>(100 * 4, 0));

    put(make_signal(10));
    mix_effects(buffer.data(), 100, sample_layout_of(16, 4), 44100);
    EXPECT_EQ(left16(buffer, 9), signal(9));
    spx_uint32_t in = 0, out = 0;
    speex_resampler_get_rate(mixer_.resampler, &in, &out);
    EXPECT_EQ(out, 48000u);
}

// speexdsp refuses an output rate of 0, the one way to make creation and retuning fail here.
// No resampler is used; the calls' samples are dropped rather than left to play late; the
// failure is reported once, by the open's call, and the next open tries again.
TEST_F(Effects, NoUsableResamplerDropsTheSamplesDue) {
    effects_resampler_init(mixer_, 0);
    EXPECT_EQ(mixer_.resampler, nullptr);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind(record_start(msg::effects_resampler_init), 0), 0u) << logged[0];
    put(make_signal(1000));
    std::vector<uint8_t> buffer(441 * 4, 0);
    for (int call = 0; call < 2; ++call)
        mix_effects(buffer.data(), 441, sample_layout_of(16, 4), 0);
    EXPECT_EQ(mixer_.resampler, nullptr);
    EXPECT_EQ(buffer, std::vector<uint8_t>(441 * 4, 0));
    EXPECT_EQ(used_bytes(), 0u);
    EXPECT_EQ(logged.size(), 1u);  // the mixer neither retries nor reports

    effects_resampler_init(mixer_, 0);
    EXPECT_EQ(logged.size(), 1u);  // still failing: not reported again

    effects_resampler_init(mixer_, 48000);  // the next open succeeds
    ASSERT_NE(mixer_.resampler, nullptr);
    effects_resampler_init(mixer_, 0);  // retuning to 0 Hz fails: nothing usable
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].rfind(record_start(msg::effects_resampler_retune), 0), 0u) << logged[1];
    put(make_signal(1000));
    mix_effects(buffer.data(), 441, sample_layout_of(16, 4), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(441 * 4, 0));
    EXPECT_EQ(used_bytes(), 0u);
    spx_uint32_t in = 0, out = 0;
    speex_resampler_get_rate(mixer_.resampler, &in, &out);
    EXPECT_EQ(out, 48000u);
}

}  // namespace
