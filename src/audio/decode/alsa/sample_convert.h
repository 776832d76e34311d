#pragma once
// Conversion of decode FIFO frames (signed 32-bit left, right) to the device's sample format,
// with a 16.16 gain per channel applied by fixed_mul. The device receives the top 16 or 24
// bits of each product; there is no dither and no rounding beyond fixed_mul's. All stores
// are little-endian and bytewise, so neither pointer needs any alignment.

#include <stdint.h>

#include <alsa/asoundlib.h>

enum class sample_layout : uint8_t {
    s16_le,   // 4 bytes a frame
    s24_le,   // 8 bytes a frame: 24 significant bits sign-extended in 32
    s24_3le,  // 6 bytes a frame: three bytes a sample
};

// The layout the fill writes for a device format: 24 significant bits give S24_LE when the
// format is S24_LE and the packed 3-byte layout otherwise; any other width gives 16 bits.
sample_layout sample_layout_for(snd_pcm_format_t format);

constexpr uint32_t sample_layout_frame_bytes(sample_layout layout) {
    return layout == sample_layout::s16_le ? 4 : layout == sample_layout::s24_le ? 8 : 6;
}

// Converts `frames` frames read at `in` (8 bytes each) into `out`.
void convert_s16_le(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain, uint8_t *out);
void convert_s24_le(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain, uint8_t *out);
void convert_s24_3le(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                     uint8_t *out);

// Dispatches on `layout`.
void convert_frames(sample_layout layout, const uint8_t *in, uint32_t frames, int32_t lgain,
                    int32_t rgain, uint8_t *out);
