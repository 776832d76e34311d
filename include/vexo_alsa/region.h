// SPDX-License-Identifier: MIT
#pragma once
// vexo_alsa/region.h: what a player needs to drive vexo_alsa. The backend attaches a System V
// shared-memory region under REGION_KEY that the player has created (mode 0600, owned by the
// backend's user) and initialised with region_init: the shared decode record, followed by the
// decode FIFO's storage (stereo frames of two signed 32-bit samples, full scale) and the
// effect FIFO's storage (mono signed 16-bit samples at 44,100 Hz). The FIFOs' control blocks
// sit in the record; each holds a process-shared, robust mutex whose lock guards the block
// and its storage, and the decode FIFO's lock also guards the record's control fields.
//
// Header only: include it and compile with the flags of `pkg-config --cflags --libs
// vexo-alsa`, as C11 or later (with POSIX.1-2008: gcc's default -std=gnu11, or
// _POSIX_C_SOURCE 200809L defined before the first header) or as C++17 or later, where
// everything is in namespace vexo. The same layout checks hold in both. Every function below
// that takes a fifo, apart from fifo_init and fifo_lock, requires the caller to hold that
// fifo's lock. Never sleep, decode or make a system call of your own while you hold a lock:
// the backend waits for it in real time. The backend is built from this same header (its own
// FIFO functions check the locks these leave to the caller), so a player built with it
// agrees with the backend on the layout of every platform.

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>

#ifdef __cplusplus
#include <type_traits>
#define VEXO_INLINE inline
#define VEXO_STATIC_ASSERT(condition, what) static_assert(condition, what)
#define VEXO_CAST(type, value) static_cast<type>(value)
#define VEXO_NULL nullptr
#else
#include <stdbool.h>
#if !defined(_POSIX_C_SOURCE) || _POSIX_C_SOURCE < 200809L
#error "vexo_alsa/region.h needs POSIX.1-2008: -std=gnu11, or _POSIX_C_SOURCE 200809L defined first"
#endif
#define VEXO_INLINE static inline
#define VEXO_STATIC_ASSERT(condition, what) _Static_assert(condition, what)
#define VEXO_CAST(type, value) ((type)(value))
#define VEXO_NULL NULL
#endif

// glibc declares it with _GNU_SOURCE only, and has it since 2.30 either way.
#if !defined(__cplusplus) && !defined(__USE_GNU)
extern int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                                  const struct timespec *abstime);
#endif

#ifdef __cplusplus
namespace vexo {

// The region's System V key, and the sizes of its parts.
constexpr int REGION_KEY = 0xDE01;
constexpr uint32_t DECODE_FRAME_BYTES = 8;       // left, right: signed 32-bit each
constexpr uint32_t DECODE_FIFO_BYTES = 3528000;  // 441,000 frames = 10 s at 44,100 Hz
constexpr uint32_t EFFECT_FIFO_BYTES = 88200;    // 44,100 mono 16-bit samples = 1 s
constexpr uint32_t EFFECT_SAMPLE_RATE = 44100;
// The rate the backend first opens the device at, and the one set_sample_rate 0 asks for.
constexpr uint32_t DEFAULT_RATE = 44100;

// decode_state bits the backend reads and changes; all other bits are the player's.
constexpr uint32_t DECODE_RUNNING = 0x01;    // play from the decode FIFO (else silence)
constexpr uint32_t DECODE_UNDERRUN = 0x02;   // an underrun was reported and has not ended
constexpr uint32_t DECODE_LOOPBACK = 0x10;   // loop the capture device through to the output
constexpr uint32_t DECODE_AUTOSTART = 0x40;  // start by itself once enough audio is buffered

// Gains are 16.16 fixed point: 0x10000 is 1.0.
constexpr int32_t FIXED_ONE = 0x10000;
#else
// The same constants for C, with the same types.
#define REGION_KEY 0xDE01
#define DECODE_FRAME_BYTES ((uint32_t)8)
#define DECODE_FIFO_BYTES ((uint32_t)3528000)
#define EFFECT_FIFO_BYTES ((uint32_t)88200)
#define EFFECT_SAMPLE_RATE ((uint32_t)44100)
#define DEFAULT_RATE ((uint32_t)44100)
#define DECODE_RUNNING ((uint32_t)0x01)
#define DECODE_UNDERRUN ((uint32_t)0x02)
#define DECODE_LOOPBACK ((uint32_t)0x10)
#define DECODE_AUTOSTART ((uint32_t)0x40)
#define FIXED_ONE ((int32_t)0x10000)
#endif

#ifdef __cplusplus
// The shared types live in a namespace of their own and are declared into vexo below, so that
// an unqualified call with one of them finds no function of this header by argument-dependent
// lookup: a program that has its own functions of these names over the same types (the
// backend's checked forms of the FIFO operations) calls its own.
namespace shared_types {
#endif

// A FIFO's control block. rptr and wptr are byte offsets into the storage (0 <= offset <
// size); the ring is empty when they are equal and holds at most size - 1 bytes.
typedef struct fifo {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t lock;  // holders counted by fifo_lock/fifo_unlock, for either side to look at
    uint32_t rptr;
    uint32_t wptr;
    uint32_t size;
} fifo;

// The shared decode record at offset 0 of the region. The comments say who writes a field.
typedef struct decode_record {
    uint32_t player_words[2];         // player: its own, not used by the backend
    struct fifo fifo;                 // decode FIFO; its lock guards the fields up to effect_fifo
    uint32_t running;                 // backend: 1 once it is ready to play
    uint32_t decode_state;            // both: the DECODE_* bits
    int32_t lgain;                    // player: 16.16 gain of left decoded samples
    int32_t rgain;                    // player: 16.16 gain of right decoded samples
    int32_t capture_lgain;            // player: 16.16 gain of left captured samples
    int32_t capture_rgain;            // player: 16.16 gain of right captured samples
    uint32_t set_sample_rate;         // both: the output rate asked for, Hz
    uint32_t output_threshold;        // player: tenths of a second buffered before an autostart
    uint32_t played_samples;          // backend: frames of the current track heard so far
    int32_t played_timestamp;         // backend: monotonic ms of played_samples; 0 after a start
    uint32_t check_start_point;       // player sets, backend clears: a track boundary is pending
    uint32_t start_point;             // player: decode FIFO offset of the next track's first frame
    uint32_t track_copyright;         // player: the next track is copyright-protected (IEC958)
    uint32_t track_sample_rate;       // player: the next track's rate, Hz
    int32_t elapsed_samples;          // backend: frames of the current track taken from the FIFO
    int32_t num_tracks_started;       // backend: counts the track starts it has passed
    uint32_t skip_ahead_bytes;        // player sets, backend consumes: decoded audio to discard
    int32_t add_silence_ms;           // both: silence still to insert before decoded audio
    uint32_t start_at_ms;             // player: monotonic ms at which an autostart is heard
    uint32_t player_word;             // player: its own
    struct fifo effect_fifo;          // effect FIFO, guarded by its own lock only
    int32_t effect_gain;              // player: 16.16 gain of the effect samples
    uint32_t max_rate;                // backend: the device's highest rate, probed at start-up
    uint32_t samples_until_fade;      // player sets, backend counts down: frames before a fade
    uint32_t transition_period;       // player sets, backend clears: fade length in frames
    uint32_t transition_sample_rate;  // player: the rate transition_period is counted in
    int32_t transition_gain;          // backend: the current fade gain, 16.16
    int32_t transition_gain_step;     // backend: gain taken off per fade step
    uint32_t transition_sample_step;  // backend: frames per fade step
    uint32_t transition_samples_in_step;  // backend: frames played toward the next step
    uint32_t unused_word;
} decode_record;

#ifdef __cplusplus
}  // namespace shared_types
using shared_types::decode_record;
using shared_types::fifo;

static_assert(std::is_standard_layout_v<decode_record>);
static_assert(std::is_trivially_copyable_v<fifo>);

// The storage follows the record directly, on every platform.
constexpr size_t DECODE_FIFO_OFFSET = sizeof(decode_record);
constexpr size_t EFFECT_FIFO_OFFSET = DECODE_FIFO_OFFSET + DECODE_FIFO_BYTES;
constexpr size_t REGION_BYTES = EFFECT_FIFO_OFFSET + EFFECT_FIFO_BYTES;
#else
#define DECODE_FIFO_OFFSET sizeof(decode_record)
#define EFFECT_FIFO_OFFSET (DECODE_FIFO_OFFSET + DECODE_FIFO_BYTES)
#define REGION_BYTES (EFFECT_FIFO_OFFSET + EFFECT_FIFO_BYTES)
#endif

#if defined(__arm__) && defined(__linux__)
// The reference platform, 32-bit ARM Linux (a mutex of 24 bytes, a condition variable of 48):
// every offset as the backend and the players built for it have always had it.
VEXO_STATIC_ASSERT(sizeof(pthread_mutex_t) == 24 && sizeof(pthread_cond_t) == 48, "pthread sizes");
VEXO_STATIC_ASSERT(sizeof(fifo) == 88, "sizeof fifo");
VEXO_STATIC_ASSERT(offsetof(fifo, mutex) == 0 && offsetof(fifo, cond) == 24, "fifo mutex, cond");
VEXO_STATIC_ASSERT(offsetof(fifo, lock) == 72 && offsetof(fifo, rptr) == 76, "fifo lock, rptr");
VEXO_STATIC_ASSERT(offsetof(fifo, wptr) == 80 && offsetof(fifo, size) == 84, "fifo wptr, size");
VEXO_STATIC_ASSERT(offsetof(decode_record, fifo) == 8, "fifo");
VEXO_STATIC_ASSERT(offsetof(decode_record, running) == 96, "running");
VEXO_STATIC_ASSERT(offsetof(decode_record, decode_state) == 100, "decode_state");
VEXO_STATIC_ASSERT(offsetof(decode_record, lgain) == 104, "lgain");
VEXO_STATIC_ASSERT(offsetof(decode_record, rgain) == 108, "rgain");
VEXO_STATIC_ASSERT(offsetof(decode_record, capture_lgain) == 112, "capture_lgain");
VEXO_STATIC_ASSERT(offsetof(decode_record, capture_rgain) == 116, "capture_rgain");
VEXO_STATIC_ASSERT(offsetof(decode_record, set_sample_rate) == 120, "set_sample_rate");
VEXO_STATIC_ASSERT(offsetof(decode_record, output_threshold) == 124, "output_threshold");
VEXO_STATIC_ASSERT(offsetof(decode_record, played_samples) == 128, "played_samples");
VEXO_STATIC_ASSERT(offsetof(decode_record, played_timestamp) == 132, "played_timestamp");
VEXO_STATIC_ASSERT(offsetof(decode_record, check_start_point) == 136, "check_start_point");
VEXO_STATIC_ASSERT(offsetof(decode_record, start_point) == 140, "start_point");
VEXO_STATIC_ASSERT(offsetof(decode_record, track_copyright) == 144, "track_copyright");
VEXO_STATIC_ASSERT(offsetof(decode_record, track_sample_rate) == 148, "track_sample_rate");
VEXO_STATIC_ASSERT(offsetof(decode_record, elapsed_samples) == 152, "elapsed_samples");
VEXO_STATIC_ASSERT(offsetof(decode_record, num_tracks_started) == 156, "num_tracks_started");
VEXO_STATIC_ASSERT(offsetof(decode_record, skip_ahead_bytes) == 160, "skip_ahead_bytes");
VEXO_STATIC_ASSERT(offsetof(decode_record, add_silence_ms) == 164, "add_silence_ms");
VEXO_STATIC_ASSERT(offsetof(decode_record, start_at_ms) == 168, "start_at_ms");
VEXO_STATIC_ASSERT(offsetof(decode_record, player_word) == 172, "player_word");
VEXO_STATIC_ASSERT(offsetof(decode_record, effect_fifo) == 176, "effect_fifo");
VEXO_STATIC_ASSERT(offsetof(decode_record, effect_gain) == 264, "effect_gain");
VEXO_STATIC_ASSERT(offsetof(decode_record, max_rate) == 268, "max_rate");
VEXO_STATIC_ASSERT(offsetof(decode_record, samples_until_fade) == 272, "samples_until_fade");
VEXO_STATIC_ASSERT(offsetof(decode_record, transition_period) == 276, "transition_period");
VEXO_STATIC_ASSERT(offsetof(decode_record, transition_sample_rate) == 280,
                   "transition_sample_rate");
VEXO_STATIC_ASSERT(offsetof(decode_record, transition_gain) == 284, "transition_gain");
VEXO_STATIC_ASSERT(offsetof(decode_record, transition_gain_step) == 288, "transition_gain_step");
VEXO_STATIC_ASSERT(offsetof(decode_record, transition_sample_step) == 292,
                   "transition_sample_step");
VEXO_STATIC_ASSERT(offsetof(decode_record, transition_samples_in_step) == 296,
                   "transition_samples_in_step");
VEXO_STATIC_ASSERT(offsetof(decode_record, unused_word) == 300, "unused_word");
VEXO_STATIC_ASSERT(sizeof(decode_record) == 304, "sizeof decode_record");
VEXO_STATIC_ASSERT(DECODE_FIFO_OFFSET == 304 && EFFECT_FIFO_OFFSET == 3528304, "storage offsets");
VEXO_STATIC_ASSERT(REGION_BYTES == 3616504, "region size");
#endif

// The parts of a region at `base`.
typedef struct region {
    decode_record *record;
    uint8_t *decode_storage;
    uint8_t *effect_storage;
} region;

VEXO_INLINE region region_at(void *base) {
    uint8_t *bytes = VEXO_CAST(uint8_t *, base);
    region r;
    r.record = VEXO_CAST(decode_record *, base);
    r.decode_storage = bytes + DECODE_FIFO_OFFSET;
    r.effect_storage = bytes + EFFECT_FIFO_OFFSET;
    return r;
}

// Milliseconds of the monotonic clock, the time base of the record's time fields
// (played_timestamp and start_at_ms hold it truncated to 32 bits, as monotonic_ms gives it).
VEXO_INLINE uint64_t monotonic_ms64(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return VEXO_CAST(uint64_t, ts.tv_sec) * 1000 + VEXO_CAST(uint64_t, ts.tv_nsec) / 1000000;
}

VEXO_INLINE uint32_t monotonic_ms(void) {
    return VEXO_CAST(uint32_t, monotonic_ms64());
}

// Helpers of the functions below (and of the backend's checked forms of them); a player has
// no need of them.

// The shared count is modular: no value the other side leaves in it can make a step overflow.
VEXO_INLINE void vexo_count_add_(fifo *f, uint32_t delta) {
    f->lock = VEXO_CAST(int32_t, VEXO_CAST(uint32_t, f->lock) + delta);
}

// One load of a control-block word: the other process may change it between two loads.
VEXO_INLINE uint32_t vexo_load_once_(const uint32_t *word) {
    return *VEXO_CAST(const volatile uint32_t *, word);
}

// A lock taken over from a process that died holding it (EOWNERDEAD) is made usable again,
// the dead holder's count going with it: the ring's fields are whole words that each side
// writes in one store. A mutex that cannot be marked consistent is given up again at once (it
// then stays unusable for everybody, as the C library decides) and that error is returned:
// the lock is not held.
VEXO_INLINE int vexo_take_over_(fifo *f) {
    const int err = pthread_mutex_consistent(&f->mutex);
    if (err != 0) {
        pthread_mutex_unlock(&f->mutex);
        return err;
    }
    f->lock = 0;
    return EOWNERDEAD;
}

// The absolute time timeout_ms after `now`, with tv_nsec kept below one second.
VEXO_INLINE struct timespec vexo_deadline_(struct timespec now, uint32_t timeout_ms) {
    struct timespec deadline = now;
    deadline.tv_sec = now.tv_sec + VEXO_CAST(time_t, timeout_ms / 1000);
    long nsec = VEXO_CAST(long, timeout_ms % 1000) * 1000000L + now.tv_nsec;
    if (nsec >= 1000000000L) {
        nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    deadline.tv_nsec = nsec;
    return deadline;
}

VEXO_INLINE bool vexo_kernel_is_preempt_(void) {
    struct utsname u;
    return uname(&u) == 0 && strstr(u.version, "PREEMPT") != VEXO_NULL;
}

// Initialises a process-shared ring of `size` bytes: a robust mutex (with priority
// inheritance on a "PREEMPT" kernel, as the backend runs at real-time priority) and a
// condition variable. 0 or an error number.
VEXO_INLINE int fifo_init(fifo *f, uint32_t size) {
    pthread_mutexattr_t mattr;
    int err = pthread_mutexattr_init(&mattr);
    if (err != 0)
        return err;
    err = pthread_mutexattr_setpshared(&mattr, PTHREAD_PROCESS_SHARED);
    if (err == 0)
        err = pthread_mutexattr_setrobust(&mattr, PTHREAD_MUTEX_ROBUST);
    if (err == 0 && vexo_kernel_is_preempt_())
        err = pthread_mutexattr_setprotocol(&mattr, PTHREAD_PRIO_INHERIT);
    if (err == 0)
        err = pthread_mutex_init(&f->mutex, &mattr);
    pthread_mutexattr_destroy(&mattr);
    if (err != 0)
        return err;
    pthread_condattr_t cattr;
    err = pthread_condattr_init(&cattr);
    if (err != 0)
        return err;
    err = pthread_condattr_setpshared(&cattr, PTHREAD_PROCESS_SHARED);
    if (err == 0)
        err = pthread_cond_init(&f->cond, &cattr);
    pthread_condattr_destroy(&cattr);
    if (err != 0)
        return err;
    f->lock = 0;
    f->rptr = 0;
    f->wptr = 0;
    f->size = size;
    return 0;
}

// Prepares a freshly created region of REGION_BYTES for the backend: zeroes the record, asks
// for DEFAULT_RATE and initialises both FIFOs. 0 or the first error number.
VEXO_INLINE int region_init(void *base) {
    decode_record *d = VEXO_CAST(decode_record *, base);
    memset(VEXO_CAST(void *, d), 0, sizeof(decode_record));
    d->set_sample_rate = DEFAULT_RATE;
    const int err = fifo_init(&d->fifo, DECODE_FIFO_BYTES);
    return err != 0 ? err : fifo_init(&d->effect_fifo, EFFECT_FIFO_BYTES);
}

// Whether a fifo_lock result means the lock is held.
VEXO_INLINE bool fifo_lock_ok(int result) {
    return result == 0 || result == EOWNERDEAD;
}

// 0 or EOWNERDEAD (taken over from a process that died holding it; the ring is usable): the
// lock is held. Any other result: it is not, and fifo_unlock must not follow.
VEXO_INLINE int fifo_lock(fifo *f) {
    int err = pthread_mutex_lock(&f->mutex);
    if (err == EOWNERDEAD)
        err = vexo_take_over_(f);
    if (fifo_lock_ok(err))
        vexo_count_add_(f, 1);
    return err;
}

VEXO_INLINE int fifo_unlock(fifo *f) {
    vexo_count_add_(f, VEXO_CAST(uint32_t, -1));
    return pthread_mutex_unlock(&f->mutex);
}

// Wakes the other side if it waits on the ring.
VEXO_INLINE int fifo_signal(fifo *f) {
    return pthread_cond_signal(&f->cond);
}

// Waits up to timeout_ms for a signal, measured on the monotonic clock: a wall clock set back
// or forward meanwhile neither stretches nor cuts the wait, and the condition variable may
// have been initialised with the default clock. 1 when the lock is held again (signalled or
// timed out); otherwise a negative error number, and the lock is not held.
VEXO_INLINE int fifo_wait_timeout(fifo *f, uint32_t timeout_ms) {
    vexo_count_add_(f, VEXO_CAST(uint32_t, -1));
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const struct timespec deadline = vexo_deadline_(now, timeout_ms);
    int err;
    while ((err = pthread_cond_clockwait(&f->cond, &f->mutex, CLOCK_MONOTONIC, &deadline)) ==
           EINTR) {
    }
    if (err == ETIMEDOUT)
        err = 0;
    else if (err == EOWNERDEAD)
        err = vexo_take_over_(f);
    if (!fifo_lock_ok(err))
        return -err;
    vexo_count_add_(f, 1);
    return 1;
}

// Bytes waiting to be read.
VEXO_INLINE uint32_t fifo_bytes_used(fifo *f) {
    const uint32_t r = vexo_load_once_(&f->rptr), w = vexo_load_once_(&f->wptr);
    return w >= r ? w - r : w + vexo_load_once_(&f->size) - r;
}

// Bytes that can be written (one byte always stays free).
VEXO_INLINE uint32_t fifo_bytes_free(fifo *f) {
    const uint32_t r = vexo_load_once_(&f->rptr), w = vexo_load_once_(&f->wptr);
    return r > w ? r - 1 - w : vexo_load_once_(&f->size) + r - 1 - w;
}

// Bytes from the write offset to the end of the storage.
VEXO_INLINE uint32_t fifo_bytes_until_wptr_wrap(fifo *f) {
    return vexo_load_once_(&f->size) - vexo_load_once_(&f->wptr);
}

// Advances the write offset past `bytes` just written at it (wrapping to 0 at the end).
VEXO_INLINE void fifo_wptr_incby(fifo *f, uint32_t bytes) {
    const uint32_t next = vexo_load_once_(&f->wptr) + bytes;
    f->wptr = next == vexo_load_once_(&f->size) ? 0 : next;
}

// Copies as much of `bytes` from `data` into the ring as fits, split at the end of
// `storage`, and advances the write offset. Returns the bytes written.
VEXO_INLINE uint32_t fifo_write(fifo *f, uint8_t *storage, const void *data, uint32_t bytes) {
    const uint32_t free_bytes = fifo_bytes_free(f);
    const uint32_t n = bytes < free_bytes ? bytes : free_bytes;
    const uint32_t first = n < fifo_bytes_until_wptr_wrap(f) ? n : fifo_bytes_until_wptr_wrap(f);
    const uint8_t *src = VEXO_CAST(const uint8_t *, data);
    memcpy(storage + vexo_load_once_(&f->wptr), src, first);
    fifo_wptr_incby(f, first);
    if (n > first) {
        memcpy(storage + vexo_load_once_(&f->wptr), src + first, n - first);
        fifo_wptr_incby(f, n - first);
    }
    return n;
}

// Marks the next frame written into the decode FIFO as the first of a new track at `rate`
// (requires the decode FIFO's lock; write the frame in the same locked section). The
// backend counts elapsed_samples and played_samples from there and asks the device for
// `rate` when the track starts.
VEXO_INLINE void mark_track_start(decode_record *d, uint32_t rate, bool copyright) {
    d->start_point = vexo_load_once_(&d->fifo.wptr);
    d->track_sample_rate = rate;
    d->track_copyright = copyright ? 1 : 0;
    d->check_start_point = 1;
}

#ifdef __cplusplus
}  // namespace vexo
#endif

#undef VEXO_INLINE
#undef VEXO_STATIC_ASSERT
#undef VEXO_CAST
#undef VEXO_NULL
