// SPDX-License-Identifier: MIT
// The player's progress line: the bar form for a terminal (track bar, elapsed and total time,
// buffer fill) and the plain line elsewhere.

#include "progress_line.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

progress_view view(uint32_t played, uint32_t total, uint32_t fifo_used) {
    progress_view v;
    v.track = 2;
    v.tracks = 3;
    v.played_frames = played;
    v.total_frames = total;
    v.rate = 48000;
    v.fifo_used_bytes = fifo_used;
    v.fifo_bytes = 1000;
    v.playing = true;
    return v;
}

size_t count(const std::string &s, char c) {
    size_t n = 0;
    for (char x : s)
        n += x == c;
    return n;
}

struct BarCase {
    const char *name;
    uint32_t played, total,
        fifo_used;       // 32-bit, so that ARM passes a case as it did before GCC 7.1
    const char *times;   // elapsed/total as shown
    const char *buffer;  // the buffer gauge and its percentage
    size_t track_cells;  // '#' cells of the track's bar (of 40)
};

void PrintTo(const BarCase &c, std::ostream *os) {
    *os << c.name;
}

class ProgressBar : public ::testing::TestWithParam<BarCase> {};

TEST_P(ProgressBar, ShowsElapsedTotalAndFill) {
    const BarCase &c = GetParam();
    const std::string line = progress_line(view(c.played, c.total, c.fifo_used), true, 120);
    EXPECT_EQ(line.rfind("\rtrack 2/3 [", 0), 0u) << line;
    EXPECT_NE(line.find(c.times), std::string::npos) << line;
    EXPECT_NE(line.find(c.buffer), std::string::npos) << line;
    const size_t open = line.find('[') + 1;
    const std::string track_bar = line.substr(open, line.find(']') - open);
    EXPECT_EQ(track_bar.size(), 40u) << line;
    EXPECT_EQ(count(track_bar, '#'), c.track_cells) << line;
    EXPECT_EQ(line.substr(line.size() - 3), "\x1b[K");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressBar,
    ::testing::Values(
        BarCase{"Start", 0, 144000, 0, "] 0:00.0/0:03.0 ", "[--------]   0%", 0},
        BarCase{"Half", 72000, 144000, 500, "] 0:01.5/0:03.0 ", "[####----]  50%", 20},
        BarCase{"End", 144000, 144000, 1000, "] 0:03.0/0:03.0 ", "[########] 100%", 40},
        // The backend's count runs past the track's end while the tail plays.
        BarCase{"PastTheEnd", 150000, 144000, 2000, "] 0:03.1/0:03.0 ", "[########] 100%", 40},
        BarCase{"LengthUnknown", 96000, 0, 250, "] 0:02.0/? ", "[##------]  25%", 0},
        BarCase{"Minutes", 48000 * 125, 48000 * 600, 0, "] 2:05.0/10:00.0 ", "0%", 8}),
    [](const auto &info) { return std::string(info.param.name); });

// The line stays off the last columns (a wrapped line is not redrawn in place, and the "^C" a
// terminal echoes after it must fit in the row): the bar shrinks, and without room for it the
// line keeps the times, fill and state.
TEST(ProgressLine, FitsTheTerminalWidth) {
    for (unsigned columns : {200u, 100u, 75u, 60u, 30u, 12u}) {
        const std::string line = progress_line(view(1, 2, 0), true, columns);
        const size_t shown = line.size() - 1 - 3;  // less \r and the clearing sequence
        EXPECT_LE(shown + PROGRESS_FREE_COLUMNS, columns) << columns << ": " << line;
    }
    EXPECT_EQ(progress_line(view(72000, 144000, 500), true, 60),
              "\r2/3 0:01.5/0:03.0 50% playing\x1b[K");
    EXPECT_EQ(progress_line(view(72000, 144000, 500), true, 200).find("[####################"),
              11u);
}

TEST(ProgressLine, PlainTextWhenNotATerminal) {
    progress_view v = view(72000, 144000, 500);
    v.underrun = true;
    EXPECT_EQ(progress_line(v, false, 80), "track 2/3    0:01.500   48000 Hz  playing  UNDERRUN\n");
    v.underrun = false;
    v.playing = false;
    EXPECT_EQ(progress_line(v, false, 80), "track 2/3    0:01.500   48000 Hz  waiting\n");
}

// After a resize: a bar that fits the new width needs nothing; a wider one, rewrapped over
// several rows with the cursor on the last, is cleared from its first row.
TEST(ProgressLine, ResizeClearsTheRowsARewrappedBarTakes) {
    struct resize_case {
        unsigned cells, columns;
        std::string out;
    };
    const std::string clear = "\r\x1b[K";
    const std::string up = "\x1b[A" + clear;
    const resize_case cases[] = {
        {60, 80, ""},
        {80, 80, ""},
        {81, 80, clear + up},
        {100, 50, clear + up},
        {101, 50, clear + up + up},
        {77, 20, clear + up + up + up},
        {10, 0, ""},
    };
    for (const resize_case &c : cases)
        EXPECT_EQ(progress_after_resize(c.cells, c.columns), c.out) << c.cells << " " << c.columns;
}

}  // namespace
