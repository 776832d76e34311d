// SPDX-License-Identifier: MIT
#pragma once
// A simulated card plus one run of the player against it, with the card's recording split by
// its hw_params events.

#include <simcard/testlib.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {

// Card settings most tests use: the formats and access types given, 44,100 and 48,000 Hz,
// ten times faster than real time (10 ms of wall time per 100 ms buffer).
std::string card_settings(const std::string &formats, const std::string &access,
                          const std::string &extra = "");

struct opened_segment {
    uint32_t rate = 0;
    fmt format = fmt::s16;
    std::string access;
    size_t period = 0;  // frames
    size_t buffer = 0;  // frames: the device ring
    size_t offset = 0;  // bytes into the recording
    size_t end = 0;     // bytes, the next segment's offset or the recording's end
};

struct scenario_run {
    run_result result;
    std::vector<uint8_t> recording;
    std::vector<opened_segment> segments;  // one per playback hw_params
    std::string events;
    std::string log() const { return result.backend_log; }
    // The player's output, the backend's log and the card's events, for a failure message.
    std::string context() const;
    // The bytes of segment n.
    std::vector<uint8_t> segment_bytes(size_t n) const;
};

// Backend options for the card: -v -d DEVICE -b 100000 -p 4 -f FLAGS [-s 24].
std::vector<std::string> backend_options(const simcard::card &card, bool s24 = false,
                                         const std::string &flags = "1");
// The same with -s SIZE (none when SIZE is empty).
std::vector<std::string> backend_options_sized(const simcard::card &card, const std::string &size,
                                               const std::string &flags = "1");

scenario_run run_on_card(const simcard::card &card, const std::vector<std::string> &player_args,
                         const std::vector<std::string> &backend_args);

// The pass sizes that produced the recording from frame `first` (an index into the whole
// recording, at the start of a pass) onward. Each segment is made of whole periods; with mmap
// access a period splits into two passes where it crosses the end of the device ring.
std::vector<size_t> chunks_from(const scenario_run &run, size_t first);

fmt format_from_label(const std::string &label);

// The card's captured frames [first, first + n) as capture loopback plays them in S16_LE:
// the low 16 bits of each sample times its channel's capture gain (16.16).
std::vector<uint8_t> gained_capture(uint64_t first, size_t n, int32_t lgain, int32_t rgain);

}  // namespace e2e
