#pragma once
// A byte ring whose control block lives in shared memory, used by the player (writer of
// decoded audio and effects) and the backend (reader). The block holds a process-shared
// mutex and condition variable; the storage lies elsewhere in the same region. Callers copy
// straight into or out of the storage at the offsets reported here, then advance them.
// Every operation except fifo_init, fifo_free and fifo_lock requires the lock.

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

struct fifo {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t lock;   // holders counted by fifo_lock/fifo_unlock; only a guard for the checks
    uint32_t rptr;  // read offset in bytes, 0 <= rptr < size
    uint32_t wptr;  // write offset in bytes, 0 <= wptr < size
    uint32_t size;  // storage size in bytes
};

int fifo_init(fifo *f, uint32_t size, int shared);
int fifo_free(fifo *f);
// Holds the lock on return. EOWNERDEAD: it was taken over from a process that died holding
// it (a shared ring's lock is robust), and the ring is usable again.
int fifo_lock(fifo *f);
int fifo_unlock(fifo *f);
int fifo_signal(fifo *f);
int fifo_wait_timeout(fifo *f, uint32_t timeout_ms);
bool fifo_empty(fifo *f);
uint32_t fifo_bytes_used(fifo *f);
uint32_t fifo_bytes_free(fifo *f);
uint32_t fifo_bytes_until_rptr_wrap(fifo *f);
uint32_t fifo_bytes_until_wptr_wrap(fifo *f);
void fifo_rptr_incby(fifo *f, uint32_t bytes);
void fifo_wptr_incby(fifo *f, uint32_t bytes);

// Absolute wall-clock deadline timeout_ms after `now`, normalised so that tv_nsec stays
// below one second.
timespec fifo_deadline(timeval now, uint32_t timeout_ms);

// True when the running kernel's version string contains "PREEMPT" (uname failure: false).
bool fifo_kernel_is_preempt();
