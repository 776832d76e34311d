// SPDX-License-Identifier: MIT
#include "transition.h"

#include <syslog.h>

#include "audio/lock_assert.h"
#include "backend_log.h"

namespace {

// Takes every whole step that transition_samples_in_step holds off the fade's gain, stopping
// at a gain of 0 (the step that gets there takes what is left), all at once: the player's
// words may ask for billions of steps (a step of no frames, a count far beyond any chunk),
// which taken one at a time would hold the real-time pass for seconds. Requires a positive
// gain step.
void take_whole_steps(decode_record *d) {
    const uint32_t frames_per_step = d->transition_sample_step;
    const uint32_t in_step = d->transition_samples_in_step;
    if (in_step < frames_per_step)
        return;
    const int32_t gain = d->transition_gain;
    const auto gain_step = static_cast<uint32_t>(d->transition_gain_step);
    // Steps to a gain of 0, and steps due (without end when a step holds no frames).
    const uint64_t to_zero =
        gain <= 0 ? 1 : (static_cast<uint64_t>(gain) + gain_step - 1) / gain_step;
    const uint64_t due = frames_per_step == 0 ? UINT64_MAX : in_step / frames_per_step;
    // Either product is at most in_step, and the gain left is below the gain.
    if (due < to_zero) {
        d->transition_samples_in_step = in_step - static_cast<uint32_t>(due * frames_per_step);
        d->transition_gain = gain - static_cast<int32_t>(due * gain_step);
    } else {
        d->transition_samples_in_step = in_step - static_cast<uint32_t>(to_zero * frames_per_step);
        d->transition_gain = 0;
    }
}

}  // namespace

int32_t determine_transition_interval(const decode_record *d, const fifo_view &v) {
    VEXO_LOCK_ASSERT(fifo_held(&d->fifo), "(&(decode_audio->fifo))->lock",
                     "./src/audio/decode/decode_priv", 239, "determine_transition_interval");

    // The fade must fit the audio still buffered, and every figure below must stay within
    // 32 bits: a request that cannot be worked out exactly (rates that differ or are zero,
    // a rate whose bytes per second do not fit, a length whose bytes overflow, a fade to be
    // shortened by tenths that hold no frame) gets the fallback.
    const uint32_t r = d->transition_sample_rate;
    if (r != d->track_sample_rate || r == 0)
        return TRANSITION_FALLBACK_INTERVAL;
    const uint64_t bps64 = static_cast<uint64_t>(r) * DECODE_FRAME_BYTES;
    if (bps64 > UINT32_MAX)
        return TRANSITION_FALLBACK_INTERVAL;
    const uint32_t bps = static_cast<uint32_t>(bps64);
    // The audio buffered as the pass's checked copy counts it: the block itself may hold other
    // offsets by now (the player writes it), ones the pass has never checked.
    const uint32_t used = fifo_view_bytes_used(v);
    if (used < bps)
        return TRANSITION_FALLBACK_INTERVAL;

    const uint32_t seconds = d->transition_period / r;
    const uint32_t tenth = bps / 10 / DECODE_FRAME_BYTES * DECODE_FRAME_BYTES;
    const uint64_t bytes = static_cast<uint64_t>(seconds) * bps;
    if (bytes + tenth > UINT32_MAX)
        return TRANSITION_FALLBACK_INTERVAL;

    // Take tenths of a second off until the fade ends at least a tenth before the buffered
    // audio does; the number of tenths is worked out at once rather than one at a time.
    int64_t interval = static_cast<int64_t>(seconds) << 16;
    if (used < bytes + tenth) {
        // Below 10 Hz a tenth of a second holds no whole frame: shortening would take nothing
        // off, for ever.
        if (tenth == 0)
            return TRANSITION_FALLBACK_INTERVAL;
        const uint64_t tenths = (bytes + tenth - used + tenth - 1) / tenth;
        interval -= static_cast<int64_t>(tenths) * TRANSITION_TENTH_INTERVAL;
    }

    // The step is 1.0 over ten times the interval; both must be positive 32-bit numbers.
    // Ten times is compared by division: over a control block grown past the storage, the
    // interval can be so long that the product would not fit 64 bits either.
    if (interval <= 0 || interval > INT32_MAX / 10)
        return TRANSITION_FALLBACK_INTERVAL;
    return static_cast<int32_t>(interval);
}

transition_gains apply_transition_gain(decode_record *d, const fifo_view &v, uint32_t count,
                                       int32_t lgain, int32_t rgain) {
    if (d->transition_period == 0)
        return {lgain, rgain};
    if (count < d->samples_until_fade) {
        d->samples_until_fade -= count;
        return {lgain, rgain};
    }
    d->samples_until_fade = 0;

    if (d->transition_gain_step == 0) {
        const int32_t interval = determine_transition_interval(d, v);
        d->transition_gain = FIXED_ONE;
        d->transition_sample_step = d->transition_sample_rate / 10;
        d->transition_samples_in_step = 0;
        // The interval keeps ten times itself within 32 bits, so t lies in 10..INT32_MAX and
        // the step in 2..429,496,729.
        const int32_t t = fixed_mul(interval, 0xA0000);
        d->transition_gain_step = static_cast<int32_t>(4294967296LL / t);
        backend_log(msg::fade_started, interval >> 16, d->transition_gain_step,
                    static_cast<int>(d->transition_sample_step));
    }

    const int32_t g = d->transition_gain;
    const transition_gains gains{fixed_mul(lgain, g), fixed_mul(rgain, g)};

    d->transition_samples_in_step += count;
    // A step that is not positive (never one this code sets) would never end the fade.
    if (g != 0 && d->transition_gain_step > 0)
        take_whole_steps(d);
    return gains;
}
