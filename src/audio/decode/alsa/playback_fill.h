// SPDX-License-Identifier: MIT
#pragma once
// Fills one pass of an output period from the decode FIFO. Called with the decode FIFO lock
// held. `remaining` counts the period's frames still to produce, this pass included; `status`
// is what the wait cycle last read with snd_pcm_status.

#include <stdint.h>

#include <alsa/asoundlib.h>

#include "audio/decode/decode_priv.h"
#include "audio/decode/sample_kernels.h"
#include "audio/decode/sample_layout.h"
#include "audio/decode/track_resampler.h"
#include "backend.h"

// Everything the fill needs to know besides the record and the storage.
struct playback_fill_env {
    uint32_t frame_bytes;     // bytes of one device frame (4, 6 or 8)
    snd_pcm_sframes_t delay;  // device delay of the status taken before this period
    uint32_t rate;            // rate the device is open at
    uint32_t period_size;     // frames
    uint32_t period_count;    // periods in the device buffer
    sample_layout layout;     // what the device's frames hold
    uint32_t (*now_ms)();     // monotonic milliseconds
    // The frames go to a rate converter rather than to the device: the gains' products as
    // floats (track_frames_to_float), 8 bytes a frame; layout is then not used.
    bool to_float = false;
    // The rate the device was opened for, when it plays another one unconverted (no
    // resampler could be made); 0: `rate`. A track at another rate than this one needs a
    // reopen.
    uint32_t requested_rate = 0;
    // The kernels bound for the device's format; null: the process's binding for `layout`.
    const sample_kernel_set *kernels = nullptr;
};

// What the fill keeps from one pass to the next.
struct playback_fill_memory {
    bool fifo_fault_reported = false;  // a broken control block has been reported, not yet mended
    // Silence written by passes shorter than a millisecond and not yet taken off the request,
    // in frame-milliseconds (frames x 1,000): always less than one millisecond's worth.
    uint64_t short_silence = 0;
};

// The fill of the pass on `dev`, the device open now, on the record and the decode storage of
// `region`, keeping its memory in `memory`; at a track start it writes the debug line and the
// digital output's copyright status.
void playback_callback(output_device *dev, const region_view &region, playback_fill_memory &memory,
                       uint8_t *out, uint32_t frames, uint32_t remaining, snd_pcm_status_t *status);

// What a pass tells its caller.
struct playback_fill_result {
    bool track_started = false;  // playback passed the pending track boundary in this pass
};

// The fill itself, on the record `d` (whose decode FIFO lock must be held) and its decode FIFO
// storage `storage`. A layout of none writes silence where the audio would go.
playback_fill_result playback_fill(decode_record *d, uint8_t *storage, uint8_t *out,
                                   uint32_t frames, uint32_t remaining,
                                   const playback_fill_env &env, playback_fill_memory &memory);

// The fill for a device that plays at another rate than the track's. `env` describes the
// device (its rate, delay, frame size and layout; `frames` and `remaining` count its frames);
// the track's frames are taken and counted at `track_rate` by playback_fill, with gains,
// fade, silence, skip, autostart and start points in the track's time, and go through `r`
// to the device's rate and format. The progress report counts track frames: the device delay
// at the track's rate, and the frames the resampler holds, are what has not been heard yet.
// While playback is not running the pass is silence and `r` starts afresh, so that the stream
// is converted from its first frame as from the start of a stream.
playback_fill_result playback_fill_resampled(decode_record *d, uint8_t *storage, uint8_t *out,
                                             uint32_t frames, uint32_t remaining,
                                             const playback_fill_env &env, uint32_t track_rate,
                                             track_resampler &r, playback_fill_memory &memory);

// What follows a track start outside the fill: the debug line and the copyright bit of `st`'s
// digital output, both from `d`'s track_copyright.
void playback_track_started(const decode_record *d, output_device *dev);

// True when a copy of the decode FIFO's control block can be read from safely: the expected
// size and both offsets inside the storage on whole frames.
bool playback_fifo_sane(const fifo_view &v);
