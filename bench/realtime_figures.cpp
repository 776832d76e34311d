// SPDX-License-Identifier: MIT
// The figures of bench/realtime_load.sh: the audio its runs play, the processor time the
// hypervisor took, and each run's row of the table from what the run left in its card
// directory. Reads files and prints; runs nothing.
//
//   vexo_bench_realtime_figures tone RATE FRAMES      raw 16-bit stereo on stdout
//   vexo_bench_realtime_figures steal                 steal time of all processors, ms
//   vexo_bench_realtime_figures header                the table's two heading lines
//   vexo_bench_realtime_figures row CARD_DIR STALLS   one run's row
//
// A row reads CARD_DIR/meta (lines: buffer ms, program, priority, start and end in wall-clock
// seconds, steal ms, player lock), the card's events.log and timing.log, and the wake probe's
// stall log STALLS.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *ROW_FORMAT = "%-6s %-10s %-9s %9s %10s %6s %6s %7s %7s %19s %19s %s\n";

void print_row(const std::vector<std::string> &f) {
    printf(ROW_FORMAT, f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(), f[4].c_str(),
           f[5].c_str(), f[6].c_str(), f[7].c_str(), f[8].c_str(), f[9].c_str(), f[10].c_str(),
           f[11].c_str());
}

std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; in >> f;) {
        out.push_back(f);
    }
    return out;
}

// A field as a number, as the shell's tools read one: what it begins with, 0 when missing.
double number(const std::vector<std::string> &f, size_t i) {
    return i < f.size() ? strtod(f[i].c_str(), nullptr) : 0.0;
}

bool comment(const std::string &line) {
    return !line.empty() && line[0] == '#';
}

std::string format(const char *fmt, auto... values) {
    char buf[128];
    snprintf(buf, sizeof buf, fmt, values...);
    return buf;
}

// The tone the player's --tone plays: 440 Hz at 0.3 of full scale, the same on both channels.
int write_tone(long rate, long frames) {
    std::vector<int16_t> block;
    for (long k = 0; k < frames; k += 4096) {
        block.clear();
        for (long i = k; i < std::min(k + 4096, frames); i++) {
            double phase =
                2 * std::numbers::pi * 440 * static_cast<double>(i) / static_cast<double>(rate);
            auto v = static_cast<int16_t>(static_cast<int>(0.3 * 32767 * std::sin(phase)));
            block.push_back(v);
            block.push_back(v);
        }
        // The samples in little-endian order, as the machines this runs on keep them.
        if (fwrite(block.data(), sizeof(int16_t), block.size(), stdout) != block.size()) {
            return 1;
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

int print_steal() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        auto f = fields(line);
        if (!f.empty() && f[0] == "cpu") {
            double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
            printf("%lld\n", static_cast<long long>(number(f, 8) * 1000 / hz));
            return 0;
        }
    }
    fprintf(stderr, "realtime_figures: no processor times in /proc/stat\n");
    return 1;
}

// "median/p99/max" in microseconds of one column (ns) of the card's timing file; "- - -"
// when it has no samples.
std::string distribution(const std::vector<std::string> &timing, size_t column) {
    std::vector<double> v;
    for (const auto &line : timing) {
        if (!comment(line)) {
            v.push_back(number(fields(line), column));
        }
    }
    if (v.empty()) {
        return "- - -";
    }
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    auto p = static_cast<size_t>(static_cast<double>(n) * 0.99 + 0.999999);
    p = std::clamp<size_t>(p, 1, n);
    return format("%.0f/%.0f/%.0f", v[(n + 1) / 2 - 1] / 1000, v[p - 1] / 1000, v[n - 1] / 1000);
}

struct stall {
    double from, to;
    int cpu;
};

struct wake {
    double due;
    int cpu;
};

// Stalls noted between the run's start and end, the underruns that came while the processor
// the program had last woken on was stalled (within a buffer and 2 ms before the card noticed
// the underrun), and the same count for the underruns moved 0.31 s and 0.67 s on, which only
// chance matches.
struct stall_figures {
    size_t stalls = 0;
    int in_stall = 0;
    int chance = 0;
};

stall_figures count_stalls(const std::string &card, const std::string &stalls_log, double start,
                           double end, double ms) {
    // The probe and the card stamp CLOCK_MONOTONIC; the run's times are wall-clock.
    timespec mono, wall;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &wall);
    double offset = static_cast<double>(wall.tv_sec - mono.tv_sec) +
                    static_cast<double>(wall.tv_nsec - mono.tv_nsec) / 1e9;
    double t0 = start - offset, t1 = end - offset;

    std::vector<stall> stalls;
    for (const auto &line : read_lines(stalls_log)) {
        if (comment(line)) {
            continue;
        }
        auto f = fields(line);
        double due = number(f, 0);
        if (due >= t0 && due <= t1) {
            stalls.push_back({due, due + number(f, 1) / 1e6, static_cast<int>(number(f, 2))});
        }
    }
    std::vector<wake> wakes;
    for (const auto &line : read_lines(card + "/timing.log")) {
        auto f = fields(line);
        if (!comment(line) && f.size() >= 4) {
            wakes.push_back({number(f, 2), static_cast<int>(number(f, 3))});
        }
    }
    std::vector<double> at;
    for (const auto &line : read_lines(card + "/events.log")) {
        // The time, one space, the event: "12.345678 underrun stream=playback ...".
        size_t space = line.find_first_of(" \t\n\v\f\r");
        if (space == 0 || space == std::string::npos || line[space] != ' ') {
            continue;
        }
        std::string_view event = std::string_view(line).substr(space);
        if (event.starts_with(" underrun stream=playback") ||
            event.starts_with(" xrun stream=playback")) {
            at.push_back(strtod(line.c_str(), nullptr));
        }
    }

    stall_figures out;
    out.stalls = stalls.size();
    for (double shift : {0.0, 0.31, 0.67}) {
        size_t w = 0;
        for (double t : at) {
            double when = t + shift;
            while (w + 1 < wakes.size() && wakes[w + 1].due <= when) {
                w++;
            }
            if (wakes.empty()) {
                continue;
            }
            int cpu = wakes[w].cpu;
            for (const auto &st : stalls) {
                if (st.cpu == cpu && st.to >= when - ms / 1000 - 0.002 && st.from <= when) {
                    (shift == 0.0 ? out.in_stall : out.chance)++;
                    break;
                }
            }
        }
    }
    return out;
}

// Underrun events of the playback stream: episodes of a stream left running at the boundary
// (underrun) and stops of one with the default stop threshold (xrun). Empty when the card
// left no event log.
std::string count_underruns(const std::string &card) {
    std::ifstream in(card + "/events.log");
    if (!in) {
        fprintf(stderr, "realtime_figures: %s/events.log: no such file\n", card.c_str());
        return "";
    }
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(" underrun stream=playback") != std::string::npos ||
            line.find(" xrun stream=playback") != std::string::npos) {
            n++;
        }
    }
    return std::to_string(n);
}

int print_run_row(const std::string &card, const std::string &stalls_log) {
    auto meta = read_lines(card + "/meta");
    if (meta.size() < 6) {
        fprintf(stderr, "realtime_figures: %s/meta: not a run's notes\n", card.c_str());
        return 1;
    }
    meta.resize(7);
    const std::string &ms = meta[0], &start = meta[3], &end = meta[4];
    auto timing = read_lines(card + "/timing.log");
    std::string wakes = "-", due = "- - -", commit = "- - -";
    if (!timing.empty()) {
        wakes = std::to_string(std::count_if(timing.begin(), timing.end(),
                                             [](const std::string &l) { return !comment(l); }));
        due = distribution(timing, 0);
        commit = distribution(timing, 1);
    }
    double a = strtod(start.c_str(), nullptr), b = strtod(end.c_str(), nullptr);
    stall_figures s = count_stalls(card, stalls_log, a, b, strtod(ms.c_str(), nullptr));
    print_row({ms + "ms", meta[1], meta[2], count_underruns(card),
               format("%d (%d)", s.in_stall, s.chance), format("%.1f", b - a), meta[5],
               std::to_string(s.stalls), wakes, due, commit, meta[6]});
    return 0;
}

int usage() {
    fprintf(stderr,
            "usage: vexo_bench_realtime_figures tone RATE FRAMES | steal | header | row CARD_DIR "
            "STALLS\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "tone") {
        return write_tone(atol(args[1].c_str()), atol(args[2].c_str()));
    }
    if (args.size() == 1 && args[0] == "steal") {
        return print_steal();
    }
    if (args.size() == 1 && args[0] == "header") {
        print_row({"buffer", "program", "priority", "underruns", "in stall", "run s", "steal",
                   "stalls", "wakes", "due>wake us", "wake>transfer us", "player lock"});
        print_row({"", "", "", "", "(chance)", "", "ms", "", "", "median/p99/max", "median/p99/max",
                   "max us (>1 ms)"});
        return 0;
    }
    if (args.size() == 3 && args[0] == "row") {
        return print_run_row(args[1], args[2]);
    }
    return usage();
}
