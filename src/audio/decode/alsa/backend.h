// SPDX-License-Identifier: MIT
#pragma once
// The backend's state, in three parts handed down to the code that needs them: what the
// command line asked for (parsed once, never changed), the device the output plays on (what
// its opens were granted), and what the loop's helpers keep between periods. main owns the
// one backend object; the log's settings (verbose, alsa_output) stay process-wide.

#include <alsa/asoundlib.h>
#include <stdint.h>
#include <sys/types.h>

#include "audio/decode/audio_helper.h"
#include "audio/decode/sample_kernels.h"
#include "audio/decode/track_resampler.h"

// Bits of backend_config::flags (option -f).
constexpr uint32_t FLAG_STREAM_PLAYBACK = 0x1;  // play the decode FIFO
constexpr uint32_t FLAG_STREAM_EFFECTS = 0x2;   // mix sound effects
constexpr uint32_t FLAG_STREAM_NOISE = 0x4;     // add test noise

// What the command line asked for.
struct backend_config {
    char *playback_device = nullptr;  // the command-line argument itself
    char *capture_device = nullptr;   // null when absent
    uint32_t flags = 0;
    uint32_t buffer_time = 0;   // microseconds
    uint32_t period_count = 0;  // asked for; output_device::period_count is what was accepted
    // What -s asked for: the head of the chain of formats a playback open falls back through.
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    pid_t parent_pid = 0;  // the player, probed with signal 0
    // parent_pid is this process's own parent, noted first thing at start-up: a parent other
    // than that one means the player is gone and this process has been adopted.
    bool parent_is_ppid = false;
};

// The device the output plays on: the open PCMs and what their opens were granted. It
// outlives each open: a reopen starts from what the last one settled (the format taken, the
// period count accepted).
struct output_device {
    output_device() = default;
    explicit output_device(const backend_config &config)
        : format(config.format), period_count(config.period_count) {}

    snd_pcm_t *playback_pcm = nullptr;
    snd_pcm_t *capture_pcm = nullptr;
    // What the last playback open took, and what the next one tries first.
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    int32_t period_size = 0;    // frames, of the PCM configured last
    uint32_t period_count = 0;  // what the device accepted, asked for again at the next open
    snd_hctl_t *hctl = nullptr;
    snd_hctl_elem_t *iec958_elem = nullptr;  // belongs to hctl
    uint32_t rate = 0;  // granted by the device at the last successful playback open
    // What the last successful playback open asked for. Requests are compared with this
    // rather than with `rate`: a device that grants a neighbouring rate must not be reopened
    // for the same request over and over.
    uint32_t requested_rate = 0;
    bool use_mmap = false;
    // The format last reported as the one the device took, so that it is reported once.
    snd_pcm_format_t format_reported = SND_PCM_FORMAT_UNKNOWN;
    // The sample kernels of the format taken, bound at each successful playback open from the
    // process's choice (sample_kernels), so that the passes call them without a lookup.
    sample_kernel_set kernels;
    // The decode stream's rate converter while the device plays at another rate than the one
    // asked for (pcm_open makes it); inactive otherwise.
    track_resampler resampler;
    // The conversion last reported, so that reopens at the same rates say it once: the rate
    // asked for, the rate granted. Zero while the device plays the rate asked for.
    uint32_t resampling_reported[2] = {0, 0};
    // The effects mixer's state: its resampler, tuned by each playback open that streams
    // effects, and its scratch.
    effects_mixer effects;
};

// What capture loopback keeps between its reads.
struct capture_state {
    uint8_t *buf = nullptr;        // the capture period buffer, in the playback's frames; owned
    int32_t buf_size = 0;          // bytes
    bool buffer_reported = false;  // a failed growth has been reported
    bool stall_reported = false;   // since the capture last delivered
    bool gone = false;             // the last read found the capture device gone
};

extern int verbose;
extern snd_output_t *alsa_output;
