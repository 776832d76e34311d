// SPDX-License-Identifier: MIT
#pragma once
// Sources of decoded audio: files through libsndfile and generated signals, all delivered as
// the decode FIFO's frames (signed 32-bit stereo, full scale).

#include <sndfile.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "player_options.h"

struct track_reader {
    track_plan plan;
    SNDFILE *file = nullptr;
    int channels = 2;
    uint32_t rate = 44100;
    uint64_t total_frames = 0;  // as far as known (a file's header may not say)
    uint64_t position = 0;      // frames delivered so far
    std::vector<int> scratch;
    SNDFILE *dump = nullptr;  // --write-wav copy of what is delivered
};

// Opens the source of plan; on failure fills err.
bool track_open(const track_plan &plan, track_reader &reader, std::string &err);

// Also write everything delivered to path as a 32-bit stereo WAV at the track's rate.
bool track_dump_to(track_reader &reader, const std::string &path, std::string &err);

// Delivers up to `frames` frames (left, right) at out; 0 at the end of the track.
size_t track_read(track_reader &reader, int32_t *out, size_t frames);

void track_close(track_reader &reader);
