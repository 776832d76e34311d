// SPDX-License-Identifier: MIT
#pragma once
// The track fade-out: a staircase gain applied per chunk by the playback fill.

#include <stdint.h>

#include "audio/decode/decode_priv.h"

struct transition_gains {
    int32_t left;
    int32_t right;
};

// With the decode FIFO lock held: the gains to convert a chunk of `count` frames with, on the
// record decode_audio points at. Steps the fade on; its start is a debug line.
transition_gains apply_transition_gain(uint32_t count, int32_t lgain, int32_t rgain);

// The same on the record `d`, whose decode FIFO lock must be held.
transition_gains apply_transition_gain(decode_record *d, uint32_t count, int32_t lgain,
                                       int32_t rgain);

// The fade interval for the armed transition, as 16.16 seconds (1 when no fitting interval
// exists). Requires the decode FIFO lock.
int32_t determine_transition_interval();
// determine_transition_interval on the record `d`, whose decode FIFO lock must be held.
int32_t determine_transition_interval(decode_record *d);

// The fade interval used when no fitting one exists: the smallest positive 16.16 value.
constexpr int32_t TRANSITION_FALLBACK_INTERVAL = 1;

// One tenth of a second in 16.16, rounded down (65,536 / 10).
constexpr int32_t TRANSITION_TENTH_INTERVAL = 6553;
