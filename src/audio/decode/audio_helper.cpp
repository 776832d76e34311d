// SPDX-License-Identifier: MIT
#include "audio_helper.h"

#include <string.h>
#include <syslog.h>

#include <algorithm>

#include "../lock_assert.h"

region_view decode_region_view(void *region) {
    auto *base = static_cast<uint8_t *>(region);
    return region_view{reinterpret_cast<decode_record *>(base), base + DECODE_FIFO_OFFSET,
                       base + EFFECT_FIFO_OFFSET};
}

int decode_init_buffers(void *region, int shared) {
    decode_record *d = decode_region_view(region).record;
    memset(static_cast<void *>(d), 0, sizeof(decode_record));
    d->set_sample_rate = DEFAULT_RATE;
    int err = fifo_init(&d->fifo, DECODE_FIFO_BYTES, shared);
    if (err != 0)
        return err;
    return fifo_init(&d->effect_fifo, EFFECT_FIFO_BYTES, shared);
}

namespace {}  // namespace

bool decode_check_start_point(decode_record *d, const fifo_view &v) {
    VEXO_LOCK_ASSERT(fifo_held(&d->fifo), "(&(decode_audio->fifo))->lock",
                     "src/audio/decode/audio_helper", 33, "decode_check_start_point");
    if (d->check_start_point == 0)
        return false;

    const uint32_t rptr = v.rptr;
    const uint32_t wptr = v.wptr;
    const uint32_t sp = d->start_point;
    // The boundary is passed once start_point lies outside the unread span rptr..wptr.
    const bool passed = wptr >= rptr ? (sp < rptr || sp >= wptr) : (wptr <= sp && sp < rptr);
    if (!passed)
        return false;
    decode_start_track(d, v);
    return true;
}

void decode_start_track(decode_record *d, const fifo_view &v) {
    const uint32_t rptr = v.rptr;
    const uint32_t sp = d->start_point;
    // The distance back from rptr to the boundary, taken around the ring.
    int64_t back = (static_cast<int64_t>(rptr) - sp) % DECODE_FIFO_BYTES;
    if (back < 0)
        back += DECODE_FIFO_BYTES;
    d->elapsed_samples = static_cast<int32_t>(back / 8);
    d->played_timestamp = 0;
    d->check_start_point = 0;
    // Counted modulo 2^32 like the other frame and track counters: the field is signed only
    // in the record's declaration, and a signed increment past INT32_MAX is undefined.
    d->num_tracks_started = static_cast<int32_t>(static_cast<uint32_t>(d->num_tracks_started) + 1u);
}

// ---- Sound effects: the resampler and the mixer ----

decode_log_fn decode_log_hook;

namespace {

constexpr int EFFECT_RESAMPLER_QUALITY = 2;

template <typename... Args>
void report(message_for<Args...> message, Args... args) {
    if (decode_log_hook != nullptr) {
        decode_log_hook(message.id, args...);
    } else {
        char text[256];
        message_format(text, sizeof text, message.id, args...);
        syslog(message_of(message.id).priority, "%s", text);
    }
}

// Makes mixer's resampler convert 44,100 Hz to `rate`, creating it if need be. Only the device
// open calls it: creation allocates and retuning may, which the real-time mixer must not.
void tune_resampler(effects_mixer &mixer, uint32_t rate) {
    mixer.resampler_rate = 0;
    if (mixer.resampler == nullptr) {
        int err = RESAMPLER_ERR_SUCCESS;
        mixer.resampler =
            speex_resampler_init(1, EFFECT_SAMPLE_RATE, rate, EFFECT_RESAMPLER_QUALITY, &err);
        if (mixer.resampler == nullptr) {
            if (!mixer.resampler_reported) {
                report(msg::effects_resampler_init, rate, speex_resampler_strerror(err));
                mixer.resampler_reported = true;
            }
            return;
        }
    } else {
        spx_uint32_t in_rate = 0;
        spx_uint32_t out_rate = 0;
        speex_resampler_get_rate(mixer.resampler, &in_rate, &out_rate);
        if (out_rate != rate) {
            speex_resampler_reset_mem(mixer.resampler);
            const int err = speex_resampler_set_rate(mixer.resampler, EFFECT_SAMPLE_RATE, rate);
            if (err != RESAMPLER_ERR_SUCCESS) {
                if (!mixer.resampler_reported) {
                    report(msg::effects_resampler_retune, rate, speex_resampler_strerror(err));
                    mixer.resampler_reported = true;
                }
                return;
            }
        }
    }
    mixer.resampler_reported = false;
    mixer.resampler_rate = rate;
}

// The player owns the effect FIFO's control block; another size or offsets outside the
// storage would send the mixer past its end, and an odd read offset off sample boundaries
// (where it would never reach the end to wrap). An odd write offset only leaves a byte that
// is not yet a whole sample, which the mixer does not count. Checked on one copy of the
// block, from which the batch then works.
bool effect_fifo_sane(const fifo_view &v) {
    return v.size == EFFECT_FIFO_BYTES && v.rptr < v.size && v.wptr < v.size && v.rptr % 2 == 0;
}

// Samples to discard when no resampler can be had: those the call's frames would have used,
// so that effects do not pile up and play late once resampling works again.
uint32_t effects_due(uint32_t frames, uint32_t rate, uint32_t available) {
    if (rate == 0)
        return available;
    const uint64_t due = (static_cast<uint64_t>(frames) * EFFECT_SAMPLE_RATE + rate - 1) / rate;
    return due < available ? static_cast<uint32_t>(due) : available;
}

}  // namespace

void effects_resampler_init(effects_mixer &mixer, uint32_t rate) {
    if (rate == EFFECT_SAMPLE_RATE)
        return;
    tune_resampler(mixer, rate);
}

void decode_mix_effects(effects_mixer &mixer, const region_view &region, uint8_t *buffer,
                        uint32_t frames, sample_layout layout, const sample_kernel_set &kernels,
                        uint32_t rate) {
    if (frames == 0)
        return;
    if (layout == sample_layout::none)
        return;
    const uint32_t stride = sample_layout_frame_bytes(layout);
    fifo *f = &region.record->effect_fifo;
    int16_t *const scratch = mixer.scratch;

    while (frames > 0) {
        // A lock that cannot be had leaves the FIFO and the rest of the pass alone.
        if (!fifo_lock_ok(fifo_lock_within(f, FIFO_LOCK_BOUND_MS)))
            return;
        // One copy of the offsets and size, checked and then used alone: the storage is
        // addressed only through it, and only the advanced read offset is stored back.
        fifo_view v = fifo_read_view(f);
        if (!effect_fifo_sane(v)) {
            if (!mixer.effect_fifo_reported) {
                report(msg::effect_fifo_not_sane, v.size, v.rptr, v.wptr);
                mixer.effect_fifo_reported = true;
            }
            fifo_unlock(f);
            return;
        }
        mixer.effect_fifo_reported = false;

        uint32_t available = fifo_view_bytes_used(v) / 2;
        if (available == 0) {
            // Only a resampler holding output from earlier input has anything left to give.
            if (mixer.resampler == nullptr || rate == EFFECT_SAMPLE_RATE) {
                fifo_unlock(f);
                return;
            }
        } else {
            available = std::min(available, fifo_view_bytes_until_rptr_wrap(v) / 2);
        }
        const auto *in = reinterpret_cast<const spx_int16_t *>(region.effect_storage + v.rptr);

        uint32_t n = 0;
        if (rate == EFFECT_SAMPLE_RATE) {
            n = std::min(available, frames);
            memcpy(scratch, in, n * sizeof(int16_t));
            fifo_view_rptr_incby(v, 2 * n);
        } else if (mixer.resampler == nullptr || mixer.resampler_rate == 0 ||
                   mixer.resampler_rate != rate) {
            // No resampler was made ready for this rate at the open: the effects are dropped
            // until the next open makes one.
            fifo_view_rptr_incby(v, 2 * effects_due(frames, rate, available));
        } else {
            // An input count of 0 makes the resampler write only the output it still holds.
            spx_uint32_t in_len = available;
            spx_uint32_t out_len = std::min(frames, EFFECT_SCRATCH_SAMPLES);
            speex_resampler_process_int(mixer.resampler, 0, in, &in_len, scratch, &out_len);
            fifo_view_rptr_incby(v, 2 * in_len);
            n = out_len;
        }
        fifo_store_rptr(f, v);
        fifo_unlock(f);
        if (n == 0)
            return;

        if (kernels.mix != nullptr)
            kernels.mix(buffer, scratch, n, region.record->effect_gain);
        buffer += static_cast<size_t>(n) * stride;
        frames -= n;
    }
}
