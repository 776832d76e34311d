// SPDX-License-Identifier: MIT
// The capture signal: frame n, channel ch carries the 32-bit value
//   v = (n * channels + ch) * 0x9E3779B1  (mod 2^32, read as signed)
// delivered in the stream's format by its top bits: S16_LE v >> 16, S24_LE and S24_3LE
// v >> 8 (S24_LE sign-extended to 32 bits), S32_LE v. n counts the frames the application has
// taken from the capture stream since it was opened.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

namespace simcard {

void capture_signal_fill(snd_pcm_format_t format, unsigned channels, uint64_t first,
                         snd_pcm_uframes_t frames, char *dst);

}  // namespace simcard
