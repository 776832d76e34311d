// The capture copy's gain step on arbitrary capture gains of the shared record and any number
// of captured frames, in place in a buffer of exactly those frames: every sample becomes the
// low 16 bits of its 16.16 product, and nothing outside the frames is touched.

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "capture.h"
#include "fuzz_support.h"

namespace {
constexpr uint32_t kMaxFrames = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *tail;
    size_t tail_bytes;
    const auto in = fuzz::read_input<fuzz::capture_input>(data, size, &tail, &tail_bytes);
    const uint32_t frames = in.frames % (kMaxFrames + 1);
    const size_t bytes = static_cast<size_t>(frames) * 4;

    fuzz::heap_record record;
    decode_record *d = record.get();
    fuzz::store(d, in.record);

    auto buf = fuzz::exact_buffer(bytes, 0);
    memcpy(buf.get(), tail, std::min(bytes, tail_bytes));
    auto was = fuzz::exact_buffer(bytes, 0);
    memcpy(was.get(), buf.get(), bytes);
    // The buffer is the backend's capture buffer from malloc: aligned for 16-bit samples.
    auto *samples = reinterpret_cast<int16_t *>(buf.get());
    capture_apply_gains(samples, frames, d->capture_lgain, d->capture_rgain);
    const auto *old = reinterpret_cast<const int16_t *>(was.get());
    for (uint32_t i = 0; i < 2 * frames; ++i) {
        const int32_t gain = i % 2 == 0 ? d->capture_lgain : d->capture_rgain;
        FUZZ_CHECK(samples[i] == static_cast<int16_t>(fixed_mul(gain, old[i])));
    }
    return 0;
}
