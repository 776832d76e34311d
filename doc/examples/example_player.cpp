// SPDX-License-Identifier: MIT
// The smallest player of vexo_alsa: it creates the shared region, starts the backend as its
// child, writes one track (a sine) into the decode FIFO under the lock with the track
// boundary marked, starts playback and follows the backend's progress until the track has
// been heard. Build it with
//
//   c++ -std=c++17 example_player.cpp $(pkg-config --cflags --libs vexo-alsa) -o example_player
//
// and run it as the user the backend runs as, e.g.
//
//   example_player /usr/bin/vexo_alsa hw:0,0 2
//   example_player /usr/bin/vexo_alsa simcard:DIR=/tmp/card 1
//
// Exit status 0 when every frame was played, 1 otherwise.

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include <vexo_alsa/region.h>

namespace {

// The track's rate. The backend first opens the device at vexo::DEFAULT_RATE; a track at
// another rate makes it reopen the device when it meets the boundary (the player then waits
// for its progress report before it starts playback, so that no frame plays at the old rate).
constexpr uint32_t RATE = vexo::DEFAULT_RATE;
constexpr uint32_t LOCK_WAIT_MS = 50;
constexpr int START_TIMEOUT_MS = 10000;

int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// The track: a 440 Hz sine at half scale on both channels, as the FIFO's 32-bit frames.
std::vector<int32_t> sine(uint32_t frames) {
    std::vector<int32_t> out(2 * static_cast<size_t>(frames));
    for (uint32_t i = 0; i < frames; ++i) {
        const double v = 0.5 * sin(2 * M_PI * 440.0 * i / RATE);
        out[2 * i] = out[2 * i + 1] = static_cast<int32_t>(v * 2147483647.0);
    }
    return out;
}

// Starts the backend with the region in place; its parent (this process) must outlive it.
pid_t start_backend(const char *backend, const char *device) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl(backend, backend, "-d", device, "-b", "100000", "-p", "4", "-s", "16", "-f", "1",
              static_cast<char *>(nullptr));
        perror("example_player: exec");
        _exit(127);
    }
    return pid;
}

// Waits until the backend reports `running`, or gives up after START_TIMEOUT_MS.
bool wait_running(vexo::decode_record *d, pid_t backend) {
    const int64_t deadline = now_ms() + START_TIMEOUT_MS;
    while (now_ms() < deadline) {
        if (!vexo::fifo_lock_ok(vexo::fifo_lock(&d->fifo)))
            return false;
        bool running = d->running != 0;
        if (!running && vexo::fifo_wait_timeout(&d->fifo, LOCK_WAIT_MS) == 1) {
            running = d->running != 0;
            vexo::fifo_unlock(&d->fifo);
        } else if (running) {
            vexo::fifo_unlock(&d->fifo);
        }
        if (running)
            return true;
        int status;
        if (waitpid(backend, &status, WNOHANG) == backend) {
            fprintf(stderr, "example_player: vexo_alsa exited with status %d before running\n",
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            return false;
        }
    }
    fprintf(stderr, "example_player: vexo_alsa did not report running\n");
    return false;
}

// Writes the whole track, waiting for room as the backend plays, with the boundary marked
// at its first frame in the same locked section, and starts playback.
bool write_track(vexo::region r, const std::vector<int32_t> &track, int64_t deadline) {
    vexo::decode_record *d = r.record;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(track.data());
    const uint32_t total = static_cast<uint32_t>(track.size() * sizeof(int32_t));
    uint32_t written = 0;
    while (written < total) {
        if (now_ms() > deadline)
            return false;
        if (!vexo::fifo_lock_ok(vexo::fifo_lock(&d->fifo)))
            return false;
        // Whole frames only.
        uint32_t room =
            vexo::fifo_bytes_free(&d->fifo) / vexo::DECODE_FRAME_BYTES * vexo::DECODE_FRAME_BYTES;
        if (room > 0) {
            if (written == 0)
                vexo::mark_track_start(d, RATE, false);
            const uint32_t n = room < total - written ? room : total - written;
            written += vexo::fifo_write(&d->fifo, r.decode_storage, bytes + written, n);
            d->decode_state |= vexo::DECODE_RUNNING;
        }
        vexo::fifo_unlock(&d->fifo);
        if (room == 0)
            sleep_ms(20);
    }
    return true;
}

// Follows the backend's report of the frames heard until the whole track has been played.
bool follow_progress(vexo::decode_record *d, uint32_t frames, int64_t deadline) {
    uint32_t next_report = 0;
    while (now_ms() < deadline) {
        if (!vexo::fifo_lock_ok(vexo::fifo_lock(&d->fifo)))
            return false;
        const bool started = d->num_tracks_started > 0 && d->check_start_point == 0;
        const uint32_t played = started && d->played_timestamp != 0 ? d->played_samples : 0;
        const bool underrun = (d->decode_state & vexo::DECODE_UNDERRUN) != 0;
        const uint32_t rate = d->set_sample_rate;
        vexo::fifo_unlock(&d->fifo);
        if (played >= next_report && played < frames) {
            printf("example_player: played %u of %u frames at %u Hz%s\n", played, frames, rate,
                   underrun ? " (underrun)" : "");
            fflush(stdout);
            next_report = played + RATE / 4;
        }
        if (played >= frames) {
            printf("example_player: played %u of %u frames at %u Hz\n", played, frames, rate);
            return true;
        }
        sleep_ms(10);
    }
    fprintf(stderr, "example_player: the track was not played out in time\n");
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: example_player BACKEND DEVICE SECONDS\n");
        return 2;
    }
    const char *backend = argv[1];
    const char *device = argv[2];
    const uint32_t frames = static_cast<uint32_t>(atof(argv[3]) * RATE);

    // The region: created exclusively, readable and writable by this user only.
    const int id = shmget(vexo::REGION_KEY, vexo::REGION_BYTES, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
        perror("example_player: shmget (a stale region? ipcrm -M 0xde01)");
        return 1;
    }
    void *base = shmat(id, nullptr, 0);
    if (base == reinterpret_cast<void *>(-1) || vexo::region_init(base) != 0) {
        perror("example_player: region");
        return 1;
    }
    const vexo::region r = vexo::region_at(base);
    r.record->lgain = r.record->rgain = vexo::FIXED_ONE;

    const pid_t pid = start_backend(backend, device);
    bool ok = pid > 0 && wait_running(r.record, pid);
    if (ok) {
        printf("example_player: vexo_alsa is running, the device's highest rate is %u Hz\n",
               r.record->max_rate);
        const int64_t deadline = now_ms() + START_TIMEOUT_MS + 4 * 1000 * (frames / RATE + 1);
        // Half a second of silence after the track lets its last frames play out of the
        // device before the FIFO runs dry (the backend reports no progress in an underrun).
        std::vector<int32_t> track = sine(frames);
        track.resize(track.size() + RATE, 0);
        ok = write_track(r, track, deadline) && follow_progress(r.record, frames, deadline);
    }
    // The backend ends by itself once its parent is gone; here it is stopped directly.
    if (pid > 0) {
        kill(pid, SIGTERM);
        const int64_t stop_deadline = now_ms() + 2000;
        while (waitpid(pid, nullptr, WNOHANG) == 0) {
            if (now_ms() > stop_deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                break;
            }
            sleep_ms(10);
        }
    }
    shmdt(base);
    shmctl(id, IPC_RMID, nullptr);
    return ok ? 0 : 1;
}
