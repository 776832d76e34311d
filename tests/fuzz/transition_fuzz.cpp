// The fade-out arithmetic and the stepping of the fade on arbitrary contents of every word of
// the shared record (the fade's own words included, as a player may leave them in any state)
// and of the decode FIFO's control block, chunk after chunk of any frame count.
//
// Checked beside the sanitizers' findings (a division by zero, an overflow): the interval is
// positive and ten times it fits 32 bits, as the step's division needs; a fade that starts in
// a chunk starts at 1.0 with a step in 2..429,496,729 and its gain only falls, never below 0.
// Steps are compared with the plain rule, taken one at a time, wherever that is quick. A chunk
// that spins stands out as a timeout.

#include <stdint.h>

#include "fuzz_support.h"
#include "transition.h"

namespace {

// The fade's words after the steps that samples_in_step holds, taken one at a time as the
// plain rule says; false when that would take more than `limit` steps.
struct fade_words {
    int32_t gain;
    uint32_t in_step;
};
bool reference_steps(fade_words &w, int32_t gain_step, uint32_t frames_per_step, uint32_t limit) {
    for (uint32_t n = 0; w.in_step >= frames_per_step; ++n) {
        if (n == limit)
            return false;
        w.in_step -= frames_per_step;
        w.gain = w.gain > gain_step ? w.gain - gain_step : 0;
        if (w.gain <= 0) {
            w.gain = 0;
            break;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *tail;
    size_t tail_bytes;
    const auto in = fuzz::read_input<fuzz::transition_input>(data, size, &tail, &tail_bytes);

    fuzz::heap_record record;
    decode_record *d = record.get();
    fuzz::store(d, in.record);
    fuzz::held lock(&d->fifo);

    const int32_t interval = determine_transition_interval(d);
    FUZZ_CHECK(interval > 0);
    FUZZ_CHECK(((static_cast<int64_t>(interval) * 0xA0000 + 0x8000) >> 16) <= INT32_MAX);

    const auto lgain = static_cast<int32_t>(in.lgain);
    const auto rgain = static_cast<int32_t>(in.rgain);
    bool started_here = false;
    int32_t last_gain = 0;
    const uint32_t chunks = in.chunks % (fuzz::TRANSITION_CHUNKS + 1);
    for (uint32_t c = 0; c < chunks; ++c) {
        const bool fading = d->transition_period != 0;
        const bool unstarted = d->transition_gain_step == 0;
        const bool due = in.count[c] >= d->samples_until_fade;
        const fade_words was{d->transition_gain, d->transition_samples_in_step + in.count[c]};
        const transition_gains g = apply_transition_gain(d, in.count[c], lgain, rgain);
        if (!fading || !due) {
            FUZZ_CHECK(g.left == lgain && g.right == rgain);
            continue;
        }
        if (unstarted) {
            FUZZ_CHECK(g.left == fixed_mul(lgain, FIXED_ONE) &&
                       g.right == fixed_mul(rgain, FIXED_ONE));
            FUZZ_CHECK(d->transition_gain_step >= 2 && d->transition_gain_step <= 429496729);
            started_here = true;
            last_gain = FIXED_ONE;
        }
        fade_words want = was;
        if (!unstarted && was.gain != 0 && d->transition_gain_step > 0 &&
            reference_steps(want, d->transition_gain_step, d->transition_sample_step, 100000)) {
            FUZZ_CHECK(d->transition_gain == want.gain &&
                       d->transition_samples_in_step == want.in_step);
        }
        if (started_here) {
            FUZZ_CHECK(d->transition_gain >= 0 && d->transition_gain <= last_gain);
            last_gain = d->transition_gain;
        }
    }
    return 0;
}
