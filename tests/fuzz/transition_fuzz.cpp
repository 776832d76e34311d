// SPDX-License-Identifier: MIT
// The fade-out arithmetic and the stepping of the fade on arbitrary contents of every word of
// the shared record (the fade's own words included, as a player may leave them in any state)
// and of the decode FIFO's control block, chunk after chunk of any frame count.
//
// Checked beside the sanitizers' findings (a division by zero, an overflow): the interval is
// positive and ten times it fits 32 bits, as the step's division needs, and it is the one the
// plain rule gives (fade_reference.h: shortened a tenth of a second at a time); each chunk's
// gains, the chunk in which the fade starts (at 1.0, with a step in 2..429,496,729) and every
// word of the record after each chunk are the reference's, whose steps are taken one at a
// time, wherever the reference is quick enough to say. A chunk that spins stands out as a
// timeout.

#include <stdint.h>
#include <string.h>

#include "fade_reference.h"
#include "fuzz_support.h"
#include "transition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *tail;
    size_t tail_bytes;
    const auto in = fuzz::read_input<fuzz::transition_input>(data, size, &tail, &tail_bytes);
    fuzz::digest_scope digest;

    fuzz::heap_record record;
    decode_record *d = record.get();
    fuzz::store(d, in.record);
    fuzz::held lock(&d->fifo);
    fuzz::record_words ref = fuzz::load(d);

    const int32_t interval = determine_transition_interval(d, fifo_read_view(&d->fifo));
    fuzz::fold_value(interval);
    FUZZ_CHECK(interval > 0);
    FUZZ_CHECK(((static_cast<int64_t>(interval) * 0xA0000 + 0x8000) >> 16) <= INT32_MAX);
    const uint32_t used = fuzz::reference_used(ref.fifo);
    int32_t want_interval;
    if (fuzz::reference_interval(ref, used, &want_interval))
        FUZZ_CHECK(interval == want_interval);

    const auto lgain = static_cast<int32_t>(in.lgain);
    const auto rgain = static_cast<int32_t>(in.rgain);
    const uint32_t chunks = in.chunks % (fuzz::TRANSITION_CHUNKS + 1);
    for (uint32_t c = 0; c < chunks; ++c) {
        int32_t left, right;
        bool started;
        const bool known =
            fuzz::reference_fade(ref, used, in.count[c], lgain, rgain, &left, &right, &started);
        const bool unstarted = d->transition_gain_step == 0;
        const int32_t gain_before = d->transition_gain;
        const transition_gains g =
            apply_transition_gain(d, fifo_read_view(&d->fifo), in.count[c], lgain, rgain);
        fuzz::fold_value(g);
        if (fuzz::digesting())
            fuzz::fold_value(fuzz::load(d));
        if (!known) {
            // Past the reference's bounds (a shortening or steps by the hundred thousand): what
            // holds for any fade, a start at 1.0 and a gain that only falls, never below 0.
            if (unstarted) {
                FUZZ_CHECK(g.left == lgain && g.right == rgain);
                FUZZ_CHECK(d->transition_gain_step >= 2 && d->transition_gain_step <= 429496729);
                FUZZ_CHECK(d->transition_gain >= 0 && d->transition_gain <= FIXED_ONE);
            } else if (gain_before >= 0) {
                FUZZ_CHECK(d->transition_gain >= 0 && d->transition_gain <= gain_before);
            }
            return 0;
        }
        FUZZ_CHECK(g.left == left && g.right == right);
        FUZZ_CHECK(started == (unstarted && d->transition_gain_step != 0));
        if (started) {
            FUZZ_CHECK(g.left == lgain && g.right == rgain);
            FUZZ_CHECK(d->transition_gain_step >= 2 && d->transition_gain_step <= 429496729);
        }
        const fuzz::record_words got = fuzz::load(d);
        FUZZ_CHECK(memcmp(&got, &ref, sizeof got) == 0);
    }
    return 0;
}
