// SPDX-License-Identifier: MIT
// The shared decode record: region initialisation, the track-boundary check and the 16.16
// multiply.

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <memory>
#include <ostream>
#include <string>

#include "audio/decode/audio_helper.h"
#include "audio/decode/decode_priv.h"
#include "support/decode_region.h"

namespace {

// The whole region in ordinary memory, filled with a pattern that initialisation must
// overwrite where it should and leave alone elsewhere.
class Region : public testing::Test {
  protected:
    void SetUp() override { base_ = region_.bytes(); }
    void TearDown() override {
        fifo_free(&view_.record->fifo);
        fifo_free(&view_.record->effect_fifo);
    }

    test_support::decode_region region_{{.fill = 0xA5}};
    const region_view view_ = decode_region_view(region_.bytes());
    uint8_t *base_ = nullptr;
};

TEST_F(Region, InitialisationPointsIntoTheRegionAndClearsOnlyTheRecord) {
    EXPECT_EQ(reinterpret_cast<uint8_t *>(view_.record), base_);
    EXPECT_EQ(view_.decode_storage, base_ + sizeof(decode_record));
    EXPECT_EQ(view_.effect_storage, base_ + sizeof(decode_record) + 3528000);
    EXPECT_EQ(REGION_BYTES, sizeof(decode_record) + 3528000 + 88200);

    const decode_record *d = view_.record;
    EXPECT_EQ(d->set_sample_rate, 44100u);
    EXPECT_EQ(d->fifo.size, 3528000u);
    EXPECT_EQ(d->effect_fifo.size, 88200u);
    for (const fifo *f : {&d->fifo, &d->effect_fifo}) {
        EXPECT_EQ(f->rptr, 0u);
        EXPECT_EQ(f->wptr, 0u);
        EXPECT_EQ(f->lock, 0);
    }
    // Every byte of the record outside the two FIFO blocks is zero, but the sample rate's.
    const auto inside = [](size_t at, size_t field, size_t bytes) {
        return at >= field && at < field + bytes;
    };
    for (size_t at = 0; at < sizeof(decode_record); at++) {
        if (inside(at, offsetof(decode_record, fifo), sizeof(fifo)) ||
            inside(at, offsetof(decode_record, effect_fifo), sizeof(fifo)) ||
            inside(at, offsetof(decode_record, set_sample_rate), 4))
            continue;
        EXPECT_EQ(base_[at], 0) << "record byte " << at;
    }

    // The storage is the player's to fill: untouched by initialisation.
    EXPECT_EQ(view_.decode_storage[0], 0xA5);
    EXPECT_EQ(view_.effect_storage[0], 0xA5);
    EXPECT_EQ(base_[REGION_BYTES - 1], 0xA5);

    // Both FIFOs are usable at once.
    fifo_lock(&view_.record->fifo);
    fifo_lock(&view_.record->effect_fifo);
    EXPECT_EQ(fifo_bytes_free(&view_.record->fifo), 3527999u);
    EXPECT_EQ(fifo_bytes_free(&view_.record->effect_fifo), 88199u);
    fifo_unlock(&view_.record->effect_fifo);
    fifo_unlock(&view_.record->fifo);
}

struct boundary_case {
    const char *name;
    uint32_t check, rptr, wptr, start_point;
    bool passed;
    int32_t elapsed;  // frames of the new track already read, when passed
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const boundary_case &c, std::ostream *os) {
    *os << c.name;
}

class StartPoint : public Region, public testing::WithParamInterface<boundary_case> {};

TEST_P(StartPoint, DetectsPassedBoundaryAndRestartsTheTrackCount) {
    const boundary_case &c = GetParam();
    decode_record *d = view_.record;
    d->check_start_point = c.check;
    d->fifo.rptr = c.rptr;
    d->fifo.wptr = c.wptr;
    d->start_point = c.start_point;
    d->elapsed_samples = 777;
    d->played_timestamp = 123456;
    d->num_tracks_started = 4;

    fifo_lock(&d->fifo);
    const bool result = decode_check_start_point(view_.record, fifo_read_view(&view_.record->fifo));
    fifo_unlock(&d->fifo);

    EXPECT_EQ(result, c.passed);
    EXPECT_EQ(d->fifo.rptr, c.rptr);
    EXPECT_EQ(d->fifo.wptr, c.wptr);
    EXPECT_EQ(d->start_point, c.start_point);
    if (c.passed) {
        EXPECT_EQ(d->elapsed_samples, c.elapsed);
        EXPECT_EQ(d->played_timestamp, 0);
        EXPECT_EQ(d->check_start_point, 0u);
        EXPECT_EQ(d->num_tracks_started, 5);
    } else {
        EXPECT_EQ(d->elapsed_samples, 777);
        EXPECT_EQ(d->played_timestamp, 123456);
        EXPECT_EQ(d->check_start_point, c.check);
        EXPECT_EQ(d->num_tracks_started, 4);
    }
}

// Offsets in bytes; elapsed = bytes from the boundary forward to rptr around the ring, / 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartPoint,
    testing::Values(
        boundary_case{"NoBoundaryPending", 0, 800, 1600, 0, false, 0},
        boundary_case{"NoBoundaryPendingEmptyFifo", 0, 4000, 4000, 100, false, 0},
        boundary_case{"AtReadOffsetWithUnreadData", 1, 800, 1600, 800, false, 0},
        boundary_case{"InsideUnreadSpan", 1, 800, 1600, 1592, false, 0},
        boundary_case{"AtWriteOffset", 1, 800, 1600, 1600, true, 440900},
        boundary_case{"BehindReadOffset", 1, 8000, 16000, 4000, true, 500},
        boundary_case{"JustBehindReadOffset", 1, 8000, 16000, 7992, true, 1},
        boundary_case{"BehindReadOffsetAcrossTheEnd", 1, 800, 1600, 3527200, true, 200},
        boundary_case{"WrappedSpanBoundaryBetween", 1, 3000000, 1000, 2000, true, 374750},
        boundary_case{"WrappedSpanBoundaryAtWrite", 1, 3000000, 1000, 1000, true, 374875},
        boundary_case{"WrappedSpanBoundaryAfterRead", 1, 3000000, 1000, 3100000, false, 0},
        boundary_case{"WrappedSpanBoundaryAtRead", 1, 3000000, 1000, 3000000, false, 0},
        boundary_case{"WrappedSpanBoundaryBeforeWrite", 1, 3000000, 1000, 992, false, 0},
        boundary_case{"EmptyFifoAtOffsets", 1, 4000, 4000, 4000, true, 0},
        boundary_case{"EmptyFifoElsewhere", 1, 4000, 4000, 100, true, 487},
        boundary_case{"AnyNonzeroFlagCounts", 7, 800, 1600, 0, true, 100}),
    [](const testing::TestParamInfo<boundary_case> &info) { return std::string(info.param.name); });

// The track counter counts on past the largest signed value, modulo 2^32 like the other
// counters of the record: the player reads it as a running count and compares counts for
// difference.
TEST_F(Region, TrackCountWrapsAtTheLargestSignedValue) {
    struct Case {
        int32_t before, after;
    };
    for (const Case c : {Case{INT32_MAX, INT32_MIN}, Case{-1, 0}, Case{INT32_MIN, INT32_MIN + 1}}) {
        decode_record *d = view_.record;
        d->check_start_point = 1;
        d->fifo.rptr = d->fifo.wptr = 800;  // empty: any boundary counts as passed
        d->start_point = 0;
        d->num_tracks_started = c.before;
        fifo_lock(&d->fifo);
        EXPECT_TRUE(decode_check_start_point(view_.record, fifo_read_view(&view_.record->fifo)));
        fifo_unlock(&d->fifo);
        EXPECT_EQ(d->num_tracks_started, c.after) << c.before;
    }
}

TEST_F(Region, StartPointCheckWithoutTheLockStopsTheProcess) {
    view_.record->check_start_point = 1;
    EXPECT_DEATH(decode_check_start_point(view_.record, fifo_view{0, 0, DECODE_FIFO_BYTES}),
                 "src/audio/decode/audio_helper:33: decode_check_start_point: Assertion "
                 "`\\(&\\(decode_audio->fifo\\)\\)->lock' failed\\.");
}

// The multiply's rounding: the product plus one half, shifted arithmetically, low 32 bits.
static_assert(fixed_mul(0x8000, 3) == 2);
static_assert(fixed_mul(0x8000, -3) == -1);
static_assert(fixed_mul(0x10000, 123456789) == 123456789);
static_assert(fixed_mul(0x10000, -5) == -5);

struct mul_case {
    int32_t a, b, product;
};

class FixedMul : public testing::TestWithParam<mul_case> {};

TEST_P(FixedMul, RoundsHalvesUpAndWrapsWithoutSaturating) {
    const mul_case &c = GetParam();
    EXPECT_EQ(fixed_mul(c.a, c.b), c.product);
    EXPECT_EQ(fixed_mul(c.b, c.a), c.product);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedMul,
    testing::Values(mul_case{0x8000, 3, 2},    // 1.5 -> 2
                    mul_case{0x8000, -3, -1},  // -1.5 -> -1
                    mul_case{0x8000, 1, 1},    // 0.5 -> 1
                    mul_case{0x8000, -1, 0},   // -0.5 -> 0
                    mul_case{0x7FFF, 1, 0},    // just under a half
                    mul_case{-0x8001, 1, -1},  // just past minus a half
                    mul_case{0x10000, INT32_MIN, INT32_MIN},
                    mul_case{0x10000, INT32_MAX, INT32_MAX}, mul_case{0x4000, 1000, 250},  // 0.25
                    mul_case{0x18000, 0x18000, 0x24000},       // 1.5 * 1.5 = 2.25
                    mul_case{-0x10000, INT32_MIN, INT32_MIN},  // -(-2^31) wraps to itself
                    mul_case{INT32_MAX, 0x20000, -2},          // 2^32 - 2 keeps its low bits
                    mul_case{0, INT32_MIN, 0}));

}  // namespace
