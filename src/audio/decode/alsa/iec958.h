// SPDX-License-Identifier: MIT
#pragma once
// The copyright bit of the digital output's channel status, set at every track start.

#include <stdint.h>

#include "backend.h"

// Channel-status byte 0 after a track start: copyright asserted clears bit 2, otherwise it
// is set; pre-emphasis (bits 3-5) is always cleared; the other bits pass through.
constexpr uint8_t iec958_status_byte0(uint8_t old, int copyright) {
    const uint8_t b = copyright ? (old & 0xFB) : (old | 0x04);
    return b & 0xC7;
}

// Writes the copyright bit into the channel status of `dev`'s digital output, when it has one.
void decode_alsa_copyright(output_device *dev, int copyright);
