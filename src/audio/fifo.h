// SPDX-License-Identifier: MIT
#pragma once
// The backend's side of the process-shared byte ring that include/vexo_alsa/region.h defines
// (the control block, its lock protocol and its arithmetic). The block holds a process-shared
// mutex and condition variable; the storage lies elsewhere in the same region. Callers copy
// straight into or out of the storage at the offsets reported here, then advance them.
// Every operation except fifo_init, fifo_free and fifo_lock requires the lock, and these
// forms check that the calling thread holds it; they add the bounded lock of the real-time
// thread and the checked snapshot of the offsets that the backend's reader works from.

#include <stdint.h>
#include <time.h>

#include <vexo_alsa/region.h>

using vexo::fifo;
using vexo::fifo_lock_ok;

int fifo_init(fifo *f, uint32_t size, int shared);
int fifo_free(fifo *f);
// 0 or EOWNERDEAD: the lock is held and counted (EOWNERDEAD: it was taken over from a
// process that died holding it, as a shared ring's lock is robust, and the ring is usable
// again). Any other result: the lock is not held, the count is left alone, and the caller
// must touch nothing the lock guards; fifo_unlock must not follow.
int fifo_lock(fifo *f);

// fifo_lock, waiting no longer than timeout_ms (monotonic) for a lock that another holds:
// ETIMEDOUT then, and the lock is not held. The other process writes the mutex's bytes too, and
// a forged owner (a thread that does not exist, one that lives on and never gives the lock up,
// a lock word of a contended lock with nobody to wake the waiter) would keep a plain lock
// waiting for good, or end the process: the C library stops a process that waits for a robust
// priority-inheriting mutex whose owner does not exist (EBUSY is returned for such a lock at
// once). The backend's real-time thread locks with this, so that whatever the bytes say it
// goes on with a silent pass and still notices the player's death.
int fifo_lock_within(fifo *f, uint32_t timeout_ms);

// The longest the backend's real-time thread waits for a ring's lock: a pass without it is
// silence, and a player that really holds it that long has let the device underrun anyway.
constexpr uint32_t FIFO_LOCK_BOUND_MS = 100;

// Whether the calling thread holds the lock (fifo_lock succeeded more often than fifo_unlock
// followed). This, not the shared count, is what the lock checks test.
bool fifo_held(const fifo *f);

int fifo_unlock(fifo *f);
int fifo_signal(fifo *f);
// Waits up to timeout_ms, measured on the monotonic clock, for a signal.
// 1 when it holds the lock again (signalled or timed out); otherwise a negative error number,
// and the lock is no longer held nor counted (the caller must not unlock).
int fifo_wait_timeout(fifo *f, uint32_t timeout_ms);
bool fifo_empty(fifo *f);
uint32_t fifo_bytes_used(fifo *f);
uint32_t fifo_bytes_free(fifo *f);
uint32_t fifo_bytes_until_rptr_wrap(fifo *f);
uint32_t fifo_bytes_until_wptr_wrap(fifo *f);
void fifo_rptr_incby(fifo *f, uint32_t bytes);
void fifo_wptr_incby(fifo *f, uint32_t bytes);

// One reading of a ring's offsets and size, each field loaded exactly once. The other side
// owns the control block and may rewrite it at any moment (by mistake even without the
// lock); a reader that checks such a copy and then works from it alone stays inside the
// storage whatever happens to the block meanwhile.
struct fifo_view {
    uint32_t rptr;
    uint32_t wptr;
    uint32_t size;
};

// Requires the lock.
fifo_view fifo_read_view(fifo *f);
// The same spans as the operations above, computed on the copy.
uint32_t fifo_view_bytes_used(const fifo_view &v);
uint32_t fifo_view_bytes_until_rptr_wrap(const fifo_view &v);
// Advances the copy's read offset as fifo_rptr_incby does.
void fifo_view_rptr_incby(fifo_view &v, uint32_t bytes);
// Requires the lock: stores the copy's read offset, and nothing else, into the block.
void fifo_store_rptr(fifo *f, const fifo_view &v);

// Absolute deadline timeout_ms after `now` (a monotonic clock reading), normalised so that
// tv_nsec stays below one second.
timespec fifo_deadline(timespec now, uint32_t timeout_ms);
