#pragma once
// The track fade-out: a staircase gain applied per chunk by the playback fill.

#include <stdint.h>

#include "audio/decode/decode_priv.h"

struct transition_gains {
    int32_t left;
    int32_t right;
};

// With the decode FIFO lock held: the gains to convert a chunk of `count` frames with.
transition_gains apply_transition_gain(uint32_t count, int32_t lgain, int32_t rgain);

// The fade interval used when no fitting one exists: the smallest positive 16.16 value.
constexpr int32_t TRANSITION_FALLBACK_INTERVAL = 1;

// One tenth of a second in 16.16, rounded down (65,536 / 10).
constexpr int32_t TRANSITION_TENTH_INTERVAL = 6553;

// The kernels behind apply_transition_gain and determine_transition_interval, on the record
// `d` (whose decode FIFO lock must be held). `verbose` enables the fade-start debug line.
transition_gains transition_apply(decode_record *d, uint32_t count, int32_t lgain, int32_t rgain,
                                  int verbose);
int32_t transition_interval(decode_record *d);
