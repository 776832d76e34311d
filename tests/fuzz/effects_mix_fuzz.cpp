// SPDX-License-Identifier: MIT
// The effects mixer on arbitrary contents of every word of the shared record (the effect gain
// among them) and of the effect FIFO's control block, at the output rates a device may grant
// (44,100 Hz without the resampler, others through it), into output buffers of exactly the
// call's frames, from an effect storage guarded on both sides.
//
// Checked beside the sanitizers' findings: every call against a reference of the mixer's rules
// (its batches, the read offset each leaves, the samples added to each frame by the plain
// rule, through a resampler of the reference's own at other rates, the effects dropped where
// the open made none ready), and every word of the record after it; and the mixing kernel by
// itself, in every variant the build has and the processor runs, at any alignment, against
// the same rule.
//
// Nothing is carried from one input to the next: the storage holds the input's free bytes at
// the read offset and zeros elsewhere, the effect resampler (one for the process) has its
// memory cleared, and the mixer's reported-once messages are put back (tests/fuzz/
// order_check.sh shows it).

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <span>

#include <speex/speex_resampler.h>

#include "audio/decode/audio_helper.h"
#include "audio/decode/effects_mix.h"
#include "audio/decode/sample_kernels.h"
#include "fade_reference.h"
#include "fuzz_support.h"

namespace {

// The reference's own branches are no coverage to steer the fuzzer by, and tracing them per
// sample would cost most of each input's time.
#define NOT_TRACED __attribute__((no_sanitize("coverage")))

constexpr sample_layout kLayouts[] = {sample_layout::s16_le, sample_layout::s24_le,
                                      sample_layout::s24_3le, sample_layout::s32_le,
                                      sample_layout::none};

// Rates of real devices, the slowest and fastest the backend accepts, and near neighbours of
// the effects' own rate (the resampler's hardest ratios).
constexpr uint32_t kRates[] = {44100,  48000,  8000,   11025,  22050, 32000, 88200, 96000,
                               176400, 192000, 384000, 768000, 1,     44099, 44101, 47999};

fuzz::guarded_area &effect_storage() {
    static fuzz::guarded_area area(EFFECT_FIFO_BYTES);
    return area;
}

// Where the last input wrote its free bytes into the storage, zeroed again before the next:
// a span that reaches past an input's own bytes reads zeros, not an earlier input's samples.
struct written_span {
    uint32_t at = 0;
    size_t bytes = 0;
};
written_span last_written;

// The mixer's messages: part of what an input made.
void log_message(int number, ...) {
    const auto id = static_cast<msg::id>(number);
    if (!fuzz::digesting())
        return;
    char text[256];
    va_list args;
    va_start(args, number);
    message_vformat(text, sizeof text, id, args);
    va_end(args);
    fuzz::fold_value(message_of(id).priority);
    fuzz::fold_text(text);
}

// The effects mixer of the device the target stands for: one, kept from input to input as a
// device keeps its own across reopens.
effects_mixer &device_mixer() {
    static effects_mixer mixer;
    return mixer;
}

// The mixer reports a broken effect FIFO once, until it finds the FIFO sane again: a call on
// a sane, empty FIFO puts that back, so that an input's messages do not depend on the input
// before it.
void forget_reports() {
    fuzz::heap_record sane;
    uint8_t frame[4] = {};
    decode_mix_effects(device_mixer(), region_view{sane.get(), nullptr, nullptr}, frame, 1,
                       sample_layout::s16_le, sample_kernels(sample_layout::s16_le), 44100);
}

NOT_TRACED int16_t clamp16(int32_t v) {
    return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

NOT_TRACED uint32_t load_le(const uint8_t *p, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

NOT_TRACED void store_le(uint8_t *p, size_t bytes, uint32_t v) {
    for (size_t i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One effect sample mixed into one frame of `layout` by the rule: the sample at 24-bit scale
// times the gain (a 16.16 product), added to both channels; a 16-bit channel gets the product's
// top 16 bits and a 32-bit one 256 times it (clamped), both sums clamped; the 24-bit ones add
// plainly, the packed one in its 24 bits.
NOT_TRACED void reference_add(sample_layout layout, int32_t gain, int16_t sample, uint8_t *frame) {
    const int32_t v = fuzz::reference_mul(gain, sample * 256);
    for (int c = 0; c < 2; ++c) {
        switch (layout) {
            case sample_layout::s16_le: {
                uint8_t *p = frame + 2 * c;
                const auto old = static_cast<int16_t>(load_le(p, 2));
                const auto add = static_cast<int16_t>(v >> 8);
                store_le(p, 2, static_cast<uint32_t>(clamp16(old + add)));
                break;
            }
            case sample_layout::s24_le: {
                uint8_t *p = frame + 4 * c;
                store_le(p, 4, load_le(p, 4) + static_cast<uint32_t>(v));
                break;
            }
            case sample_layout::s24_3le: {
                uint8_t *p = frame + 3 * c;
                store_le(p, 3, load_le(p, 3) + static_cast<uint32_t>(v));
                break;
            }
            case sample_layout::s32_le: {
                uint8_t *p = frame + 4 * c;
                const int64_t add = std::clamp<int64_t>(int64_t{v} * 256, INT32_MIN, INT32_MAX);
                const int64_t sum = static_cast<int32_t>(load_le(p, 4)) + add;
                store_le(p, 4,
                         static_cast<uint32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX)));
                break;
            }
            case sample_layout::none:
                return;
        }
    }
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
    auto want = fuzz::exact_buffer(k * frame_bytes);
    memcpy(want.get(), frames.get(), k * frame_bytes);
    effects_mix(frames.get(), std::span<const int16_t>(samples, k), gain, layout);
    for (size_t f = 0; f < k; ++f)
        reference_add(layout, gain, samples[f], want.get() + f * frame_bytes);
    FUZZ_CHECK(memcmp(frames.get(), want.get(), k * frame_bytes) == 0);
}

// Effect resamplers by output rate, each made once for its rate and used again with its memory
// cleared, which converts as a new one does, while the filter a new one works out costs an
// input most of its time. Those of the listed rates are kept for good, a few others until
// newer rates push out the one used longest ago. A resampler retuned from another rate is
// never used: it does not convert exactly as a new one does, and which rate it came from would
// be an earlier input's.
class resampler_cache {
  public:
    resampler_cache() = default;
    ~resampler_cache() {
        for (SpeexResamplerState *r : listed_)
            destroy(r);
        for (const other &o : others_)
            destroy(o.r);
    }
    resampler_cache(const resampler_cache &) = delete;
    resampler_cache &operator=(const resampler_cache &) = delete;

    // Where the resampler for `rate` is kept (null until one is made).
    SpeexResamplerState *&slot(uint32_t rate) {
        ++clock_;
        for (size_t i = 0; i < std::size(kRates); ++i)
            if (kRates[i] == rate)
                return listed_[i];
        other *oldest = &others_[0];
        for (other &o : others_) {
            if (o.r != nullptr && o.rate == rate) {
                o.used = clock_;
                return o.r;
            }
            if (o.used < oldest->used)
                oldest = &o;
        }
        destroy(oldest->r);
        *oldest = other{rate, nullptr, clock_};
        return oldest->r;
    }

  private:
    static void destroy(SpeexResamplerState *r) {
        if (r == nullptr)
            return;
        // The device's resampler is forgotten with it, as a device open will make another.
        if (device_mixer().resampler == r)
            device_mixer().resampler = nullptr;
        speex_resampler_destroy(r);
    }
    struct other {
        uint32_t rate = 0;
        SpeexResamplerState *r = nullptr;
        uint64_t used = 0;
    };
    SpeexResamplerState *listed_[std::size(kRates)] = {};
    other others_[8];
    uint64_t clock_ = 0;
};

// The reference's own resampler for `rate` (44,100 Hz mono in, quality 2), its memory cleared;
// null where none can be made.
SpeexResamplerState *reference_resampler(uint32_t rate) {
    static resampler_cache cache;
    SpeexResamplerState *&r = cache.slot(rate);
    int err = 0;
    if (r == nullptr)
        r = speex_resampler_init(1, 44100, rate, 2, &err);
    if (r != nullptr)
        speex_resampler_reset_mem(r);
    return r;
}

// The device open for `rate` as far as the effects go: effects_resampler_init, then the
// resampler's memory cleared (nothing of an earlier input is heard in this one). The device
// has one effect resampler, which a reopen at another rate retunes; the target puts the one an
// earlier open made for the rate in its place first (the open then finds it tuned), or none,
// so that the open makes one afresh.
void open_effects(uint32_t rate) {
    static resampler_cache cache;
    // At 44,100 Hz the open leaves the resampler alone.
    if (rate != 44100) {
        SpeexResamplerState *&r = cache.slot(rate);
        effects_mixer &mixer = device_mixer();
        mixer.resampler = r;
        effects_resampler_init(mixer, rate);
        r = mixer.resampler;
    }
    if (device_mixer().resampler != nullptr)
        speex_resampler_reset_mem(device_mixer().resampler);
}

// The mixer by its rules: batches of the effect FIFO `f` (from `storage`) added into `out`,
// each at most the samples before the storage end; at 44,100 Hz the samples themselves, at
// another rate what the resampler `ref` makes of them, or, without one, the samples the frames
// would have used dropped.
NOT_TRACED void reference_mix(fuzz::fifo_words &f, const uint8_t *storage, uint8_t *out,
                              uint32_t frames, sample_layout layout, uint32_t rate, int32_t gain,
                              SpeexResamplerState *ref) {
    static int16_t scratch[88200];
    if (frames == 0 || layout == sample_layout::none)
        return;
    const size_t fb = sample_layout_frame_bytes(layout);
    while (frames > 0) {
        if (f.size != EFFECT_FIFO_BYTES || f.rptr >= f.size || f.wptr >= f.size || f.rptr % 2 != 0)
            return;
        uint32_t available = fuzz::reference_used(f) / 2;
        if (available == 0 && (rate == 44100 || ref == nullptr))
            return;
        available = std::min(available, (f.size - f.rptr) / 2);
        const uint8_t *in = storage + f.rptr;
        uint32_t n = 0;
        uint32_t taken = 0;
        if (rate == 44100) {
            n = taken = std::min(available, frames);
            memcpy(scratch, in, 2 * n);
        } else if (ref == nullptr) {
            const uint64_t due =
                rate == 0 ? available : (uint64_t{frames} * 44100 + rate - 1) / rate;
            taken = static_cast<uint32_t>(std::min<uint64_t>(due, available));
        } else {
            spx_uint32_t in_len = available;
            spx_uint32_t out_len = std::min(frames, 88200u);
            speex_resampler_process_int(ref, 0, reinterpret_cast<const spx_int16_t *>(in), &in_len,
                                        scratch, &out_len);
            taken = in_len;
            n = out_len;
        }
        f.rptr = (f.rptr + 2 * taken) % f.size;
        if (n == 0)
            return;
        for (uint32_t k = 0; k < n; ++k)
            reference_add(layout, gain, scratch[k], out + k * fb);
        out += n * fb;
        frames -= n;
    }
}

// A call's buffers: the mixer's output and the reference's.
fuzz::reused_buffer reused_out(size_t{fuzz::LONG_PASS_FRAMES} * 8);
fuzz::reused_buffer reused_want(size_t{fuzz::LONG_PASS_FRAMES} * 8);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *tail;
    size_t tail_bytes;
    const auto in = fuzz::read_input<fuzz::effects_input>(data, size, &tail, &tail_bytes);
    fuzz::digest_scope digest;
    decode_log_hook = log_message;
    forget_reports();

    fuzz::heap_record record;
    decode_record *d = record.get();
    fuzz::store(d, in.record);
    const region_view region{d, nullptr, effect_storage().data()};
    const uint32_t at =
        in.record.effect_fifo.rptr < EFFECT_FIFO_BYTES ? in.record.effect_fifo.rptr : 0;
    memset(region.effect_storage + last_written.at, 0, last_written.bytes);
    last_written = {at, std::min<size_t>(tail_bytes, EFFECT_FIFO_BYTES - at)};
    memcpy(region.effect_storage + at, tail, last_written.bytes);

    const sample_layout layout = kLayouts[(in.layout & 0xFF) % std::size(kLayouts)];
    // Mostly the rates of devices; an input's high bit asks for any rate the backend accepts.
    const uint32_t rate =
        in.rate & 0x80000000u ? (in.rate & 0x7FFFFFFFu) % 768001 : kRates[in.rate % 16];
    // The device open made the resampler ready for this rate, or (EFFECTS_RESAMPLER_READY
    // clear) for another, so that the mixer drops the effects. Its memory is cleared: nothing of an
    // earlier input is heard in this one.
    const bool ready = (in.layout & fuzz::EFFECTS_RESAMPLER_READY) != 0;
    open_effects(ready ? rate : rate == 48000 ? 96000 : 48000);
    SpeexResamplerState *ref = ready && rate != 44100 ? reference_resampler(rate) : nullptr;

    const uint32_t stride = sample_layout_frame_bytes(layout);
    const uint32_t calls = in.calls % (fuzz::EFFECTS_CALLS + 1);
    fuzz::record_words words = fuzz::load(d);
    for (uint32_t c = 0; c < calls; ++c) {
        const uint32_t frames = fuzz::pass_frames(in.frames[c]);
        const size_t bytes = static_cast<size_t>(frames) * (stride == 0 ? 4 : stride);
        uint8_t *out = reused_out.get(bytes, 0xA5);
        uint8_t *want = reused_want.get(bytes, 0xA5);
        reference_mix(words.effect_fifo, region.effect_storage, want, frames, layout, rate,
                      static_cast<int32_t>(words.effect_gain), ref);
        decode_mix_effects(device_mixer(), region, out, frames, layout, sample_kernels(layout),
                           rate);
        const fuzz::record_words got = fuzz::load(d);
        FUZZ_CHECK(memcmp(&got, &words, sizeof got) == 0);
        FUZZ_CHECK(memcmp(out, want, bytes) == 0);
        fuzz::fold(out, bytes);
        fuzz::fold_value(got);
    }
    FUZZ_CHECK(!fifo_held(&d->effect_fifo));

    for (const kernel_isa isa : sample_kernel_isas()) {
        sample_kernels_use(isa);
        check_kernel(layout, tail, tail_bytes, static_cast<int32_t>(in.record.effect_gain));
    }
    sample_kernels_init();
    return 0;
}
