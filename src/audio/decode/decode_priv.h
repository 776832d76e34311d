// SPDX-License-Identifier: MIT
#pragma once
// The shared decode record at the start of the player's System V region, the region layout,
// the decode_state bits and the 16.16 fixed-point multiply. One definition serves the player
// and the backend, so both are built with the same layout.

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "../fifo.h"

// Region key and storage sizes.
constexpr int DECODE_SHM_KEY = 0xDE01;
constexpr uint32_t DECODE_FRAME_BYTES = 8;       // left, right: signed 32-bit each
constexpr uint32_t DECODE_FIFO_BYTES = 3528000;  // 441,000 frames = 10 s at 44,100 Hz
constexpr uint32_t EFFECT_FIFO_BYTES = 88200;    // 44,100 mono 16-bit samples = 1 s
constexpr uint32_t EFFECT_SAMPLE_RATE = 44100;

// The output rate whenever the player has not asked for one: the first open, every open that
// loops a capture device through, and a set_sample_rate of 0.
constexpr uint32_t DECODE_DEFAULT_RATE = 44100;

// decode_state bits the backend reads and changes; all others belong to the player.
constexpr uint32_t DECODE_RUNNING = 0x01;
constexpr uint32_t DECODE_UNDERRUN = 0x02;
constexpr uint32_t DECODE_LOOPBACK = 0x10;
constexpr uint32_t DECODE_AUTOSTART = 0x40;

// Gains are 16.16 fixed point: 0x10000 is 1.0.
constexpr int32_t FIXED_ONE = 0x10000;

struct decode_record {
    uint32_t player_words[2];  // the player's own; not used by the backend
    struct fifo fifo;          // decode FIFO; its lock guards the fields up to effect_fifo
    uint32_t running;
    uint32_t decode_state;
    int32_t lgain;
    int32_t rgain;
    int32_t capture_lgain;
    int32_t capture_rgain;
    uint32_t set_sample_rate;
    uint32_t output_threshold;  // tenths of a second
    uint32_t played_samples;
    int32_t played_timestamp;  // monotonic ms
    uint32_t check_start_point;
    uint32_t start_point;  // decode FIFO byte offset
    uint32_t track_copyright;
    uint32_t track_sample_rate;
    int32_t elapsed_samples;
    int32_t num_tracks_started;
    uint32_t skip_ahead_bytes;
    int32_t add_silence_ms;
    uint32_t start_at_ms;     // monotonic ms
    uint32_t player_word;     // the player's own
    struct fifo effect_fifo;  // guarded by its own lock
    int32_t effect_gain;
    uint32_t max_rate;
    uint32_t samples_until_fade;
    uint32_t transition_period;
    uint32_t transition_sample_rate;
    int32_t transition_gain;
    int32_t transition_gain_step;
    uint32_t transition_sample_step;
    uint32_t transition_samples_in_step;
    uint32_t unused_word;
};

static_assert(std::is_standard_layout_v<decode_record>);
static_assert(std::is_trivially_copyable_v<fifo>);

// The decode storage starts right after the record and the effect storage right after that,
// on every platform.
constexpr size_t DECODE_FIFO_OFFSET = sizeof(decode_record);
constexpr size_t EFFECT_FIFO_OFFSET = DECODE_FIFO_OFFSET + DECODE_FIFO_BYTES;
constexpr size_t DECODE_REGION_BYTES = EFFECT_FIFO_OFFSET + EFFECT_FIFO_BYTES;

#if defined(__arm__) && defined(__linux__)
// The reference platform: 32-bit ARM Linux (mutex 24 bytes, condition variable 48).
static_assert(sizeof(pthread_mutex_t) == 24 && sizeof(pthread_cond_t) == 48);
static_assert(sizeof(fifo) == 88);
static_assert(offsetof(fifo, mutex) == 0 && offsetof(fifo, cond) == 24);
static_assert(offsetof(fifo, lock) == 72 && offsetof(fifo, rptr) == 76);
static_assert(offsetof(fifo, wptr) == 80 && offsetof(fifo, size) == 84);
static_assert(offsetof(decode_record, fifo) == 8);
static_assert(offsetof(decode_record, running) == 96);
static_assert(offsetof(decode_record, decode_state) == 100);
static_assert(offsetof(decode_record, lgain) == 104);
static_assert(offsetof(decode_record, rgain) == 108);
static_assert(offsetof(decode_record, capture_lgain) == 112);
static_assert(offsetof(decode_record, capture_rgain) == 116);
static_assert(offsetof(decode_record, set_sample_rate) == 120);
static_assert(offsetof(decode_record, output_threshold) == 124);
static_assert(offsetof(decode_record, played_samples) == 128);
static_assert(offsetof(decode_record, played_timestamp) == 132);
static_assert(offsetof(decode_record, check_start_point) == 136);
static_assert(offsetof(decode_record, start_point) == 140);
static_assert(offsetof(decode_record, track_copyright) == 144);
static_assert(offsetof(decode_record, track_sample_rate) == 148);
static_assert(offsetof(decode_record, elapsed_samples) == 152);
static_assert(offsetof(decode_record, num_tracks_started) == 156);
static_assert(offsetof(decode_record, skip_ahead_bytes) == 160);
static_assert(offsetof(decode_record, add_silence_ms) == 164);
static_assert(offsetof(decode_record, start_at_ms) == 168);
static_assert(offsetof(decode_record, player_word) == 172);
static_assert(offsetof(decode_record, effect_fifo) == 176);
static_assert(offsetof(decode_record, effect_gain) == 264);
static_assert(offsetof(decode_record, max_rate) == 268);
static_assert(offsetof(decode_record, samples_until_fade) == 272);
static_assert(offsetof(decode_record, transition_period) == 276);
static_assert(offsetof(decode_record, transition_sample_rate) == 280);
static_assert(offsetof(decode_record, transition_gain) == 284);
static_assert(offsetof(decode_record, transition_gain_step) == 288);
static_assert(offsetof(decode_record, transition_sample_step) == 292);
static_assert(offsetof(decode_record, transition_samples_in_step) == 296);
static_assert(offsetof(decode_record, unused_word) == 300);
static_assert(sizeof(decode_record) == 304);
static_assert(DECODE_FIFO_OFFSET == 304 && EFFECT_FIFO_OFFSET == 3528304);
static_assert(DECODE_REGION_BYTES == 3616504);
#endif

// The region, as attached or initialised in this process.
extern decode_record *decode_audio;
extern uint8_t *decode_fifo_buf;
extern uint8_t *effect_fifo_buf;

// 16.16 multiply: the 64-bit product plus one half, shifted right arithmetically by 16; the
// low 32 bits are the result (halves round up, no saturation).
constexpr int32_t fixed_mul(int32_t a, int32_t b) {
    return static_cast<int32_t>((static_cast<int64_t>(a) * b + 0x8000) >> 16);
}

// The fade interval for the armed transition, as 16.16 seconds (1 when no fitting interval
// exists). Requires the decode FIFO lock.
int32_t determine_transition_interval();
