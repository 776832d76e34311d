// SPDX-License-Identifier: MIT
#pragma once
// The output loop's reopen decision and the playback open's rate, worked out from the rules the
// backend's manual gives for them, for the targets to compare the backend's answers with:
// - a rate word of 0 is no request: it never reopens, and an open reading it says "invalid
//   sample rate" and opens at 44,100 Hz;
// - a word above 768,000 Hz names no rate a device has: it is refused (said once), never
//   reopens, and an open reading it says so and stays at the rate it was asked for last
//   (44,100 Hz before any open);
// - any other word is a rate: it reopens when it differs from the rate the playback was last
//   asked for (not the one the device granted), and an open asks the device for it;
// - loopback runs when the player sets the loopback bit, the backend has a capture device and
//   the playback takes 16-bit samples; it runs the output at 44,100 Hz; otherwise the music
//   plays at its own word (loopback declined with a wider format);
// - a pass reopens when loopback should run and no capture is held, or runs while it should
//   not (a capture lost and tried again is held).

#include <stddef.h>
#include <stdint.h>

namespace fuzz {

constexpr uint32_t REFERENCE_HIGHEST_RATE = 768000;
constexpr uint32_t REFERENCE_LOOPBACK_BIT = 0x10;

// What an open's message about the word says.
enum class reference_rate_note { none, invalid, out_of_range };

struct reference_open {
    uint32_t rate;  // asked of the device
    reference_rate_note note;
};

// The open of a playback last asked for `before` (0: never opened) reading `word`.
inline reference_open reference_open_rate(uint32_t word, uint32_t before) {
    if (word > REFERENCE_HIGHEST_RATE)
        return {before == 0 ? 44100u : before, reference_rate_note::out_of_range};
    if (word == 0)
        return {44100, reference_rate_note::invalid};
    return {word, reference_rate_note::none};
}

// Whether loopback runs for this record and backend.
inline bool reference_loopback(uint32_t decode_state, bool capture_device, int sample_bits) {
    if (!capture_device || sample_bits != 16)
        return false;
    return (decode_state & REFERENCE_LOOPBACK_BIT) == REFERENCE_LOOPBACK_BIT;
}

// The word the playback open finds: 44,100 Hz when loopback runs, the player's otherwise.
inline uint32_t reference_open_word(uint32_t word, uint32_t decode_state, bool capture_device,
                                    int sample_bits) {
    return reference_loopback(decode_state, capture_device, sample_bits) ? 44100u : word;
}

struct reference_decision {
    bool reopen;
    uint32_t refused;
};

// A pass's decision on the record it leaves, for a playback last asked for `before`.
inline reference_decision reference_reopen(uint32_t word, uint32_t decode_state, uint32_t before,
                                           bool capture_device, int sample_bits,
                                           bool capture_held) {
    const bool loopback_change =
        reference_loopback(decode_state, capture_device, sample_bits) != capture_held;
    if (word > REFERENCE_HIGHEST_RATE)
        return {loopback_change, word};
    const bool new_rate = word != 0 && word != before;
    return {new_rate || loopback_change, 0};
}

// Whether `granted` is a rate a card offering `rates` may grant for `asked`: the rate asked
// when the card has it, otherwise one of the two next to it (the card's nearest below or above
// it, its lowest below them all, its highest above them all). ALSA's choice between the two is
// not always the nearer one: a rate above the card's second-highest gets its highest.
inline bool reference_neighbour(uint32_t asked, uint32_t granted, const uint32_t *rates,
                                size_t count) {
    bool listed = false;
    for (size_t i = 0; i < count; ++i) {
        if (rates[i] == asked && granted != asked)
            return false;
        if (rates[i] == granted)
            listed = true;
        const uint32_t low = granted < asked ? granted : asked;
        const uint32_t high = granted < asked ? asked : granted;
        if (rates[i] > low && rates[i] < high)
            return false;
    }
    return listed;
}

}  // namespace fuzz
