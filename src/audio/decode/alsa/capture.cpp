#include "capture.h"

#include <stdlib.h>
#include <string.h>

#include "audio/decode/decode_priv.h"
#include "audio/decode/sample_kernels.h"
#include "backend.h"
#include "backend_log.h"

namespace {

// Fixed line numbers of the messages below, all reported for capture_read.
namespace line {
constexpr int NO_BUFFER = 497;
constexpr int OVERRUN = 513;
constexpr int NOTHING_CAPTURED = 516;
}  // namespace line

bool buffer_reported;
bool stall_reported;  // since the capture last delivered

// How long a read waits for the capture before the pass plays silence instead: two periods
// of the capture's (the one the loop asks for and one of slack), at least 10 ms. A capture
// device that stops delivering (one that stalls or has gone quiet) must not hold the
// real-time loop, and with it the player's liveness probe, for good.
int capture_wait_ms() {
    const uint32_t rate = state.rate != 0 ? state.rate : DECODE_DEFAULT_RATE;
    const int64_t ms = 2000 * static_cast<int64_t>(state.period_size) / rate;
    return ms < 10 ? 10 : ms > 1000 ? 1000 : static_cast<int>(ms);
}

// Reads `frames` frames into capture_buf as a blocking read would, but never waits longer
// than the bound for the capture to deliver: a stream not started yet is started (as the read
// itself would), and the frames are read as they come in. The frames read, or the negative
// error of the read or start that failed.
snd_pcm_sframes_t read_bounded(uint32_t frames, int64_t frame_bytes) {
    snd_pcm_t *pcm = state.capture_pcm;
    if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
        const int err = snd_pcm_start(pcm);
        if (err < 0)
            return err;
    }
    uint32_t got = 0;
    while (got < frames) {
        snd_pcm_sframes_t ask = frames - got;
        if (snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING) {
            snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
            if (avail >= 0 && avail < ask) {
                const int w = snd_pcm_wait(pcm, capture_wait_ms());
                if (w == 0) {
                    if (!stall_reported) {
                        backend_log(LOG_DAEMON | LOG_WARNING,
                                    "%s:%d capture delivered nothing in %d ms", "capture_read",
                                    line::NOTHING_CAPTURED, capture_wait_ms());
                        stall_reported = true;
                    }
                    break;
                }
                avail = w > 0 ? snd_pcm_avail_update(pcm) : w;
            }
            // An error is left to the read, which reports it at once.
            if (avail > 0 && avail < ask)
                ask = avail;
        }
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm, state.capture_buf + frame_bytes * got,
                                                  static_cast<snd_pcm_uframes_t>(ask));
        if (n < 0)
            return n;
        got += static_cast<uint32_t>(n);
        if (n < ask)
            break;  // a short read ends the pass's capture, as a blocking read's would
    }
    if (got != 0)
        stall_reported = false;
    return got;
}

// Makes capture_buf hold at least `bytes` bytes. Allocates the new buffer before giving up the
// old one, so a failed allocation leaves capture_buf as it was.
bool reserve_bytes(int64_t bytes) {
    if (state.capture_buf_size >= bytes)
        return true;
    auto *grown = static_cast<uint8_t *>(malloc(static_cast<size_t>(bytes)));
    if (grown == nullptr) {
        if (!buffer_reported) {
            backend_log(LOG_DAEMON | LOG_ERR, "%s:%d Capture buffer of %ld bytes not allocated",
                        "capture_read", line::NO_BUFFER, static_cast<long>(bytes));
            buffer_reported = true;
        }
        return false;
    }
    free(state.capture_buf);
    state.capture_buf = grown;
    state.capture_buf_size = static_cast<int32_t>(bytes);
    buffer_reported = false;
    return true;
}

// Bytes of `frames` playback frames, or -1 without a playback PCM or when they would not fit
// capture_buf_size. Counted in 64 bits: on a 32-bit host the library's own frames-to-bytes
// product would overflow for a large count instead of failing.
int64_t playback_bytes_of(uint32_t frames) {
    if (state.playback_pcm == nullptr)
        return -1;
    const int64_t frame_bytes = snd_pcm_frames_to_bytes(state.playback_pcm, 1);
    const int64_t bytes = frame_bytes * frames;
    if (frame_bytes <= 0 || bytes > INT32_MAX)
        return -1;
    return bytes;
}

}  // namespace

void capture_apply_gains(int16_t *samples, uint32_t frames, int32_t lgain, int32_t rgain) {
    sample_kernels().gain_s16(samples, frames, lgain, rgain);
}

bool capture_reserve_frames(uint32_t frames) {
    const int64_t bytes = playback_bytes_of(frames);
    return bytes >= 0 && reserve_bytes(bytes);
}

bool capture_read(uint32_t frames) {
    const int64_t bytes = playback_bytes_of(frames);
    if (bytes < 0)
        return false;
    if (frames == 0)
        return true;
    if (!reserve_bytes(bytes))
        return false;
    const int64_t frame_bytes = snd_pcm_frames_to_bytes(state.playback_pcm, 1);

    // The gain step knows 16-bit samples only; wider ones are never captured into the pass.
    if (snd_pcm_format_width(state.format) != 16 || state.capture_pcm == nullptr) {
        memset(state.capture_buf, 0, static_cast<size_t>(bytes));
        return true;
    }

    const snd_pcm_sframes_t n = read_bounded(frames, frame_bytes);
    if (n < 0) {
        backend_log(LOG_DAEMON | LOG_WARNING, "%s:%d overrun? %s", "capture_read", line::OVERRUN,
                    snd_strerror(static_cast<int>(n)));
        snd_pcm_recover(state.capture_pcm, static_cast<int>(n), 1);
        memset(state.capture_buf, 0, static_cast<size_t>(bytes));
        return true;
    }

    // Frames the read did not deliver play as silence, never as an earlier pass's audio.
    const auto got = static_cast<uint32_t>(n < static_cast<snd_pcm_sframes_t>(frames) ? n : frames);
    const int64_t got_bytes = frame_bytes * got;
    memset(state.capture_buf + got_bytes, 0, static_cast<size_t>(bytes - got_bytes));
    if (got == 0)
        return true;

    const int32_t lgain = decode_audio->capture_lgain;
    const int32_t rgain = decode_audio->capture_rgain;
    capture_apply_gains(reinterpret_cast<int16_t *>(state.capture_buf), got, lgain, rgain);
    return true;
}
