// SPDX-License-Identifier: MIT
#include "progress_line.h"

#include <stdio.h>

namespace {

// m:ss.t of `frames` at `rate`.
std::string clock_text(uint64_t frames, uint32_t rate) {
    const uint64_t tenths = rate != 0 ? frames * 10 / rate : 0;
    char buf[32];
    snprintf(buf, sizeof buf, "%llu:%02llu.%llu", static_cast<unsigned long long>(tenths / 600),
             static_cast<unsigned long long>(tenths / 10 % 60),
             static_cast<unsigned long long>(tenths % 10));
    return buf;
}

// `width` cells, `part` of `whole` of them filled (all of them when part exceeds whole).
std::string bar(uint64_t part, uint64_t whole, unsigned width) {
    const uint64_t filled = whole == 0 ? 0 : (part >= whole ? width : part * width / whole);
    return std::string(filled, '#') + std::string(width - filled, '-');
}

}  // namespace

std::string progress_line(const progress_view &v, bool terminal, unsigned columns) {
    char buf[256];
    if (!terminal) {
        const uint64_t ms = v.rate != 0 ? v.played_frames * 1000 / v.rate : 0;
        snprintf(buf, sizeof buf, "track %zu/%zu  %3llu:%02llu.%03llu  %6u Hz  %s%s\n", v.track,
                 v.tracks, static_cast<unsigned long long>(ms / 60000),
                 static_cast<unsigned long long>(ms / 1000 % 60),
                 static_cast<unsigned long long>(ms % 1000), v.rate,
                 v.playing ? "playing" : "waiting", v.underrun ? "  UNDERRUN" : "");
        return buf;
    }
    const unsigned fill_percent =
        v.fifo_bytes == 0
            ? 0
            : static_cast<unsigned>(
                  (v.fifo_used_bytes >= v.fifo_bytes ? v.fifo_bytes : v.fifo_used_bytes) * 100 /
                  v.fifo_bytes);
    const std::string elapsed = clock_text(v.played_frames, v.rate);
    const std::string total = v.total_frames != 0 ? clock_text(v.total_frames, v.rate) : "?";
    const char *state = v.underrun ? "UNDERRUN" : (v.playing ? "playing" : "waiting");
    // Everything but the track's bar: "track 1/2 [", "] 0:01.2/0:03.0 ", "buffer [", 8 cells,
    // "] 100% ", the state.
    char head[32];
    snprintf(head, sizeof head, "track %zu/%zu [", v.track, v.tracks);
    char tail[96];
    snprintf(tail, sizeof tail, "] %s/%s  buffer [%s] %3u%%  %s", elapsed.c_str(), total.c_str(),
             bar(fill_percent, 100, 8).c_str(), fill_percent, state);
    const size_t fixed = std::string(head).size() + std::string(tail).size();
    // The track's bar takes what the terminal leaves, 10 to 40 cells, and the last columns stay
    // free; without room for it, the times, fill and state alone.
    if (columns >= fixed + 10 + PROGRESS_FREE_COLUMNS) {
        const size_t room = columns - fixed - PROGRESS_FREE_COLUMNS;
        const unsigned cells = room > 40 ? 40 : static_cast<unsigned>(room);
        const std::string track_bar = v.total_frames != 0
                                          ? bar(v.played_frames, v.total_frames, cells)
                                          : std::string(cells, '-');
        return "\r" + std::string(head) + track_bar + tail + "\x1b[K";
    }
    snprintf(buf, sizeof buf, "%zu/%zu %s/%s %u%% %s", v.track, v.tracks, elapsed.c_str(),
             total.c_str(), fill_percent, state);
    std::string line = buf;
    if (columns > PROGRESS_FREE_COLUMNS && line.size() > columns - PROGRESS_FREE_COLUMNS)
        line.resize(columns - PROGRESS_FREE_COLUMNS);
    return "\r" + line + "\x1b[K";
}

std::string progress_after_resize(unsigned cells, unsigned columns) {
    if (columns == 0 || cells <= columns)
        return "";
    // A row of `columns` cells for every full stretch before the cursor's row.
    const unsigned rows_above = (cells - 1) / columns;
    std::string out = "\r\x1b[K";
    for (unsigned i = 0; i < rows_above; ++i)
        out += "\x1b[A\r\x1b[K";
    return out;
}
