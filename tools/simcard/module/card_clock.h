// SPDX-License-Identifier: MIT
// The simulated card's clock. While it runs, the hardware position is where the pointer stood
// when the clock last started (or came out of a stall) plus the frames that the stream's rate
// times the card's speed yields in the time since; stopped or stalled, it stands still. The
// stop rules that hold the pointer as it moves are a card's: a drain ends at the last frame
// written, a playback ring that runs dry and a capture ring that fills stop the stream.
#pragma once

#include <cstdint>

namespace simcard {

struct card_clock {
    double frames_per_s = 0;  // the stream's rate times the card's speed
    bool running = false;
    bool stalled = false;
    int64_t t0_ns = 0;       // when the clock last started or came out of a stall
    uint64_t pos_at_t0 = 0;  // the hardware position then
    uint64_t hw_pos = 0;     // frames since prepare, as last brought up to date
};

// Uneven pointer steps (the random answers mode): the pointer moves only to step positions,
// one in each half period at a place drawn from the seed, so that it stands behind the clock by
// less than a period and moves by uneven amounts. Positions are frames since prepare.
struct clock_steps {
    uint64_t seed = 0;  // 0: no steps (the pointer moves with every frame)
    uint64_t half = 1;  // half the period, at least 1
};

// A well-mixed 64-bit function of x: the steps' and the random answers' source.
uint64_t seed_mix(uint64_t x);

// The last step position at or before pos (0 before the first).
uint64_t steps_floor(const clock_steps &s, uint64_t pos);

// The first step position at or after pos.
uint64_t steps_ceil(const clock_steps &s, uint64_t pos);

// The ring as the stop rules see it. Positions are unwrapped frame counts since prepare.
struct clock_ring {
    bool playback = true;
    bool draining = false;
    uint64_t appl_pos = 0;
    uint64_t buffer_size = 0;
    uint64_t stop_threshold = 0;
    uint64_t boundary = 0;
    uint64_t capture_step = 1;  // captured frames become readable this many at a time
    clock_steps steps;          // when its seed is set, the pointer moves only to its steps
};

// Where the clock has the pointer at now: hw_pos itself while stopped or stalled.
uint64_t clock_read(const card_clock &k, int64_t now);

// Stops the clock with the pointer where the clock has it at now.
void clock_freeze(card_clock &k, int64_t now);

// Runs the clock on from the pointer's position, as from now.
void clock_restart(card_clock &k, int64_t now);

// Ends a stall: the clock goes on from where the stall held the pointer, as from now.
void clock_unstall(card_clock &k, int64_t now);

// Nanoseconds in which the clock moves by frames.
double clock_duration_ns(const card_clock &k, uint64_t frames);

// When the running clock reaches pos, rounded up to a whole nanosecond.
int64_t clock_time_at(const card_clock &k, uint64_t pos);

// Moves hw_pos of a running stream to where the clock has it at now, held by the stop rules.
// Returns true when the stream has reached its stop point (an xrun): the pointer stands there.
bool clock_advance(card_clock &k, const clock_ring &ring, int64_t now);

}  // namespace simcard
