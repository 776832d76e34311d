#pragma once
// The player's progress line: on a terminal a bar of the current track's elapsed time
// against its length with the decode FIFO's fill level, redrawn in place; elsewhere (a file,
// a pipe) the plain text line.

#include <stddef.h>
#include <stdint.h>

#include <string>

struct progress_view {
    size_t track = 1;  // 1-based
    size_t tracks = 1;
    uint64_t played_frames = 0;    // of the current track, as the backend reports them
    uint64_t total_frames = 0;     // the track's length; 0 when not known
    uint32_t rate = 44100;         // the track's rate
    uint64_t fifo_used_bytes = 0;  // decoded audio waiting in the FIFO
    uint64_t fifo_bytes = 1;       // the FIFO's capacity
    bool playing = false;
    bool underrun = false;
};

// The text to print, beginning with a carriage return. `terminal`: the bar form, sized to fit
// `columns` (cleared to the end of the line); otherwise the plain line.
std::string progress_line(const progress_view &v, bool terminal, unsigned columns);
