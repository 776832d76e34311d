// SPDX-License-Identifier: MIT
#pragma once
// The player's progress line: on a terminal a bar of the current track's elapsed time
// against its length with the decode FIFO's fill level, redrawn in place; elsewhere (a file,
// a pipe) the plain text line, one line per update.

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

// Columns a terminal's bar leaves free at the end of the line: the cursor never reaches the
// last column, and the "^C" a terminal echoes after it fits in the row.
constexpr unsigned PROGRESS_FREE_COLUMNS = 3;

// The text to print. `terminal`: the bar form, beginning with a carriage return, sized to fit
// `columns` and cleared to the end of the line; otherwise the plain line ending in a newline.
std::string progress_line(const progress_view &v, bool terminal, unsigned columns);

// What a terminal needs before the next bar after a resize: the last bar took `cells`
// columns and the terminal now has `columns`. A narrower terminal that rewraps its lines has
// spread the last bar over several rows, with the cursor on the last; the text goes back to
// the first of them and clears them.
std::string progress_after_resize(unsigned cells, unsigned columns);
