// SPDX-License-Identifier: MIT
// The installed header compiled as C11 (strict, with POSIX.1-2008 asked for as a C program
// does): its layout and its functions, for region_header_test.cpp.
#define _POSIX_C_SOURCE 200809L

#include "region_header_c.h"

#include "region_header_fields.h"

#include <vexo_alsa/region.h>

// Stringises the field's name, so the key matches the one the C++ test builds from the same list.
#define FIELD(name) \
    { #name, offsetof(decode_record, name) }

// The C++ test compares the entry counts, then looks each name up in its own map, so a change to
// the entries written out here must be made there too.
const struct region_c_field region_c_layout[] = {
    REGION_HEADER_FIELDS(FIELD),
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
    // Equal pointers leave the ring empty at `at`; starting 10 frames before the storage's end, a
    // 64-frame write wraps and puts 54 at the beginning.
    r.record->fifo.rptr = r.record->fifo.wptr = at;
    if (!fifo_lock_ok(fifo_lock(&r.record->fifo)))
        return -EINVAL;
    // Comes before the write, while the write pointer still stands at the track's first frame.
    mark_track_start(r.record, rate, true);
    const uint32_t n = fifo_write(&r.record->fifo, r.decode_storage, frames, bytes);
    r.record->decode_state |= DECODE_RUNNING;
    fifo_unlock(&r.record->fifo);
    // Less than `bytes` if the ring lacks room.
    return (int)n;
}
