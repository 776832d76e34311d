// SPDX-License-Identifier: MIT
// The installed header compiled as C11 (strict, with POSIX.1-2008 asked for as a C program
// does): its layout and its functions, for region_header_test.cpp.
#define _POSIX_C_SOURCE 200809L

#include "region_header_c.h"

#include <vexo_alsa/region.h>

#define FIELD(name) \
    { #name, offsetof(decode_record, name) }

const struct region_c_field region_c_layout[] = {
    FIELD(player_words),
    FIELD(fifo),
    FIELD(running),
    FIELD(decode_state),
    FIELD(lgain),
    FIELD(rgain),
    FIELD(capture_lgain),
    FIELD(capture_rgain),
    FIELD(set_sample_rate),
    FIELD(output_threshold),
    FIELD(played_samples),
    FIELD(played_timestamp),
    FIELD(check_start_point),
    FIELD(start_point),
    FIELD(track_copyright),
    FIELD(track_sample_rate),
    FIELD(elapsed_samples),
    FIELD(num_tracks_started),
    FIELD(skip_ahead_bytes),
    FIELD(add_silence_ms),
    FIELD(start_at_ms),
    FIELD(player_word),
    FIELD(effect_fifo),
    FIELD(effect_gain),
    FIELD(max_rate),
    FIELD(samples_until_fade),
    FIELD(transition_period),
    FIELD(transition_sample_rate),
    FIELD(transition_gain),
    FIELD(transition_gain_step),
    FIELD(transition_sample_step),
    FIELD(transition_samples_in_step),
    FIELD(unused_word),
    {"sizeof decode_record", sizeof(decode_record)},
    {"sizeof fifo", sizeof(fifo)},
    {"fifo.lock", offsetof(fifo, lock)},
    {"fifo.rptr", offsetof(fifo, rptr)},
    {"fifo.wptr", offsetof(fifo, wptr)},
    {"fifo.size", offsetof(fifo, size)},
    {"DECODE_FIFO_OFFSET", DECODE_FIFO_OFFSET},
    {"EFFECT_FIFO_OFFSET", EFFECT_FIFO_OFFSET},
    {"REGION_BYTES", REGION_BYTES},
};

const size_t region_c_layout_count = sizeof region_c_layout / sizeof region_c_layout[0];

int region_c_write_track(void *base, uint32_t at, const void *frames, uint32_t bytes,
                         uint32_t rate) {
    const int err = region_init(base);
    if (err != 0)
        return -err;
    region r = region_at(base);
    r.record->fifo.rptr = r.record->fifo.wptr = at;
    if (!fifo_lock_ok(fifo_lock(&r.record->fifo)))
        return -EINVAL;
    mark_track_start(r.record, rate, true);
    const uint32_t n = fifo_write(&r.record->fifo, r.decode_storage, frames, bytes);
    r.record->decode_state |= DECODE_RUNNING;
    fifo_unlock(&r.record->fifo);
    return (int)n;
}
