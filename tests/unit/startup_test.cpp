// SPDX-License-Identifier: MIT
// Start-up steps: attaching the player's region (and refusing one that is missing, too small
// or not private), memory locking, real-time scheduling and the readiness announcement.
// Each runs in a child process; attaching runs in the child's own IPC namespace so that the
// fixed key is the test's alone.

#include "startup.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <malloc.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "audio/decode/audio_helper.h"
#include "audio/kernel.h"
#include "backend.h"
#include "support/child_process.h"
#include "support/decode_region.h"
#include "support/messages.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEXO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_TEST_ASAN 1
#endif
#endif

namespace {

using test_support::child_result;
using test_support::kNoNamespace;
using test_support::run_in_child;

// Removes a capability from this process's effective and permitted sets.
bool drop_capability(int cap) {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// Test exit codes for checks made inside a child.
constexpr int kSetupFailed = 200;
constexpr int kCheckFailed = 201;

// What the warnings about real-time set-up tell the user to do.
constexpr const char *kLimitsRemedy =
    "make the user a member of group audio (limits in /etc/security/limits.d/vexo-alsa.conf) and "
    "log in again, see vexo_alsa(8)";

// The verbose stdout lines of the backend's log without their time stamps (22 characters),
// from the label on.
std::vector<std::string> log_messages(const std::string &out) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        lines.push_back(line.size() > 22 ? line.substr(22) : line);
        at = end + 1;
    }
    return lines;
}

struct attach_case {
    const char *name;
    bool create;
    size_t size;  // 0: the region's size
    int mode;
    uid_t owner;          // 0: leave as created
    bool as_user;         // attach without privileges as another user
    int result;           // expected decode_attach_region() result
    std::string message;  // expected log line after the label, empty when none
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const attach_case &c, std::ostream *os) {
    *os << c.name;
}

class AttachRegion : public testing::TestWithParam<attach_case> {};

TEST_P(AttachRegion, AttachesOnlyAPrivateRegionOfFullSize) {
    const attach_case &c = GetParam();
    const child_result r = run_in_child(
        [&] {
            verbose = 1;
            const size_t size = c.size != 0 ? c.size : REGION_BYTES;
            int id = -1;
            if (c.create) {
                id = shmget(REGION_KEY, size, IPC_CREAT | IPC_EXCL | c.mode);
                if (id < 0)
                    return kSetupFailed;
                if (c.owner != 0) {
                    shmid_ds ds;
                    if (shmctl(id, IPC_STAT, &ds) != 0)
                        return kSetupFailed;
                    ds.shm_perm.uid = c.owner;
                    if (shmctl(id, IPC_SET, &ds) != 0)
                        return kSetupFailed;
                }
            }
            if (c.as_user && (setgid(65534) != 0 || setuid(65534) != 0))
                return kSetupFailed;

            region_view view;
            const int rc = decode_attach_region(view, REGION_KEY);
            if (rc != c.result)
                return kCheckFailed;
            if (rc != 0)
                return 0;

            // The pointers lead into the very segment: a second mapping sees the writes.
            auto *other = static_cast<uint8_t *>(shmat(id, nullptr, 0));
            if (other == reinterpret_cast<uint8_t *>(-1))
                return kSetupFailed;
            view.record->running = 0x5EED;
            view.effect_storage[EFFECT_FIFO_BYTES - 1] = 0x77;
            view.decode_storage[0] = 0x66;
            const bool same = reinterpret_cast<decode_record *>(other)->running == 0x5EED &&
                              other[DECODE_FIFO_OFFSET] == 0x66 && other[REGION_BYTES - 1] == 0x77;
            return same ? 0 : kCheckFailed;
        },
        CLONE_NEWIPC);
    if (r.status == kNoNamespace)
        GTEST_SKIP() << "no permission for an IPC namespace";
    EXPECT_EQ(r.status, 0) << r.output;
    if (c.message.empty()) {
        EXPECT_EQ(r.output, "");
    } else {
        // "YYYYMMDD HH:MM:SS.mmm ERROR " comes first.
        ASSERT_GE(r.output.size(), 28u) << r.output;
        EXPECT_EQ(r.output.substr(22), "ERROR  " + c.message + "\n");
    }
}

std::string too_small_message() {
    return (test_support::message_where(msg::attach_too_small) + " Shared region has ") +
           std::to_string(REGION_BYTES - 1) + " bytes, needs " + std::to_string(REGION_BYTES);
}

std::string owner_message() {
    return (test_support::message_where(msg::attach_owner) +
            " Shared region belongs to uid 4321, not to uid ") +
           std::to_string(geteuid());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttachRegion,
    testing::Values(
        attach_case{"Private", true, 0, 0600, 0, false, 0, ""},
        attach_case{"LargerThanNeeded", true, REGION_BYTES + 4096, 0600, 0, false, 0, ""},
        attach_case{"GroupMayRead", true, 0, 0640, 0, false, 0, ""},
        attach_case{"Missing", false, 0, 0, 0, false, -ENOENT,
                    test_support::message_where(msg::attach_no_region) +
                        " No shared region under key 0xDE01: No such file or directory"},
        attach_case{"TooSmall", true, REGION_BYTES - 1, 0600, 0, false, -EINVAL,
                    too_small_message()},
        attach_case{"GroupMayWrite", true, 0, 0620, 0, false, -EPERM,
                    test_support::message_where(msg::attach_mode) +
                        " Shared region mode 620 lets others write to it"},
        attach_case{"OthersMayWrite", true, 0, 0602, 0, false, -EPERM,
                    test_support::message_where(msg::attach_mode) +
                        " Shared region mode 602 lets others write to it"},
        attach_case{"AnotherOwner", true, 0, 0600, 4321, false, -EPERM, owner_message()},
        attach_case{"NoAccess", true, 0, 0600, 0, true, -EACCES,
                    test_support::message_where(msg::attach_shmget) +
                        " shmget of key 0xDE01 failed: Permission denied"}),
    [](const testing::TestParamInfo<attach_case> &info) { return std::string(info.param.name); });

// The storage of a fresh region in a private segment: no page of it is resident until
// something touches it.
class LockMemory : public testing::Test {
  protected:
    void SetUp() override {
        const int id = shmget(IPC_PRIVATE, REGION_BYTES, IPC_CREAT | 0600);
        ASSERT_GE(id, 0);
        void *p = shmat(id, nullptr, 0);
        shmctl(id, IPC_RMID, nullptr);
        ASSERT_NE(p, reinterpret_cast<void *>(-1));
        base_ = static_cast<uint8_t *>(p);
        ASSERT_EQ(decode_init_buffers(base_, 1), 0);
        view_ = decode_region_view(base_);
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    }
    void TearDown() override { shmdt(base_); }

    // Resident pages among those that lie wholly in the storage, past the record's page.
    static size_t resident_storage_pages(uint8_t *base, size_t page) {
        const size_t first = (DECODE_FIFO_OFFSET + page - 1) / page;
        const size_t last = REGION_BYTES / page;  // pages [first, last)
        std::vector<unsigned char> in_core(last - first);
        if (mincore(base + first * page, (last - first) * page, in_core.data()) != 0)
            return ~0u;
        size_t n = 0;
        for (unsigned char v : in_core)
            n += v & 1;
        return n;
    }
    static size_t storage_pages(size_t page) {
        return REGION_BYTES / page - (DECODE_FIFO_OFFSET + page - 1) / page;
    }

    uint8_t *base_ = nullptr;
    region_view view_{};  // of the region at base_
    size_t page_ = 0;
};

long locked_kib() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "VmLck: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

TEST_F(LockMemory, KernelWithoutPreemptSkipsLockingAndPrefaulting) {
    uint8_t *base = base_;
    const size_t page = page_;
    const child_result r = run_in_child([&] {
        verbose = 1;
        if (decode_lock_memory(view_,
                               kernel_version_is_preempt("#1 SMP Debian 6.1.0-18 (2024-02-01)")) !=
            DECODE_LOCK_SKIPPED)
            return 1;
        if (locked_kib() != 0)
            return 2;
        if (resident_storage_pages(base, page) != 0)
            return 3;
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

TEST_F(LockMemory, RefusedLockWarnsAndSkipsPrefaulting) {
#ifdef VEXO_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer replaces mlockall by a call that always succeeds";
#else
    uint8_t *base = base_;
    const size_t page = page_;
    const child_result r = run_in_child([&] {
        verbose = 1;
        const rlimit none{0, 0};
        if (!drop_capability(CAP_IPC_LOCK) || setrlimit(RLIMIT_MEMLOCK, &none) != 0)
            return kSetupFailed;
        if (decode_lock_memory(view_, kernel_version_is_preempt("#1 SMP PREEMPT_DYNAMIC")) !=
            DECODE_LOCK_FAILED)
            return 1;
        if (resident_storage_pages(base, page) != 0)
            return 2;
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    // The old message, then the reason with the limit in force and the remedy.
    const std::vector<std::string> lines = log_messages(r.output);
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[0], std::string("WARN   ") + test_support::message_where(msg::lock_mlockall) +
                            " mlockall failed");
    EXPECT_EQ(lines[1],
              std::string(std::string("WARN   ") + test_support::message_where(msg::lock_why) +
                          " Memory not locked (") +
                  strerror(EPERM) + ", RLIMIT_MEMLOCK 0); " + kLimitsRemedy);
#endif
}

TEST_F(LockMemory, LockedProcessHasEveryStoragePageResidentAndKeepsQueuedAudio) {
    uint8_t *base = base_;
    const size_t page = page_;
    // Audio the player queued before the backend started must survive the pre-faulting.
    view_.decode_storage[10 * page + 3] = 0x5A;
    view_.effect_storage[EFFECT_FIFO_BYTES - 1] = 0x3C;
    const size_t touched_by_test = resident_storage_pages(base, page);
    ASSERT_LT(touched_by_test, 4u);

    const child_result r = run_in_child([&] {
        verbose = 1;
        const decode_lock_result res =
            decode_lock_memory(view_, kernel_version_is_preempt("#1 SMP PREEMPT_DYNAMIC"));
        if (res == DECODE_LOCK_FAILED)
            return kNoNamespace;  // not allowed to lock here
        if (res != DECODE_LOCK_DONE)
            return 1;
        if (resident_storage_pages(base, page) != storage_pages(page))
            return 2;
#ifndef VEXO_TEST_ASAN
        if (locked_kib() * 1024 < static_cast<long>(REGION_BYTES))
            return 3;
        // A large block now comes from the heap rather than a mapping of its own, and
        // freeing it gives nothing back to the system.
        const size_t mapped_blocks = mallinfo2().hblks;
        void *block = malloc(16u << 20);
        const struct mallinfo2 grown = mallinfo2();
        if (block == nullptr || grown.hblks != mapped_blocks)
            return 7;
        free(block);
        if (mallinfo2().arena != grown.arena)
            return 8;
#endif
        if (view_.decode_storage[10 * page + 3] != 0x5A)
            return 4;
        if (view_.effect_storage[EFFECT_FIFO_BYTES - 1] != 0x3C)
            return 5;
        if (view_.record->fifo.lock != 0 || view_.record->effect_fifo.lock != 0)
            return 6;
        return 0;
    });
    if (r.status == kNoNamespace)
        GTEST_SKIP() << "mlockall refused: " << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
}

// The page steps over spans that do not end on a page: every step inside the span is touched
// and keeps its byte, nothing at or past the end is (the span ends at an inaccessible page),
// and the offset returned lets the next stretch carry on where the steps left off.
TEST(TouchPages, StepsInsideSpansThatEndOffAPage) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Three fresh pages with an inaccessible one after them.
    auto fresh_mapping = [page] {
        void *map =
            mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (map != MAP_FAILED)
            mprotect(static_cast<uint8_t *>(map) + 3 * page, page, PROT_NONE);
        return static_cast<uint8_t *>(map);
    };
    struct span_case {
        size_t start;  // where the span begins in the mapping
        size_t from, end;
        size_t next;
        std::vector<size_t> resident;  // pages of the mapping touched
    };
    const span_case cases[] = {
        // 2.5 pages up to the inaccessible page: steps at 0, 1 and 2 pages.
        {page / 2, 0, 2 * page + page / 2, 3 * page, {0, 1, 2}},
        // One byte short of the inaccessible page.
        {0, 0, 3 * page - 1, 3 * page, {0, 1, 2}},
        // Carrying on from an earlier stretch's step, which lies past this span's start.
        {page / 2, page + 7, 2 * page + page / 2, 3 * page + 7, {1, 2}},
        // A step already at the end touches nothing.
        {0, 3 * page, 3 * page, 3 * page, {}},
        {0, 0, 1, page, {0}},
    };
    for (const span_case &c : cases) {
        uint8_t *map = fresh_mapping();
        ASSERT_NE(map, MAP_FAILED);
        EXPECT_EQ(decode_touch_pages(map + c.start, c.from, c.end, page), c.next)
            << c.start << " " << c.from << " " << c.end;
        std::vector<unsigned char> in_core(3);
        ASSERT_EQ(mincore(map, 3 * page, in_core.data()), 0);
        std::vector<size_t> resident;
        for (size_t p = 0; p < 3; ++p)
            if (in_core[p] & 1)
                resident.push_back(p);
        EXPECT_EQ(resident, c.resident) << c.start << " " << c.from << " " << c.end;
        munmap(map, 4 * page);
    }
    // What is there stays there.
    uint8_t *map = fresh_mapping();
    ASSERT_NE(map, MAP_FAILED);
    uint8_t *base = map + page / 2;
    base[0] = 0x11;
    base[page] = 0x22;
    base[2 * page] = 0x33;
    decode_touch_pages(base, 0, 2 * page + page / 2, page);
    EXPECT_EQ(base[0], 0x11);
    EXPECT_EQ(base[page], 0x22);
    EXPECT_EQ(base[2 * page], 0x33);
    munmap(map, 4 * page);
}

// Writes one byte in every page of a stack area as deep as the effects mixer's scratch
// (88,200 samples of 2 bytes) and returns the page faults that took.
[[maybe_unused]] __attribute__((noinline)) long stack_faults_of_a_deep_call(size_t page) {
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    volatile uint8_t area[88200 * 2];
    for (size_t i = 0; i < sizeof area; i += page)
        area[i] = static_cast<uint8_t>(i);
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    return (after.ru_minflt - before.ru_minflt) + (after.ru_majflt - before.ru_majflt);
}

// The output loop goes that deep on its first period with effects; a locked process has the
// pages already, so the first period takes no page faults for them.
TEST_F(LockMemory, LockedProcessHasTheLoopsStackResident) {
#ifdef VEXO_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer replaces mlockall and moves stack arrays";
#else
    const size_t page = page_;
    const child_result r = run_in_child([&] {
        verbose = 1;
        const decode_lock_result res =
            decode_lock_memory(view_, kernel_version_is_preempt("#1 SMP PREEMPT_DYNAMIC"));
        if (res == DECODE_LOCK_FAILED)
            return kNoNamespace;
        if (res != DECODE_LOCK_DONE)
            return 1;
        const long faults = stack_faults_of_a_deep_call(page);
        printf("%ld faults\n", faults);
        // Without the pages resident the call takes one fault for each page not yet in use.
        return faults < 4 ? 0 : 2;
    });
    if (r.status == kNoNamespace)
        GTEST_SKIP() << "mlockall refused: " << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
#endif
}

struct priority_case {
    uint32_t flags;
    int priority;
};

class RealtimeProcess : public testing::TestWithParam<priority_case> {};

TEST_P(RealtimeProcess, RunsFifoAtThePriorityOfItsJob) {
    const priority_case c = GetParam();
    const child_result r = run_in_child([&] {
        verbose = 1;
        const int rc = decode_realtime_process(c.flags);
        if (rc == -EPERM)
            return kNoNamespace;
        if (rc != 0)
            return 1;
        sched_param param{};
        if (sched_getscheduler(0) != SCHED_FIFO || sched_getparam(0, &param) != 0)
            return 2;
        return param.sched_priority == c.priority ? 0 : 3;
    });
    if (r.status == kNoNamespace)
        GTEST_SKIP() << "no permission for SCHED_FIFO here";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

INSTANTIATE_TEST_SUITE_P(Flags, RealtimeProcess,
                         testing::Values(priority_case{FLAG_STREAM_PLAYBACK, 45},
                                         priority_case{FLAG_STREAM_EFFECTS, 35},
                                         priority_case{FLAG_STREAM_NOISE, 35},
                                         priority_case{FLAG_STREAM_EFFECTS | FLAG_STREAM_NOISE, 35},
                                         priority_case{7, 45}));

TEST(RealtimeProcess, RefusalForLackOfPermissionIsInformationOnly) {
    const child_result r = run_in_child([] {
        verbose = 1;
        const rlimit none{0, 0};
        if (!drop_capability(CAP_SYS_NICE) || setrlimit(RLIMIT_RTPRIO, &none) != 0)
            return kSetupFailed;
        if (decode_realtime_process(FLAG_STREAM_PLAYBACK) != -EPERM)
            return 1;
        return sched_getscheduler(0) == SCHED_OTHER ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = log_messages(r.output);
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[0], std::string("INFO   ") +
                            test_support::message_where(msg::realtime_no_permission) +
                            " Can't set audio thread priority");
    EXPECT_EQ(lines[1],
              std::string(std::string("WARN   ") + test_support::message_where(msg::realtime_why) +
                          " Playing without real-time priority (SCHED_FIFO 45: ") +
                  strerror(EPERM) + ", RLIMIT_RTPRIO 0); " + kLimitsRemedy);
}

// Refused although the limit allows the priority (no CAP_SYS_NICE needed then, so what
// refuses is the system): the warning says so rather than sending the user to the limits.
TEST(RealtimeProcess, RefusalWithinTheLimitBlamesTheSystem) {
    const child_result r = run_in_child([] {
        verbose = 1;
        const rlimit enough{45, 45};
        // Raised while the process may still raise its hard limit.
        if (setrlimit(RLIMIT_RTPRIO, &enough) != 0)
            return kNoNamespace;  // no CAP_SYS_RESOURCE to raise the hard limit
        if (!drop_capability(CAP_SYS_NICE))
            return kSetupFailed;
        const int rc = decode_realtime_process(FLAG_STREAM_PLAYBACK);
        if (rc == 0)
            return kCheckFailed + 1;  // the limit was enough here: nothing to see
        return rc == -EPERM ? 0 : 1;
    });
    if (r.status == kNoNamespace)
        GTEST_SKIP() << "RLIMIT_RTPRIO cannot be raised to 45 here";
    if (r.status == kCheckFailed + 1)
        GTEST_SKIP() << "RLIMIT_RTPRIO 45 lets this process run SCHED_FIFO";
    EXPECT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> lines = log_messages(r.output);
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_NE(lines[1].find("RLIMIT_RTPRIO 45); the limit allows it, so the system refuses it"),
              std::string::npos)
        << lines[1];
}

// The player's side of the handshake: holding the lock it goes to sleep in one long wait,
// and must be woken by the announcement well before that wait's deadline.
TEST(AnnounceRunning, WakesThePlayerWaitingOnTheDecodeFifo) {
    const int id = shmget(IPC_PRIVATE, REGION_BYTES, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    void *base = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr);
    ASSERT_NE(base, reinterpret_cast<void *>(-1));
    ASSERT_EQ(decode_init_buffers(base, 1), 0);
    const region_view view = decode_region_view(base);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t player = fork();
    if (player == 0) {
        constexpr uint32_t kWaitMs = 60000;
        fifo_lock(&view.record->fifo);
        const char c = 'r';
        if (write(ready[1], &c, 1) != 1)
            _exit(kSetupFailed);
        timespec start{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        bool before_deadline = true;
        while (view.record->running == 0 && before_deadline) {
            fifo_wait_timeout(&view.record->fifo, kWaitMs);
            clock_gettime(CLOCK_MONOTONIC, &now);
            before_deadline =
                static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000 < int64_t{kWaitMs};
        }
        const bool woken = view.record->running == 1 && before_deadline;
        fifo_unlock(&view.record->fifo);
        _exit(woken ? 0 : 1);
    }
    ASSERT_GT(player, 0);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    decode_announce_running(view.record);  // takes the lock only once the player sleeps in its wait
    EXPECT_EQ(view.record->running, 1u);

    int status = 0;
    ASSERT_EQ(waitpid(player, &status, 0), player);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Counted once both sides are done: the woken player holds the lock again for a moment.
    EXPECT_EQ(view.record->fifo.lock, 0);
    close(ready[0]);
    close(ready[1]);
    fifo_free(&view.record->fifo);
    fifo_free(&view.record->effect_fifo);
    shmdt(base);
}

// A decode FIFO lock that cannot be had (its mutex overwritten by the player) leaves the
// record alone: the announcement is not made rather than made without the lock.
TEST(AnnounceRunning, LockNotObtainedLeavesTheRecordAlone) {
    const test_support::decode_region region({.across_fork = true});
    const region_view view = region.view();
    memset(static_cast<void *>(&view.record->fifo.mutex), 0xFF, sizeof(pthread_mutex_t));
    decode_announce_running(view.record);
    EXPECT_EQ(view.record->running, 0u);
    EXPECT_EQ(view.record->fifo.lock, 0);
}

}  // namespace
