// SPDX-License-Identifier: MIT
#include "fifo.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "kernel.h"
#include "lock_assert.h"

// The checks report this unit's historical file name, whatever the build's paths are.
#define FIFO_ASSERT_LOCKED(f, at_line, function) \
    VEXO_LOCK_ASSERT(fifo_held(f), "(fifo)->lock", "src/audio/fifo", at_line, function)

namespace {

// Fixed line numbers of the lock checks, by the checking function.
namespace line {
constexpr int EMPTY = 133;
constexpr int BYTES_USED = 139;
constexpr int BYTES_FREE = 145;
constexpr int BYTES_UNTIL_RPTR_WRAP = 151;
constexpr int BYTES_UNTIL_WPTR_WRAP = 157;
constexpr int RPTR_INCBY = 163;
constexpr int WPTR_INCBY = 173;
constexpr int UNLOCK = 205;
constexpr int SIGNAL = 224;
constexpr int WAIT_TIMEOUT = 242;
constexpr int READ_VIEW = 252;
constexpr int STORE_RPTR = 262;
}  // namespace line

// The holds of this thread, by ring. A mutex is held by one thread at a time, so what the
// lock checks ask ("does the caller hold it?") is a question about the calling thread: its
// answer must not depend on the shared count, which the other process may overwrite (a bug,
// memory corruption) and which would then stop a process that holds the lock, or let one
// that does not pass. A thread holds few rings at once (the backend never more than one);
// holds beyond the table are still counted, only not told apart by ring.
struct ring_hold {
    const fifo *ring;
    uint32_t count;
};
constexpr int HOLD_SLOTS = 8;
thread_local ring_hold holds[HOLD_SLOTS];
thread_local uint32_t untracked_holds;

ring_hold *hold_of(const fifo *f) {
    for (ring_hold &h : holds)
        if (h.count != 0 && h.ring == f)
            return &h;
    return nullptr;
}

void count_hold(const fifo *f) {
    if (ring_hold *h = hold_of(f)) {
        ++h->count;
        return;
    }
    for (ring_hold &h : holds) {
        if (h.count == 0) {
            h = ring_hold{f, 1};
            return;
        }
    }
    ++untracked_holds;
}

void drop_hold(const fifo *f) {
    if (ring_hold *h = hold_of(f))
        --h->count;
    else if (untracked_holds != 0)
        --untracked_holds;
}

// Process-sharing and, on a "PREEMPT" kernel, priority inheritance for a shared ring's mutex.
// 0, or the error of the first step that fails.
int shared_mutex_attributes(pthread_mutexattr_t *mattr) {
    int err = pthread_mutexattr_setpshared(mattr, PTHREAD_PROCESS_SHARED);
    if (err != 0)
        return err;
    // Robust: a process that dies holding the lock (a crashed player, a killed backend)
    // leaves it to the next locker instead of blocking it for good.
    err = pthread_mutexattr_setrobust(mattr, PTHREAD_MUTEX_ROBUST);
    if (err != 0)
        return err;
    bool preempt = false;
    err = kernel_is_preempt(&preempt);
    if (err != 0)
        return err;
    return preempt ? pthread_mutexattr_setprotocol(mattr, PTHREAD_PRIO_INHERIT) : 0;
}

// The lock protocol's steps, as the header defines them for both sides: the shared count
// kept in modular arithmetic, and a lock taken over from a holder that died with it
// (EOWNERDEAD) made usable again or, when that fails, given up at once.
void shared_count_add(fifo *f, uint32_t delta) {
    vexo::vexo_count_add_(f, delta);
}

int take_over_from_dead_holder(fifo *f) {
    return vexo::vexo_take_over_(f);
}

// One load of a control-block word, never repeated by the compiler: the other process may
// change the word between two loads.
uint32_t load_once(const uint32_t &word) {
    return vexo::vexo_load_once_(&word);
}

fifo_view load_view(const fifo *f) {
    return fifo_view{load_once(f->rptr), load_once(f->wptr), load_once(f->size)};
}

// The offset `bytes` past `offset`, wrapped to 0 when it lands exactly on the end.
uint32_t advanced(uint32_t offset, uint32_t bytes, uint32_t size) {
    const uint32_t next = offset + bytes;
    return next == size ? 0 : next;
}

}  // namespace

int fifo_init(fifo *f, uint32_t size, int shared) {
    // Each attribute object is destroyed whichever step fails after it was made.
    pthread_mutexattr_t mattr;
    int err = pthread_mutexattr_init(&mattr);
    if (err != 0)
        return err;
    if (shared)
        err = shared_mutex_attributes(&mattr);
    if (err == 0)
        err = pthread_mutex_init(&f->mutex, &mattr);
    pthread_mutexattr_destroy(&mattr);
    if (err != 0)
        return err;

    pthread_condattr_t cattr;
    err = pthread_condattr_init(&cattr);
    if (err != 0)
        return err;
    if (shared)
        err = pthread_condattr_setpshared(&cattr, PTHREAD_PROCESS_SHARED);
    if (err == 0)
        err = pthread_cond_init(&f->cond, &cattr);
    pthread_condattr_destroy(&cattr);
    if (err != 0)
        return err;

    f->size = size;
    f->rptr = 0;
    f->wptr = 0;
    return 0;
}

int fifo_free(fifo *f) {
    pthread_cond_destroy(&f->cond);
    int err = pthread_mutex_destroy(&f->mutex);
    f->size = 0;
    f->rptr = 0;
    f->wptr = 0;
    return err;
}

namespace {

// What a lock attempt came to: a dead holder's lock taken over, and the holds counted.
int counted(fifo *f, int err) {
    if (err == EOWNERDEAD)
        err = take_over_from_dead_holder(f);
    // A lock that was not obtained (a mutex the other side has overwritten, one left
    // unrecoverable, a relock of an error-checking one) is not counted.
    if (fifo_lock_ok(err)) {
        shared_count_add(f, 1);
        count_hold(f);
    }
    return err;
}

constexpr uint32_t TID_MASK = 0x3FFFFFFF;    // the thread-id bits of a futex lock word
constexpr uint32_t OWNER_DIED = 0x40000000;  // its holder died with it

uint32_t lock_word(const fifo *f) {
    return static_cast<uint32_t>(*static_cast<const volatile int *>(&f->mutex.__data.__lock));
}

// The owner that a taken mutex's lock word names does not exist. A holder that died with a
// robust lock has had its thread id cleared from the word by the kernel (its lock is taken
// over, not waited for), so only a word written by hand names nobody.
bool owner_missing(const fifo *f) {
    const auto tid = static_cast<pid_t>(lock_word(f) & TID_MASK);
    return tid != 0 && kill(tid, 0) != 0 && errno == ESRCH;
}

// The word says a holder died, yet names another thread as the owner: one that has been
// handed the lock after the death (the lock is that thread's), or a forged id. The library's
// try would "take over" such a lock in name only (EOWNERDEAD, though another owns it): the
// unlock is then refused and the mutex stays linked into this thread's robust list, whose
// later unlinks write through the link pointers that the other side keeps writing.
bool dead_flag_with_owner(const fifo *f) {
    const uint32_t word = lock_word(f);
    return (word & OWNER_DIED) != 0 && (word & TID_MASK) != 0 &&
           static_cast<pid_t>(word & TID_MASK) != gettid();
}

}  // namespace

int fifo_lock(fifo *f) {
    const int err = vexo::fifo_lock(f);
    if (fifo_lock_ok(err))
        count_hold(f);
    return err;
}

int fifo_lock_within(fifo *f, uint32_t timeout_ms) {
    if (dead_flag_with_owner(f))
        return EBUSY;
    int err = pthread_mutex_trylock(&f->mutex);
    if (err != EBUSY)
        return counted(f, err);
    if (owner_missing(f))
        return EBUSY;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec deadline = fifo_deadline(now, timeout_ms);
    err = pthread_mutex_clocklock(&f->mutex, CLOCK_MONOTONIC, &deadline);
    if (err == EINVAL) {
        // A priority-inheriting lock on a kernel that times such a wait on the wall clock
        // only (before Linux 5.14), or a mutex whose bytes no lock call accepts.
        clock_gettime(CLOCK_REALTIME, &now);
        const timespec wall = fifo_deadline(now, timeout_ms);
        err = pthread_mutex_timedlock(&f->mutex, &wall);
    }
    return counted(f, err);
}

bool fifo_held(const fifo *f) {
    return hold_of(f) != nullptr || untracked_holds != 0;
}

int fifo_unlock(fifo *f) {
    FIFO_ASSERT_LOCKED(f, line::UNLOCK, "fifo_unlock");
    drop_hold(f);
    return vexo::fifo_unlock(f);
}

int fifo_signal(fifo *f) {
    FIFO_ASSERT_LOCKED(f, line::SIGNAL, "fifo_signal");
    return vexo::fifo_signal(f);
}

timespec fifo_deadline(timespec now, uint32_t timeout_ms) {
    return vexo::vexo_deadline_(now, timeout_ms);
}

int fifo_wait_timeout(fifo *f, uint32_t timeout_ms) {
    FIFO_ASSERT_LOCKED(f, line::WAIT_TIMEOUT, "fifo_wait_timeout");
    drop_hold(f);
    // The deadline is on the monotonic clock, so that a wall clock set back or forward (the
    // first network time on a board without a clock battery, a person's date -s) neither
    // stretches nor cuts the wait; the clock is taken per call, so a condition variable
    // initialised with the default (wall) clock, as every player's is, works unchanged.
    const int result = vexo::fifo_wait_timeout(f, timeout_ms);
    if (result == 1)
        count_hold(f);
    return result;
}

bool fifo_empty(fifo *f) {
    FIFO_ASSERT_LOCKED(f, line::EMPTY, "fifo_empty");
    const fifo_view v = load_view(f);
    return v.wptr == v.rptr;
}

uint32_t fifo_bytes_used(fifo *f) {
    FIFO_ASSERT_LOCKED(f, line::BYTES_USED, "fifo_bytes_used");
    return vexo::fifo_bytes_used(f);
}

uint32_t fifo_bytes_free(fifo *f) {
    FIFO_ASSERT_LOCKED(f, line::BYTES_FREE, "fifo_bytes_free");
    return vexo::fifo_bytes_free(f);
}

uint32_t fifo_bytes_until_rptr_wrap(fifo *f) {
    FIFO_ASSERT_LOCKED(f, line::BYTES_UNTIL_RPTR_WRAP, "fifo_bytes_until_rptr_wrap");
    return fifo_view_bytes_until_rptr_wrap(load_view(f));
}

uint32_t fifo_bytes_until_wptr_wrap(fifo *f) {
    FIFO_ASSERT_LOCKED(f, line::BYTES_UNTIL_WPTR_WRAP, "fifo_bytes_until_wptr_wrap");
    return vexo::fifo_bytes_until_wptr_wrap(f);
}

void fifo_rptr_incby(fifo *f, uint32_t bytes) {
    FIFO_ASSERT_LOCKED(f, line::RPTR_INCBY, "fifo_rptr_incby");
    f->rptr = advanced(load_once(f->rptr), bytes, load_once(f->size));
}

void fifo_wptr_incby(fifo *f, uint32_t bytes) {
    FIFO_ASSERT_LOCKED(f, line::WPTR_INCBY, "fifo_wptr_incby");
    vexo::fifo_wptr_incby(f, bytes);
}

fifo_view fifo_read_view(fifo *f) {
    FIFO_ASSERT_LOCKED(f, line::READ_VIEW, "fifo_read_view");
    return load_view(f);
}

uint32_t fifo_view_bytes_used(const fifo_view &v) {
    return v.wptr >= v.rptr ? v.wptr - v.rptr : v.wptr + v.size - v.rptr;
}

uint32_t fifo_view_bytes_until_rptr_wrap(const fifo_view &v) {
    return v.size - v.rptr;
}

void fifo_view_rptr_incby(fifo_view &v, uint32_t bytes) {
    v.rptr = advanced(v.rptr, bytes, v.size);
}

void fifo_store_rptr(fifo *f, const fifo_view &v) {
    FIFO_ASSERT_LOCKED(f, line::STORE_RPTR, "fifo_store_rptr");
    f->rptr = v.rptr;
}
