// SPDX-License-Identifier: MIT
// The output loop in steady state allocates nothing and takes no page fault: this binary
// replaces the C allocator's entry points with ones that count every allocation of the process
// (the backend, alsa-lib and the simulated card alike), and the loop's process reads the count
// and its minor page faults (getrusage) twice while it plays, periods apart, when the test
// signals it. It also counts the calls of the C library's rand (which takes a lock), and can
// make the effects resampler's creation fail as an exhausted allocator would, after allocating. For
// the faults the loop's process first prepares its memory as the backend's start-up does on a
// PREEMPT kernel (locked, the FIFO storage and the loop's stack touched).

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>

#include "startup.h"
#include "support/loop_harness.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEXO_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef VEXO_COUNT_ALLOCATIONS
#define VEXO_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<unsigned long> allocations{0};
std::atomic<unsigned long> rand_calls{0};
bool fail_resampler_creation = false;  // set in the loop's process
}  // namespace

extern "C" {
int rand() {
    rand_calls.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(random());
}

// speexdsp's creation, failing when the case asks for it: the real one runs (and allocates)
// and its result is given up, as when an allocation inside it fails.
SpeexResamplerState *speex_resampler_init(spx_uint32_t channels, spx_uint32_t in_rate,
                                          spx_uint32_t out_rate, int quality, int *err) {
    using init_fn = SpeexResamplerState *(*)(spx_uint32_t, spx_uint32_t, spx_uint32_t, int, int *);
    static const auto real = reinterpret_cast<init_fn>(dlsym(RTLD_NEXT, "speex_resampler_init"));
    SpeexResamplerState *st = real(channels, in_rate, out_rate, quality, err);
    if (!fail_resampler_creation || st == nullptr)
        return st;
    speex_resampler_destroy(st);
    *err = RESAMPLER_ERR_ALLOC_FAILED;
    return nullptr;
}
}

#if VEXO_COUNT_ALLOCATIONS
// glibc's own allocator, under the names it exports for allocators that wrap it.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void *memalign(size_t align, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, n);
}
void *aligned_alloc(size_t align, size_t n) {
    return memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n) {
    void *p = memalign(align, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void free(void *p) {
    __libc_free(p);
}
}
#endif

namespace {

using namespace std::chrono_literals;
using loop_test::loop_runner;
using loop_test::loop_setup;

// Counts taken in the loop's process, where the test can read them. The first is taken only
// so that the signal's way through the process (and, under an emulator, its translation) has
// been gone once before the two that are compared.
struct snapshots {
    std::atomic<int> taken;
    std::atomic<unsigned long> count[3];
    std::atomic<unsigned long> rand_calls[3];
    std::atomic<long> minor_faults[3];
    std::atomic<int> lock_result;  // decode_lock_memory's, when the test asked for it
};
snapshots *shared_snapshots;

void take_snapshot(int) {
    const int n = shared_snapshots->taken.load();
    if (n < 3) {
        shared_snapshots->count[n] = allocations.load(std::memory_order_relaxed);
        shared_snapshots->rand_calls[n] = rand_calls.load(std::memory_order_relaxed);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        shared_snapshots->minor_faults[n] = usage.ru_minflt;
        shared_snapshots->taken = n + 1;
    }
}

struct steady_case {
    const char *name;
    const char *card;
    uint32_t flags;
    uint32_t rate;  // asked for once the first open plays; 0: stay at 44,100 Hz
    bool loopback;
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    bool resampler_fails = false;  // the effects resampler cannot be created
};

void PrintTo(const steady_case &c, std::ostream *os) {
    *os << c.name;
}

const steady_case steady_cases[] = {
    {"MmapWithEffectsAndNoise", "", FLAG_STREAM_PLAYBACK | FLAG_STREAM_EFFECTS | FLAG_STREAM_NOISE,
     0, false},
    // After a reopen that enlarges the period, and with the effects resampled.
    {"ReadWriteResampledAt48000", "access=rw", FLAG_STREAM_PLAYBACK | FLAG_STREAM_EFFECTS, 48000,
     false},
    {"S24ReadWrite", "access=rw\nformats=S24_LE", FLAG_STREAM_PLAYBACK, 0, false,
     SND_PCM_FORMAT_S24_LE},
    {"Loopback", "", FLAG_STREAM_PLAYBACK | FLAG_STREAM_EFFECTS, 0, true},
    // The effects dropped at 48,000 Hz, with noise, since no resampler could be made.
    {"NoResamplerAt48000WithNoise", "access=rw",
     FLAG_STREAM_PLAYBACK | FLAG_STREAM_EFFECTS | FLAG_STREAM_NOISE, 48000, false,
     SND_PCM_FORMAT_S16_LE, true},
    // A card without the 44,100 Hz asked for: the decoded stream converted to its 48,000 Hz.
    {"TrackConvertedTo48000", "rates=48000", FLAG_STREAM_PLAYBACK | FLAG_STREAM_EFFECTS, 0, false},
};

// How a steady run is paced: the card's speed and the backend's buffer.
struct pacing {
    const char *speed;
    uint32_t buffer_time;
    uint32_t period_count;
};

class SteadyState : public ::testing::TestWithParam<steady_case> {
  protected:
    void SetUp() override {
        simcard::use_in_process();
        void *page = mmap(nullptr, sizeof(snapshots), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        shared_snapshots = new (page) snapshots{};
    }
    void TearDown() override { munmap(shared_snapshots, sizeof(snapshots)); }

    size_t recorded_bytes() const { return loop_test::recorded_bytes(card_); }

    // Queues ten seconds of music and one of effects (more than any run plays), starts the
    // loop with the case's settings at the given pacing (its memory prepared as the backend's
    // start-up does when lock_memory is set) and waits until it plays steadily: the last open
    // has started and played two rings' worth. Sets period_bytes_ to the period of that open.
    void start_steady(const pacing &pace, bool lock_memory) {
        const steady_case &c = GetParam();
        card_.configure(std::string("speed=") + pace.speed + "\n" + c.card);
        decode_record *d = region_.record();
        fifo_lock(&d->fifo);
        d->fifo.wptr = DECODE_FIFO_BYTES - DECODE_FRAME_BYTES;
        d->decode_state |= DECODE_RUNNING | (c.loopback ? DECODE_LOOPBACK : 0);
        d->lgain = d->rgain = d->capture_lgain = d->capture_rgain = FIXED_ONE;
        d->effect_gain = FIXED_ONE;
        fifo_unlock(&d->fifo);
        fifo_lock(&d->effect_fifo);
        for (uint32_t i = 0; i + 2 < EFFECT_FIFO_BYTES; i += 2)
            region_.view().effect_storage[i + 1] = static_cast<uint8_t>(i);
        d->effect_fifo.wptr = EFFECT_FIFO_BYTES - 2;
        fifo_unlock(&d->effect_fifo);

        loop_setup setup;
        setup.playback_device = card_.device();
        if (c.loopback)
            setup.capture_device = card_.device();
        setup.flags = c.flags;
        setup.format = c.format;
        setup.buffer_time = pace.buffer_time;
        setup.period_count = pace.period_count;
        shared_snapshots->lock_result = -2;  // none of decode_lock_memory's results
        const bool resampler_fails = c.resampler_fails;
        const region_view region = region_.view();
        setup.in_child = [lock_memory, resampler_fails, region] {
            fail_resampler_creation = resampler_fails;
            struct sigaction sa {};
            sa.sa_handler = take_snapshot;
            sa.sa_flags = SA_RESTART;
            sigaction(SIGUSR1, &sa, nullptr);
            if (lock_memory)
                shared_snapshots->lock_result = decode_lock_memory(region, /*preempt=*/true);
        };
        runner_.start(setup);

        const long long frame_bytes = c.format == SND_PCM_FORMAT_S24_LE ? 8 : 4;
        bool asked = false;
        const bool steady = runner_.wait_until(
            [&] {
                const auto starts = card_.events("start", "playback");
                if (c.rate != 0 && !asked && !starts.empty()) {
                    fifo_lock(&d->fifo);
                    d->set_sample_rate = c.rate;
                    fifo_unlock(&d->fifo);
                    asked = true;
                }
                if (starts.size() < opens())
                    return false;
                const auto hw = card_.events("hw_params", "playback");
                const auto steady_from = static_cast<size_t>(
                    hw.back().num("offset") + 2 * hw.back().num("buffer_size") * frame_bytes);
                return recorded_bytes() > steady_from;
            },
            10s);
        ASSERT_TRUE(steady) << runner_.log() << card_.events_text();
        const auto hw = card_.events("hw_params", "playback");
        period_bytes_ = static_cast<size_t>(hw.back().num("period_size") * frame_bytes);
    }

    // Keeps both FIFOs full, as a player would: a long run plays more than they hold, and
    // running dry (and saying so) is no steady state.
    void top_up() {
        decode_record *d = region_.record();
        fifo_lock(&d->fifo);
        fifo_wptr_incby(&d->fifo,
                        fifo_bytes_free(&d->fifo) / DECODE_FRAME_BYTES * DECODE_FRAME_BYTES);
        fifo_unlock(&d->fifo);
        fifo_lock(&d->effect_fifo);
        fifo_wptr_incby(&d->effect_fifo, fifo_bytes_free(&d->effect_fifo) / 2 * 2);
        fifo_unlock(&d->effect_fifo);
    }

    // Takes the counts in the loop's process, then again `periods` periods later.
    void snapshots_apart(size_t periods, std::chrono::milliseconds timeout) {
        const pid_t loop = runner_.loop_pid();
        for (int n = 1; n <= 2; ++n) {
            kill(loop, SIGUSR1);
            ASSERT_TRUE(
                runner_.wait_until([n] { return shared_snapshots->taken.load() == n; }, 5s));
        }
        const size_t first = recorded_bytes();
        ASSERT_TRUE(runner_.wait_until(
            [&] {
                top_up();
                return recorded_bytes() > first + periods * period_bytes_;
            },
            timeout))
            << "the loop played " << (recorded_bytes() - first) / period_bytes_ << " periods";
        kill(loop, SIGUSR1);
        ASSERT_TRUE(runner_.wait_until([] { return shared_snapshots->taken.load() == 3; }, 5s));
    }

    // Ends the run; the loop must have returned by itself, after the opens the case makes.
    void finish() {
        runner_.kill_player();
        EXPECT_EQ(runner_.finish(10s), loop_runner::RETURNED) << runner_.log();
        EXPECT_EQ(card_.events("hw_params", "playback").size(), opens()) << card_.events_text();
    }

    size_t opens() const { return GetParam().rate != 0 ? 2 : 1; }

    simcard::card card_;
    // Shared with the forked loop.
    test_support::decode_region region_{{.across_fork = true}};
    loop_runner runner_{region_, card_.path("loop.log")};
    size_t period_bytes_ = 0;
};

TEST_P(SteadyState, PeriodsAllocateNothing) {
#if !VEXO_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer's allocator cannot be counted";
#endif
    start_steady({"4", 100000, 4}, false);
    if (HasFatalFailure())
        return;
    snapshots_apart(50, 10s);
    if (HasFatalFailure())
        return;
    finish();
    EXPECT_EQ(shared_snapshots->count[2] - shared_snapshots->count[1], 0u)
        << "allocations over fifty periods\n"
        << runner_.log();
    EXPECT_GT(shared_snapshots->count[1], 0u) << "the allocator is not being counted";
    EXPECT_EQ(shared_snapshots->rand_calls[2] - shared_snapshots->rand_calls[1], 0u)
        << "calls of rand over fifty periods";
    if (GetParam().resampler_fails) {
        // Reported once, by the open, however many periods drop the effects.
        EXPECT_EQ(loop_test::count_of(runner_.log(), "Effects resampler for 48000 Hz not created"),
                  1u)
            << runner_.log();
    }
}

// Ten thousand short periods (256 frames, a 32-period ring at 16 times real speed: under four
// seconds at 44,100 Hz, with about 12 ms of wall time per ring) after warm-up, without one
// minor page fault in the loop's process.
TEST_P(SteadyState, PeriodsFaultInNoPage) {
#if !VEXO_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer's shadow memory cannot be locked";
#endif
    // An emulator (qemu-user runs the cross build) faults in the same process for itself: its
    // own threads and translation cache, which getrusage cannot tell from the loop's.
    if (simcard::cross_build())
        GTEST_SKIP() << "under an emulator the process's faults are the emulator's too";
    start_steady({"16", 185760, 32}, true);
    if (HasFatalFailure())
        return;
    if (shared_snapshots->lock_result != DECODE_LOCK_DONE) {
        runner_.kill_player();
        runner_.finish(10s);
        GTEST_SKIP() << "memory cannot be locked here (mlockall refused)";
    }
    snapshots_apart(10000, 40s);
    if (HasFatalFailure())
        return;
    finish();
    EXPECT_EQ(shared_snapshots->minor_faults[2] - shared_snapshots->minor_faults[1], 0)
        << "minor page faults over ten thousand periods\n"
        << runner_.log();
    EXPECT_GT(shared_snapshots->minor_faults[1], 0) << "the faults are not being counted";
}

INSTANTIATE_TEST_SUITE_P(Loop, SteadyState, ::testing::ValuesIn(steady_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
