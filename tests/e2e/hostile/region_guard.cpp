// SPDX-License-Identifier: MIT
// A preload library for the hostile test: every shmat that lets the kernel choose the address
// is placed inside a reserved, inaccessible range instead, so that the attached segment has no
// accessible neighbour. A stray access just past either end of the segment then faults at
// once rather than reading or overwriting whatever mapping happened to lie there. On a 64-bit
// system the range after the segment spans more than 4 GiB: no 32-bit offset added to an
// address inside the segment reaches accessible memory.

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

constexpr uint64_t GUARD_BEFORE = 1u << 20;
constexpr uint64_t GUARD_AFTER =
    sizeof(void *) >= 8 ? (uint64_t{1} << 32) + (uint64_t{1} << 20) : uint64_t{16} << 20;

using shmat_fn = void *(*)(int, const void *, int);

// Loaded once is enough: the programs this process starts (a sanitizer's symbolizer, say) are
// left as they are.
__attribute__((constructor)) void forget_preload() {
    unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" void *shmat(int id, const void *addr, int flags) {
    static shmat_fn real = reinterpret_cast<shmat_fn>(dlsym(RTLD_NEXT, "shmat"));
    if (real == nullptr)
        return reinterpret_cast<void *>(-1);
    shmid_ds info;
    if (addr != nullptr || shmctl(id, IPC_STAT, &info) != 0)
        return real(id, addr, flags);
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t length = (static_cast<uint64_t>(info.shm_segsz) + page - 1) / page * page;
    const uint64_t total = GUARD_BEFORE + length + GUARD_AFTER;
    if (total > SIZE_MAX)
        return real(id, addr, flags);
    void *range = mmap(nullptr, static_cast<size_t>(total), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED)
        return real(id, addr, flags);
    auto *at = static_cast<uint8_t *>(range) + GUARD_BEFORE;
    void *got = real(id, at, flags | SHM_REMAP);
    if (got == reinterpret_cast<void *>(-1)) {
        munmap(range, static_cast<size_t>(total));
        return real(id, addr, flags);
    }
    return got;
}
