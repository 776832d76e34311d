// SPDX-License-Identifier: MIT
#pragma once
// The soak's scenarios: random playlists drawn from a seed and an index, so that any scenario
// of a long run can be played again by itself. A scenario is what the player is asked to play
// (tracks of the counting signal at 44,100 or 48,000 Hz, gains, fades, silence, a skip,
// autostart, an effect, capture loopback switched on and off) and what the card does to it
// (one fault at a frame position).

#include <stdint.h>

#include <string>
#include <vector>

#include "support/e2e_support.h"

namespace soak {

struct track {
    uint32_t rate = 44100;
    uint32_t frames = 0;
    uint32_t start = 0;    // the counting signal's first value
    uint32_t fade_ms = 0;  // a fade-out at its end, 0 for none
};

enum class fault { none, xrun, suspend, short_write, stall, pollerr };

struct scenario {
    uint64_t seed = 0;
    uint64_t index = 0;
    std::vector<track> tracks;
    e2e::fmt format = e2e::fmt::s16;
    std::string access = "mmap";
    int32_t lgain = 0x10000, rgain = 0x10000;
    uint32_t silence_ms = 0;   // --silence-ms
    uint32_t skip_frames = 0;  // --skip, in frames of the first track
    uint32_t autostart = 0;    // --autostart TENTHS, 0 for none
    uint32_t start_at_ms = 0;  // --start-at with autostart
    bool effect = false;       // one effect of effect_samples() at effect_ms
    uint32_t effect_ms = 0;
    int32_t effect_gain = 0x10000;
    bool loopback = false;  // on at loopback_on_ms, off at loopback_off_ms
    uint32_t loopback_on_ms = 0, loopback_off_ms = 0;
    int32_t capture_gain = 0x10000;
    fault card_fault = fault::none;
    uint32_t fault_at = 0;  // frames since the open
    uint32_t stall_ms = 0;

    // What it plays, in seconds of audio.
    double audio_seconds() const;
    // One line that names every choice.
    std::string describe() const;
    // The player's options before "--" (tracks included; the effect file at effect_path).
    std::vector<std::string> player_args(const std::string &effect_path) const;
    // The card's settings.
    std::string card_settings() const;
    bool needs_capture() const { return loopback; }
};

// The scenario `index` of the run with `seed`.
scenario generate(uint64_t seed, uint64_t index);

// The effect's samples: loud and never small, so that every frame it touches shows it.
std::vector<int16_t> effect_samples();

const char *fault_name(fault f);

}  // namespace soak
