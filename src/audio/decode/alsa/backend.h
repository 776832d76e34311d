// SPDX-License-Identifier: MIT
#pragma once
// The backend's process-global state: the command-line settings and the ALSA handles.

#include <alsa/asoundlib.h>
#include <stdint.h>
#include <sys/types.h>

#include "audio/decode/track_resampler.h"

// Bits of state.flags (option -f).
constexpr uint32_t FLAG_STREAM_PLAYBACK = 0x1;  // play the decode FIFO
constexpr uint32_t FLAG_STREAM_EFFECTS = 0x2;   // mix sound effects
constexpr uint32_t FLAG_STREAM_NOISE = 0x4;     // add test noise

struct decode_alsa_state {
    char *playback_device;  // the command-line argument itself
    char *capture_device;   // null when absent
    uint32_t flags;
    uint32_t buffer_time;   // microseconds
    uint32_t period_count;  // requested, then what the device accepted
    snd_pcm_t *playback_pcm;
    snd_pcm_t *capture_pcm;
    snd_pcm_format_t format;  // what the last playback open took, and what the next one tries first
    int32_t period_size;      // frames, of the PCM configured last
    snd_hctl_t *hctl;
    snd_hctl_elem_t *iec958_elem;  // belongs to hctl
    uint32_t rate;                 // granted by the device at the last successful playback open
    uint8_t *capture_buf;
    int32_t capture_buf_size;
    pid_t parent_pid;  // the player, probed with signal 0
    uint8_t use_mmap;
    // What the last successful playback open asked for. Requests are compared with this
    // rather than with `rate`: a device that grants a neighbouring rate must not be reopened
    // for the same request over and over.
    uint32_t requested_rate;
    // What -s asked for: the head of the chain of formats a playback open falls back through.
    // Unknown when only `format` was set, which then heads the chain.
    snd_pcm_format_t requested_format = SND_PCM_FORMAT_UNKNOWN;
    // The format last reported as the one the device took, so that it is reported once.
    snd_pcm_format_t format_reported = SND_PCM_FORMAT_UNKNOWN;
    // parent_pid is this process's own parent, noted first thing at start-up: a parent other
    // than that one means the player is gone and this process has been adopted.
    uint8_t parent_is_ppid;
};

extern decode_alsa_state state;
// The decode stream's rate converter while the playback device plays at another rate than the
// one asked for (pcm_open makes it); inactive otherwise.
extern track_resampler playback_resampler;
extern int verbose;
extern snd_output_t *alsa_output;
