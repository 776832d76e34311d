// SPDX-License-Identifier: MIT
#include "card_clock.h"

#include <algorithm>
#include <cmath>

namespace simcard {

// A finaliser of the splitmix kind.
uint64_t seed_mix(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

namespace {

// The step inside half period m, at [m × half, (m + 1) × half).
uint64_t step_in(const clock_steps &s, uint64_t m) {
    return m * s.half + seed_mix(s.seed ^ (m * 0x9E3779B97F4A7C15ULL)) % s.half;
}

}  // namespace

uint64_t steps_floor(const clock_steps &s, uint64_t pos) {
    const uint64_t m = pos / s.half;
    const uint64_t b = step_in(s, m);
    if (b <= pos)
        return b;
    return m == 0 ? 0 : step_in(s, m - 1);
}

uint64_t steps_ceil(const clock_steps &s, uint64_t pos) {
    const uint64_t m = pos / s.half;
    const uint64_t b = step_in(s, m);
    return b >= pos ? b : step_in(s, m + 1);
}

uint64_t clock_read(const card_clock &k, int64_t now) {
    if (!k.running || k.stalled)
        return k.hw_pos;
    double frames = static_cast<double>(now - k.t0_ns) * k.frames_per_s / 1e9;
    return k.pos_at_t0 + static_cast<uint64_t>(frames < 0 ? 0 : frames);
}

void clock_freeze(card_clock &k, int64_t now) {
    k.hw_pos = clock_read(k, now);
    k.running = false;
}

void clock_restart(card_clock &k, int64_t now) {
    k.running = true;
    k.t0_ns = now;
    k.pos_at_t0 = k.hw_pos;
}

void clock_unstall(card_clock &k, int64_t now) {
    k.stalled = false;
    k.t0_ns = now;
    k.pos_at_t0 = k.hw_pos;
}

double clock_duration_ns(const card_clock &k, uint64_t frames) {
    return static_cast<double>(frames) * 1e9 / k.frames_per_s;
}

int64_t clock_time_at(const card_clock &k, uint64_t pos) {
    // A pointer held behind the clock by its steps may stand before where the clock started.
    if (pos <= k.pos_at_t0)
        return k.t0_ns;
    return k.t0_ns + static_cast<int64_t>(std::ceil(clock_duration_ns(k, pos - k.pos_at_t0)));
}

bool clock_advance(card_clock &k, const clock_ring &ring, int64_t now) {
    uint64_t p = clock_read(k, now);
    bool xrun = false;
    if (ring.steps.seed != 0)
        p = std::max(k.hw_pos, steps_floor(ring.steps, p));
    if (ring.playback) {
        // A kernel card stops once avail reaches the stop threshold; at the boundary it
        // never does and the pointer keeps going past the application's.
        if (ring.draining) {
            // Draining ends when the last written frame has been played; no xrun.
            p = std::min(p, std::max(ring.appl_pos, k.hw_pos));
        } else if (ring.stop_threshold < ring.boundary) {
            uint64_t limit = ring.appl_pos + ring.stop_threshold;
            limit = limit > ring.buffer_size ? limit - ring.buffer_size : 0;
            if (p >= limit) {
                p = std::max(limit, k.hw_pos);
                xrun = true;
            }
        }
    } else {
        // Captured frames become readable a period at a time, as a card's DMA hands them
        // over at its period interrupts. alsa-lib's read loop waits only while nothing at
        // all is readable, so a pointer that moved on every frame would have it take the
        // frames one or two at a time, spinning, instead of sleeping until the period is in.
        // Stepping, the steps take the periods' place.
        if (ring.steps.seed == 0)
            p = std::max(k.hw_pos, p - p % ring.capture_step);
        const uint64_t limit = ring.appl_pos + ring.stop_threshold;
        if (p >= limit) {
            p = std::max(limit, k.hw_pos);
            xrun = true;
        }
    }
    k.hw_pos = p;
    return xrun;
}

}  // namespace simcard
