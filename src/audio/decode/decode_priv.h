// SPDX-License-Identifier: MIT
#pragma once
// The backend's view of the shared region: the record, its layout and the decode_state bits
// as include/vexo_alsa/region.h defines them for the player and the backend alike (so both
// are built with one layout), the view of one region that the code working on it is handed,
// and the 16.16 multiply.

#include <stddef.h>
#include <stdint.h>

#include "../fifo.h"

using vexo::decode_record;

using vexo::DECODE_FIFO_BYTES;
using vexo::DECODE_FRAME_BYTES;
using vexo::DEFAULT_RATE;
using vexo::EFFECT_FIFO_BYTES;
using vexo::EFFECT_SAMPLE_RATE;
using vexo::REGION_KEY;

using vexo::DECODE_AUTOSTART;
using vexo::DECODE_LOOPBACK;
using vexo::DECODE_RUNNING;
using vexo::DECODE_UNDERRUN;

using vexo::FIXED_ONE;

using vexo::DECODE_FIFO_OFFSET;
using vexo::EFFECT_FIFO_OFFSET;
using vexo::REGION_BYTES;

// One region as this process sees it, attached or initialised: its record and the storage of
// its two FIFOs. The backend keeps one and hands it, or the record alone, to the code that
// reads or writes the region.
struct region_view {
    decode_record *record = nullptr;
    uint8_t *decode_storage = nullptr;
    uint8_t *effect_storage = nullptr;
};

// 16.16 multiply: the 64-bit product plus one half, shifted right arithmetically by 16; the
// low 32 bits are the result (halves round up, no saturation).
constexpr int32_t fixed_mul(int32_t a, int32_t b) {
    return static_cast<int32_t>((static_cast<int64_t>(a) * b + 0x8000) >> 16);
}
