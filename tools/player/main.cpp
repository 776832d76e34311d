// SPDX-License-Identifier: MIT
// vexo_player: the reference player. The supervising process (this one) creates the shared
// region and forks the feeding process, which starts vexo_alsa as its own child and plays the
// playlist. When the feeding process ends, the backend sees its parent gone and exits; as
// the child subreaper this process then collects it, reports its status and removes the
// region.

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <vexo_alsa/region.h>

#include "player_options.h"
#include "session.h"

using vexo::monotonic_ms64;
using vexo::REGION_BYTES;
using vexo::REGION_KEY;

namespace {

int shm_id = -1;
void *region = nullptr;

void on_stop_signal(int) {
    player_stop_requested = 1;
}

void install_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // A terminal that goes away (SIGHUP) stops the player as Ctrl-C does, so that the region
    // is removed then too.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

bool executable(const std::string &path) {
    return access(path.c_str(), X_OK) == 0;
}

// The backend next to this executable (an installation), in the build tree (tools/player
// beside src/), or else whatever PATH finds.
std::string find_backend() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir = self;
        dir.erase(dir.rfind('/'));
        for (const char *rel : {"/vexo_alsa", "/../../src/vexo_alsa"})
            if (executable(dir + rel))
                return dir + rel;
    }
    return "vexo_alsa";
}

// Removes the segment under the region's key when it is one that a killed player left: of
// this user, nothing attached to it, and its creator gone. A segment in use, or one whose
// creator lives (another player starting up), is left alone. Whether it was removed.
bool remove_stale_region() {
    const int id = shmget(REGION_KEY, 0, 0);
    shmid_ds ds;
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0)
        return false;
    if (ds.shm_nattch != 0 || ds.shm_perm.cuid != geteuid())
        return false;
    // EPERM: a process of another user has the creator's id, so somebody lives under it.
    if (ds.shm_cpid <= 0 || kill(ds.shm_cpid, 0) == 0 || errno != ESRCH)
        return false;
    if (shmctl(id, IPC_RMID, nullptr) != 0)
        return false;
    fprintf(stderr,
            "vexo_player: removed a stale shared-memory segment with key 0x%x (id %d): nothing "
            "is attached to it and process %ld, which created it, is gone\n",
            REGION_KEY, id, static_cast<long>(ds.shm_cpid));
    return true;
}

bool create_region() {
    shm_id = shmget(REGION_KEY, REGION_BYTES, IPC_CREAT | IPC_EXCL | 0600);
    if (shm_id < 0 && errno == EEXIST) {
        if (remove_stale_region())
            shm_id = shmget(REGION_KEY, REGION_BYTES, IPC_CREAT | IPC_EXCL | 0600);
        else
            errno = EEXIST;
    }
    if (shm_id < 0) {
        if (errno == EEXIST)
            fprintf(stderr,
                    "vexo_player: a shared-memory segment with key 0x%x already exists: another "
                    "player (or a crashed one) holds it. Check with 'ipcs -m'; remove a stale "
                    "one with 'ipcrm -M 0x%x'.\n",
                    REGION_KEY, REGION_KEY);
        else
            fprintf(stderr, "vexo_player: cannot create the shared region (key 0x%x): %s\n",
                    REGION_KEY, strerror(errno));
        return false;
    }
    region = shmat(shm_id, nullptr, 0);
    if (region == reinterpret_cast<void *>(-1)) {
        fprintf(stderr, "vexo_player: cannot attach the shared region: %s\n", strerror(errno));
        region = nullptr;
        return false;
    }
    return true;
}

void remove_region() {
    if (region != nullptr)
        shmdt(region);
    if (shm_id >= 0)
        shmctl(shm_id, IPC_RMID, nullptr);
    region = nullptr;
    shm_id = -1;
}

// Waits for the feeding process, passing a stop request on to it. A feeding process that
// does not end within timeout_ms of the request (held up by a lock that a dead backend never
// released, say) is killed, so that an interrupted player still ends and removes the region.
int wait_feeder(pid_t feeder, uint32_t timeout_ms) {
    uint64_t deadline = 0;
    for (;;) {
        // Also a request that came before this wait began.
        if (player_stop_requested && deadline == 0) {
            kill(feeder, SIGTERM);
            deadline = monotonic_ms64() + timeout_ms;
        }
        // Polled rather than blocking, so that a request arriving just after the check above
        // is seen at the next turn instead of when the feeding process ends by itself.
        int status;
        pid_t r = waitpid(feeder, &status, WNOHANG);
        if (r == feeder)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        if (deadline != 0 && monotonic_ms64() > deadline) {
            fprintf(stderr,
                    "vexo_player: the feeding process did not stop within %u ms; killing it\n",
                    timeout_ms);
            kill(feeder, SIGKILL);
            while (waitpid(feeder, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        if (r == 0) {
            timespec ts = {0, 5000000};
            nanosleep(&ts, nullptr);
        }
    }
}

double seconds(const timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The backend exits once it notices that its parent, the feeding process, is gone.
int wait_backend(pid_t backend, uint32_t timeout_ms) {
    const uint64_t deadline = monotonic_ms64() + timeout_ms;
    for (;;) {
        int status;
        rusage usage{};
        pid_t r = wait4(backend, &status, WNOHANG, &usage);
        if (r == backend) {
            // The processor time the backend used, for whoever sizes a device for it.
            printf("vexo_player: vexo_alsa %s (cpu %.3f s user, %.3f s system)\n",
                   describe_wait_status(status).c_str(), seconds(usage.ru_utime),
                   seconds(usage.ru_stime));
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "vexo_player: lost track of vexo_alsa (pid %d): %s\n", backend,
                    strerror(errno));
            return 1;
        }
        if (monotonic_ms64() > deadline) {
            fprintf(stderr,
                    "vexo_player: vexo_alsa did not exit within %u ms of the player's end; "
                    "killing it\n",
                    timeout_ms);
            kill(backend, SIGKILL);
            waitpid(backend, &status, 0);
            return 1;
        }
        timespec ts = {0, 5000000};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace

int main(int argc, char **argv) {
    player_config cfg;
    int parsed = player_parse_options(argc, argv, cfg);
    if (parsed > 0)
        return 0;
    if (parsed < 0)
        return 2;
    std::string backend_path = cfg.backend_path.empty() ? find_backend() : cfg.backend_path;

    install_handlers();
    // The backend is reparented to this process when the feeding process ends. An emulator
    // that refuses the call (qemu-user) leaves it to the launcher, which makes this process
    // the subreaper before it starts the emulator and says so in VEXO_PLAYER_IS_SUBREAPER.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 && getenv("VEXO_PLAYER_IS_SUBREAPER") == nullptr) {
        fprintf(stderr, "vexo_player: cannot become the child subreaper: %s\n", strerror(errno));
        return 1;
    }
    if (!create_region()) {
        remove_region();
        return 1;
    }
    int err = vexo::region_init(region);
    if (err != 0) {
        fprintf(stderr, "vexo_player: cannot initialise the region's FIFOs: %s\n", strerror(err));
        remove_region();
        return 1;
    }
    const vexo::region shared = vexo::region_at(region);
    vexo::decode_record *d = shared.record;
    d->lgain = cfg.lgain;
    d->rgain = cfg.rgain;
    d->capture_lgain = cfg.capture_lgain;
    d->capture_rgain = cfg.capture_rgain;
    d->effect_gain = cfg.effect_gain;

    fflush(stdout);
    const pid_t supervisor = getpid();
    pid_t feeder = fork();
    if (feeder < 0) {
        fprintf(stderr, "vexo_player: fork: %s\n", strerror(errno));
        remove_region();
        return 1;
    }
    if (feeder == 0) {
        // A supervisor that died before the death signal was armed has left this process to
        // a subreaper, which need not be init.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != supervisor)
            _exit(1);
        int rc = session_run(cfg, backend_path, shared);
        fflush(stdout);
        _exit(rc);
    }

    int status = wait_feeder(feeder, cfg.exit_timeout_ms);
    int rc = 1;
    if (status >= 0 && WIFEXITED(status))
        rc = WEXITSTATUS(status);
    else
        fprintf(stderr, "vexo_player: the feeding process %s\n",
                describe_wait_status(status).c_str());
    pid_t backend = static_cast<pid_t>(d->player_words[PLAYER_WORD_BACKEND_PID]);
    if (backend > 0) {
        int brc = wait_backend(backend, cfg.exit_timeout_ms);
        if (rc == 0)
            rc = brc;
    }
    remove_region();
    return rc;
}
