// SPDX-License-Identifier: MIT
#pragma once
// Ring storage for tests whose end is followed, and whose first page is preceded, by pages that
// cannot be touched: a read or write past the storage end faults at once, in every build and
// not only under the sanitizers. The storage ends exactly on a page boundary.

#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

class guarded_storage {
  public:
    // `guard_bytes` of inaccessible pages on either side (rounded up to whole pages).
    explicit guarded_storage(size_t bytes, size_t guard_bytes = 64 * 1024) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t body = (bytes + page - 1) / page * page;
        const size_t guard = (guard_bytes + page - 1) / page * page;
        total_ = guard + body + guard;
        void *p = mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("mmap of the guarded storage failed");
        base_ = static_cast<uint8_t *>(p);
        // Empty storage has no page to open (and qemu-user refuses a zero-length mprotect).
        if (body > 0 && mprotect(base_ + guard, body, PROT_READ | PROT_WRITE) != 0) {
            munmap(base_, total_);
            throw std::runtime_error("mprotect of the guarded storage failed");
        }
        data_ = base_ + guard + body - bytes;
    }
    ~guarded_storage() { munmap(base_, total_); }
    guarded_storage(const guarded_storage &) = delete;
    guarded_storage &operator=(const guarded_storage &) = delete;

    uint8_t *data() const { return data_; }

  private:
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
    size_t total_ = 0;
};

}  // namespace test_support
