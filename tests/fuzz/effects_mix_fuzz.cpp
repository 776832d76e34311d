// The effects mixer on arbitrary contents of every word of the shared record (the effect gain
// among them) and of the effect FIFO's control block, at the output rates a device may grant
// (44,100 Hz without the resampler, others through it), into output buffers of exactly the
// call's frames, from an effect storage guarded on both sides.
//
// Checked beside the sanitizers' findings: the control block keeps its size and write offset,
// a sane one stays sane and an insane one is left alone; and the mixing kernel by itself, in
// every variant the build has and the processor runs, at any alignment, adds to each frame
// exactly what the plain reference says.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <span>

#include "audio/decode/audio_helper.h"
#include "audio/decode/effects_mix.h"
#include "audio/decode/sample_kernels.h"
#include "fuzz_support.h"

namespace {

constexpr sample_layout kLayouts[] = {sample_layout::s16_le, sample_layout::s24_le,
                                      sample_layout::s24_3le, sample_layout::s32_le,
                                      sample_layout::none};

// Rates of real devices, the slowest and fastest the backend accepts, and near neighbours of
// the effects' own rate (the resampler's hardest ratios).
constexpr uint32_t kRates[] = {44100,  48000,  8000,   11025,  22050, 32000, 88200, 96000,
                               176400, 192000, 384000, 768000, 1,     44099, 44101, 47999};

constexpr uint32_t kMaxFrames = 4096;

fuzz::guarded_area &effect_storage() {
    static fuzz::guarded_area area(EFFECT_FIFO_BYTES);
    return area;
}

bool sane(const fifo &f) {
    return f.size == EFFECT_FIFO_BYTES && f.rptr < f.size && f.wptr < f.size && f.rptr % 2 == 0;
}

void silence(int, const char *, ...) {}

int16_t clamp16(int32_t v) {
    return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

uint32_t load_le(const uint8_t *p, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// effects_mix against the rule, sample by sample, on frames taken from `bytes` at any offset.
void check_kernel(sample_layout layout, const uint8_t *bytes, size_t n, int32_t gain) {
    // The none layout has no frame size of its own; its frames are given 4 bytes to leave alone.
    const uint32_t stride = sample_layout_frame_bytes(layout);
    const size_t frame_bytes = stride == 0 ? 4 : stride;
    const size_t k = std::min<size_t>(n / (2 + frame_bytes), 512);
    if (k == 0)
        return;
    int16_t samples[512];
    memcpy(samples, bytes, k * 2);
    auto frames = fuzz::exact_buffer(k * frame_bytes);
    memcpy(frames.get(), bytes + k * 2, k * frame_bytes);
    auto before = fuzz::exact_buffer(k * frame_bytes);
    memcpy(before.get(), frames.get(), k * frame_bytes);
    effects_mix(frames.get(), std::span<const int16_t>(samples, k), gain, layout);
    for (size_t f = 0; f < k; ++f) {
        const uint8_t *was = before.get() + f * frame_bytes;
        const uint8_t *now = frames.get() + f * frame_bytes;
        switch (layout) {
            case sample_layout::s16_le:
                for (int c = 0; c < 2; ++c) {
                    const auto old = static_cast<int16_t>(load_le(was + 2 * c, 2));
                    const int16_t want = clamp16(old + effects_scale16(gain, samples[f]));
                    FUZZ_CHECK(static_cast<int16_t>(load_le(now + 2 * c, 2)) == want);
                }
                break;
            case sample_layout::s24_le:
                for (int c = 0; c < 2; ++c) {
                    const uint32_t want = load_le(was + 4 * c, 4) +
                                          static_cast<uint32_t>(effects_scale(gain, samples[f]));
                    FUZZ_CHECK(load_le(now + 4 * c, 4) == want);
                }
                break;
            case sample_layout::s24_3le:
                for (int c = 0; c < 2; ++c) {
                    const uint32_t want = (load_le(was + 3 * c, 3) +
                                           static_cast<uint32_t>(effects_scale(gain, samples[f]))) &
                                          0xFFFFFF;
                    FUZZ_CHECK(load_le(now + 3 * c, 3) == want);
                }
                break;
            case sample_layout::s32_le:
                for (int c = 0; c < 2; ++c) {
                    const auto old = static_cast<int32_t>(load_le(was + 4 * c, 4));
                    const int64_t sum = int64_t{old} + effects_scale32(gain, samples[f]);
                    const int64_t want = std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX);
                    FUZZ_CHECK(static_cast<int32_t>(load_le(now + 4 * c, 4)) == want);
                }
                break;
            case sample_layout::none:
                FUZZ_CHECK(memcmp(was, now, frame_bytes) == 0);
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *tail;
    size_t tail_bytes;
    const auto in = fuzz::read_input<fuzz::effects_input>(data, size, &tail, &tail_bytes);
    decode_log_hook = silence;

    fuzz::heap_record record;
    decode_record *d = record.get();
    fuzz::store(d, in.record);
    decode_audio = d;
    effect_fifo_buf = effect_storage().data();
    const uint32_t at =
        in.record.effect_fifo.rptr < EFFECT_FIFO_BYTES ? in.record.effect_fifo.rptr : 0;
    memcpy(effect_fifo_buf + at, tail, std::min<size_t>(tail_bytes, EFFECT_FIFO_BYTES - at));

    const sample_layout layout = kLayouts[in.layout % std::size(kLayouts)];
    // Mostly the rates of devices; an input's high bit asks for any rate the backend accepts.
    const uint32_t rate =
        in.rate & 0x80000000u ? (in.rate & 0x7FFFFFFFu) % 768001 : kRates[in.rate % 16];
    const uint32_t stride = sample_layout_frame_bytes(layout);
    const uint32_t calls = in.calls % (fuzz::EFFECTS_CALLS + 1);
    for (uint32_t c = 0; c < calls; ++c) {
        const uint32_t frames = in.frames[c] % (kMaxFrames + 1);
        const fifo before = d->effect_fifo;
        auto out = fuzz::exact_buffer(static_cast<size_t>(frames) * (stride == 0 ? 4 : stride));
        decode_mix_effects(out.get(), frames, layout, rate);
        FUZZ_CHECK(d->effect_fifo.size == before.size && d->effect_fifo.wptr == before.wptr);
        if (sane(before))
            FUZZ_CHECK(sane(d->effect_fifo));
        else
            FUZZ_CHECK(d->effect_fifo.rptr == before.rptr);
    }
    FUZZ_CHECK(!fifo_held(&d->effect_fifo));

    for (const sample_kernel_table *t : sample_kernel_variants()) {
        sample_kernels_use(t->name);
        check_kernel(layout, tail, tail_bytes, static_cast<int32_t>(in.record.effect_gain));
    }
    sample_kernels_init();
    decode_audio = nullptr;
    return 0;
}
