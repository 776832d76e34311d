// SPDX-License-Identifier: MIT
#pragma once
// The soak's scenarios: random playlists drawn from a seed and an index, so that any scenario
// of a long run can be played again by itself. A scenario is what the player is asked to play
// (tracks of the counting signal at 44,100 or 48,000 Hz, gains, fades, silence, a skip,
// autostart, an effect, capture loopback switched on and off, test noise), how the backend is
// set up (its buffer and period count, the format asked for), what the card offers (a format,
// its rates: without the tracks' rate the backend resamples) and what the card does to it (up
// to two faults: at a frame position, or the card unplugged, refusing to start or to open for
// a while, and in a share of them its random answers).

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

enum class fault {
    none,
    xrun,
    suspend,
    short_write,
    stall,
    pollerr,
    disconnect,    // the open stream gone for good (the card stays), once
    unplug,        // the card unplugged for `ms` of wall time from a frame position
    refuse_start,  // starts refused for `ms` of wall time from a frame position
};

// One fault the scenario orders.
struct card_fault {
    fault kind = fault::none;
    uint32_t at = 0;              // frames since the open (positional faults), or frames recorded
    uint32_t ms = 0;              // how long a stall, an unplug or refused starts last (wall time)
    uint32_t refuse_open_ms = 0;  // unplug: opens refused for this long after it is plugged back
    // Whether the fault is set in the card's settings (else the soak sets it off itself).
    bool positional() const {
        return kind != fault::disconnect && kind != fault::unplug && kind != fault::refuse_start;
    }
    // Whether the fault may lose audio once it fired (a short transfer, refused starts don't).
    bool lossy() const { return kind != fault::short_write && kind != fault::refuse_start; }
};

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
    bool noise = false;              // the backend's test noise (flag 0x4)
    uint32_t buffer_us = 100000;     // -b
    uint32_t periods = 4;            // -p
    uint32_t card_rate = 0;          // the card's only rate (the tracks' resampled to it), 0: both
    double speed = 10;               // the card's clock, times real time
    std::vector<card_fault> faults;  // in the order of their positions, of different kinds
    // The card's random answers (uneven pointer steps, jumps of its pointer, short transfers,
    // a latency in its delay) drawn from this seed; 0: off.
    uint64_t answers_seed = 0;

    bool resampled() const { return card_rate != 0; }
    // The backend's options besides the device (-b, -p, -f, -s).
    std::vector<std::string> backend_args() const;

    // What it plays, in seconds of audio.
    double audio_seconds() const;
    // One line that names every choice.
    std::string describe() const;
    // The player's options before "--" (tracks included; the effect file at effect_path).
    std::vector<std::string> player_args(const std::string &effect_path) const;
    // The card's settings.
    std::string card_settings() const;
    bool needs_capture() const { return loopback; }
    bool has_fault(fault f) const;
};

// The scenario `index` of the run with `seed`.
scenario generate(uint64_t seed, uint64_t index);

// The effect's samples: loud and never small, so that every frame it touches shows it.
std::vector<int16_t> effect_samples();

const char *fault_name(fault f);
// The name of format f as the card's settings and events give it.
const char *format_name(e2e::fmt f);

}  // namespace soak
