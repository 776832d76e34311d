// SPDX-License-Identifier: MIT
// What the machine does to a real-time thread that only sleeps: one thread pinned to each
// processor, at SCHED_FIFO with its memory locked, sleeps to an absolute deadline every period
// and notes how late each wake-up came. A wake-up that comes much later on some processor is a
// moment when that processor ran something a real-time thread could not preempt (a
// non-preemptible kernel path, the hypervisor's other guests); audio that must be refilled
// within a period misses it there, whichever program plays it. Prints figures; asserts
// nothing.
//
//   vexo_bench_wake_probe [-p PERIOD_US] [-t LATE_US] [-s SECONDS] [-r PRIORITY] [-l FILE]
//
// Runs for SECONDS (default: until SIGINT or SIGTERM). A wake-up later than LATE_US (default:
// a period) is a stall; -l writes the stalls (the first 100,000 of each processor) to FILE, one
// line each: its due time in seconds of CLOCK_MONOTONIC (the clock the simulated card stamps
// its events with), how late it came in microseconds, the processor.

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

std::atomic<bool> stop{false};

void on_signal(int) {
    stop.store(true);
}

int64_t to_ns(const timespec &t) {
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

timespec from_ns(int64_t ns) {
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

struct late_wake {
    int64_t due_ns;
    int64_t late_ns;
};

// Lateness is counted in 1 µs steps up to 20 ms (later wake-ups in the last step, the
// largest kept apart); stalls are kept up to a number a processor. Everything is allocated
// before the start, so that the loop allocates nothing, and a day's run takes no more memory
// than a minute's.
constexpr size_t LATENESS_STEPS = 20'000;
constexpr size_t STALLS_KEPT = 100'000;

struct probe {
    int cpu = 0;
    int64_t period_ns = 0;
    int64_t stall_ns = 0;
    int64_t end_ns = 0;
    int priority = 0;
    std::vector<uint64_t> lateness_us = std::vector<uint64_t>(LATENESS_STEPS);
    int64_t latest_ns = 0;
    std::vector<late_wake> late;
    uint64_t stalls = 0;
    bool realtime = false;
};

void *run_probe(void *arg) {
    probe &p = *static_cast<probe *>(arg);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(p.cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    sched_param sp{};
    sp.sched_priority = p.priority;
    p.realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;

    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t due = to_ns(now) + p.period_ns;
    while (!stop.load(std::memory_order_relaxed) && due < p.end_ns) {
        const timespec t = from_ns(due);
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR)
            continue;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t late = to_ns(now) - due;
        ++p.lateness_us[std::min<size_t>(static_cast<size_t>(std::max<int64_t>(late, 0) / 1000),
                                         LATENESS_STEPS - 1)];
        p.latest_ns = std::max(p.latest_ns, late);
        if (late > p.stall_ns) {
            ++p.stalls;
            if (p.late.size() < p.late.capacity())
                p.late.push_back({due, late});
        }
        // A wake-up that came after the next deadline too starts from now, as a player would.
        due += p.period_ns;
        if (due <= to_ns(now))
            due = to_ns(now) + p.period_ns;
    }
    return nullptr;
}

void usage() {
    fprintf(stderr,
            "usage: vexo_bench_wake_probe [-p PERIOD_US] [-t LATE_US] [-s SECONDS] [-r PRIORITY] "
            "[-l FILE]\n");
    exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    long period_us = 2500;
    long stall_us = 0;
    long seconds = 24 * 3600;
    int priority = 45;
    const char *log_path = nullptr;
    for (int opt; (opt = getopt(argc, argv, "p:t:s:r:l:")) != -1;) {
        switch (opt) {
            case 'p':
                period_us = strtol(optarg, nullptr, 10);
                break;
            case 't':
                stall_us = strtol(optarg, nullptr, 10);
                break;
            case 's':
                seconds = strtol(optarg, nullptr, 10);
                break;
            case 'r':
                priority = static_cast<int>(strtol(optarg, nullptr, 10));
                break;
            case 'l':
                log_path = optarg;
                break;
            default:
                usage();
        }
    }
    if (stall_us == 0)
        stall_us = period_us;
    if (period_us < 100 || period_us > 1'000'000 || stall_us < 1 || seconds < 1 || priority < 1 ||
        priority > 99)
        usage();

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t period_ns = period_us * 1000;
    const int64_t end_ns = to_ns(now) + int64_t{seconds} * 1'000'000'000;
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<probe> probes;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        probe p;
        p.cpu = cpu;
        p.period_ns = period_ns;
        p.stall_ns = stall_us * 1000;
        p.end_ns = end_ns;
        p.priority = priority;
        p.late.reserve(STALLS_KEPT);
        probes.push_back(std::move(p));
    }
    const bool locked = mlockall(MCL_CURRENT | MCL_FUTURE) == 0;

    std::vector<pthread_t> threads(probes.size());
    for (size_t i = 0; i < probes.size(); ++i)
        pthread_create(&threads[i], nullptr, run_probe, &probes[i]);
    for (pthread_t t : threads)
        pthread_join(t, nullptr);

    std::vector<uint64_t> steps(LATENESS_STEPS);
    uint64_t wakes = 0, stalls = 0;
    int64_t latest_ns = 0;
    std::vector<std::pair<late_wake, int>> late;
    bool realtime = true;
    for (const probe &p : probes) {
        for (size_t i = 0; i < LATENESS_STEPS; ++i) {
            steps[i] += p.lateness_us[i];
            wakes += p.lateness_us[i];
        }
        latest_ns = std::max(latest_ns, p.latest_ns);
        stalls += p.stalls;
        for (const late_wake &w : p.late)
            late.push_back({w, p.cpu});
        realtime = realtime && p.realtime;
    }
    std::sort(late.begin(), late.end(),
              [](const auto &a, const auto &b) { return a.first.due_ns < b.first.due_ns; });
    // The lateness at fraction q of all wake-ups, to the microsecond.
    const auto at = [&](double q) {
        const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(wakes));
        uint64_t seen = 0;
        for (size_t i = 0; i < LATENESS_STEPS; ++i) {
            seen += steps[i];
            if (seen > rank)
                return static_cast<double>(i);
        }
        return static_cast<double>(LATENESS_STEPS - 1);
    };
    printf("wake_probe: %zu processors, period %ld us, stall over %ld us, %s, memory %s\n",
           probes.size(), period_us, stall_us,
           realtime ? "SCHED_FIFO" : "normal priority (no real-time allowed)",
           locked ? "locked" : "not locked");
    printf(
        "wake_probe: %llu wake-ups, late by median %.0f us, p99 %.0f us, max %.0f us; "
        "%llu stalls\n",
        static_cast<unsigned long long>(wakes), at(0.5), at(0.99),
        static_cast<double>(latest_ns) / 1000, static_cast<unsigned long long>(stalls));
    if (log_path != nullptr) {
        FILE *f = fopen(log_path, "w");
        if (f == nullptr) {
            perror(log_path);
            return 1;
        }
        fprintf(f, "# due_s late_us cpu\n");
        for (const auto &[w, cpu] : late)
            fprintf(f, "%.6f %.0f %d\n", static_cast<double>(w.due_ns) / 1e9,
                    static_cast<double>(w.late_ns) / 1000, cpu);
        fclose(f);
    }
    return 0;
}
