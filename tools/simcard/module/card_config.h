// SPDX-License-Identifier: MIT
// Settings of one simulated card, read from the card directory's card.conf and from the
// OPTS argument of the device name (OPTS wins).
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simcard {

// A frame position at which a fault fires; "never" when not configured.
inline constexpr uint64_t never = UINT64_MAX;

struct card_config {
    std::string dir;
    std::vector<unsigned> formats;  // snd_pcm_format_t values
    std::vector<unsigned> access;   // snd_pcm_access_t values
    std::vector<unsigned> rates;
    unsigned channels_min = 2, channels_max = 2;
    unsigned periods_min = 2, periods_max = 32;
    unsigned period_bytes_min = 64, period_bytes_max = 256 * 1024;
    unsigned buffer_bytes_min = 256, buffer_bytes_max = 2 * 1024 * 1024;
    double speed = 1.0;
    bool resume = true;
    bool iec958 = true;
    // The recording holds what was heard, in step with the pointer, instead of every frame
    // written (record=heard).
    bool record_heard = false;
    int open_error = 0;      // positive errno, or 0
    int ctl_open_error = 0;  // positive errno, or 0
    int close_error = 0;     // positive errno the PCM close reports, or 0
    std::string recording = "recording.raw";
    std::string events = "events.log";
    std::string iec958_file = "iec958";
    std::string capture_file;  // empty: the built-in signal
    // Playback: when set, the times of every wake-up and of the transfer that follows it are
    // kept in memory and written to this file at close (nothing is written while it plays).
    std::string timing_file;
    uint64_t xrun_at = never, suspend_at = never, short_at = never, disconnect_at = never,
             pollerr_at = never, stall_at = never;
    long stall_ms = -1;  // how long a positional stall lasts; -1: for ever
    // Random answers within what a device may give (uneven pointer steps, a rare leap of the
    // pointer, short transfers, a delay with a latency added), drawn from this seed; 0: off.
    uint64_t answers_seed = 0;

    std::string path(const std::string &name) const;
};

// Fills cfg from DIR/card.conf and then opts ("key=value" separated by ';' or blanks).
// Returns 0 or a negative errno; *error gets a readable reason.
int card_config_load(card_config &cfg, const std::string &dir, const std::string &opts,
                     std::string *error);

// Reads the DIR and OPTS arguments of a plugin definition.
int card_config_args(snd_config_t *conf, std::string &dir, std::string &opts);

// What every plugin open starts with: the DIR and OPTS arguments, then the card's settings
// from them into cfg, a failure of the settings reported through SNDERR. Returns 0 or a
// negative errno.
int card_config_open(snd_config_t *conf, card_config &cfg);

const char *format_label(snd_pcm_format_t format);
const char *access_label(snd_pcm_access_t access);

}  // namespace simcard
