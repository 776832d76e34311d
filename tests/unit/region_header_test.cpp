// SPDX-License-Identifier: MIT
// The installed header for players (include/vexo_alsa/region.h), which the backend is built
// from too: a region made and written with the header's own functions read back by the
// backend's checked FIFO and boundary code, and the header compiled as C laying the region out
// as C++ does.

#include <string.h>
#include <sys/mman.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vexo_alsa/region.h>

#include "audio/decode/audio_helper.h"
#include "audio/decode/decode_priv.h"
#include "region_header_c.h"
#include "region_header_fields.h"

namespace {

// A region initialised with the header alone, in this process's memory.
class RegionHeader : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = mmap(nullptr, vexo::REGION_BYTES, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(base_, MAP_FAILED);
        memset(base_, 0xA5, vexo::REGION_BYTES);
        ASSERT_EQ(vexo::region_init(base_), 0);
        r_ = vexo::region_at(base_);
        view_ = decode_region_view(base_);
    }
    void TearDown() override {
        if (base_ != MAP_FAILED)
            munmap(base_, vexo::REGION_BYTES);
    }

    void *base_ = MAP_FAILED;
    vexo::region r_{};
    region_view view_{};  // the backend's view of the same region
};

TEST_F(RegionHeader, InitialisesWhatTheBackendExpects) {
    EXPECT_EQ(view_.decode_storage, r_.decode_storage);
    EXPECT_EQ(view_.effect_storage, r_.effect_storage);
    EXPECT_EQ(view_.record->set_sample_rate, DEFAULT_RATE);
    EXPECT_EQ(view_.record->fifo.size, DECODE_FIFO_BYTES);
    EXPECT_EQ(view_.record->effect_fifo.size, EFFECT_FIFO_BYTES);
    EXPECT_EQ(view_.record->running, 0u);
    EXPECT_EQ(view_.record->decode_state, 0u);
    EXPECT_EQ(view_.record->unused_word, 0u);
    // The backend locks and unlocks the player's mutexes.
    ASSERT_EQ(fifo_lock(&view_.record->fifo), 0);
    EXPECT_EQ(view_.record->fifo.lock, 1);
    EXPECT_EQ(fifo_unlock(&view_.record->fifo), 0);
    ASSERT_EQ(fifo_lock(&view_.record->effect_fifo), 0);
    EXPECT_EQ(fifo_unlock(&view_.record->effect_fifo), 0);
}

// Frames written with the header, across the end of the storage, with a boundary marked at
// the first: the backend's reader gets them in order and passes the boundary where it lies.
TEST_F(RegionHeader, WrittenTrackReadsBackAcrossTheWrap) {
    vexo::decode_record *d = r_.record;
    constexpr uint32_t FRAMES = 100;
    const uint32_t start = DECODE_FIFO_BYTES - 40 * DECODE_FRAME_BYTES;
    d->fifo.rptr = d->fifo.wptr = start;
    std::vector<int32_t> frames(2 * FRAMES);
    for (uint32_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<int32_t>(0x01000000u * (i % 97) + i);

    ASSERT_EQ(vexo::fifo_lock(&d->fifo), 0);
    vexo::mark_track_start(d, 48000, true);
    EXPECT_EQ(
        vexo::fifo_write(&d->fifo, r_.decode_storage, frames.data(), FRAMES * DECODE_FRAME_BYTES),
        FRAMES * DECODE_FRAME_BYTES);
    EXPECT_EQ(d->fifo.wptr, 60 * DECODE_FRAME_BYTES);
    ASSERT_EQ(vexo::fifo_unlock(&d->fifo), 0);

    ASSERT_EQ(fifo_lock(&view_.record->fifo), 0);
    EXPECT_EQ(fifo_bytes_used(&view_.record->fifo), FRAMES * DECODE_FRAME_BYTES);
    EXPECT_FALSE(decode_check_start_point(view_.record, fifo_read_view(&view_.record->fifo)));
    // Frame by frame, as the backend's fill takes them; the boundary is passed once the
    // track's first frame has been taken, not before.
    std::vector<int32_t> got;
    while (!fifo_empty(&view_.record->fifo)) {
        const int32_t *p =
            reinterpret_cast<const int32_t *>(view_.decode_storage + view_.record->fifo.rptr);
        got.insert(got.end(), p, p + 2);
        fifo_rptr_incby(&view_.record->fifo, DECODE_FRAME_BYTES);
        if (got.size() == 2) {
            EXPECT_TRUE(
                decode_check_start_point(view_.record, fifo_read_view(&view_.record->fifo)));
        }
    }
    EXPECT_EQ(view_.record->num_tracks_started, 1);
    EXPECT_EQ(view_.record->track_sample_rate, 48000u);
    EXPECT_EQ(view_.record->track_copyright, 1u);
    EXPECT_EQ(got, frames);
    ASSERT_EQ(fifo_unlock(&view_.record->fifo), 0);
}

// The room the header reports, and what it writes when the ring is nearly full.
TEST_F(RegionHeader, WriteStopsAtTheFreeSpace) {
    vexo::decode_record *d = r_.record;
    d->fifo.rptr = 16;
    d->fifo.wptr = 0;
    ASSERT_EQ(vexo::fifo_lock(&d->fifo), 0);
    EXPECT_EQ(vexo::fifo_bytes_free(&d->fifo), 15u);
    const uint8_t data[32] = {1, 2, 3};
    EXPECT_EQ(vexo::fifo_write(&d->fifo, r_.decode_storage, data, sizeof data), 15u);
    EXPECT_EQ(vexo::fifo_bytes_free(&d->fifo), 0u);
    EXPECT_EQ(vexo::fifo_bytes_used(&d->fifo), DECODE_FIFO_BYTES - 1);
    ASSERT_EQ(vexo::fifo_unlock(&d->fifo), 0);
    ASSERT_EQ(fifo_lock(&view_.record->fifo), 0);
    EXPECT_EQ(fifo_bytes_free(&view_.record->fifo), 0u);
    ASSERT_EQ(fifo_unlock(&view_.record->fifo), 0);
}

// The header compiled as C lays the region out as C++ does, field for field.
TEST(RegionHeaderInC, SameLayoutAsInCpp) {
#define FIELD(name) \
    { #name, offsetof(vexo::decode_record, name) }
    const std::map<std::string, size_t> cpp = {
        REGION_HEADER_FIELDS(FIELD),
        {"sizeof decode_record", sizeof(vexo::decode_record)},
        {"sizeof fifo", sizeof(vexo::fifo)},
        {"fifo.lock", offsetof(vexo::fifo, lock)},
        {"fifo.rptr", offsetof(vexo::fifo, rptr)},
        {"fifo.wptr", offsetof(vexo::fifo, wptr)},
        {"fifo.size", offsetof(vexo::fifo, size)},
        {"DECODE_FIFO_OFFSET", vexo::DECODE_FIFO_OFFSET},
        {"EFFECT_FIFO_OFFSET", vexo::EFFECT_FIFO_OFFSET},
        {"REGION_BYTES", vexo::REGION_BYTES},
    };
#undef FIELD
    ASSERT_EQ(region_c_layout_count, cpp.size());
    for (size_t i = 0; i < region_c_layout_count; ++i) {
        const region_c_field &f = region_c_layout[i];
        ASSERT_EQ(cpp.count(f.name), 1u) << f.name;
        EXPECT_EQ(f.offset, cpp.at(f.name)) << f.name;
    }
}

// A track written by C code with the header, across the end of the storage, read back by the
// backend's own FIFO and boundary code.
TEST(RegionHeaderInC, WrittenTrackReadsBackInTheBackend) {
    void *base = mmap(nullptr, vexo::REGION_BYTES, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(base, MAP_FAILED);
    memset(base, 0xA5, vexo::REGION_BYTES);
    constexpr uint32_t FRAMES = 64;
    std::vector<int32_t> frames(2 * FRAMES);
    for (uint32_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<int32_t>(0x02000000u * (i % 89) + i);
    const uint32_t at = DECODE_FIFO_BYTES - 10 * DECODE_FRAME_BYTES;
    ASSERT_EQ(region_c_write_track(base, at, frames.data(), FRAMES * DECODE_FRAME_BYTES, 96000),
              static_cast<int>(FRAMES * DECODE_FRAME_BYTES));
    const region_view view = decode_region_view(base);
    EXPECT_EQ(view.record->set_sample_rate, DEFAULT_RATE);
    EXPECT_EQ(view.record->decode_state, DECODE_RUNNING);
    ASSERT_EQ(fifo_lock(&view.record->fifo), 0);
    EXPECT_EQ(fifo_bytes_used(&view.record->fifo), FRAMES * DECODE_FRAME_BYTES);
    std::vector<int32_t> got;
    while (!fifo_empty(&view.record->fifo)) {
        const int32_t *p =
            reinterpret_cast<const int32_t *>(view.decode_storage + view.record->fifo.rptr);
        got.insert(got.end(), p, p + 2);
        fifo_rptr_incby(&view.record->fifo, DECODE_FRAME_BYTES);
        if (got.size() == 2) {
            EXPECT_TRUE(decode_check_start_point(view.record, fifo_read_view(&view.record->fifo)));
        }
    }
    EXPECT_EQ(view.record->num_tracks_started, 1);
    EXPECT_EQ(view.record->track_sample_rate, 96000u);
    EXPECT_EQ(view.record->track_copyright, 1u);
    EXPECT_EQ(got, frames);
    ASSERT_EQ(fifo_unlock(&view.record->fifo), 0);
    munmap(base, vexo::REGION_BYTES);
}

}  // namespace
