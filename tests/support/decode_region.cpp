// SPDX-License-Identifier: MIT
#include "support/decode_region.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "audio/decode/audio_helper.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define VEXO_TEST_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define VEXO_TEST_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#endif
#endif
#ifndef VEXO_TEST_POISON
#define VEXO_TEST_POISON(addr, size) ((void)(addr), (void)(size))
#define VEXO_TEST_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace test_support {

// The record starts where the region must to end on a page boundary; that start keeps the
// record's alignment.
static_assert(REGION_BYTES % alignof(decode_record) == 0);

decode_region::decode_region(const options &opt) : shared_fifos_(opt.across_fork ? 1 : 0) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t body = (REGION_BYTES + page - 1) / page * page;
    mapping_bytes_ = body + page;
    const int sharing = opt.across_fork ? MAP_SHARED : MAP_PRIVATE;
    void *p = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE, sharing | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::runtime_error("mmap of the decode region failed");
    mapping_ = static_cast<uint8_t *>(p);
    if (mprotect(mapping_ + body, page, PROT_NONE) != 0) {
        munmap(mapping_, mapping_bytes_);
        throw std::runtime_error("mprotect of the page past the decode region failed");
    }
    base_ = mapping_ + body - REGION_BYTES;
    // The slack in front of the record is out of bounds as well, where a sanitizer can tell.
    VEXO_TEST_POISON(mapping_, static_cast<size_t>(base_ - mapping_));
    if (opt.fill != 0)  // fresh anonymous memory is zero already, and stays untouched
        memset(base_, opt.fill, REGION_BYTES);
    if (init() != 0) {
        VEXO_TEST_UNPOISON(mapping_, static_cast<size_t>(base_ - mapping_));
        munmap(mapping_, mapping_bytes_);
        throw std::runtime_error("decode_init_buffers failed");
    }
}

decode_region::~decode_region() {
    VEXO_TEST_UNPOISON(mapping_, static_cast<size_t>(base_ - mapping_));
    munmap(mapping_, mapping_bytes_);
}

int decode_region::init() {
    return decode_init_buffers(base_, shared_fifos_);
}

}  // namespace test_support
