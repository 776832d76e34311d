#pragma once
// Fills one pass of an output period from the decode FIFO. Called with the decode FIFO lock
// held. `remaining` counts the period's frames still to produce, this pass included; `status`
// is what the wait cycle last read with snd_pcm_status.

#include <stdint.h>

#include <alsa/asoundlib.h>

#include "audio/decode/decode_priv.h"
#include "backend.h"

void playback_callback(uint8_t *out, uint32_t frames, uint32_t remaining, snd_pcm_status_t *status);

// Monotonic clock in milliseconds, truncated to 32 bits.
uint32_t monotonic_ms();

// Everything the fill needs besides the record and the storage.
struct playback_fill_env {
    uint32_t frame_bytes;       // bytes of one device frame (4, 6 or 8)
    snd_pcm_sframes_t delay;    // device delay of the status taken before this period
    uint32_t rate;              // rate the device is open at
    uint32_t period_size;       // frames
    uint32_t period_count;      // periods in the device buffer
    snd_pcm_format_t format;    // device sample format
    uint32_t (*now_ms)();       // monotonic milliseconds
    int verbose;                // debug lines on
    decode_alsa_state *st;      // whose IEC958 status follows the tracks
    bool *fifo_fault_reported;  // set while a broken control block has been reported
};

// The fill itself. `d` must be the record decode_audio points at (the track-boundary check
// works on it) and `storage` its decode FIFO storage.
void playback_fill(decode_record *d, uint8_t *storage, uint8_t *out, uint32_t frames,
                   uint32_t remaining, const playback_fill_env &env);

// True when a copy of the decode FIFO's control block can be read from safely: the expected
// size and both offsets inside the storage on whole frames.
bool playback_fifo_sane(const fifo_view &v);
