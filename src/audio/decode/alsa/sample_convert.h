// SPDX-License-Identifier: MIT
#pragma once
// Conversion of decode FIFO frames (signed 32-bit left, right) to the device's sample format,
// with a 16.16 gain per channel applied by fixed_mul. The device receives the top 16 or 24
// bits of each product; there is no dither and no rounding beyond fixed_mul's. All stores
// are little-endian, and neither pointer needs any alignment. The kernels are those bound
// for the layout (sample_kernels() in audio/decode/sample_kernels.h).

#include <stdint.h>

#include "audio/decode/sample_layout.h"

// Converts `frames` frames read at `in` (8 bytes each) into `out` in `layout`;
// sample_layout::none converts nothing and writes nothing.
void convert_frames(sample_layout layout, const uint8_t *in, uint32_t frames, int32_t lgain,
                    int32_t rgain, uint8_t *out);
