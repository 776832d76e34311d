// SPDX-License-Identifier: MIT
#include "capture.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "audio/clock.h"
#include "audio/decode/decode_priv.h"
#include "audio/decode/sample_kernels.h"
#include "backend.h"
#include "backend_log.h"

namespace {

// How long a read of `frames` frames waits for the capture before the rest of the pass plays
// silence instead: twice the time of the frames asked for or of two of the capture's periods,
// whichever is longer (the frames and as long again of slack), at least 10 ms and at most half
// a second. A capture device that stops delivering (one that stalls or has gone quiet) must
// not hold the real-time loop, and with it the player's liveness probe, for longer.
int capture_wait_ms(const output_device *dev, uint32_t frames) {
    const uint32_t rate = dev->rate != 0 ? dev->rate : DEFAULT_RATE;
    const int64_t periods = 2 * static_cast<int64_t>(dev->period_size > 0 ? dev->period_size : 0);
    const int64_t span = std::max<int64_t>(2 * static_cast<int64_t>(frames), periods);
    const int64_t ms = 1000 * span / rate;
    return ms < 10 ? 10 : ms > 500 ? 500 : static_cast<int>(ms);
}

// Rounds of one read that may find nothing to take (a wait that wakes although nothing has
// been captured) before the rest of the pass is given up: a device whose wake-ups and
// pointer disagree cannot keep the loop spinning until the time bound.
constexpr int EMPTY_ROUNDS = 16;

// The error a read of a stream in state `s` fails with at once, or 0 for a running stream.
// A stream neither running nor failed (prepared but not started, paused, draining) has
// nothing to deliver: -EAGAIN, a pass of silence without a warning.
int not_running_error(snd_pcm_state_t s) {
    switch (s) {
        case SND_PCM_STATE_RUNNING:
            return 0;
        case SND_PCM_STATE_XRUN:
            return -EPIPE;
        case SND_PCM_STATE_SUSPENDED:
            return -ESTRPIPE;
        case SND_PCM_STATE_DISCONNECTED:
            return -ENODEV;
        case SND_PCM_STATE_OPEN:
        case SND_PCM_STATE_SETUP:
            return -EBADFD;
        default:
            return -EAGAIN;
    }
}

// Reads `frames` frames into capture_buf, as they come in, but never past the bound: a stream
// not started yet is started (as a blocking read would start it), and a transfer is asked
// for only when the stream runs and only for frames it reports captured, so that the read
// never waits inside the library, whatever the device does (a stall, a failing or lying
// wait). A transfer that comes back short is no end: the rest is read as it comes, within the
// same bound. Ending the pass there would leave the frames not taken in the device's ring, and
// as the capture is read exactly as fast as the output plays, every short read would add that
// much to the capture's backlog for good, until its ring overran. The frames read (fewer when
// the bound ran out or the stream failed after some frames), -EAGAIN when nothing came in
// time, or the negative
// error of the start, wait or transfer that failed first.
snd_pcm_sframes_t read_bounded(const output_device *dev, capture_state &cap, uint32_t frames,
                               int64_t frame_bytes) {
    snd_pcm_t *pcm = dev->capture_pcm;
    if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
        const int err = snd_pcm_start(pcm);
        if (err < 0)
            return err;
    }
    const int bound_ms = capture_wait_ms(dev, frames);
    const uint64_t deadline = monotonic_ms64() + static_cast<uint64_t>(bound_ms);
    uint32_t got = 0;
    int empty = 0;
    const auto failed = [&got](snd_pcm_sframes_t err) -> snd_pcm_sframes_t {
        // Met after some frames, the error ends the read short; the next read meets it again
        // (a stream stopped in xrun stays so) or not (a one-off failure of the wait).
        return got != 0 ? static_cast<snd_pcm_sframes_t>(got) : err;
    };
    while (got < frames) {
        const int not_running = not_running_error(snd_pcm_state(pcm));
        if (not_running != 0)
            return failed(not_running);
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail < 0)
            return failed(avail);
        snd_pcm_sframes_t ask = frames - got;
        if (avail < ask) {
            // Out of time, the frames there are left to the next read, which takes them at
            // once: the pass plays silence from here, as it does when nothing came at all.
            const uint64_t now = monotonic_ms64();
            if (now >= deadline)
                break;
            const int w = snd_pcm_wait(pcm, static_cast<int>(deadline - now));
            if (w < 0)
                return failed(w);
            if (w == 0)
                break;
            avail = snd_pcm_avail_update(pcm);
            if (avail < 0)
                return failed(avail);
            if (avail == 0) {
                // Woken with nothing captured.
                if (++empty > EMPTY_ROUNDS)
                    break;
                continue;
            }
            if (avail < ask)
                ask = avail;
        }
        const snd_pcm_sframes_t n =
            snd_pcm_readi(pcm, cap.buf + frame_bytes * got, static_cast<snd_pcm_uframes_t>(ask));
        if (n == -EAGAIN || n == 0) {
            if (++empty > EMPTY_ROUNDS)
                break;
            continue;
        }
        if (n < 0)
            return failed(n);
        got += static_cast<uint32_t>(n);
    }
    if (got == 0) {
        if (!cap.stall_reported) {
            backend_log(msg::nothing_captured, bound_ms);
            cap.stall_reported = true;
        }
        return -EAGAIN;
    }
    cap.stall_reported = false;
    return got;
}

// Makes capture_buf hold at least `bytes` bytes. Allocates the new buffer before giving up the
// old one, so a failed allocation leaves capture_buf as it was.
bool reserve_bytes(capture_state &cap, int64_t bytes) {
    if (cap.buf_size >= bytes)
        return true;
    auto *grown = static_cast<uint8_t *>(malloc(static_cast<size_t>(bytes)));
    if (grown == nullptr) {
        if (!cap.buffer_reported) {
            backend_log(msg::capture_buffer_not_allocated, static_cast<long>(bytes));
            cap.buffer_reported = true;
        }
        return false;
    }
    free(cap.buf);
    cap.buf = grown;
    cap.buf_size = static_cast<int32_t>(bytes);
    cap.buffer_reported = false;
    return true;
}

// Bytes of `frames` playback frames, or -1 without a playback PCM or when they would not fit
// capture_buf_size. Counted in 64 bits: on a 32-bit host the library's own frames-to-bytes
// product would overflow for a large count instead of failing.
int64_t playback_bytes_of(const output_device *dev, uint32_t frames) {
    if (dev->playback_pcm == nullptr)
        return -1;
    const int64_t frame_bytes = snd_pcm_frames_to_bytes(dev->playback_pcm, 1);
    const int64_t bytes = frame_bytes * frames;
    if (frame_bytes <= 0 || bytes > INT32_MAX)
        return -1;
    return bytes;
}

}  // namespace

void capture_apply_gains(int16_t *samples, uint32_t frames, int32_t lgain, int32_t rgain) {
    sample_kernels(sample_layout::s16_le).gain(samples, frames, lgain, rgain);
}

bool capture_reserve_frames(const output_device *dev, capture_state &cap, uint32_t frames) {
    const int64_t bytes = playback_bytes_of(dev, frames);
    return bytes >= 0 && reserve_bytes(cap, bytes);
}

bool capture_read(const output_device *dev, capture_state &cap, const decode_record *d,
                  uint32_t frames) {
    cap.gone = false;
    const int64_t bytes = playback_bytes_of(dev, frames);
    if (bytes < 0)
        return false;
    if (frames == 0)
        return true;
    if (!reserve_bytes(cap, bytes))
        return false;
    const int64_t frame_bytes = snd_pcm_frames_to_bytes(dev->playback_pcm, 1);

    // The gain step knows 16-bit samples only; wider ones are never captured into the pass.
    if (snd_pcm_format_width(dev->format) != 16 || dev->capture_pcm == nullptr) {
        memset(cap.buf, 0, static_cast<size_t>(bytes));
        return true;
    }

    const snd_pcm_sframes_t n = read_bounded(dev, cap, frames, frame_bytes);
    cap.gone = n == -ENODEV || snd_pcm_state(dev->capture_pcm) == SND_PCM_STATE_DISCONNECTED;
    if (cap.gone || n == -EAGAIN) {
        // Gone (the output loop reports the loss and reopens the device) or silent for the
        // whole bound (reported above): no overrun, and nothing to recover.
        memset(cap.buf, 0, static_cast<size_t>(bytes));
        return true;
    }
    if (n < 0) {
        backend_log(msg::overrun, backend_strerror(static_cast<int>(n)));
        snd_pcm_recover(dev->capture_pcm, static_cast<int>(n), 1);
        memset(cap.buf, 0, static_cast<size_t>(bytes));
        return true;
    }

    // Frames the read did not deliver play as silence, never as an earlier pass's audio.
    const auto got = static_cast<uint32_t>(n < static_cast<snd_pcm_sframes_t>(frames) ? n : frames);
    const int64_t got_bytes = frame_bytes * got;
    memset(cap.buf + got_bytes, 0, static_cast<size_t>(bytes - got_bytes));
    if (got == 0)
        return true;

    const int32_t lgain = d->capture_lgain;
    const int32_t rgain = d->capture_rgain;
    auto *samples = reinterpret_cast<int16_t *>(cap.buf);
    // The device's own kernel once an open has bound it (the format is 16-bit here).
    if (dev->kernels.gain != nullptr)
        dev->kernels.gain(samples, got, lgain, rgain);
    else
        capture_apply_gains(samples, got, lgain, rgain);
    return true;
}
