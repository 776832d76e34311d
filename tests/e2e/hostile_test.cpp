// SPDX-License-Identifier: MIT
// The hostile player: vexo_hostile starts the real backend on the simulated card and, for a
// bounded time, writes random and extreme values into every word of the shared record and of
// both FIFO control blocks, with and without the lock, and fires the card's faults, while it
// keeps feeding audio and effects. The backend must stay alive (no signal, no sanitizer
// report), keep the card playing, stay far from a whole processor, and end within its
// liveness bound once the player is gone. The region is attached inside inaccessible ranges
// (a preload library), so that an access just outside it faults instead of going unnoticed.
//
// Each case attacks with a fixed seed, printed with the outcome; VEXO_HOSTILE_SEED and
// VEXO_HOSTILE_MS override the seed and the attack time (for a longer run by hand).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/scenario.h"

using namespace e2e;

namespace {

struct hostile_case {
    const char *name;
    const char *attacks;     // vexo_hostile --attacks
    const char *access;      // the card's access types
    const char *flags;       // the backend's -f
    bool s24;                // the backend's -s 24
    bool capture;            // the backend's -c: the card's capture for loopback
    const char *final_rate;  // "" for the seed's choice
    unsigned seed;
    unsigned attack_ms;
};

void PrintTo(const hostile_case &c, std::ostream *os) {
    *os << c.name;
}

std::string hostile_path() {
    if (!emulator().empty())
        return std::string(VEXO_LAUNCH_DIR) + "/vexo_hostile";
    return VEXO_HOSTILE;
}

struct hostile_run {
    int wait_status = -1;
    bool timed_out = false;
    std::string out, err, backend_log;
    bool passed() const {
        return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    }
};

// Runs "unshare --ipc vexo_hostile ARGS" with its output in dir, killed after timeout_ms.
hostile_run run_hostile(const std::string &dir, const std::vector<std::string> &args,
                        unsigned timeout_ms) {
    std::vector<std::string> all = {"unshare", "--ipc", hostile_path()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = dir + "/hostile.out", err = dir + "/hostile.err";
    const std::string alsa = "ALSA_CONFIG_PATH=" + simcard::config_path();
    hostile_run run;
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0)
            _exit(126);
        dup2(o, 1);
        dup2(e, 2);
        putenv(const_cast<char *>(alsa.c_str()));
        execvp(argv[0], argv.data());
        _exit(127);
    }
    const uint64_t deadline = test_support::monotonic_ms() + timeout_ms;
    for (;;) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.wait_status = status;
            break;
        }
        if (test_support::monotonic_ms() > deadline) {
            run.timed_out = true;
            kill(-pid, SIGKILL);
            waitpid(pid, &run.wait_status, 0);
            break;
        }
        usleep(10000);
    }
    run.out = read_text(out);
    run.err = read_text(err);
    run.backend_log = read_text(dir + "/backend.log");
    return run;
}

// The backend's log without the lines of its normal work, which can run long.
std::string log_tail(const std::string &log) {
    return log.size() > 6000 ? "...\n" + log.substr(log.size() - 6000) : log;
}

unsigned env_or(const char *name, unsigned fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<unsigned>(strtoul(v, nullptr, 0)) : fallback;
}

long counter(const std::string &out, const std::string &label) {
    const size_t at = out.find(label);
    if (at == std::string::npos)
        return -1;
    size_t begin = out.rfind(' ', at - 2);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return atol(out.c_str() + begin);
}

class Hostile : public ::testing::TestWithParam<hostile_case> {};

TEST_P(Hostile, BackendSurvivesAndFollowsThePlayer) {
    const hostile_case &c = GetParam();
    const bool emulated = !emulator().empty();
    // At four times real time: 25 ms of wall time per 100 ms ring, periods of 6 ms. Rates
    // reach 192,000 Hz, where the liveness probe runs every 194 wait cycles (1.2 s). Emulated,
    // the backend needs a third of a processor for 192,000 Hz at real time already, so the
    // card runs at real time there (the probe then comes every 4.9 s).
    simcard::card card(std::string("access=") + c.access +
                       (emulated ? "\nspeed=1\n" : "\nspeed=4\n"));
    const unsigned seed = env_or("VEXO_HOSTILE_SEED", c.seed);
    const unsigned attack_ms = env_or("VEXO_HOSTILE_MS", c.attack_ms);

    std::vector<std::string> args = {"--backend",       backend_path(),
                                     "--card",          card.dir(),
                                     "--backend-log",   card.dir() + "/backend.log",
                                     "--seed",          std::to_string(seed),
                                     "--attacks",       c.attacks,
                                     "--duration-ms",   std::to_string(attack_ms),
                                     "--final-ms",      emulated ? "1600" : "1000",
                                     "--exit-bound-ms", emulated ? "9000" : "4000",
                                     "--hang-ms",       emulated ? "6000" : "3000",
                                     "--max-cpu",       emulated ? "0.8" : "0.5",
                                     "--expect-guard"};
    if (*c.final_rate != '\0') {
        args.push_back("--final-rate");
        args.push_back(c.final_rate);
    }
    // Emulated, a reopen costs so much processor time that the rate changes of the attacks
    // alone can fill a processor: there only the final phase, at one rate, is judged, against
    // a limit that leaves room for the emulator on a busy machine (62 % has been seen) and
    // still fails a backend that spins, which takes the whole processor.
    args.push_back("--attack-max-cpu");
    args.push_back(emulated ? "0" : "0.6");
    // qemu-user cannot tell a process that a lock's holder died.
    if (emulated)
        args.push_back("--no-owner-death");
    const std::string guard = VEXO_REGION_GUARD;
    args.push_back("--backend-env");
    args.push_back(emulated ? "QEMU_SET_ENV=LD_PRELOAD=" + guard : "LD_PRELOAD=" + guard);
    // An undefined-behaviour report with the stack that led to it.
    args.push_back("--backend-env");
    args.push_back("UBSAN_OPTIONS=print_stacktrace=1");
    args.push_back("--");
    for (const auto &a : backend_options(card, c.s24, c.flags))
        args.push_back(a);
    if (c.capture) {
        args.push_back("-c");
        args.push_back(card.device());
    }

    const hostile_run run = run_hostile(card.dir(), args, attack_ms + 40000);
    const std::string context = "hostile output:\n" + run.out + run.err + "backend log:\n" +
                                log_tail(run.backend_log) + "card events (tail):\n" +
                                log_tail(card.events_text());
    ASSERT_FALSE(run.timed_out) << context;
    ASSERT_TRUE(run.passed()) << context;
    // Sanitizer reports and failed checks of the backend's own, in whatever way it ended.
    for (const char *report :
         {"ERROR: AddressSanitizer", "runtime error:", "Assertion `", "ERROR: LeakSanitizer"})
        EXPECT_EQ(run.backend_log.find(report), std::string::npos) << report << "\n" << context;
    // The attacks really happened, and the backend was heard from throughout.
    EXPECT_NE(run.out.find("hostile: PASS"), std::string::npos) << run.out;
    const std::string attacks = c.attacks;
    if (attacks.find("card") != std::string::npos || attacks == "all") {
        EXPECT_GT(counter(run.out, "card faults"), 0) << run.out;
    }
    if (attacks.find("mutex") != std::string::npos || attacks == "all") {
        EXPECT_GT(counter(run.out, "forged owners"), 0) << run.out;
    }
    if (attacks != "card" && attacks != "mutex") {
        EXPECT_GT(counter(run.out, "locked writes") + counter(run.out, "unlocked writes"), 0)
            << run.out;
    }
    EXPECT_FALSE(card.events("hw_params", "playback").empty()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, Hostile,
    ::testing::Values(
        hostile_case{"RecordWords", "record", "mmap", "3", false, false, "44100", 1, 2000},
        hostile_case{"FifoOffsetsMmap", "offsets", "mmap", "3", false, false, "44100", 2, 2000},
        hostile_case{"FifoOffsetsRwS24", "offsets", "rw", "3", true, false, "44100", 3, 2000},
        hostile_case{"LockCounts", "locks", "mmap", "3", false, false, "44100", 4, 2000},
        hostile_case{"CardFaults", "card", "mmap", "3", false, false, "44100", 5, 2000},
        hostile_case{"ForgedMutexOwners", "mutex", "mmap", "3", false, false, "44100", 10, 2000},
        hostile_case{"LoopbackRecordAndCard", "record,card", "mmap,rw", "3", false, true, "44100",
                     9, 2000},
        hostile_case{"Everything", "all", "mmap,rw", "3", false, true, "", 6, 3000},
        hostile_case{"HugeRequestedRate", "record", "mmap", "1", false, false, "4294967295", 7,
                     500},
        hostile_case{"TinyRequestedRateWithEffects", "record", "mmap", "3", false, false, "1", 8,
                     500}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
