// SPDX-License-Identifier: MIT
#pragma once
// The fade-out worked out by its plain rule, for the targets to compare the backend's fade
// with: the interval shortened by a tenth of a second at a time, the steps taken one at a
// time, products of 16.16 numbers taken by hand. Where that would take more than
// REFERENCE_LIMIT iterations the reference gives up (returns false) so that each input stays
// quick; the target then does not compare what depends on it.

#include <stdint.h>

#include "fuzz_inputs.h"

namespace fuzz {

constexpr uint32_t REFERENCE_LIMIT = 100000;

// A 16.16 product: rounded half up, the low 32 bits kept, no saturation.
inline int32_t reference_mul(int32_t a, int32_t b) {
    const int64_t p = static_cast<int64_t>(a) * b;
    // Rounding half up, then dropping the low 16 bits (floor division by 65,536).
    const int64_t q = (p + 32768 >= 0) ? (p + 32768) / 65536 : -((-(p + 32768) + 65535) / 65536);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(q)));
}

// The bytes a control block says are buffered (the span from the read offset forward to the
// write offset, around the storage end), in 32 bits as the block's words give it.
inline uint32_t reference_used(const fifo_words &f) {
    return f.wptr >= f.rptr ? f.wptr - f.rptr : f.size - f.rptr + f.wptr;
}

// The fade interval in 16.16 seconds for the armed request of `r` with `used` bytes buffered:
// the whole seconds asked for, a tenth of a second taken off while the fade would not end a
// tenth before the buffered audio does; 1 (the fallback) for rates that differ or are 0, less
// than a second buffered, figures that do not fit 32 bits, or an interval that comes to
// nothing or whose ten times does not fit 32 bits.
inline bool reference_interval(const record_words &r, uint32_t used, int32_t *interval) {
    *interval = 1;
    const uint64_t rate = r.transition_sample_rate;
    if (rate != r.track_sample_rate || rate == 0)
        return true;
    const uint64_t bps = rate * 8;
    if (bps > UINT32_MAX || used < bps)
        return true;
    const uint64_t seconds = r.transition_period / rate;
    const uint64_t tenth = bps / 10 / 8 * 8;
    uint64_t bytes = seconds * bps;
    if (bytes + tenth > UINT32_MAX)
        return true;
    int64_t value = static_cast<int64_t>(seconds) * 65536;
    for (uint32_t n = 0; used < bytes + tenth; ++n) {
        if (tenth == 0)
            return true;
        if (n == REFERENCE_LIMIT)
            return false;
        value -= 6553;
        bytes -= tenth;
    }
    if (value <= 0 || value * 10 > INT32_MAX)
        return true;
    *interval = static_cast<int32_t>(value);
    return true;
}

// One chunk of `count` frames through the fade of `r` (its words stepped on as the backend
// must), with `used` bytes buffered when it starts: the chunk's gains in `left` and `right`.
// `started` tells whether the fade started in this chunk.
inline bool reference_fade(record_words &r, uint32_t used, uint32_t count, int32_t lgain,
                           int32_t rgain, int32_t *left, int32_t *right, bool *started = nullptr) {
    *left = lgain;
    *right = rgain;
    if (started)
        *started = false;
    if (r.transition_period == 0)
        return true;
    if (count < r.samples_until_fade) {
        r.samples_until_fade -= count;
        return true;
    }
    r.samples_until_fade = 0;
    if (r.transition_gain_step == 0) {
        int32_t interval;
        if (!reference_interval(r, used, &interval))
            return false;
        r.transition_gain = 0x10000;
        r.transition_sample_step = r.transition_sample_rate / 10;
        r.transition_samples_in_step = 0;
        // 1.0 over the tenths of a second in the interval.
        r.transition_gain_step =
            static_cast<uint32_t>((int64_t{1} << 32) / (static_cast<int64_t>(interval) * 10));
        if (started)
            *started = true;
    }
    const auto g = static_cast<int32_t>(r.transition_gain);
    *left = reference_mul(lgain, g);
    *right = reference_mul(rgain, g);
    r.transition_samples_in_step += count;
    const auto step = static_cast<int32_t>(r.transition_gain_step);
    if (g == 0 || step <= 0)
        return true;
    for (uint32_t n = 0; r.transition_samples_in_step >= r.transition_sample_step; ++n) {
        if (n == REFERENCE_LIMIT)
            return false;
        r.transition_samples_in_step -= r.transition_sample_step;
        const auto gain = static_cast<int32_t>(r.transition_gain);
        r.transition_gain = static_cast<uint32_t>(gain > step ? gain - step : 0);
        if (r.transition_gain == 0)
            break;
    }
    return true;
}

}  // namespace fuzz
