#include "fifo.h"

#include <errno.h>
#include <string.h>
#include <sys/utsname.h>

#include "lock_assert.h"

// The checks report this unit's historical file name, whatever the build's paths are.
#define FIFO_ASSERT_LOCKED(f, line, function) \
    VEXO_LOCK_ASSERT((f)->lock, "(fifo)->lock", "src/audio/fifo", line, function)

namespace {

// 0 with *preempt telling whether the running kernel's version string contains "PREEMPT",
// or uname's error number.
int kernel_preempt(bool *preempt) {
    utsname u;
    if (uname(&u) != 0)
        return errno;
    *preempt = strstr(u.version, "PREEMPT") != nullptr;
    return 0;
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
    err = kernel_preempt(&preempt);
    if (err != 0)
        return err;
    return preempt ? pthread_mutexattr_setprotocol(mattr, PTHREAD_PRIO_INHERIT) : 0;
}

// The lock was taken over from a holder that died with it (EOWNERDEAD). The ring's fields are
// whole words that each side writes in one store, and their readers check them, so the lock
// is made usable again; the dead holder's count goes with it. When the mutex cannot be marked
// consistent it is given up again at once (it then stays unusable for everybody, as the
// library decides) and that error is returned: the caller does not hold the lock.
int take_over_from_dead_holder(fifo *f) {
    const int err = pthread_mutex_consistent(&f->mutex);
    if (err != 0) {
        pthread_mutex_unlock(&f->mutex);
        return err;
    }
    f->lock = 0;
    return EOWNERDEAD;
}

// One load of a control-block word, never repeated by the compiler: the other process may
// change the word between two loads.
uint32_t load_once(const uint32_t &word) {
    return *static_cast<const volatile uint32_t *>(&word);
}

fifo_view load_view(const fifo *f) {
    return fifo_view{load_once(f->rptr), load_once(f->wptr), load_once(f->size)};
}

uint32_t view_bytes_free(const fifo_view &v) {
    return v.rptr > v.wptr ? v.rptr - 1 - v.wptr : v.size + v.rptr - 1 - v.wptr;
}

// The offset `bytes` past `offset`, wrapped to 0 when it lands exactly on the end.
uint32_t advanced(uint32_t offset, uint32_t bytes, uint32_t size) {
    const uint32_t next = offset + bytes;
    return next == size ? 0 : next;
}

}  // namespace

bool fifo_kernel_is_preempt() {
    bool preempt = false;
    return kernel_preempt(&preempt) == 0 && preempt;
}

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

int fifo_lock(fifo *f) {
    int err = pthread_mutex_lock(&f->mutex);
    if (err == EOWNERDEAD)
        err = take_over_from_dead_holder(f);
    // A lock that was not obtained (a mutex the other side has overwritten, one left
    // unrecoverable, a relock of an error-checking one) is not counted.
    if (fifo_lock_ok(err))
        f->lock++;
    return err;
}

int fifo_unlock(fifo *f) {
    FIFO_ASSERT_LOCKED(f, 205, "fifo_unlock");
    f->lock--;
    return pthread_mutex_unlock(&f->mutex);
}

int fifo_signal(fifo *f) {
    FIFO_ASSERT_LOCKED(f, 224, "fifo_signal");
    return pthread_cond_signal(&f->cond);
}

timespec fifo_deadline(timeval now, uint32_t timeout_ms) {
    timespec deadline;
    deadline.tv_sec = now.tv_sec + timeout_ms / 1000;
    long nsec = (static_cast<long>(timeout_ms % 1000) * 1000 + now.tv_usec) * 1000;
    if (nsec >= 1000000000L) {
        nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    deadline.tv_nsec = nsec;
    return deadline;
}

int fifo_wait_timeout(fifo *f, uint32_t timeout_ms) {
    FIFO_ASSERT_LOCKED(f, 242, "fifo_wait_timeout");
    f->lock--;
    timeval now;
    gettimeofday(&now, nullptr);
    const timespec deadline = fifo_deadline(now, timeout_ms);
    int err;
    while ((err = pthread_cond_timedwait(&f->cond, &f->mutex, &deadline)) == EINTR) {
    }
    if (err == ETIMEDOUT)
        err = 0;
    else if (err == EOWNERDEAD)
        err = take_over_from_dead_holder(f);
    if (!fifo_lock_ok(err))
        return -err;
    f->lock++;
    return 1;
}

bool fifo_empty(fifo *f) {
    FIFO_ASSERT_LOCKED(f, 133, "fifo_empty");
    const fifo_view v = load_view(f);
    return v.wptr == v.rptr;
}

uint32_t fifo_bytes_used(fifo *f) {
    FIFO_ASSERT_LOCKED(f, 139, "fifo_bytes_used");
    return fifo_view_bytes_used(load_view(f));
}

uint32_t fifo_bytes_free(fifo *f) {
    FIFO_ASSERT_LOCKED(f, 145, "fifo_bytes_free");
    return view_bytes_free(load_view(f));
}

uint32_t fifo_bytes_until_rptr_wrap(fifo *f) {
    FIFO_ASSERT_LOCKED(f, 151, "fifo_bytes_until_rptr_wrap");
    return fifo_view_bytes_until_rptr_wrap(load_view(f));
}

uint32_t fifo_bytes_until_wptr_wrap(fifo *f) {
    FIFO_ASSERT_LOCKED(f, 157, "fifo_bytes_until_wptr_wrap");
    const fifo_view v = load_view(f);
    return v.size - v.wptr;
}

void fifo_rptr_incby(fifo *f, uint32_t bytes) {
    FIFO_ASSERT_LOCKED(f, 163, "fifo_rptr_incby");
    f->rptr = advanced(load_once(f->rptr), bytes, load_once(f->size));
}

void fifo_wptr_incby(fifo *f, uint32_t bytes) {
    FIFO_ASSERT_LOCKED(f, 173, "fifo_wptr_incby");
    f->wptr = advanced(load_once(f->wptr), bytes, load_once(f->size));
}

fifo_view fifo_read_view(fifo *f) {
    FIFO_ASSERT_LOCKED(f, 252, "fifo_read_view");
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
    FIFO_ASSERT_LOCKED(f, 262, "fifo_store_rptr");
    f->rptr = v.rptr;
}
