#pragma once
// The track fade-out: a staircase gain applied per chunk by the playback fill.

#include <stdint.h>

struct transition_gains {
    int32_t left;
    int32_t right;
};

// With the decode FIFO lock held: the gains to convert a chunk of `count` frames with.
transition_gains apply_transition_gain(uint32_t count, int32_t lgain, int32_t rgain);
