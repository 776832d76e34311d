#pragma once
// Pure kernels that add effect samples (mono, signed 16-bit) to interleaved stereo output
// frames. Each effect sample is brought to 24-bit scale, scaled by a 16.16 gain and added to
// both channels of one frame.

#include <stdint.h>

#include <span>

// The layouts the mixer writes into, told apart by the format's width and frame size.
enum class effects_layout {
    s16,    // 4-byte frames, signed 16-bit samples; sums are clamped
    s24,    // 8-byte frames, 32-bit words at 24-bit scale; plain addition
    s24_3,  // 6-byte frames, packed 3-byte samples; plain addition, low 24 bits kept
    none,   // a layout the mixer does not know: nothing may be written
};

// The layout for a format of `width` significant bits and `frame_bytes` bytes a frame.
effects_layout effects_layout_of(int width, uint32_t frame_bytes);

// Bytes one frame of `layout` takes (0 for none).
uint32_t effects_frame_bytes(effects_layout layout);

// The value added to a 24-bit-scale channel for effect sample s at gain g: fixed_mul(g, s * 256).
int32_t effects_scale(int32_t gain, int16_t sample);

// The value added to a 16-bit channel: effects_scale shifted down by 8, kept to 16 bits.
int16_t effects_scale16(int32_t gain, int16_t sample);

// Adds samples[k] to both channels of frame k of `frames`, for every k < samples.size().
// `frames` must hold at least samples.size() frames of `layout`; nothing beyond them is
// touched. Alignment of `frames` does not matter.
void effects_mix(uint8_t *frames, std::span<const int16_t> samples, int32_t gain,
                 effects_layout layout);
