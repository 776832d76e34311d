#include "capture.h"

#include <stdlib.h>
#include <string.h>

#include "audio/decode/decode_priv.h"
#include "backend.h"
#include "backend_log.h"

namespace {

// Fixed line numbers of the messages below.
constexpr int LINE_OVERRUN = 513;
constexpr int LINE_NO_BUFFER = 497;

bool buffer_reported;

// Makes capture_buf hold at least `bytes` bytes. Allocates the new buffer before giving up the
// old one, so a failed allocation leaves capture_buf as it was.
bool _capture_reserve(int64_t bytes) {
    if (state.capture_buf_size >= bytes)
        return true;
    auto *grown = static_cast<uint8_t *>(malloc(static_cast<size_t>(bytes)));
    if (grown == nullptr) {
        if (!buffer_reported) {
            backend_log(LOG_DAEMON | LOG_ERR, "%s:%d Capture buffer of %ld bytes not allocated",
                        "capture_read", LINE_NO_BUFFER, static_cast<long>(bytes));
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
int64_t _capture_bytes(uint32_t frames) {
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
    for (uint32_t i = 0; i < frames; ++i) {
        samples[2 * i] = static_cast<int16_t>(fixed_mul(lgain, samples[2 * i]));
        samples[2 * i + 1] = static_cast<int16_t>(fixed_mul(rgain, samples[2 * i + 1]));
    }
}

bool capture_reserve(uint32_t frames) {
    const int64_t bytes = _capture_bytes(frames);
    return bytes >= 0 && _capture_reserve(bytes);
}

bool capture_read(uint32_t frames) {
    const int64_t bytes = _capture_bytes(frames);
    if (bytes < 0)
        return false;
    if (frames == 0)
        return true;
    if (!_capture_reserve(bytes))
        return false;
    const int64_t frame_bytes = snd_pcm_frames_to_bytes(state.playback_pcm, 1);

    // The gain step knows 16-bit samples only; wider ones are never captured into the pass.
    if (snd_pcm_format_width(state.format) != 16 || state.capture_pcm == nullptr) {
        memset(state.capture_buf, 0, static_cast<size_t>(bytes));
        return true;
    }

    const snd_pcm_sframes_t n = snd_pcm_readi(state.capture_pcm, state.capture_buf, frames);
    if (n < 0) {
        backend_log(LOG_DAEMON | LOG_WARNING, "%s:%d overrun? %s", "capture_read", LINE_OVERRUN,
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
