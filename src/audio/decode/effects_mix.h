// SPDX-License-Identifier: MIT
#pragma once
// Pure kernels that add effect samples (mono, signed 16-bit) to interleaved stereo output
// frames. Each effect sample is brought to 24-bit scale, scaled by a 16.16 gain and added to
// both channels of one frame; a 32-bit channel takes that value times 256, so that its top 24
// bits get what a 24-bit channel gets.

#include <stdint.h>

#include <span>

#include "sample_layout.h"

// The value added to a 24-bit-scale channel for effect sample s at gain g: fixed_mul(g, s * 256).
int32_t effects_scale(int32_t gain, int16_t sample);

// The value added to a 16-bit channel: effects_scale shifted down by 8, kept to 16 bits.
int16_t effects_scale16(int32_t gain, int16_t sample);

// The value added to a 32-bit channel: effects_scale times 256, clamped to the 32-bit range
// (an effect at or above full scale is full scale, never a wrapped value).
int32_t effects_scale32(int32_t gain, int16_t sample);

// a + b clamped to the 32-bit range: a 32-bit channel's sum, which must not wrap from full
// scale to its opposite (a click).
int32_t effects_add32(int32_t a, int32_t b);

// Adds samples[k] to both channels of frame k of `frames`, for every k < samples.size().
// `frames` must hold at least samples.size() frames of `layout`; nothing beyond them is
// touched, and nothing at all for sample_layout::none. The 16-bit and 32-bit layouts clamp
// their sums; the two 24-bit layouts add plainly (the packed one keeping the low 24 bits).
// Alignment of `frames` does not matter.
void effects_mix(uint8_t *frames, std::span<const int16_t> samples, int32_t gain,
                 sample_layout layout);
