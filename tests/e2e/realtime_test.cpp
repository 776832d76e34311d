// SPDX-License-Identifier: MIT
// The backend's real-time set-up as another process sees it: the scheduling class and priority
// in /proc/<pid>/stat, and on a PREEMPT kernel memory locked in /proc/<pid>/status with the
// shared region's mapping locked and resident in /proc/<pid>/smaps. The backend is observed
// while the player drives it on the simulated card, from the moment its scheduling policy is
// no longer the normal one (start-up locks memory before that).

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/decode/decode_priv.h"
#include "support/scenario.h"

using namespace e2e;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// What the test saw of the backend while it ran.
struct observation {
    pid_t pid = -1;
    std::string cmdline;  // NUL separators turned into blanks
    std::string stat;
    std::string status;
    std::string smaps;
    int policy = -1;    // sched_getscheduler
    int priority = -1;  // sched_getparam
};

std::string read_proc(pid_t pid, const char *file) {
    return read_text("/proc/" + std::to_string(pid) + "/" + file);
}

// Field n (counted from 1, as proc(5) does) of /proc/<pid>/stat. The command name in field 2
// may hold blanks and parentheses, so counting starts after its closing parenthesis.
long stat_field(const std::string &stat, int n) {
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || n < 3)
        return -1;
    std::istringstream in(stat.substr(close + 1));
    std::string word;
    for (int field = 3; in >> word; ++field)
        if (field == n)
            return atol(word.c_str());
    return -1;
}

// A "Name:   value kB" line of /proc/<pid>/status, in bytes; -1 when absent.
long long status_bytes(const std::string &status, const std::string &name) {
    for (const std::string &line : lines_with(status, name + ":"))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return atoll(line.c_str() + name.size() + 1) * 1024;
    return -1;
}

struct mapping {
    bool found = false;
    unsigned long long size = 0;  // bytes
    long long rss = -1;           // bytes
    std::string vm_flags;         // the two-letter flags, blank separated
};

// The mapping of the System V segment under `key` in an smaps text.
mapping shm_mapping(const std::string &smaps, int key) {
    char name[32];
    snprintf(name, sizeof name, "/SYSV%08x", key);
    mapping m;
    std::istringstream in(smaps);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // Field lines start with "Name:"; a mapping's header line with its address range.
        const std::string first = line.substr(0, line.find(' '));
        if (!first.empty() && first.back() != ':') {
            if (m.found)
                break;
            inside = line.find(name) != std::string::npos;
            if (inside) {
                m.found = true;
                const unsigned long long begin = strtoull(line.c_str(), nullptr, 16);
                const unsigned long long end =
                    strtoull(line.c_str() + line.find('-') + 1, nullptr, 16);
                m.size = end - begin;
            }
            continue;
        }
        if (!inside)
            continue;
        if (line.compare(0, 4, "Rss:") == 0)
            m.rss = atoll(line.c_str() + 4) * 1024;
        else if (line.compare(0, 8, "VmFlags:") == 0)
            m.vm_flags = " " + line.substr(8) + " ";
    }
    return m;
}

bool preempt_kernel() {
    utsname u;
    return uname(&u) == 0 && strstr(u.version, "PREEMPT") != nullptr;
}

struct realtime_case {
    const char *name;
    const char *flags;  // the backend's -f, as written on its command line
    int priority;       // what SCHED_FIFO priority the flags ask for
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const realtime_case &c, std::ostream *os) {
    *os << c.name;
}

// Plays a ramp with the backend's -f `flags` and records the backend's /proc files as soon as
// it runs under a real-time policy (start-up locks memory before it changes its scheduling);
// then stops the player (SIGTERM to the backend's parent, the player's feeding process), so
// that a backend without playback, which never drains the FIFO, does not keep it waiting.
// The outcome of the run does not matter here.
void observe(const char *flags, scenario_run &run, observation &seen) {
    simcard::card card(card_settings("S16_LE", "mmap"));
    const std::vector<std::string> player_args = {"--ramp", "4:44100"};
    std::atomic<bool> done{false};
    std::thread player([&] {
        run = run_on_card(card, player_args, backend_options(card, false, flags));
        done = true;
    });
    const std::string out_path = card.dir() + "/player.out";
    pid_t pid = -1;
    for (int waited_ms = 0; !done && waited_ms < 20000; ++waited_ms) {
        if (pid < 0)
            pid = backend_pid(read_text(out_path));
        if (pid > 0 && stat_field(read_proc(pid, "stat"), 41) > 0) {
            seen.pid = pid;
            seen.policy = sched_getscheduler(pid);
            sched_param param{};
            if (sched_getparam(pid, &param) == 0)
                seen.priority = param.sched_priority;
            seen.stat = read_proc(pid, "stat");
            seen.status = read_proc(pid, "status");
            seen.cmdline = read_proc(pid, "cmdline");
            for (char &ch : seen.cmdline)
                if (ch == '\0')
                    ch = ' ';
            seen.smaps = read_proc(pid, "smaps");
            const long parent = stat_field(seen.stat, 4);
            if (parent > 1 &&
                read_proc(static_cast<pid_t>(parent), "cmdline").find("vexo_player") !=
                    std::string::npos)
                kill(static_cast<pid_t>(parent), SIGTERM);
            break;
        }
        usleep(1000);
    }
    player.join();
}

#define ASSERT_OBSERVED(run, seen)                                                            \
    ASSERT_FALSE((run).result.timed_out) << (run).context();                                  \
    ASSERT_GT((seen).pid, 0) << "the backend was never seen under a real-time policy\n"       \
                             << (run).context();                                              \
    ASSERT_FALSE((seen).stat.empty()) << "the backend was gone before it could be observed\n" \
                                      << (run).context();                                     \
    /* The pid really is the backend (under an emulator, the emulator running it). */         \
    ASSERT_NE((seen).cmdline.find("vexo_alsa"), std::string::npos) << (seen).cmdline

class Realtime : public ::testing::TestWithParam<realtime_case> {};

TEST_P(Realtime, FifoClassAndPrioritySeenFromOutside) {
    const realtime_case &c = GetParam();
    scenario_run run;
    observation seen;
    observe(c.flags, run, seen);
    ASSERT_OBSERVED(run, seen);
    EXPECT_EQ(stat_field(seen.stat, 41), SCHED_FIFO) << seen.stat;
    EXPECT_EQ(stat_field(seen.stat, 40), c.priority) << seen.stat;
    // The same through the system calls.
    EXPECT_EQ(seen.policy, SCHED_FIFO);
    EXPECT_EQ(seen.priority, c.priority);
}

// On a PREEMPT kernel all memory is locked and the FIFO storage is resident before playback;
// on another kernel nothing is locked.
TEST(RealtimeMemory, RegionLockedAndResidentOnAPreemptKernel) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer intercepts mlockall and locks nothing";
    scenario_run run;
    observation seen;
    observe("1", run, seen);
    ASSERT_OBSERVED(run, seen);
    const long long storage = static_cast<long long>(DECODE_FIFO_BYTES) + EFFECT_FIFO_BYTES;
    const long long locked = status_bytes(seen.status, "VmLck");
    ASSERT_GE(locked, 0) << seen.status;
    const mapping region = shm_mapping(seen.smaps, REGION_KEY);
    ASSERT_TRUE(region.found) << "no mapping of the shared region\n" << seen.smaps;
    EXPECT_GE(region.size, REGION_BYTES);
    if (preempt_kernel()) {
        EXPECT_GE(locked, storage) << seen.status;
        EXPECT_NE(region.vm_flags.find(" lo "), std::string::npos) << region.vm_flags;
        // Every page of the storage was faulted in before playback.
        EXPECT_GE(region.rss, storage);
    } else {
        EXPECT_EQ(locked, 0) << seen.status;
        EXPECT_EQ(region.vm_flags.find(" lo "), std::string::npos) << region.vm_flags;
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, Realtime,
                         ::testing::Values(realtime_case{"Playback", "1", 45},
                                           realtime_case{"EffectsOnly", "2", 35},
                                           realtime_case{"NoiseOnly", "4", 35},
                                           realtime_case{"PlaybackAndEffectsHex", "0x3", 45}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
