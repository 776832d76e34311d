// SPDX-License-Identifier: MIT
// The FIFO functions on arbitrary control blocks: a block of any offsets, size and holder count,
// then a sequence of operations under the lock (one a byte of the free bytes, each with a word
// of argument), among them rewrites of a word as a player may make them at any moment.
//
// Checked beside the sanitizers' findings: on a sane block (offsets inside a nonzero size) the
// spans agree with each other and with the copies' functions, advances within the spans keep
// the block sane and move the spans by what they advanced; the lock stays held by this thread
// through timed waits, and the holder count is put back to what it was; every deadline is
// the clock plus the timeout exactly, normalised.

#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>

#include "audio/fifo.h"
#include "fuzz_support.h"

namespace {

// Operations an input makes, at most. Any block is three rewrites away, so a longer sequence
// reaches nothing new; at 256 the span checks between the steps took most of the time.
constexpr int MAX_STEPS = 64;
// Timed waits an input makes, at most: each is a system call and a sleep in the kernel (a
// fifth of the time when every one was made), and a third finds nothing the second did not.
constexpr int MAX_WAITS = 2;

struct op_reader {
    const uint8_t *p;
    size_t n;
    bool next(uint8_t *op, uint32_t *arg) {
        if (n == 0)
            return false;
        *op = *p++;
        --n;
        *arg = 0;
        const size_t k = std::min<size_t>(n, 4);
        memcpy(arg, p, k);
        p += k;
        n -= k;
        return true;
    }
};

bool sane(const fifo &f) {
    return f.size != 0 && f.rptr < f.size && f.wptr < f.size;
}

uint32_t used_of(const fifo &f) {
    return f.wptr >= f.rptr ? f.wptr - f.rptr : f.wptr + f.size - f.rptr;
}

void check_spans(fifo *f) {
    const fifo_view v = fifo_read_view(f);
    FUZZ_CHECK(v.rptr == f->rptr && v.wptr == f->wptr && v.size == f->size);
    FUZZ_CHECK(fifo_view_bytes_used(v) == fifo_bytes_used(f));
    FUZZ_CHECK(fifo_view_bytes_until_rptr_wrap(v) == fifo_bytes_until_rptr_wrap(f));
    if (!sane(*f))
        return;
    const uint32_t used = fifo_bytes_used(f);
    FUZZ_CHECK(used == used_of(*f) && used < f->size);
    FUZZ_CHECK(fifo_bytes_free(f) == f->size - 1 - used);
    FUZZ_CHECK(fifo_empty(f) == (used == 0));
    const uint32_t r = fifo_bytes_until_rptr_wrap(f);
    const uint32_t w = fifo_bytes_until_wptr_wrap(f);
    FUZZ_CHECK(r >= 1 && r <= f->size && w >= 1 && w <= f->size);
}

// The input's now_usec word serves as the clock reading's nanoseconds.
void check_deadline(uint32_t sec, uint32_t nsec, uint32_t timeout_ms) {
    timespec now{};
    now.tv_sec = static_cast<time_t>(sec & 0x3FFFFFFF);
    now.tv_nsec = static_cast<long>(nsec % 1000000000u);
    const timespec d = fifo_deadline(now, timeout_ms);
    FUZZ_CHECK(d.tv_nsec >= 0 && d.tv_nsec < 1000000000L);
    const int64_t start = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    const int64_t end = static_cast<int64_t>(d.tv_sec) * 1000000000 + d.tv_nsec;
    FUZZ_CHECK(end - start == static_cast<int64_t>(timeout_ms) * 1000000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *tail;
    size_t tail_bytes;
    const auto in = fuzz::read_input<fuzz::fifo_input>(data, size, &tail, &tail_bytes);
    fuzz::digest_scope digest;
    check_deadline(in.block.lock, in.now_usec, in.timeout_ms);

    fifo f;
    FUZZ_CHECK(fifo_init(&f, in.block.size, 0) == 0);
    fuzz::store(&f, in.block);
    FUZZ_CHECK(!fifo_held(&f));
    FUZZ_CHECK(fifo_lock_ok(fifo_lock(&f)));
    FUZZ_CHECK(fifo_held(&f));
    FUZZ_CHECK(static_cast<uint32_t>(f.lock) == in.block.lock + 1);

    op_reader ops{tail, tail_bytes};
    uint8_t op;
    uint32_t arg;
    int waits = 0;
    for (int steps = 0; steps < MAX_STEPS && ops.next(&op, &arg); ++steps) {
        check_spans(&f);
        if (fuzz::digesting())
            fuzz::fold_value(fuzz::load(&f));
        switch (op % 8) {
            case 0: {  // a read within the unread span and the storage
                const bool was_sane = sane(f);
                const uint32_t used = fifo_bytes_used(&f);
                const uint32_t n = std::min({arg, used, fifo_bytes_until_rptr_wrap(&f)});
                fifo_rptr_incby(&f, was_sane ? n : arg);
                if (was_sane) {
                    FUZZ_CHECK(sane(f) && fifo_bytes_used(&f) == used - n);
                }
                break;
            }
            case 1: {  // a write within the free span and the storage
                const bool was_sane = sane(f);
                const uint32_t used = fifo_bytes_used(&f);
                const uint32_t n =
                    was_sane ? std::min({arg, fifo_bytes_free(&f), fifo_bytes_until_wptr_wrap(&f)})
                             : arg;
                fifo_wptr_incby(&f, n);
                if (was_sane) {
                    FUZZ_CHECK(sane(f) && fifo_bytes_used(&f) == used + n);
                }
                break;
            }
            case 2: {  // a reader working on its own copy, storing back its read offset
                fifo_view v = fifo_read_view(&f);
                const uint32_t wptr = f.wptr, sz = f.size;
                fifo_view_rptr_incby(v, std::min(arg, fifo_view_bytes_until_rptr_wrap(v)));
                fifo_store_rptr(&f, v);
                FUZZ_CHECK(f.rptr == v.rptr && f.wptr == wptr && f.size == sz);
                break;
            }
            case 3:
                FUZZ_CHECK(fifo_signal(&f) == 0);
                break;
            case 4: {  // a timed wait that times out at once, the lock taken again
                if (++waits > MAX_WAITS)
                    break;
                const int32_t count = f.lock;
                FUZZ_CHECK(fifo_wait_timeout(&f, 0) == 1);
                FUZZ_CHECK(fifo_held(&f) && f.lock == count);
                break;
            }
            case 5:
                f.rptr = arg;
                break;
            case 6:
                f.wptr = arg;
                break;
            case 7:
                f.size = arg;
                break;
        }
    }
    check_spans(&f);
    fuzz::fold_value(fuzz::load(&f));
    const auto count = static_cast<uint32_t>(f.lock);
    FUZZ_CHECK(fifo_unlock(&f) == 0);
    FUZZ_CHECK(!fifo_held(&f));
    FUZZ_CHECK(static_cast<uint32_t>(f.lock) == count - 1);
    fifo_free(&f);
    return 0;
}
