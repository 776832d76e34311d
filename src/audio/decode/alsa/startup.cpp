// SPDX-License-Identifier: MIT
#include "startup.h"

#include <errno.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>

#include "../audio_helper.h"
#include "backend.h"
#include "backend_log.h"

namespace {

// Where the package's limits for group audio live; the manual page says how to use them.
constexpr const char *LIMITS_REMEDY =
    "make the user a member of group audio (limits in /etc/security/limits.d/vexo-alsa.conf) "
    "and log in again, see vexo_alsa(8)";

// A refusal although the limit allows the priority: not the user's limits but the system's
// (a container without CAP_SYS_NICE, a control group with no real-time time).
constexpr const char *SYSTEM_REMEDY =
    "the limit allows it, so the system refuses it (a container, or a control group without "
    "real-time time)";

// The soft limit of `resource` as text: a number or "unlimited" (an unreadable limit is "?").
// Returns whether the limit is at least `needed`.
bool limit_text(int resource, rlim_t needed, char *out, size_t size) {
    rlimit lim{};
    if (getrlimit(resource, &lim) != 0) {
        snprintf(out, size, "?");
        return false;
    }
    if (lim.rlim_cur == RLIM_INFINITY)
        snprintf(out, size, "unlimited");
    else
        snprintf(out, size, "%llu", static_cast<unsigned long long>(lim.rlim_cur));
    return lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= needed;
}

// How deep the output loop's stack goes below start-up's: the fill, the ALSA calls beneath the
// loop and their parameter containers, with ample room to spare. The effects mixer's large
// scratch is in the backend's static object, locked with the rest of the process's memory,
// not stack.
constexpr size_t LOOP_STACK_BYTES = 256 * 1024;

// Writes one byte in every page of a stack area that deep, so that a locked process has those
// pages resident before the first period rather than faulting them in on the way.
__attribute__((noinline)) void touch_stack(size_t page) {
    volatile uint8_t area[LOOP_STACK_BYTES];
    for (size_t i = 0; i < sizeof area; i += page)
        area[i] = 0;
}

}  // namespace

size_t decode_touch_pages(uint8_t *base, size_t from, size_t end, size_t page) {
    // Stepped by offsets: a pointer is formed only for an offset inside the span, never one
    // past its end.
    size_t offset = from;
    for (; offset < end; offset += page) {
        volatile uint8_t *p = base + offset;
        *p = *p;
    }
    return offset;
}

int decode_attach_region(region_view &region, key_t key) {
    const int id = shmget(key, 0, IPC_CREAT | 0600);
    if (id < 0) {
        const int err = errno;
        // With size 0 a missing key fails as an invalid size; look again without creating
        // to tell "nothing there" apart.
        if (shmget(key, 0, 0) < 0 && errno == ENOENT) {
            backend_log(msg::attach_no_region, static_cast<unsigned>(key), strerror(ENOENT));
            return -ENOENT;
        }
        backend_log(msg::attach_shmget, static_cast<unsigned>(key), strerror(err));
        return -err;
    }

    shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) < 0) {
        const int err = errno;
        backend_log(msg::attach_shmctl, strerror(err));
        return -err;
    }
    if (info.shm_segsz < REGION_BYTES) {
        backend_log(msg::attach_too_small, static_cast<unsigned long>(info.shm_segsz),
                    static_cast<unsigned long>(REGION_BYTES));
        return -EINVAL;
    }
    if (info.shm_perm.uid != geteuid()) {
        backend_log(msg::attach_owner, static_cast<unsigned>(info.shm_perm.uid),
                    static_cast<unsigned>(geteuid()));
        return -EPERM;
    }
    if ((info.shm_perm.mode & 0022) != 0) {
        backend_log(msg::attach_mode, static_cast<unsigned>(info.shm_perm.mode & 0777));
        return -EPERM;
    }

    void *base = shmat(id, nullptr, 0);
    if (base == reinterpret_cast<void *>(-1)) {
        const int err = errno;
        backend_log(msg::attach_shmat, strerror(err));
        return -err;
    }
    region = decode_region_view(base);
    return 0;
}

pid_t decode_player_gone_at_start(pid_t parent, key_t key) {
    const int id = shmget(key, 0, 0);
    shmid_ds info;
    if (id < 0 || shmctl(id, IPC_STAT, &info) < 0)
        return 0;
    const pid_t creator = info.shm_cpid;
    if (creator <= 0 || creator == parent || info.shm_nattch > 1)
        return 0;
    // Only a process known to be gone counts: one that exists but may not be signalled
    // (EPERM) is alive.
    if (kill(creator, 0) == 0 || errno != ESRCH)
        return 0;
    return creator;
}

decode_lock_result decode_lock_memory(const region_view &region, bool preempt) {
    if (!preempt)
        return DECODE_LOCK_SKIPPED;
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        const int err = errno;
        backend_log(msg::lock_mlockall);
        char limit[32];
        limit_text(RLIMIT_MEMLOCK, RLIM_INFINITY, limit, sizeof limit);
        backend_log(msg::lock_why, strerror(err), limit, LIMITS_REMEDY);
        return DECODE_LOCK_FAILED;
    }
    mallopt(M_TRIM_THRESHOLD, -1);
    mallopt(M_MMAP_MAX, 0);

    // Each storage is touched under its own FIFO's lock, never both at once, so that the
    // write-back cannot race with the player's writes; a storage whose lock cannot be had is
    // left untouched. The two storages lie end to end from the decode storage; the steps run on
    // through both, so the page they share is touched once, under the decode FIFO's lock.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    static_assert(EFFECT_FIFO_OFFSET == DECODE_FIFO_OFFSET + DECODE_FIFO_BYTES);
    constexpr size_t storage_end = size_t{DECODE_FIFO_BYTES} + EFFECT_FIFO_BYTES;
    size_t next = (DECODE_FIFO_BYTES + page - 1) / page * page;
    decode_record *d = region.record;
    if (fifo_lock_ok(fifo_lock(&d->fifo))) {
        next = decode_touch_pages(region.decode_storage, 0, DECODE_FIFO_BYTES, page);
        fifo_unlock(&d->fifo);
    }
    if (fifo_lock_ok(fifo_lock(&d->effect_fifo))) {
        decode_touch_pages(region.decode_storage, next, storage_end, page);
        fifo_unlock(&d->effect_fifo);
    }
    touch_stack(page);
    return DECODE_LOCK_DONE;
}

int decode_realtime_priority(uint32_t flags) {
    return (flags & FLAG_STREAM_PLAYBACK) ? 45 : 35;
}

int decode_realtime_process(uint32_t flags) {
    sched_param param{};
    param.sched_priority = decode_realtime_priority(flags);
    if (sched_setscheduler(0, SCHED_FIFO, &param) == 0)
        return 0;
    const int err = errno;
    if (err == EPERM) {
        backend_log(msg::realtime_no_permission);
        char limit[32];
        const bool allowed = limit_text(RLIMIT_RTPRIO, static_cast<rlim_t>(param.sched_priority),
                                        limit, sizeof limit);
        backend_log(msg::realtime_why, param.sched_priority, strerror(err), limit,
                    allowed ? SYSTEM_REMEDY : LIMITS_REMEDY);
    } else {
        backend_log(msg::realtime_refused, strerror(err));
    }
    return -err;
}

void decode_announce_running(decode_record *d) {
    // A lock that cannot be had leaves the record alone: the player is not told.
    if (!fifo_lock_ok(fifo_lock(&d->fifo)))
        return;
    d->running = 1;
    fifo_signal(&d->fifo);
    fifo_unlock(&d->fifo);
}
