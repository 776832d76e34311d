// SPDX-License-Identifier: MIT
#include "device_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace devtest {

namespace {

// Points this binary's alsa-lib at the simulated card before any test runs.
class card_environment : public ::testing::Environment {
  public:
    void SetUp() override { simcard::use_in_process(); }
};

// The initialiser runs during static initialisation, so the environment is registered before
// RUN_ALL_TESTS looks for it. GoogleTest takes ownership of the object and deletes it, so nothing
// here may.
[[maybe_unused]] const auto *const registered =
    ::testing::AddGlobalTestEnvironment(new card_environment);

}  // namespace

// Closes the handle already held, so one pcm can be opened repeatedly. Mode 0 is blocking: a later
// snd_pcm_writei waits for room instead of returning -EAGAIN.
int pcm::open(const std::string &name, snd_pcm_stream_t stream) {
    reset();
    return snd_pcm_open(&h_, name.c_str(), stream, 0);
}

// Clearing the handle makes a second call harmless, since the same handle must not be closed
// twice.
void pcm::reset() {
    if (h_)
        snd_pcm_close(h_);
    h_ = nullptr;
}

// The physical width includes padding: S24_LE occupies 32 bits a sample, so a stereo frame is 32 /
// 8 * 2 = 8 bytes, not 6.
unsigned frame_bytes(const pcm_setup &s) {
    return static_cast<unsigned>(snd_pcm_format_physical_width(s.format) / 8) * s.channels;
}

// Returns 0, or the first negative ALSA error with the failing call's name in step, which may be
// null and is left untouched on success. The hardware parameters go in first, because the current
// software parameters can only be read from a stream that is set up.
int configure(snd_pcm_t *h, const pcm_setup &s, std::string *step) {
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    auto fail = [&](const char *what, int err) {
        if (step)
            *step = what;
        return err;
    };
    int err = snd_pcm_hw_params_any(h, hw);
    if (err < 0)
        return fail("hw_params_any", err);
    if ((err = snd_pcm_hw_params_set_access(h, hw, s.access)) < 0)
        return fail("set_access", err);
    if ((err = snd_pcm_hw_params_set_format(h, hw, s.format)) < 0)
        return fail("set_format", err);
    if ((err = snd_pcm_hw_params_set_channels(h, hw, s.channels)) < 0)
        return fail("set_channels", err);
    // Direction 0 here and below demands the exact value, so a card that cannot provide it fails
    // instead of running with a near one.
    if ((err = snd_pcm_hw_params_set_rate(h, hw, s.rate, 0)) < 0)
        return fail("set_rate", err);
    if ((err = snd_pcm_hw_params_set_period_size(h, hw, s.period, 0)) < 0)
        return fail("set_period_size", err);
    if ((err = snd_pcm_hw_params_set_periods(h, hw, s.periods, 0)) < 0)
        return fail("set_periods", err);
    if ((err = snd_pcm_hw_params(h, hw)) < 0)
        return fail("hw_params", err);
    snd_pcm_sw_params_t *sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(h, sw)) < 0)
        return fail("sw_params_current", err);
    // With the stop threshold at the boundary an underrun does not stop the stream, and a silence
    // size of the boundary with threshold 0 has played frames overwritten with silence.
    if (s.backend_swparams) {
        snd_pcm_uframes_t boundary = 0;
        if ((err = snd_pcm_sw_params_get_boundary(sw, &boundary)) < 0)
            return fail("get_boundary", err);
        if ((err = snd_pcm_sw_params_set_stop_threshold(h, sw, boundary)) < 0)
            return fail("set_stop_threshold", err);
        if ((err = snd_pcm_sw_params_set_silence_threshold(h, sw, 0)) < 0)
            return fail("set_silence_threshold", err);
        if ((err = snd_pcm_sw_params_set_silence_size(h, sw, boundary)) < 0)
            return fail("set_silence_size", err);
    }
    if (s.start_threshold &&
        (err = snd_pcm_sw_params_set_start_threshold(h, sw, s.start_threshold)) < 0)
        return fail("set_start_threshold", err);
    if ((err = snd_pcm_sw_params(h, sw)) < 0)
        return fail("sw_params", err);
    return 0;
}

// The same seed gives the same bytes, so expected data can be regenerated. Seed 0 starts from
// 374761393, as a zero state would stay zero under xorshift.
std::vector<unsigned char> pattern(size_t bytes, uint32_t seed) {
    std::vector<unsigned char> out(bytes);
    uint32_t x = seed * 2246822519u + 374761393u;
    for (auto &b : out) {
        // xorshift32: no short period, so a misplaced block shows up as a mismatch
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

// Returns the frames taken, which may be fewer than asked, or a negative error. In the mmap path
// an error after some progress gives the short count, except that a failed start is returned as it
// is.
long write_frames(snd_pcm_t *h, snd_pcm_access_t access, const unsigned char *data, size_t frames,
                  unsigned fbytes) {
    if (access == SND_PCM_ACCESS_RW_INTERLEAVED) {
        snd_pcm_sframes_t n = snd_pcm_writei(h, data, frames);
        return static_cast<long>(n);
    }
    size_t done = 0;
    // A card whose clock no longer moves would keep this loop waiting for room for ever: five
    // waits in a row that time out end the transfer.
    int idle_waits = 0;
    while (done < frames) {
        snd_pcm_sframes_t avail = snd_pcm_avail_update(h);
        if (avail < 0)
            return done ? static_cast<long>(done) : static_cast<long>(avail);
        // The ring is full. Committing mapped frames does not start a stream, so one still
        // prepared is started here, or no room would ever appear.
        if (avail == 0) {
            if (snd_pcm_state(h) == SND_PCM_STATE_PREPARED) {
                int err = snd_pcm_start(h);
                if (err < 0)
                    return err;
            }
            int err = snd_pcm_wait(h, 1000);
            if (err < 0)
                return done ? static_cast<long>(done) : err;
            if (err == 0 && ++idle_waits >= 5)
                return done ? static_cast<long>(done) : -ETIMEDOUT;
            continue;
        }
        // n goes in as the frames wanted and comes back as the contiguous room: at offset 1000 of
        // a 1024-frame ring, a request for 100 yields 24, and the next turn continues at the
        // ring's start.
        const snd_pcm_channel_area_t *areas = nullptr;
        snd_pcm_uframes_t offset = 0, n = frames - done;
        int err = snd_pcm_mmap_begin(h, &areas, &offset, &n);
        if (err < 0)
            return done ? static_cast<long>(done) : err;
        // Area offsets and steps are in bits. Channel 0's area locates whole frames only because
        // the access is interleaved.
        auto *dst = static_cast<unsigned char *>(areas[0].addr) + areas[0].first / 8 +
                    offset * (areas[0].step / 8);
        memcpy(dst, data + done * fbytes, n * fbytes);
        idle_waits = 0;
        snd_pcm_sframes_t c = snd_pcm_mmap_commit(h, offset, n);
        if (c < 0)
            return done ? static_cast<long>(done) : static_cast<long>(c);
        done += static_cast<size_t>(c);
        if (static_cast<snd_pcm_uframes_t>(c) != n)
            return static_cast<long>(done);
    }
    return static_cast<long>(done);
}

// Returns the exit code, 127 when the program cannot be executed, or -1 when the pipe or fork
// fails or a signal ends the child. Output receives stdout and stderr together.
int run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
        std::string *output) {
    int pipefd[2];
    if (pipe(pipefd) < 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        // putenv keeps the pointer itself; the strings stay alive in the child's copy of env until
        // the exec.
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // The alarm survives the exec: a tool that hangs is ended rather than holding up the
        // test, whose read below then sees the pipe close.
        alarm(60);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the parent held this write end, its read would never see end of file.
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Drained before waitpid, since a child with more output than the pipe holds would block and
    // never exit.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output)
        *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(s * 1e6)));
}

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of 0.
bool poll_until(const std::function<bool()> &done, double limit_s) {
    const double end = now_s() + limit_s;
    while (!done()) {
        if (now_s() > end)
            return false;
        sleep_s(0.001);
    }
    return true;
}

// Writes exactly one ring, for example 256 * 4 = 1024 frames, and leaves the bytes in data for
// comparison. A failed ASSERT returns only from this function, so callers must check for a fatal
// failure.
void fill_ring(const simcard::card &card, const pcm_setup &s, pcm &h, uint32_t seed,
               std::vector<unsigned char> &data) {
    ASSERT_EQ(h.open(card.device()), 0);
    ASSERT_EQ(configure(h, s), 0);
    const snd_pcm_uframes_t buffer = s.period * s.periods;
    data = pattern(buffer * frame_bytes(s), seed);
    ASSERT_EQ(snd_pcm_writei(h, data.data(), buffer), static_cast<long>(buffer));
}

}  // namespace devtest
