#pragma once
// The backend's process-global state: the command-line settings and the ALSA handles.

#include <alsa/asoundlib.h>
#include <stdint.h>
#include <sys/types.h>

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
    snd_pcm_format_t format;
    int32_t period_size;  // frames, of the PCM configured last
    snd_hctl_t *hctl;
    snd_hctl_elem_t *iec958_elem;  // belongs to hctl
    uint32_t rate;                 // requested at the last successful playback open
    uint8_t *capture_buf;
    int32_t capture_buf_size;
    pid_t parent_pid;
    uint8_t use_mmap;
};

extern decode_alsa_state state;
extern int verbose;
extern snd_output_t *alsa_output;
