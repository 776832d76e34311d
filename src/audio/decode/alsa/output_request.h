// SPDX-License-Identifier: MIT
#pragma once
// What the shared record asks of the output, read by the one set of rules that the output loop
// and the playback open go by: the rate a playback open asks the device for, whether the
// capture is looped through, and whether the record a pass leaves asks for the devices to be
// opened again. Pure functions of the words they are given: no device, no lock, no message.

#include <stdint.h>

// The highest rate any device can be asked for: a request above it (or 0) names no rate a
// device could have, and is not acted on.
constexpr uint32_t PCM_RATE_MAX = 768000;

bool pcm_rate_acceptable(uint32_t rate);

// What a value of set_sample_rate asks of a playback open, measured against `opened_for`, the
// rate the last successful playback open asked for (0 before the first).
struct pcm_rate_request {
    enum kind_t {
        asked,         // a rate a device can have: `rate` is it
        unset,         // 0: `rate` is 44,100 Hz
        out_of_range,  // no device has it: `rate` is the one asked for last (44,100 Hz before any)
    };
    kind_t kind;
    uint32_t rate;  // what an open at this request opens at
};
pcm_rate_request output_rate_request(uint32_t set_sample_rate, uint32_t opened_for);

// The rate the output stays at when the record's word cannot be acted on (out of range, or
// not readable): the one the last playback open asked for, 44,100 Hz before any.
uint32_t output_kept_rate(uint32_t opened_for);

// Whether the request is acted on by a reopen: a rate a device can have, other than the one
// the playback was last opened for.
bool output_rate_changes(uint32_t set_sample_rate, uint32_t opened_for);

// How the record's loopback bit is met by a backend with or without a capture device, whose
// playback takes samples of `sample_bits` (as snd_pcm_format_width gives them).
enum class output_loopback {
    off,       // not asked for, or asked for without a capture device: the music plays
    capture,   // the capture is looped through, the output at 44,100 Hz
    declined,  // asked for, but captured frames play as 16-bit samples only: the music plays
};
output_loopback output_loopback_for(uint32_t decode_state, bool capture_device, int sample_bits);

// The rate word a playback open for `loopback` finds: 44,100 Hz written over the player's word
// when the capture is looped through, the player's own word otherwise.
uint32_t output_open_rate_word(output_loopback loopback, uint32_t set_sample_rate);

// A playback open for the capture that took a format the capture cannot feed: loopback is
// declined after all, the music's rate word (`music_rate`, as the open step found it) is
// written back, and the playback is opened again when that word is acted on against the rate
// the open just asked for.
bool output_reopen_after_decline(uint32_t music_rate, uint32_t opened_for);

// What the output is now, as a pass's reopen decision measures the record against it.
struct output_opened {
    uint32_t rate = 0;            // the rate the playback was last asked for; 0 before any open
    bool capture_device = false;  // the backend was given one
    int sample_bits = 16;         // of the playback's format
    bool capture = false;         // looped through: a capture PCM open, or lost and tried again
};

// The decision a pass takes on the record it leaves.
struct output_reopen {
    bool reopen;            // the devices are opened again after the period
    uint32_t refused_rate;  // a request no device can meet (not acted on, reported), or 0
};
output_reopen output_reopen_decision(uint32_t set_sample_rate, uint32_t decode_state,
                                     const output_opened &now);
