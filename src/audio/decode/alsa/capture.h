// SPDX-License-Identifier: MIT
#pragma once
// Capture loopback: reads frames from the device's capture PCM into the capture buffer and
// applies the capture gains.

#include <stdint.h>

#include "audio/decode/decode_priv.h"
#include "backend.h"

// Reads `frames` frames from dev->capture_pcm into cap.buf (grown when it is too small) and
// applies the capture gains of `d`. True when the first `frames` frames of cap.buf
// are ready to play: the gained capture audio, with silence after a short read and for the
// whole buffer after a read error or when dev->format is not a 16-bit format. The call never
// waits longer than its bound (twice the time of the frames asked for, at least two of the
// capture's periods, at most half a second; see capture.cpp), whatever the
// capture device does: a capture that delivers nothing in that time gives a pass of silence,
// reported once until the capture delivers again. A capture device found gone gives a silent
// pass without a warning (cap.gone then says so). False when
// cap.buf could not be made large enough (reported once); it then holds fewer bytes than
// the frames need and the pass must not be copied from it.
bool capture_read(const output_device *dev, capture_state &cap, const decode_record *d,
                  uint32_t frames);

// Makes cap.buf hold at least `frames` frames of the playback PCM, so that the
// output loop can have the buffer ready when it opens the capture PCM instead of growing it on
// the first pass. False when the buffer could not be made that large (reported once) or
// there is no playback PCM to size the frames by.
bool capture_reserve_frames(const output_device *dev, capture_state &cap, uint32_t frames);

// Applies 16.16 gains in place to `frames` interleaved stereo 16-bit frames: each sample
// becomes the low 16 bits of fixed_mul(gain, sample), left with lgain and right with rgain.
void capture_apply_gains(int16_t *samples, uint32_t frames, int32_t lgain, int32_t rgain);
