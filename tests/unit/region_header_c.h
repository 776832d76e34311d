// SPDX-License-Identifier: MIT
#pragma once
// What region_header_c.c, compiled as C11, makes of the installed header: its layout and a
// track written with it, for the C++ test to compare with the C++ view and the backend's.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct region_c_field {
    const char *name;
    size_t offset;
};

// Every field of the record with its offset in C, then the sizes and offsets of the FIFO's
// control block and the region's parts (named "sizeof ...", "fifo.lock", ...).
extern const struct region_c_field region_c_layout[];
extern const size_t region_c_layout_count;

// Initialises the region at `base` (REGION_BYTES) with the header's C functions and writes
// `bytes` of frames under the decode FIFO's lock, a boundary at `rate` marked at the first,
// starting at byte offset `at` of the storage. The bytes written, or a negative error number.
int region_c_write_track(void *base, uint32_t at, const void *frames, uint32_t bytes,
                         uint32_t rate);

#ifdef __cplusplus
}
#endif
