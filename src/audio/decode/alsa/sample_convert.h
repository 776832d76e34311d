#pragma once
// Conversion of decode FIFO frames (signed 32-bit left, right) to the device's sample format,
// with a 16.16 gain per channel applied by fixed_mul. The device receives the top 16 or 24
// bits of each product; there is no dither and no rounding beyond fixed_mul's. All stores
// are little-endian and bytewise, so neither pointer needs any alignment.

#include <stdint.h>

#include "audio/decode/sample_layout.h"

// Converts `frames` frames read at `in` (8 bytes each) into `out`.
void convert_s16_le(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain, uint8_t *out);
void convert_s24_le(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain, uint8_t *out);
void convert_s24_3le(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                     uint8_t *out);

// Dispatches on `layout`; sample_layout::none converts nothing and writes nothing.
void convert_frames(sample_layout layout, const uint8_t *in, uint32_t frames, int32_t lgain,
                    int32_t rgain, uint8_t *out);
