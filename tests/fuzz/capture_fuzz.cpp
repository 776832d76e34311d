// SPDX-License-Identifier: MIT
// The capture copy's gain step on arbitrary capture gains of the shared record and any number
// of captured frames, up to the longest period the card grants (65,536 frames), in place in a
// buffer of exactly those frames, in every kernel variant the build has and the processor
// runs (not only the one chosen for it): every sample becomes the low 16 bits of its 16.16
// product, and nothing outside the frames is touched. The frames the input does not give are
// a counting pattern, so that a long read still has samples that differ from one another.

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "audio/decode/sample_kernels.h"
#include "capture.h"
#include "fade_reference.h"
#include "fuzz_support.h"

namespace {

// The target's own per-sample loops: tracing their comparisons for coverage took most of each
// input's time (they steer the fuzzer nowhere).
FUZZ_NOT_TRACED void counting_pattern(uint8_t *b, size_t bytes) {
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        const auto v = static_cast<uint16_t>(i * 40503u >> 1);
        memcpy(b + i, &v, 2);
    }
}

FUZZ_NOT_TRACED void reference_gains(const int16_t *old, int16_t *wanted, uint32_t frames,
                                     int32_t lgain, int32_t rgain) {
    for (uint32_t i = 0; i < 2 * frames; ++i)
        wanted[i] = static_cast<int16_t>(fuzz::reference_mul(i % 2 == 0 ? lgain : rgain, old[i]));
}

// The captured frames as they came, as the reference wants them, and as the kernel left them.
fuzz::reused_buffer reused_was(size_t{fuzz::LONG_PASS_FRAMES} * 4);
fuzz::reused_buffer reused_want(size_t{fuzz::LONG_PASS_FRAMES} * 4);
fuzz::reused_buffer reused_buf(size_t{fuzz::LONG_PASS_FRAMES} * 4);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *tail;
    size_t tail_bytes;
    const auto in = fuzz::read_input<fuzz::capture_input>(data, size, &tail, &tail_bytes);
    fuzz::digest_scope digest;
    const uint32_t frames = fuzz::pass_frames(in.frames);
    const size_t bytes = static_cast<size_t>(frames) * 4;

    fuzz::heap_record record;
    decode_record *d = record.get();
    fuzz::store(d, in.record);

    uint8_t *was = reused_was.get(bytes, 0);
    counting_pattern(was, bytes);
    memcpy(was, tail, std::min(bytes, tail_bytes));
    uint8_t *want = reused_want.get(bytes, 0);
    reference_gains(reinterpret_cast<const int16_t *>(was), reinterpret_cast<int16_t *>(want),
                    frames, d->capture_lgain, d->capture_rgain);
    uint8_t *buf = reused_buf.get(bytes, 0);
    // The buffer is the backend's capture buffer from malloc: aligned for 16-bit samples.
    auto *samples = reinterpret_cast<int16_t *>(buf);
    for (const kernel_isa isa : sample_kernel_isas()) {
        FUZZ_CHECK(sample_kernels_use(isa));
        memcpy(buf, was, bytes);
        capture_apply_gains(samples, frames, d->capture_lgain, d->capture_rgain);
        if (memcmp(buf, want, bytes) != 0) {
            fprintf(stderr, "variant %s, %u frames\n", kernel_isa_name(isa), frames);
            fuzz::fail("each captured sample is its 16.16 product", __FILE__, __LINE__);
        }
    }
    fuzz::fold(buf, bytes);
    sample_kernels_init();
    return 0;
}
