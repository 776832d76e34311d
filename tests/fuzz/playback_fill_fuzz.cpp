// The playback fill on arbitrary contents of every word of the shared record and of both FIFO
// control blocks, for a few passes in a row on the same record (so that silence, skips,
// autostart, track boundaries and the fade carry over from one pass to the next), into output
// buffers of exactly the pass's frames, from a decode storage guarded on both sides.
//
// The conversion kernels are first run by themselves on the free bytes, at any alignment, in
// every variant the build has and the processor runs, and compared with a plain reference of
// the 16.16 rule; the fill then uses the variant chosen for the processor.
//
// Beside the sanitizers' own findings it checks what the fill promises about the control
// block: a block that was sane before a pass is sane after it, with its size and write offset
// untouched, and a block that was not sane is left exactly as it was.

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "audio/decode/sample_kernels.h"
#include "fuzz_support.h"
#include "playback_fill.h"
#include "sample_convert.h"

namespace {

uint32_t clock_now;
uint32_t now_ms() {
    return clock_now;
}

constexpr sample_layout kLayouts[] = {sample_layout::s16_le, sample_layout::s24_le,
                                      sample_layout::s24_3le, sample_layout::s32_le,
                                      sample_layout::none};
// Frame sizes a device may have; the none layout gets any of them.
constexpr uint32_t kFrameBytes[] = {4, 8, 6, 8, 4};

// Periods of real devices stay far below this; the bound keeps each input quick.
constexpr uint32_t kMaxFrames = 4096;

fuzz::guarded_area &decode_storage() {
    static fuzz::guarded_area area(DECODE_FIFO_BYTES);
    return area;
}

// The reference conversion of one sample for `layout`, as the bytes the device receives.
void reference_sample(sample_layout layout, int32_t gain, int32_t sample, uint8_t *out) {
    const int32_t p = fixed_mul(gain, sample);
    uint32_t v = 0;
    size_t bytes = 0;
    switch (layout) {
        case sample_layout::s16_le:
            v = static_cast<uint32_t>(p >> 16);
            bytes = 2;
            break;
        case sample_layout::s24_le:
            v = static_cast<uint32_t>(p >> 8);
            bytes = 4;
            break;
        case sample_layout::s24_3le:
            v = static_cast<uint32_t>(p) >> 8;
            bytes = 3;
            break;
        case sample_layout::s32_le:
            v = static_cast<uint32_t>(p);
            bytes = 4;
            break;
        case sample_layout::none:
            return;
    }
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
}

void check_conversion(sample_layout layout, uint32_t frame_bytes, const uint8_t *in,
                      size_t in_bytes, int32_t lgain, int32_t rgain) {
    const uint32_t frames = static_cast<uint32_t>(in_bytes / DECODE_FRAME_BYTES);
    const size_t out_bytes = static_cast<size_t>(frames) * frame_bytes;
    auto out = fuzz::exact_buffer(out_bytes);
    convert_frames(layout, in, frames, lgain, rgain, out.get());
    if (layout == sample_layout::none) {
        for (size_t i = 0; i < out_bytes; ++i)
            FUZZ_CHECK(out[i] == 0xA5);
        return;
    }
    uint8_t want[8];
    for (uint32_t f = 0; f < frames; ++f) {
        int32_t l, r;
        memcpy(&l, in + f * DECODE_FRAME_BYTES, 4);
        memcpy(&r, in + f * DECODE_FRAME_BYTES + 4, 4);
        reference_sample(layout, lgain, l, want);
        reference_sample(layout, rgain, r, want + frame_bytes / 2);
        FUZZ_CHECK(memcmp(out.get() + static_cast<size_t>(f) * frame_bytes, want, frame_bytes) ==
                   0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *tail;
    size_t tail_bytes;
    const auto in = fuzz::read_input<fuzz::fill_input>(data, size, &tail, &tail_bytes);

    fuzz::heap_record record;
    decode_record *d = record.get();
    fuzz::store(d, in.record);

    // The audio the player left, at the read offset when it lies inside the storage.
    uint8_t *storage = decode_storage().data();
    const uint32_t at = in.record.fifo.rptr < DECODE_FIFO_BYTES ? in.record.fifo.rptr : 0;
    memcpy(storage + at, tail, std::min<size_t>(tail_bytes, DECODE_FIFO_BYTES - at));

    constexpr uint32_t none = std::size(kLayouts) - 1;
    const uint32_t which = in.layout % std::size(kLayouts);
    playback_fill_env env{};
    env.layout = kLayouts[which];
    env.frame_bytes = which == none ? kFrameBytes[in.period_count % none] : kFrameBytes[which];
    env.rate = in.rate;
    env.period_size = in.period_size % (kMaxFrames + 1);
    env.period_count = in.period_count;
    env.now_ms = now_ms;

    for (const sample_kernel_table *t : sample_kernel_variants()) {
        sample_kernels_use(t->name);
        check_conversion(env.layout, env.frame_bytes, tail, std::min<size_t>(tail_bytes, 4096),
                         static_cast<int32_t>(in.record.lgain),
                         static_cast<int32_t>(in.record.rgain));
    }
    sample_kernels_init();

    playback_fill_memory memory;
    fuzz::held lock(&d->fifo);
    const uint32_t passes = in.passes % (fuzz::FILL_PASSES + 1);
    for (uint32_t p = 0; p < passes; ++p) {
        const fuzz::fill_pass &pass = in.pass[p];
        const uint32_t frames = pass.frames % (kMaxFrames + 1);
        clock_now = pass.now_ms;
        env.delay = static_cast<int32_t>(pass.delay);

        const fifo before = d->fifo;
        const fifo_view v{before.rptr, before.wptr, before.size};
        auto out = fuzz::exact_buffer(static_cast<size_t>(frames) * env.frame_bytes);
        playback_fill(d, storage, out.get(), frames, pass.remaining, env, memory);

        if (playback_fifo_sane(v)) {
            const fifo_view after{d->fifo.rptr, d->fifo.wptr, d->fifo.size};
            FUZZ_CHECK(playback_fifo_sane(after));
            FUZZ_CHECK(after.wptr == v.wptr && after.size == v.size);
        } else {
            FUZZ_CHECK(d->fifo.rptr == before.rptr && d->fifo.wptr == before.wptr &&
                       d->fifo.size == before.size);
        }
    }
    return 0;
}
