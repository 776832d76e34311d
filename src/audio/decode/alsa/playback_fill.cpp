// SPDX-License-Identifier: MIT
#include "playback_fill.h"

#include <string.h>
#include <syslog.h>

#include <algorithm>

#include "audio/clock.h"
#include "audio/decode/audio_helper.h"
#include "audio/lock_assert.h"
#include "backend_log.h"
#include "iec958.h"
#include "pcm_setup.h"
#include "sample_convert.h"
#include "transition.h"

namespace {

void set_bits(decode_record *d, uint32_t bits) {
    d->decode_state |= bits;
}
void clear_bits(decode_record *d, uint32_t bits) {
    d->decode_state &= ~bits;
}

// elapsed_samples is signed in the record but counts like every other frame count: modulo
// 2^32.
void add_elapsed(decode_record *d, uint32_t n) {
    d->elapsed_samples = static_cast<int32_t>(static_cast<uint32_t>(d->elapsed_samples) + n);
}

// Advances the pass's copy of the read offset and stores it back: the only field of the
// control block the fill writes.
void take_frames(decode_record *d, fifo_view &v, uint32_t n) {
    fifo_view_rptr_incby(v, n * DECODE_FRAME_BYTES);
    fifo_store_rptr(&d->fifo, v);
    add_elapsed(d, n);
}

void report_progress(decode_record *d, const playback_fill_env &env) {
    const uint32_t delay = static_cast<uint32_t>(env.delay);
    const uint32_t elapsed = static_cast<uint32_t>(d->elapsed_samples);
    d->played_samples = delay < elapsed ? elapsed - delay : 0;
    d->played_timestamp = static_cast<int32_t>(env.now_ms());
}

void autostart(decode_record *d, uint32_t avail, uint32_t frames, const playback_fill_env &env) {
    if (!(d->decode_state & DECODE_AUTOSTART))
        return;
    if (!(avail > frames * (env.period_count + 3)))
        return;
    if (!(avail > d->output_threshold * env.rate / 10))
        return;
    // A start time 1 to 4,999 ms ahead turns into silence before the audio.
    const uint32_t now = env.now_ms();
    if (d->start_at_ms > now && d->start_at_ms - 5000 < now) {
        d->add_silence_ms = static_cast<int32_t>(d->start_at_ms - now);
    }
    clear_bits(d, DECODE_AUTOSTART);
    set_bits(d, DECODE_RUNNING);
}

// Writes the requested silence at the start of the pass; returns the frames it wrote.
uint32_t insert_silence(decode_record *d, uint8_t *out, uint32_t frames,
                        const playback_fill_env &env, playback_fill_memory &memory) {
    // In 64 bits: a product past 32 bits would wrap to a few frames that give back no
    // millisecond, and the same few frames of silence would cut into every pass for good.
    const uint64_t wanted =
        static_cast<uint64_t>(static_cast<uint32_t>(d->add_silence_ms)) * env.rate / 1000;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(wanted, frames));
    memset(out, 0, static_cast<size_t>(n) * env.frame_bytes);
    // Every frame the request asks for fits in this pass, so it is used up. What its frames
    // give back in whole milliseconds may fall short of the request by the part of a frame
    // that the rounding down left out: at 1,000 Hz and above at most the 1 ms dropped below,
    // but a frame lasts longer below 1,000 Hz (2.5 ms at 400 Hz), and such a rest, shorter
    // than a frame, would give no frame at any later pass and stay in the field for good.
    if (wanted <= frames) {
        d->add_silence_ms = 0;
        memory.short_silence = 0;
        return n;
    }
    // Here n = frames >= 1 and the rate is not 0 (wanted is not).
    uint32_t spent = static_cast<uint32_t>(uint64_t{n} * 1000 / env.rate);
    // A pass shorter than a millisecond (a period of 39 frames at 44,100 Hz) gives back none,
    // and passes of that length would write silence for good and never play the audio behind
    // it. Their frames are kept until they add up to a millisecond, which is then given back.
    if (spent == 0) {
        memory.short_silence += uint64_t{n} * 1000;
        spent = static_cast<uint32_t>(memory.short_silence / env.rate);
        memory.short_silence -= uint64_t{spent} * env.rate;
    }
    const int32_t left = static_cast<int32_t>(static_cast<uint32_t>(d->add_silence_ms) - spent);
    // A remainder of 1 ms would give no frame at all and so would never be consumed.
    d->add_silence_ms = left <= 1 ? 0 : left;
    return n;
}

// Discards `skip` frames, in two advances when they run past the storage end, since the
// read offset wraps only on landing exactly there.
void skip_frames(decode_record *d, fifo_view &v, uint32_t skip) {
    backend_log(msg::skipping, static_cast<int>(skip));
    const uint32_t w = fifo_view_bytes_until_rptr_wrap(v) / DECODE_FRAME_BYTES;
    if (skip > w) {
        take_frames(d, v, w);
        d->skip_ahead_bytes -= w * DECODE_FRAME_BYTES;
        skip -= w;
    }
    take_frames(d, v, skip);
    d->skip_ahead_bytes -= skip * DECODE_FRAME_BYTES;
}

// The fade-out belongs to the track that it ends: the next track's first frame ends it.
void end_fade(decode_record *d) {
    d->transition_gain_step = 0;
    d->transition_period = 0;
}

// Converts `frames` frames at `in` into `out` in the device's layout, through the kernels the
// environment names.
void convert(const playback_fill_env &env, const uint8_t *in, uint32_t frames, int32_t lgain,
             int32_t rgain, uint8_t *out) {
    if (env.kernels == nullptr)
        convert_frames(env.layout, in, frames, lgain, rgain, out);
    else if (env.kernels->convert != nullptr)
        env.kernels->convert(in, frames, lgain, rgain, out);
}

constexpr uint32_t NO_BOUNDARY = UINT32_MAX;

// The frames still to be read before the pending track boundary, when it lies in the unread
// span of the pass (0: the read offset is at the new track's first frame); NO_BOUNDARY when no
// boundary is pending there. A start point inside a frame puts that frame before it.
uint32_t frames_before_boundary(const decode_record *d, const fifo_view &v) {
    if (d->check_start_point == 0)
        return NO_BOUNDARY;
    const uint32_t sp = d->start_point;
    const bool ahead = v.wptr >= v.rptr ? v.rptr <= sp && sp < v.wptr
                                        : (v.rptr <= sp && sp < v.size) || sp < v.wptr;
    if (!ahead)
        return NO_BOUNDARY;
    const uint32_t bytes = sp >= v.rptr ? sp - v.rptr : v.size - v.rptr + sp;
    return (bytes + DECODE_FRAME_BYTES - 1) / DECODE_FRAME_BYTES;
}

// Converts `e` frames from the read offset into `out`, one chunk per stretch of storage. A
// chunk also ends at a track boundary, where the fade-out of the track before it ends: the new
// track plays at its own gains from its first frame.
void copy_frames(decode_record *d, fifo_view &v, uint8_t *storage, uint8_t *out, uint32_t e,
                 const playback_fill_env &env) {
    while (e > 0) {
        const int32_t lgain = d->lgain;
        const int32_t rgain = d->rgain;
        const uint32_t before = frames_before_boundary(d, v);
        if (before == 0)
            end_fade(d);
        uint32_t count = std::min(e, fifo_view_bytes_until_rptr_wrap(v) / DECODE_FRAME_BYTES);
        if (before != 0)
            count = std::min(count, before);
        const transition_gains g = apply_transition_gain(d, v, count, lgain, rgain);
        if (env.to_float)
            track_frames_to_float(storage + v.rptr, count, g.left, g.right,
                                  reinterpret_cast<float *>(out));
        else if (env.layout == sample_layout::none)
            memset(out, 0, static_cast<size_t>(count) * env.frame_bytes);
        else
            convert(env, storage + v.rptr, count, g.left, g.right, out);
        take_frames(d, v, count);
        out += static_cast<size_t>(count) * env.frame_bytes;
        e -= count;
    }
}

// frames_before_boundary, when the track that starts at the boundary needs the device reopened
// (a rate a device can have: the request is then acted on): read past the boundary, the new
// track's first frames would play at the old rate. A track at the rate the device plays is no
// rate change (its start requests nothing), nor one at the rate the device was opened for:
// either plays on. NO_BOUNDARY otherwise.
uint32_t frames_to_rate_change(const decode_record *d, const fifo_view &v,
                               const playback_fill_env &env) {
    const uint32_t opened_for = env.requested_rate != 0 ? env.requested_rate : env.rate;
    if (d->check_start_point == 0 || d->track_sample_rate == opened_for ||
        d->track_sample_rate == env.rate || !pcm_rate_acceptable(d->track_sample_rate))
        return NO_BOUNDARY;
    return frames_before_boundary(d, v);
}

// True when the pass has passed the pending track boundary (or, `at_boundary`, has stopped
// reading at it): the new track's fade is disarmed and its rate requested.
bool track_start(decode_record *d, const fifo_view &v, const playback_fill_env &env,
                 bool at_boundary) {
    if (at_boundary)
        decode_start_track(d, v);
    else if (!decode_check_start_point(d, v))
        return false;
    end_fade(d);
    if (d->track_sample_rate != env.rate)
        d->set_sample_rate = d->track_sample_rate;
    return true;
}

}  // namespace

bool playback_fifo_sane(const fifo_view &v) {
    return v.size == DECODE_FIFO_BYTES && v.rptr < v.size && v.wptr < v.size &&
           v.rptr % DECODE_FRAME_BYTES == 0 && v.wptr % DECODE_FRAME_BYTES == 0;
}

void playback_track_started(const decode_record *d, output_device *dev) {
    backend_log(msg::track_started, d->track_copyright ? "is" : "not");
    decode_alsa_copyright(dev, static_cast<int>(d->track_copyright));
}

playback_fill_result playback_fill(decode_record *d, uint8_t *storage, uint8_t *out,
                                   uint32_t frames, uint32_t remaining,
                                   const playback_fill_env &env, playback_fill_memory &memory) {
    if (remaining == env.period_size)
        report_progress(d, env);

    VEXO_LOCK_ASSERT(fifo_held(&d->fifo), "(&(decode_audio->fifo))->lock",
                     "src/audio/decode/decode_alsa_backend", 279, "playback_callback");

    // The player writes the offsets; ones that would take the reads outside the storage, or
    // the copy loop into chunks of no frames, make the pass silent and leave the FIFO alone.
    // They are read once, here: the pass works from this checked copy alone, whatever the
    // block holds by the time of a later chunk, and stores back only its read offset.
    fifo_view v = fifo_read_view(&d->fifo);
    if (!playback_fifo_sane(v)) {
        if (!memory.fifo_fault_reported) {
            backend_log(msg::fifo_broken, v.size, v.rptr, v.wptr);
            memory.fifo_fault_reported = true;
        }
        memset(out, 0, static_cast<size_t>(frames) * env.frame_bytes);
        return {};
    }
    memory.fifo_fault_reported = false;

    const uint32_t avail = fifo_view_bytes_used(v) / DECODE_FRAME_BYTES;
    autostart(d, avail, frames, env);

    if (!(d->decode_state & DECODE_RUNNING)) {
        memset(out, 0, static_cast<size_t>(frames) * env.frame_bytes);
        return {};
    }

    if (d->add_silence_ms == 0) {
        memory.short_silence = 0;
    } else {
        const uint32_t n = insert_silence(d, out, frames, env, memory);
        frames -= n;
        out += static_cast<size_t>(n) * env.frame_bytes;
        if (frames == 0)
            return {};
    }

    uint32_t skip = 0;
    if (avail >= frames && d->skip_ahead_bytes != 0) {
        skip = std::min(avail - frames, d->skip_ahead_bytes / DECODE_FRAME_BYTES);
    }

    uint32_t e = frames;
    if (avail >= frames) {
        clear_bits(d, DECODE_UNDERRUN);
    } else {
        e = avail;
        memset(out + static_cast<size_t>(avail) * env.frame_bytes, 0,
               static_cast<size_t>(frames - avail) * env.frame_bytes);
        if (!(d->decode_state & DECODE_UNDERRUN)) {
            backend_log(msg::fill_underrun, static_cast<long>(avail), static_cast<long>(frames),
                        static_cast<long>(d->elapsed_samples));
        }
        set_bits(d, DECODE_UNDERRUN);
    }

    if (skip > 0) {
        // A skip that reaches the next track leaves the fade-out behind with its track.
        if (frames_before_boundary(d, v) <= skip)
            end_fade(d);
        skip_frames(d, v, skip);
    }
    // A track at another rate is not begun in this pass: the pass stops at its boundary with
    // silence, its rate is requested and the device reopened before a frame of it is read.
    const uint32_t to_boundary = frames_to_rate_change(d, v, env);
    const bool at_boundary = to_boundary <= e;
    if (at_boundary) {
        memset(out + static_cast<size_t>(to_boundary) * env.frame_bytes, 0,
               static_cast<size_t>(e - to_boundary) * env.frame_bytes);
        e = to_boundary;
    }
    copy_frames(d, v, storage, out, e, env);
    playback_fill_result result;
    result.track_started = track_start(d, v, env, at_boundary);
    return result;
}

playback_fill_result playback_fill_resampled(decode_record *d, uint8_t *storage, uint8_t *out,
                                             uint32_t frames, uint32_t remaining,
                                             const playback_fill_env &env, uint32_t track_rate,
                                             track_resampler &r, playback_fill_memory &memory) {
    if (remaining == env.period_size) {
        playback_fill_env at_track_rate = env;
        if (env.delay >= 0 && env.rate != 0)
            at_track_rate.delay = static_cast<snd_pcm_sframes_t>(
                (static_cast<uint64_t>(env.delay) * track_rate + env.rate / 2) / env.rate +
                track_resampler_held_frames(r));
        report_progress(d, at_track_rate);
    }

    playback_fill_env track = env;
    track.frame_bytes = DECODE_FRAME_BYTES;
    track.rate = track_rate;
    track.to_float = true;
    track.requested_rate = 0;  // it plays at track.rate, converted
    playback_fill_result result;
    uint32_t made = 0;
    // One fill of the input usually suffices; the resampler may want a frame or two more than
    // the margin gave it, and a pass of more frames than it has room for takes several rounds.
    for (int round = 0; made < frames && round < 8; ++round) {
        const uint32_t want = track_resampler_input_wanted(r, frames - made);
        if (want > 0) {
            // 0 is never the period size: the progress has been reported above.
            const playback_fill_result filled =
                playback_fill(d, storage, reinterpret_cast<uint8_t *>(track_resampler_input(r)),
                              want, 0, track, memory);
            result.track_started = result.track_started || filled.track_started;
            if (!(d->decode_state & DECODE_RUNNING)) {
                track_resampler_reset(r);
                break;
            }
            track_resampler_added(r, want);
        }
        const uint32_t got = track_resampler_run(r, frames - made);
        uint8_t *at = out + static_cast<size_t>(made) * env.frame_bytes;
        if (env.layout == sample_layout::none)
            memset(at, 0, static_cast<size_t>(got) * env.frame_bytes);
        else
            convert(env, reinterpret_cast<const uint8_t *>(track_resampler_output(r)), got, 0x10000,
                    0x10000, at);
        made += got;
    }
    memset(out + static_cast<size_t>(made) * env.frame_bytes, 0,
           static_cast<size_t>(frames - made) * env.frame_bytes);
    return result;
}

void playback_callback(output_device *dev, const region_view &region, playback_fill_memory &memory,
                       uint8_t *out, uint32_t frames, uint32_t remaining,
                       snd_pcm_status_t *status) {
    playback_fill_env env{};
    env.frame_bytes = static_cast<uint32_t>(snd_pcm_frames_to_bytes(dev->playback_pcm, 1));
    env.delay = snd_pcm_status_get_delay(status);
    env.rate = dev->rate;
    env.period_size = static_cast<uint32_t>(dev->period_size);
    env.period_count = dev->period_count;
    env.layout = sample_layout_for(dev->format);
    env.now_ms = monotonic_ms;
    env.requested_rate = dev->requested_rate;
    env.kernels = &dev->kernels;
    const playback_fill_result result =
        track_resampler_active(dev->resampler)
            ? playback_fill_resampled(region.record, region.decode_storage, out, frames, remaining,
                                      env, dev->requested_rate, dev->resampler, memory)
            : playback_fill(region.record, region.decode_storage, out, frames, remaining, env,
                            memory);
    if (result.track_started)
        playback_track_started(region.record, dev);
}
