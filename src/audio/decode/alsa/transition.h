// SPDX-License-Identifier: MIT
#pragma once
// The track fade-out: a staircase gain applied per chunk by the playback fill.

#include <stdint.h>

#include "audio/decode/decode_priv.h"

struct transition_gains {
    int32_t left;
    int32_t right;
};

// The gains to convert a chunk of `count` frames with, on the record `d`, whose decode FIFO
// lock must be held; `v` is the copy of its control block that the pass checked and reads
// from, as it stands before this chunk. Steps the fade on; its start is a debug line.
transition_gains apply_transition_gain(decode_record *d, const fifo_view &v, uint32_t count,
                                       int32_t lgain, int32_t rgain);

// The fade interval for the transition armed in `d` (whose decode FIFO lock must be held), as
// 16.16 seconds, fitted to the audio that `v`, the pass's checked copy of the control block,
// counts buffered; TRANSITION_FALLBACK_INTERVAL when no fitting interval exists.
int32_t determine_transition_interval(const decode_record *d, const fifo_view &v);

// The fade interval used when no fitting one exists: the smallest positive 16.16 value.
constexpr int32_t TRANSITION_FALLBACK_INTERVAL = 1;

// One tenth of a second in 16.16, rounded down (65,536 / 10).
constexpr int32_t TRANSITION_TENTH_INTERVAL = 6553;
