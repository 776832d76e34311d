// SPDX-License-Identifier: MIT
// The shared ring's timed wait, the backend's and the installed header's, while the wall clock
// jumps. This binary puts its own clock_gettime and gettimeofday in front of the C library's
// (as a preload would): the wall-clock time they report can be moved away from the one the
// kernel keeps, which is what a waiter sees when the clock is set just after it read it. A
// wait of 20 ms must last 20 ms whichever way the clock went: an hour back would otherwise
// hold it for an hour (a player stuck waiting for the backend), an hour forward would end it
// at once (a player spinning on the lock).

#include <stdio.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <vexo_alsa/region.h>

#include "audio/fifo.h"
#include "support/child_process.h"

namespace {

// Seconds added to every wall-clock reading of this process.
long wall_shift_s = 0;

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec *tp) noexcept {
    const long r = syscall(SYS_clock_gettime, id, tp);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        tp->tv_sec += wall_shift_s;
    return static_cast<int>(r);
}

extern "C" int gettimeofday(timeval *__restrict tv, void *__restrict tz) noexcept {
    const long r = syscall(SYS_gettimeofday, tv, tz);
    if (r == 0)
        tv->tv_sec += wall_shift_s;
    return static_cast<int>(r);
}

namespace {

constexpr uint32_t kWaitMs = 20;
// Far below an hour, far above a loaded machine's lateness.
constexpr long kLongestWaitMs = 2000;
constexpr unsigned kChildLimitS = 6;

long monotonic_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

// One ring, locked, waited on once with nobody to signal it: the wait's result.
int backend_wait() {
    fifo f{};
    if (fifo_init(&f, 64, 1) != 0 || fifo_lock(&f) != 0)
        return -1;
    const int r = fifo_wait_timeout(&f, kWaitMs);
    if (r == 1)
        fifo_unlock(&f);
    return r;
}

int header_wait() {
    vexo::fifo f{};
    if (vexo::fifo_init(&f, 64) != 0 || vexo::fifo_lock(&f) != 0)
        return -1;
    const int r = vexo::fifo_wait_timeout(&f, kWaitMs);
    if (r == 1)
        vexo::fifo_unlock(&f);
    return r;
}

struct jump_case {
    const char *name;
    const char *ring;  // whose fifo_wait_timeout
    std::function<int()> wait;
    long shift_s;  // how far the waiter's wall-clock reading is ahead of the kernel's clock
};

void PrintTo(const jump_case &c, std::ostream *os) {
    *os << c.name;
}

class FifoWallClock : public testing::TestWithParam<jump_case> {};

TEST_P(FifoWallClock, TimedWaitLastsItsTimeoutWhateverTheWallClockDoes) {
    const jump_case &c = GetParam();
    // In a child, so that a wait stretched by the jump is ended by the child's alarm.
    const pid_t pid = test_support::start_child(
        [&] {
            wall_shift_s = c.shift_s;
            const long start = monotonic_us();
            const int r = c.wait();
            const long elapsed_ms = (monotonic_us() - start) / 1000;
            wall_shift_s = 0;
            if (r != 1)
                return 2;
            if (elapsed_ms < static_cast<long>(kWaitMs))
                return 3;  // cut short
            return elapsed_ms <= kLongestWaitMs ? 0 : 4;
        },
        kChildLimitS);
    ASSERT_GT(pid, 0);
    const int status = test_support::wait_child(pid);
    EXPECT_NE(status, 128 + SIGALRM) << c.ring << ": the wait outlasted " << kChildLimitS << " s";
    EXPECT_NE(status, 3) << c.ring << ": the wait ended before its " << kWaitMs << " ms";
    EXPECT_NE(status, 4) << c.ring << ": the wait lasted over " << kLongestWaitMs << " ms";
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Jumps, FifoWallClock,
    testing::Values(jump_case{"BackendClockSetBackAnHour", "backend", backend_wait, 3600},
                    jump_case{"BackendClockSetForwardAnHour", "backend", backend_wait, -3600},
                    jump_case{"BackendClockSteady", "backend", backend_wait, 0},
                    jump_case{"HeaderClockSetBackAnHour", "region.h", header_wait, 3600},
                    jump_case{"HeaderClockSetForwardAnHour", "region.h", header_wait, -3600},
                    jump_case{"HeaderClockSteady", "region.h", header_wait, 0}),
    [](const testing::TestParamInfo<jump_case> &info) { return std::string(info.param.name); });

}  // namespace
