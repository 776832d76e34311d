// SPDX-License-Identifier: MIT
#pragma once
// The player's command line: the playlist, the control fields to set, the timed events and
// the backend's own command line.

#include <stdint.h>

#include <string>
#include <vector>

enum class track_kind { file, tone, ramp, silence };

struct track_plan {
    track_kind kind = track_kind::silence;
    std::string path;         // file
    double frequency = 0;     // tone, Hz
    double amplitude = 0.5;   // tone, fraction of full scale
    uint32_t rate = 44100;    // generated tracks, Hz
    uint64_t frames = 0;      // generated tracks
    uint32_t ramp_start = 0;  // ramp: value of n at the first frame
    bool copyright = false;
    uint32_t fade_ms = 0;  // 0: no fade-out before the track's end
    bool hold = false;     // let the backend run dry before this track, then wait hold_ms
    uint32_t hold_ms = 0;
};

struct effect_event {
    uint32_t at_ms = 0;      // audio ms after playback began
    std::string source;      // file path, or beep:FREQ:LEN_MS[:AMP]
    int32_t gain = 0x10000;  // 16.16, written to effect_gain when the effect starts
    bool own_gain = false;   // given with the effect; else --effect-gain's, wherever it stands
};

struct loopback_event {
    uint32_t at_ms = 0;
    bool on = false;
    bool at_start = false;  // "start": in the record before the backend starts
};

struct player_config {
    std::vector<track_plan> tracks;
    std::vector<effect_event> effects;
    std::vector<loopback_event> loopbacks;

    int32_t lgain = 0x10000;
    int32_t rgain = 0x10000;
    int32_t capture_lgain = 0x10000;
    int32_t capture_rgain = 0x10000;
    int32_t effect_gain = 0x10000;

    bool autostart = false;
    uint32_t output_threshold = 0;  // tenths of a second
    bool start_at = false;
    uint32_t start_at_rel_ms = 0;  // from the moment the autostart is armed
    uint32_t add_silence_ms = 0;
    uint32_t skip_bytes = 0;
    uint32_t skip_ms = 0;
    bool gapless = false;
    uint32_t tail_ms = 1000;
    uint32_t prefill_ms = 2000;
    double speed = 1.0;

    std::string backend_path;  // empty: look next to the player, then on PATH
    std::string backend_log;   // empty: the backend shares the player's stdout
    std::vector<std::string> backend_args;
    uint32_t backend_flags = 0;  // the -f value found in backend_args

    uint32_t ready_timeout_ms = 10000;
    uint32_t drain_timeout_ms = 0;  // 0: the playlist's length with its holds / speed + 10 s
    uint32_t exit_timeout_ms = 10000;
    int progress = -1;  // -1: when stdout is a terminal
    bool verbose = false;
    bool lock_stats = false;  // report how long the feeding loop held the decode FIFO lock
    std::string wav_prefix;
    int32_t crash_after_ms = -1;
};

// Parses argv into cfg. Returns 0 to go on, 1 after --help, or -1 after printing an error.
int player_parse_options(int argc, char **argv, player_config &cfg);

// Reads a gain: a decimal factor ("0.5", "1") or a raw 16.16 value with a 0x prefix.
bool player_parse_gain(const char *text, int32_t &gain);

// Reads a duration "1.5" (seconds) or "4096f" (frames) at rate into frames.
bool player_parse_duration(const char *text, uint32_t rate, uint64_t &frames);
