// SPDX-License-Identifier: MIT
// The shared byte ring: offset arithmetic, the wait deadline, the lock checks, and two real
// processes sharing one ring in a System V segment.

#include "audio/fifo.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

struct ring_case {
    uint32_t size, rptr, wptr;
    uint32_t used, free, until_rptr_wrap, until_wptr_wrap;
    bool empty;
};

// Shown in test listings instead of the bytes of the case (padding included).
void PrintTo(const ring_case &c, std::ostream *os) {
    *os << "size " << c.size << " rptr " << c.rptr << " wptr " << c.wptr;
}

class FifoArithmetic : public testing::TestWithParam<ring_case> {};

TEST_P(FifoArithmetic, ReportsSpansOfTheRing) {
    const ring_case &c = GetParam();
    fifo f{};
    ASSERT_EQ(fifo_init(&f, c.size, 0), 0);
    f.rptr = c.rptr;
    f.wptr = c.wptr;
    fifo_lock(&f);
    EXPECT_EQ(fifo_bytes_used(&f), c.used);
    EXPECT_EQ(fifo_bytes_free(&f), c.free);
    EXPECT_EQ(fifo_bytes_until_rptr_wrap(&f), c.until_rptr_wrap);
    EXPECT_EQ(fifo_bytes_until_wptr_wrap(&f), c.until_wptr_wrap);
    EXPECT_EQ(fifo_empty(&f), c.empty);
    fifo_unlock(&f);
    fifo_free(&f);
}

// size, rptr, wptr -> used, free, until rptr wrap, until wptr wrap, empty
INSTANTIATE_TEST_SUITE_P(
    Spans, FifoArithmetic,
    testing::Values(ring_case{16, 0, 0, 0, 15, 16, 16, true},   // fresh
                    ring_case{16, 9, 9, 0, 15, 7, 7, true},     // empty mid-ring
                    ring_case{16, 3, 10, 7, 8, 13, 6, false},   // unread span not wrapped
                    ring_case{16, 10, 3, 9, 6, 6, 13, false},   // unread span wrapped
                    ring_case{16, 0, 15, 15, 0, 16, 1, false},  // full, no wrap
                    ring_case{16, 7, 6, 15, 0, 9, 10, false},   // full, wrapped
                    ring_case{16, 15, 0, 1, 14, 1, 16, false},  // one byte across the end
                    ring_case{3528000, 3527992, 8, 16, 3527983, 8, 3527992, false}));

TEST(Fifo, AdvanceWrapsOnlyWhenLandingOnTheEnd) {
    fifo f{};
    ASSERT_EQ(fifo_init(&f, 64, 0), 0);
    fifo_lock(&f);
    f.wptr = 40;
    fifo_wptr_incby(&f, 23);
    EXPECT_EQ(f.wptr, 63u);
    fifo_wptr_incby(&f, 1);
    EXPECT_EQ(f.wptr, 0u);
    fifo_wptr_incby(&f, 8);

    f.rptr = 48;
    EXPECT_EQ(fifo_bytes_used(&f), 24u);  // 16 before the end, 8 after it
    fifo_rptr_incby(&f, fifo_bytes_until_rptr_wrap(&f));
    EXPECT_EQ(f.rptr, 0u);
    EXPECT_EQ(fifo_bytes_used(&f), 8u);
    fifo_rptr_incby(&f, 8);
    EXPECT_TRUE(fifo_empty(&f));
    EXPECT_EQ(fifo_bytes_free(&f), 63u);
    fifo_unlock(&f);
    fifo_free(&f);
}

// Moves bytes through a small ring the way the player and the backend do, splitting every
// transfer at the storage end, and checks that they come out in order and that used + free
// always accounts for every byte but the one kept empty.
TEST(Fifo, SplitTransfersKeepTheByteStreamAcrossManyWraps) {
    constexpr uint32_t kSize = 40;
    uint8_t storage[kSize];
    fifo f{};
    ASSERT_EQ(fifo_init(&f, kSize, 0), 0);

    uint32_t seed = 12345;
    auto next_len = [&seed](uint32_t limit) {
        seed = seed * 1103515245u + 12345u;
        return limit == 0 ? 0 : (seed >> 16) % (limit + 1);
    };
    uint8_t written = 0, expected = 0;
    uint32_t total_read = 0;
    fifo_lock(&f);
    while (total_read < 5000) {
        uint32_t n = next_len(fifo_bytes_free(&f));
        while (n > 0) {
            const uint32_t part = std::min(n, fifo_bytes_until_wptr_wrap(&f));
            for (uint32_t i = 0; i < part; i++)
                storage[f.wptr + i] = written++;
            fifo_wptr_incby(&f, part);
            n -= part;
        }
        ASSERT_EQ(fifo_bytes_used(&f) + fifo_bytes_free(&f), kSize - 1);
        uint32_t m = next_len(fifo_bytes_used(&f));
        while (m > 0) {
            const uint32_t part = std::min(m, fifo_bytes_until_rptr_wrap(&f));
            for (uint32_t i = 0; i < part; i++)
                ASSERT_EQ(storage[f.rptr + i], expected++);
            fifo_rptr_incby(&f, part);
            m -= part;
            total_read += part;
        }
        ASSERT_LT(f.rptr, kSize);
        ASSERT_LT(f.wptr, kSize);
    }
    fifo_unlock(&f);
    fifo_free(&f);
}

TEST(Fifo, FreeClearsOffsetsAndSize) {
    fifo f{};
    ASSERT_EQ(fifo_init(&f, 64, 0), 0);
    f.rptr = 8;
    f.wptr = 16;
    EXPECT_EQ(fifo_free(&f), 0);
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(f.rptr, 0u);
    EXPECT_EQ(f.wptr, 0u);
}

struct deadline_case {
    time_t now_sec;
    long now_nsec;
    uint32_t timeout_ms;
    time_t sec;
    long nsec;
};

// Shown in test listings instead of the bytes of the case (padding included).
void PrintTo(const deadline_case &c, std::ostream *os) {
    *os << c.now_sec << " s " << c.now_nsec << " ns + " << c.timeout_ms << " ms";
}

class FifoDeadline : public testing::TestWithParam<deadline_case> {};

TEST_P(FifoDeadline, CarriesWholeSecondsIntoTheSecondsField) {
    const deadline_case &c = GetParam();
    timespec now{};
    now.tv_sec = c.now_sec;
    now.tv_nsec = c.now_nsec;
    const timespec d = fifo_deadline(now, c.timeout_ms);
    EXPECT_EQ(d.tv_sec, c.sec);
    EXPECT_EQ(d.tv_nsec, c.nsec);
}

INSTANTIATE_TEST_SUITE_P(Cases, FifoDeadline,
                         testing::Values(deadline_case{100, 0, 0, 100, 0},
                                         deadline_case{100, 250000000, 500, 100, 750000000},
                                         // milliseconds plus nanoseconds make exactly one second
                                         deadline_case{100, 750000000, 250, 101, 0},
                                         deadline_case{100, 500000000, 1500, 102, 0},
                                         deadline_case{100, 999999000, 1, 101, 999000},
                                         deadline_case{100, 999999999, 1, 101, 999999},
                                         deadline_case{100, 999999000, 999, 101, 998999000},
                                         deadline_case{5, 123456789, 2345, 7, 468456789},
                                         deadline_case{1000, 1000, 4294967295u, 1000 + 4294967,
                                                       295001000}));

TEST(Fifo, WaitReturnsOneWhenTheDeadlinePassesAndKeepsTheCount) {
    fifo f{};
    ASSERT_EQ(fifo_init(&f, 64, 0), 0);
    fifo_lock(&f);
    EXPECT_EQ(fifo_wait_timeout(&f, 5), 1);
    EXPECT_EQ(f.lock, 1);
    EXPECT_EQ(fifo_unlock(&f), 0);
    EXPECT_EQ(f.lock, 0);
    fifo_free(&f);
}

TEST(Fifo, WaitReturnsOneWhenSignalledAndReleasesTheMutexMeanwhile) {
    fifo f{};
    ASSERT_EQ(fifo_init(&f, 64, 0), 0);
    bool posted = false;
    int waited = 0;
    int count_seen_by_signaller = -1;

    fifo_lock(&f);
    // The signaller can take the mutex only while the waiter sleeps in the wait.
    std::thread signaller([&] {
        fifo_lock(&f);
        count_seen_by_signaller = f.lock;
        posted = true;
        fifo_signal(&f);
        fifo_unlock(&f);
    });
    for (int i = 0; i < 600 && !posted; i++)
        waited = fifo_wait_timeout(&f, 100);
    const bool got_post = posted;
    fifo_unlock(&f);
    signaller.join();

    EXPECT_TRUE(got_post);
    EXPECT_EQ(waited, 1);
    EXPECT_EQ(count_seen_by_signaller, 1);  // the waiter gave up its count while waiting
    fifo_free(&f);
}

struct locked_op {
    const char *name;
    int line;
    std::function<void(fifo *)> call;
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const locked_op &c, std::ostream *os) {
    *os << c.name;
}

class FifoLockCheck : public testing::TestWithParam<locked_op> {};

std::string escape_regex(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (strchr("()[]{}.*+?^$|\\", c) != nullptr)
            out += '\\';
        out += c;
    }
    return out;
}

TEST_P(FifoLockCheck, StopsTheProcessWithTheOperationsName) {
    const locked_op &op = GetParam();
    fifo f{};
    ASSERT_EQ(fifo_init(&f, 64, 0), 0);
    const std::string expected = escape_regex("src/audio/fifo:" + std::to_string(op.line) + ": " +
                                              op.name + ": Assertion `(fifo)->lock' failed.");
    EXPECT_DEATH(op.call(&f), expected);
    fifo_free(&f);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FifoLockCheck,
    testing::Values(locked_op{"fifo_empty", 133, [](fifo *f) { (void)fifo_empty(f); }},
                    locked_op{"fifo_bytes_used", 139, [](fifo *f) { (void)fifo_bytes_used(f); }},
                    locked_op{"fifo_bytes_free", 145, [](fifo *f) { (void)fifo_bytes_free(f); }},
                    locked_op{"fifo_bytes_until_rptr_wrap", 151,
                              [](fifo *f) { (void)fifo_bytes_until_rptr_wrap(f); }},
                    locked_op{"fifo_bytes_until_wptr_wrap", 157,
                              [](fifo *f) { (void)fifo_bytes_until_wptr_wrap(f); }},
                    locked_op{"fifo_rptr_incby", 163, [](fifo *f) { fifo_rptr_incby(f, 8); }},
                    locked_op{"fifo_wptr_incby", 173, [](fifo *f) { fifo_wptr_incby(f, 8); }},
                    locked_op{"fifo_unlock", 205, [](fifo *f) { fifo_unlock(f); }},
                    locked_op{"fifo_signal", 224, [](fifo *f) { fifo_signal(f); }},
                    locked_op{"fifo_wait_timeout", 242, [](fifo *f) { fifo_wait_timeout(f, 1); }}),
    [](const testing::TestParamInfo<locked_op> &info) { return std::string(info.param.name); });

// A System V segment private to the test, removed as soon as it is attached so that it
// disappears with the last process that maps it.
class SharedSegment {
  public:
    explicit SharedSegment(size_t bytes) {
        id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id_ < 0)
            return;
        void *p = shmat(id_, nullptr, 0);
        shmctl(id_, IPC_RMID, nullptr);
        if (p != reinterpret_cast<void *>(-1))
            base_ = static_cast<uint8_t *>(p);
    }
    ~SharedSegment() {
        if (base_ != nullptr)
            shmdt(base_);
    }
    uint8_t *base() const { return base_; }

  private:
    int id_ = -1;
    uint8_t *base_ = nullptr;
};

using test_support::robust_futexes_work;
using test_support::start_child;
using test_support::wait_child;

// A process that dies holding the shared lock leaves it to the next locker, which is told so
// and can use the ring on; the lock count is the new holder's alone.
// The shared count belongs to both processes, and the other one may write anything into it.
// Whether the caller holds the lock is this thread's own record: a holder whose count was
// overwritten goes on, a caller that never locked is stopped whatever the count says, and no
// count makes the next step overflow.
TEST(FifoLockCheck, FollowsTheCallersOwnHoldsNotTheSharedCount) {
    fifo f{};
    ASSERT_EQ(fifo_init(&f, 64, 0), 0);
    for (const int32_t written : {0, -1, INT32_MAX, INT32_MIN}) {
        ASSERT_EQ(fifo_lock(&f), 0);
        f.lock = written;
        EXPECT_TRUE(fifo_held(&f));
        EXPECT_EQ(fifo_bytes_used(&f), 0u) << written;
        EXPECT_EQ(fifo_unlock(&f), 0) << written;
        EXPECT_FALSE(fifo_held(&f));
        f.lock = written;
        ASSERT_EQ(fifo_lock(&f), 0);
        EXPECT_EQ(fifo_unlock(&f), 0) << written;
    }
    f.lock = 5;
    EXPECT_DEATH(fifo_bytes_used(&f), "fifo_bytes_used: Assertion `\\(fifo\\)->lock' failed");
    fifo_free(&f);
}

// Holds are told apart by ring: holding one ring says nothing about another.
TEST(FifoLockCheck, HoldsAreCountedPerRing) {
    fifo a{}, b{};
    ASSERT_EQ(fifo_init(&a, 64, 0), 0);
    ASSERT_EQ(fifo_init(&b, 64, 0), 0);
    ASSERT_EQ(fifo_lock(&a), 0);
    EXPECT_TRUE(fifo_held(&a));
    EXPECT_FALSE(fifo_held(&b));
    EXPECT_DEATH(fifo_bytes_used(&b), "fifo_bytes_used: Assertion");
    EXPECT_EQ(fifo_unlock(&a), 0);
    EXPECT_FALSE(fifo_held(&a));
    fifo_free(&a);
    fifo_free(&b);
}

TEST(FifoShared, LockOfAHolderThatDiedIsTakenOver) {
    if (!robust_futexes_work())
        GTEST_SKIP() << "this kernel (or emulator) keeps no robust-futex lists";
    SharedSegment seg(sizeof(fifo) + 64);
    ASSERT_NE(seg.base(), nullptr);
    auto *f = new (seg.base()) fifo{};
    ASSERT_EQ(fifo_init(f, 64, 1), 0);

    const pid_t holder = start_child([&] {
        fifo_lock(f);
        f->wptr = 16;
        return 0;  // ends with the lock held
    });
    ASSERT_EQ(wait_child(holder), 0);
    ASSERT_EQ(f->lock, 1);

    // Taken over in a child, so that a lock that stayed held ends the child, not the test.
    const pid_t next = start_child([&] {
        alarm(5);
        if (fifo_lock(f) != EOWNERDEAD)
            return 2;
        if (f->lock != 1 || fifo_bytes_used(f) != 16)
            return 3;
        fifo_rptr_incby(f, 16);
        if (fifo_unlock(f) != 0)
            return 4;
        // Usable as before: locked and unlocked again without a word.
        if (fifo_lock(f) != 0 || f->lock != 1 || !fifo_empty(f))
            return 5;
        return fifo_unlock(f) == 0 ? 0 : 6;
    });
    EXPECT_EQ(wait_child(next), 0);
    EXPECT_EQ(f->lock, 0);
}

TEST(FifoShared, TwoProcessesStreamBytesThroughOneRing) {
    constexpr uint32_t kSize = 4096;
    constexpr uint32_t kTotal = 200000;
    SharedSegment seg(sizeof(fifo) + kSize);
    ASSERT_NE(seg.base(), nullptr);
    auto *f = new (seg.base()) fifo{};
    uint8_t *storage = seg.base() + sizeof(fifo);
    ASSERT_EQ(fifo_init(f, kSize, 1), 0);

    // The reader sleeps in the wait whenever the ring is empty; every wait is bounded, and
    // a reader that sees no progress for many waits gives up.
    const pid_t reader = start_child([&] {
        uint32_t got = 0;
        int idle = 0;
        fifo_lock(f);
        while (got < kTotal) {
            if (fifo_empty(f)) {
                if (++idle > 200)
                    break;
                fifo_wait_timeout(f, 50);
                continue;
            }
            idle = 0;
            uint32_t n = fifo_bytes_used(f);
            while (n > 0) {
                const uint32_t part = std::min(n, fifo_bytes_until_rptr_wrap(f));
                for (uint32_t i = 0; i < part; i++) {
                    if (storage[f->rptr + i] != static_cast<uint8_t>((got + i) * 7)) {
                        fifo_unlock(f);
                        return 3;
                    }
                }
                fifo_rptr_incby(f, part);
                got += part;
                n -= part;
            }
            fifo_signal(f);  // room for the writer
        }
        fifo_unlock(f);
        return got == kTotal ? 0 : 2;
    });
    ASSERT_GT(reader, 0);

    uint32_t sent = 0;
    int idle = 0;
    uint32_t chunk = 1;
    fifo_lock(f);
    while (sent < kTotal && idle <= 200) {
        uint32_t n = std::min({fifo_bytes_free(f), kTotal - sent, chunk});
        chunk = chunk * 3 % 3001 + 1;  // varied sizes so that the offsets wrap everywhere
        if (n == 0) {
            ++idle;
            fifo_wait_timeout(f, 50);
            continue;
        }
        idle = 0;
        while (n > 0) {
            const uint32_t part = std::min(n, fifo_bytes_until_wptr_wrap(f));
            for (uint32_t i = 0; i < part; i++)
                storage[f->wptr + i] = static_cast<uint8_t>((sent + i) * 7);
            fifo_wptr_incby(f, part);
            sent += part;
            n -= part;
        }
        fifo_signal(f);
    }
    fifo_unlock(f);
    EXPECT_EQ(sent, kTotal);
    EXPECT_EQ(wait_child(reader), 0);
    EXPECT_EQ(f->lock, 0);
    fifo_free(f);
}

// Reads the "priority" field (the 18th) of /proc/<pid>/stat: 20 for an ordinary task at
// nice 0, -1 - p for a task running at real-time priority p (its own or inherited).
int kernel_priority(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *file = fopen(path, "r");
    if (file == nullptr)
        return 1000;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, file);
    fclose(file);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');  // the command name may hold blanks
    if (p == nullptr)
        return 1000;
    // Fields after the name: state is the 3rd field, priority the 18th.
    int field = 2;
    for (; *p != '\0' && field < 18; p++)
        if (*p == ' ')
            field++;
    return atoi(p);
}

// ---- Locks that are not obtained ----

// pthread_mutex_consistent as the library has it, or, while `consistent_fails` holds, a refusal:
// the one failure of the take-over that no real mutex produces on demand.
bool consistent_fails;

}  // namespace

extern "C" int pthread_mutex_consistent(pthread_mutex_t *m) {
    using fn = int (*)(pthread_mutex_t *);
    static const auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pthread_mutex_consistent"));
    if (consistent_fails)
        return EINVAL;
    return real != nullptr ? real(m) : ENOSYS;
}

namespace {

// A mutex whose bytes the other side has overwritten (all ones), which the library refuses.
void overwrite_mutex(fifo *f) {
    memset(static_cast<void *>(&f->mutex), 0xFF, sizeof f->mutex);
}

// Leaves the robust mutex of `f` as a thread left it that died holding it.
void die_holding(fifo *f) {
    std::thread([f] { pthread_mutex_lock(&f->mutex); }).join();
}

struct failed_lock_case {
    const char *name;
    int shared;                           // fifo_init's flag: 1 gives a robust mutex
    bool needs_owner_death;               // undetectable where robust futexes are not kept
    std::function<void(fifo *)> arrange;  // makes the next fifo_lock fail
    int expected;
    int32_t count;  // the lock count before and after the failed lock
};

void PrintTo(const failed_lock_case &c, std::ostream *os) {
    *os << c.name;
}

class FifoFailedLock : public testing::TestWithParam<failed_lock_case> {};

// A lock that was not obtained is not counted, and is reported as not held.
TEST_P(FifoFailedLock, IsNotCounted) {
    const failed_lock_case &c = GetParam();
    if (c.needs_owner_death && !robust_futexes_work())
        GTEST_SKIP() << "this kernel (or emulator) keeps no robust-futex lists";
    fifo f{};
    ASSERT_EQ(fifo_init(&f, 64, c.shared), 0);
    c.arrange(&f);
    ASSERT_EQ(f.lock, c.count);
    const int result = fifo_lock(&f);
    consistent_fails = false;
    EXPECT_EQ(result, c.expected) << strerror(result);
    EXPECT_FALSE(fifo_lock_ok(result));
    EXPECT_EQ(f.lock, c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FifoFailedLock,
    testing::Values(
        failed_lock_case{"error_checking_relocked", 0, false,
                         [](fifo *f) {
                             pthread_mutexattr_t a;
                             pthread_mutexattr_init(&a);
                             pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
                             pthread_mutex_destroy(&f->mutex);
                             pthread_mutex_init(&f->mutex, &a);
                             pthread_mutexattr_destroy(&a);
                             fifo_lock(f);
                         },
                         EDEADLK, 1},
        failed_lock_case{"overwritten", 1, false, overwrite_mutex, EINVAL, 0},
        // Taken over once without being marked consistent: nobody can have it again.
        failed_lock_case{"unrecoverable", 1, true,
                         [](fifo *f) {
                             die_holding(f);
                             pthread_mutex_lock(&f->mutex);
                             pthread_mutex_unlock(&f->mutex);
                         },
                         ENOTRECOVERABLE, 0},
        // A dead holder's lock that cannot be marked consistent is given up again at once.
        failed_lock_case{"not_made_consistent", 1, true,
                         [](fifo *f) {
                             die_holding(f);
                             consistent_fails = true;
                         },
                         EINVAL, 0}),
    [](const testing::TestParamInfo<failed_lock_case> &info) {
        return std::string(info.param.name);
    });

// The lock a failed take-over gave up is not left held by this thread: it is unusable for
// everybody from then on, as the library has it.
TEST(FifoFailedLock, TakeOverThatFailsGivesTheLockUp) {
    if (!robust_futexes_work())
        GTEST_SKIP() << "this kernel (or emulator) keeps no robust-futex lists";
    fifo f{};
    ASSERT_EQ(fifo_init(&f, 64, 1), 0);
    die_holding(&f);
    consistent_fails = true;
    const int result = fifo_lock(&f);
    consistent_fails = false;
    ASSERT_FALSE(fifo_lock_ok(result));
    int other = -1;
    std::thread([&] { other = pthread_mutex_trylock(&f.mutex); }).join();
    EXPECT_EQ(other, ENOTRECOVERABLE);
}

// A wait that cannot take the lock back (the mutex was overwritten while it was held) says so
// and leaves it uncounted: the caller no longer holds it.
TEST(FifoFailedLock, WaitThatCannotRetakeTheLockSaysSo) {
    fifo f{};
    // Not robust: a robust mutex overwritten while held would stay on this thread's list of
    // robust locks, pointing into a stack frame that is gone.
    ASSERT_EQ(fifo_init(&f, 64, 0), 0);
    ASSERT_EQ(fifo_lock(&f), 0);
    overwrite_mutex(&f);
    EXPECT_EQ(fifo_wait_timeout(&f, 1), -EINVAL);
    EXPECT_EQ(f.lock, 0);
}

// Whether the running kernel is a PREEMPT one, read here from uname rather than through the
// ring's own check, so that a wrong check cannot agree with itself.
bool kernel_version_says_preempt() {
    utsname u{};
    return uname(&u) == 0 && strstr(u.version, "PREEMPT") != nullptr;
}

char task_state(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *file = fopen(path, "r");
    if (file == nullptr)
        return '?';
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, file);
    fclose(file);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    return p != nullptr && p[1] == ' ' ? p[2] : '?';
}

// A lower-priority holder of a shared FIFO's lock is boosted to the priority of a real-time
// process that blocks on it when the kernel is PREEMPT (priority inheritance), and keeps its
// own priority otherwise.
TEST(FifoShared, RealTimeWaiterBoostsTheHolderOnAPreemptKernel) {
    SharedSegment seg(sizeof(fifo));
    ASSERT_NE(seg.base(), nullptr);
    auto *f = new (seg.base()) fifo{};
    ASSERT_EQ(fifo_init(f, 64, 1), 0);

    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = start_child([&] {
        fifo_lock(f);
        char c = 'l';
        if (write(locked[1], &c, 1) != 1)
            return 2;
        if (read(release[0], &c, 1) != 1)
            return 3;
        fifo_unlock(f);
        return 0;
    });
    ASSERT_GT(holder, 0);
    char c = 0;
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    const int before = kernel_priority(holder);

    constexpr int kPriority = 45;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t waiter = start_child([&] {
        sched_param param{};
        param.sched_priority = kPriority;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
            return 10;
        char g = 'g';
        if (write(go[1], &g, 1) != 1)
            return 11;
        fifo_lock(f);
        fifo_unlock(f);
        return 0;
    });
    ASSERT_GT(waiter, 0);
    close(go[1]);
    const bool waiter_is_realtime = read(go[0], &c, 1) == 1;

    // Once the waiter sleeps on the lock, the boost (if any) is in place.
    for (int i = 0; i < 5000 && waiter_is_realtime && task_state(waiter) != 'S'; i++)
        usleep(1000);
    const int during = kernel_priority(holder);
    c = 'r';
    ASSERT_EQ(write(release[1], &c, 1), 1);
    EXPECT_EQ(wait_child(holder), 0);
    const int waiter_status = wait_child(waiter);
    for (int fd : {locked[0], locked[1], release[0], release[1], go[0]})
        close(fd);
    if (!waiter_is_realtime)
        GTEST_SKIP() << "no permission for SCHED_FIFO here";

    EXPECT_EQ(waiter_status, 0);
    EXPECT_EQ(during, kernel_version_says_preempt() ? -1 - kPriority : before);
    EXPECT_NE(before, -1 - kPriority);
    fifo_free(f);
}

}  // namespace

// The backend's bounded lock on a shared ring whose mutex the other side has forged: whatever
// owner the lock word names, the lock comes back within its bound (a hang or the C library's
// abort would end the child, not return), not held and not counted, or taken over where the
// word says a holder died; once the word is put right the ring locks as before.
struct forged_owner_case {
    const char *name;
    std::function<uint32_t(pid_t parent)> word;  // the lock word, from the test process's id
    int expected;
};

void PrintTo(const forged_owner_case &c, std::ostream *os) {
    *os << c.name;
}

class FifoForgedOwner : public testing::TestWithParam<forged_owner_case> {};

TEST_P(FifoForgedOwner, LockWithinItsBoundComesBack) {
    const forged_owner_case &c = GetParam();
    if (!robust_futexes_work())
        GTEST_SKIP() << "this kernel (or emulator) keeps no robust-futex lists";
    constexpr uint32_t kBoundMs = 100;
    SharedSegment seg(sizeof(fifo) + 64);
    ASSERT_NE(seg.base(), nullptr);
    auto *f = new (seg.base()) fifo{};
    ASSERT_EQ(fifo_init(f, 64, 1), 0);
    const uint32_t word = c.word(getpid());
    const pid_t child = start_child([&] {
        alarm(5);
        f->mutex.__data.__lock = static_cast<int>(word);
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        const int result = fifo_lock_within(f, kBoundMs);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        const int64_t ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
        if (result != c.expected) {
            fprintf(stderr, "result %d (%s)\n", result, strerror(result));
            return 2;
        }
        if (ms > 2000 || (result == ETIMEDOUT && ms < kBoundMs))
            return 3;
        if (fifo_lock_ok(result)) {
            if (f->lock != 1 || !fifo_held(f) || fifo_unlock(f) != 0)
                return 4;
        } else if (f->lock != 0 || fifo_held(f)) {
            return 5;
        }
        // Put right, the ring locks at once.
        f->mutex.__data.__lock = 0;
        if (fifo_lock_within(f, kBoundMs) != 0 || fifo_unlock(f) != 0)
            return 6;
        return 0;
    });
    EXPECT_EQ(wait_child(child), 0);
}

constexpr uint32_t kNoSuchThread = 0x3FFFFFF0;  // above any thread id Linux gives
constexpr uint32_t kOwnerDied = 0x40000000;
constexpr uint32_t kWaiters = 0x80000000;

INSTANTIATE_TEST_SUITE_P(
    Words, FifoForgedOwner,
    testing::Values(
        forged_owner_case{"owner_that_does_not_exist", [](pid_t) { return kNoSuchThread; }, EBUSY},
        forged_owner_case{"waiters_and_no_such_owner",
                          [](pid_t) { return kWaiters | kNoSuchThread; }, EBUSY},

        // A process that lives on and never gives the lock up: the wait ends at the bound.
        forged_owner_case{"owner_that_lives_on",
                          [](pid_t parent) { return static_cast<uint32_t>(parent); }, ETIMEDOUT},
        forged_owner_case{"contended_owner_that_lives_on",
                          [](pid_t parent) { return kWaiters | static_cast<uint32_t>(parent); },
                          ETIMEDOUT},
        // The word of a holder that died, its id cleared as the kernel leaves it: taken over.
        forged_owner_case{"dead_holder", [](pid_t) { return kOwnerDied; }, EOWNERDEAD},
        // The dead flag beside an id: the lock is that thread's, or the id is forged; never
        // taken over in name only (which would leave the mutex linked into this thread's
        // robust list, its unlock refused).
        forged_owner_case{"dead_flag_and_no_such_owner",
                          [](pid_t) { return kOwnerDied | kNoSuchThread; }, EBUSY},
        forged_owner_case{"dead_flag_and_an_owner_that_lives_on",
                          [](pid_t parent) { return kOwnerDied | static_cast<uint32_t>(parent); },
                          EBUSY}),
    [](const testing::TestParamInfo<forged_owner_case> &info) {
        return std::string(info.param.name);
    });
