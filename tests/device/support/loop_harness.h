// SPDX-License-Identifier: MIT
// Helpers of the output-loop device tests: a decode region shared with a forked child (no
// System V key involved), the expected shape of a log line, and a runner that executes the
// output loop in a forked child against the simulated card with every wait bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <simcard/testlib.h>

#include "audio/decode/audio_helper.h"
#include "audio/decode/decode_priv.h"
#include "backend.h"
#include "backend_log.h"
#include "output_loop.h"
#include "pcm_setup.h"
#include "support/decode_region.h"
#include "support/text.h"

namespace loop_test {

// The stdout line of a message after its time stamp: the label padded to six characters, a
// blank, and the message.
inline std::string line_body(const char *label, const std::string &message) {
    char buf[300];
    snprintf(buf, sizeof buf, "%-6s %s", label, message.c_str());
    return buf;
}

using test_support::count_of;
using test_support::read_text;

// The size of what the card has recorded so far, without reading it.
inline size_t recorded_bytes(const simcard::card &card) {
    struct stat st {};
    return stat(card.path("recording.raw").c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// What the loop child is started with.
struct loop_setup {
    std::string playback_device;
    std::string capture_device;  // empty: none
    uint32_t flags = FLAG_STREAM_PLAYBACK;
    uint32_t buffer_time = 100000;
    uint32_t period_count = 4;
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    bool player_dead = false;          // the player is gone before the loop starts
    bool parent_is_ppid = false;       // the player is this process's parent, as at start-up
    std::function<void()> in_child;    // run in the loop's process just before the loop starts
    bool queued_log = true;            // false: every message written from the loop itself
    std::function<void()> after_loop;  // run in the loop's process once the log is written out
};

// Runs audio_thread_execute in a forked child with verbose logging to a file, watching a
// sacrificial child as its player. Every wait is bounded; an overrunning child is killed.
class loop_runner {
  public:
    loop_runner(const test_support::decode_region &r, std::string log_path)
        : record_(r.record()), region_(r.view()), log_(log_path) {}
    ~loop_runner() {
        kill_and_reap(child_);
        kill_and_reap(player_);
    }

    // Starts the player stand-in and the loop.
    void start(const loop_setup &setup) {
        player_ = fork();
        if (player_ == 0) {
            // Never outlive the test, however it ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;)
                pause();
        }
        const pid_t watched = player_;
        if (setup.player_dead)
            kill_and_reap(player_);
        child_ = fork();
        if (child_ == 0)
            run_child(setup, watched);
    }

    // Polls until pred() holds or the timeout passes; true when it held.
    bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (pred())
                return true;
            if (child_exited())
                return pred();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    // Ends the player stand-in, which the loop then notices.
    void kill_player() { kill_and_reap(player_); }

    // Waits for the loop child to end by itself. Returns its exit status, or -1 when it had to
    // be killed at the timeout.
    int finish(std::chrono::milliseconds timeout) {
        wait_until([] { return false; }, timeout);
        if (!child_exited()) {
            kill_and_reap(child_);
            return -1;
        }
        child_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    std::string log() const { return read_text(log_); }
    pid_t loop_pid() const { return child_; }
    decode_record *record() const { return record_; }

    // The loop's exit status when audio_thread_execute returned -1.
    static constexpr int RETURNED = 42;

  private:
    bool child_exited() {
        if (child_ <= 0)
            return true;
        if (reaped_)
            return true;
        if (waitpid(child_, &status_, WNOHANG) == child_)
            reaped_ = true;
        return reaped_;
    }

    void kill_and_reap(pid_t &pid) {
        if (pid <= 0)
            return;
        if (pid == child_ && reaped_) {
            pid = -1;
            return;
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    [[noreturn]] void run_child(const loop_setup &setup, pid_t player) {
        const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            _exit(3);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        // The backend never seeds rand: the sequence a fresh process starts with.
        srand(1);
        // A stuck loop must not outlive the test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(60);
        static std::string playback, capture;
        playback = setup.playback_device;
        capture = setup.capture_device;
        // The backend as main makes it from a command line.
        backend b;
        b.config.playback_device = playback.data();
        b.config.capture_device = capture.empty() ? nullptr : capture.data();
        b.config.flags = setup.flags;
        b.config.buffer_time = setup.buffer_time;
        b.config.period_count = setup.period_count;
        b.config.format = setup.format;
        b.config.parent_pid = player;
        b.config.parent_is_ppid = setup.parent_is_ppid;
        b.device = output_device(b.config);
        b.region = region_;
        verbose = 1;
        alsa_output = nullptr;
        decode_log_hook = backend_log_message;  // as main sets it
        if (setup.in_child)
            setup.in_child();
        // As the backend runs it: the loop's messages through the log queue, all written out
        // before the process ends.
        if (setup.queued_log && backend_log_start() != 0)
            _exit(4);
        const int rc = audio_thread_execute(b);
        backend_log_stop();
        if (setup.after_loop)
            setup.after_loop();
        fflush(stdout);
        _exit(rc == -1 ? RETURNED : 1);
    }

    decode_record *record_;
    region_view region_;  // what the backend's start-up would have attached
    std::string log_;
    pid_t player_ = -1;
    pid_t child_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

}  // namespace loop_test
