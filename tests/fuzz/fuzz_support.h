// SPDX-License-Identifier: MIT
#pragma once
// What the fuzz targets share: storage areas guarded on both sides (inaccessible pages after
// the end and before the first page, and the slack between that page's start and the area
// poisoned for AddressSanitizer), the shared record on the heap (with the sanitizer's
// redzones around it) with working FIFO locks, and the check that makes a broken property a
// finding.

#include <sanitizer/asan_interface.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "audio/decode/decode_priv.h"
#include "fuzz_inputs.h"
#include "support/guarded_storage.h"

// Code of the targets' own (references, the digest) whose branches are no coverage to steer
// the fuzzer by.
#define FUZZ_NOT_TRACED __attribute__((no_sanitize("coverage")))

// A property that does not hold: reported with its text and place, then the run stops as a
// crash, which libFuzzer keeps as a reproducer.
#define FUZZ_CHECK(cond) ((cond) ? static_cast<void>(0) : fuzz::fail(#cond, __FILE__, __LINE__))

namespace fuzz {

[[noreturn]] inline void fail(const char *what, const char *file, int line) {
    fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    abort();
}

// Exactly `bytes` of storage: any access past its end faults, any access before it faults or is
// reported by AddressSanitizer.
class guarded_area {
  public:
    explicit guarded_area(size_t bytes) : storage_(bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t slack = (page - bytes % page) % page;
        ASAN_POISON_MEMORY_REGION(storage_.data() - slack, slack);
    }
    uint8_t *data() const { return storage_.data(); }

  private:
    test_support::guarded_storage storage_;
};

// A buffer of exactly the bytes asked for, at the end of storage kept for the whole run: the
// page after it cannot be touched and the storage before it is poisoned, so that an access
// outside it faults or is reported as with exact_buffer. Reused, it spares each pass the
// allocation of up to half a megabyte and the kernel's zeroing of fresh pages (a tenth of the
// fill target's time). Each use hands out a new buffer; the last one is then gone.
class reused_buffer {
  public:
    explicit reused_buffer(size_t capacity) : storage_(capacity), capacity_(capacity) {
        ASAN_POISON_MEMORY_REGION(storage_.data(), capacity_);
    }
    uint8_t *get(size_t bytes, uint8_t fill = 0xA5) {
        if (bytes > capacity_)
            fail("a reused buffer holds what it was made for", __FILE__, __LINE__);
        uint8_t *start = storage_.data();
        // Only the part whose use changes is poisoned afresh.
        if (bytes > used_)
            ASAN_UNPOISON_MEMORY_REGION(start + capacity_ - bytes, bytes - used_);
        else if (bytes < used_)
            ASAN_POISON_MEMORY_REGION(start + capacity_ - used_, used_ - bytes);
        used_ = bytes;
        uint8_t *b = start + capacity_ - bytes;
        memset(b, fill, bytes);
        return b;
    }

  private:
    test_support::guarded_storage storage_;
    size_t capacity_;
    size_t used_ = 0;
};

// A shared record with private FIFOs (their mutexes and condition variables initialised),
// every other word zero.
class heap_record {
  public:
    heap_record() : d_(std::make_unique<decode_record>()) {
        fifo_init(&d_->fifo, DECODE_FIFO_BYTES, 0);
        fifo_init(&d_->effect_fifo, EFFECT_FIFO_BYTES, 0);
    }
    ~heap_record() {
        fifo_free(&d_->fifo);
        fifo_free(&d_->effect_fifo);
    }
    heap_record(const heap_record &) = delete;
    heap_record &operator=(const heap_record &) = delete;
    decode_record *get() const { return d_.get(); }

  private:
    std::unique_ptr<decode_record> d_;
};

// Holds a FIFO's lock for a scope.
class held {
  public:
    explicit held(fifo *f) : f_(f) { FUZZ_CHECK(fifo_lock_ok(fifo_lock(f_))); }
    ~held() { fifo_unlock(f_); }
    held(const held &) = delete;
    held &operator=(const held &) = delete;

  private:
    fifo *f_;
};

// A heap buffer of exactly `bytes` (the sanitizer's redzones on both sides), filled with a
// pattern so that what a kernel leaves alone can be told apart.
inline std::unique_ptr<uint8_t[]> exact_buffer(size_t bytes, uint8_t fill = 0xA5) {
    std::unique_ptr<uint8_t[]> b(new uint8_t[bytes]);
    // Not a loop of this file's: the fuzzer would trace each of its comparisons.
    memset(b.get(), fill, bytes);
    return b;
}

// The order check (tests/fuzz/order_check.sh). With VEXO_FUZZ_DIGEST naming a file, a target
// folds everything an input made (output bytes, record words, messages) into a digest and
// appends it to the file as one line when the input is done. Run over the same inputs in two
// orders, every input must get the same digest: one whose outcome depends on what ran before
// it would leave reproducers that do not reproduce. Without the variable each fold is one
// test of a flag.
struct digest_state {
    FILE *file = nullptr;
    uint64_t hash = 0;
};

inline digest_state &digest_now() {
    static digest_state s = [] {
        digest_state d;
        if (const char *path = getenv("VEXO_FUZZ_DIGEST"))
            d.file = fopen(path, "a");
        return d;
    }();
    return s;
}

// Whether digests are being written: a target skips the work of gathering what it folds.
inline bool digesting() {
    return digest_now().file != nullptr;
}

FUZZ_NOT_TRACED inline void fold(const void *p, size_t bytes) {
    digest_state &s = digest_now();
    if (s.file == nullptr)
        return;
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < bytes; ++i)
        s.hash = (s.hash ^ b[i]) * 0x100000001b3ull;  // FNV-1a
}

template <typename T>
void fold_value(const T &v) {
    fold(&v, sizeof v);
}

inline void fold_text(const char *text) {
    fold(text, strlen(text) + 1);
}

// Opens an input's digest and writes it at the end of the input's scope, whichever way the
// target leaves it.
class digest_scope {
  public:
    digest_scope() { digest_now().hash = 0xcbf29ce484222325ull; }
    ~digest_scope() {
        digest_state &s = digest_now();
        if (s.file == nullptr)
            return;
        fprintf(s.file, "%016llx\n", static_cast<unsigned long long>(s.hash));
        fflush(s.file);
    }
    digest_scope(const digest_scope &) = delete;
    digest_scope &operator=(const digest_scope &) = delete;
};

}  // namespace fuzz
