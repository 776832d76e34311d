// SPDX-License-Identifier: MIT
#include "output_loop.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "audio/clock.h"
#include "audio/decode/audio_helper.h"
#include "audio/decode/decode_priv.h"
#include "audio/fifo.h"
#include "backend.h"
#include "backend_log.h"
#include "capture.h"
#include "device_error.h"
#include "output_request.h"
#include "pcm_setup.h"
#include "pcm_writer.h"
#include "playback_fill.h"
#include "test_noise.h"

// The real-time path below allocates nothing outside the device opens (where the write-access
// and capture buffers grow when a reopen enlarges the period, and the effects resampler is made),
// takes no lock but the decode FIFO's (and, inside the mixer, the effect FIFO's), and makes no
// system call besides ALSA's, the clock, the two FIFO locks, the liveness probe, the pacing
// sleep of a failing device (and the pause between the reopen attempts of a device that has
// gone away). Its messages go into the log queue (backend_log): the system log and standard
// output are written by the log's own thread. The test noise draws from a generator of its own.

namespace {

constexpr int WAIT_TIMEOUT_MS = 500;

// The player is probed when this much time has passed since the last probe, counted on the
// monotonic clock rather than in wait cycles: a stalled device makes every wait last its
// timeout, a device that refuses to start makes cycles short, and the process may have been
// stopped for a while. The longest the loop goes between two looks at the clock is a wait
// timeout or one bounded capture read (half a second each, at most), so that the player's
// death is noticed within a second whatever the devices do, at any rate.
constexpr uint64_t PROBE_INTERVAL_MS = 250;

// A playback device that has gone away is opened again after this pause, and again after it
// for as long as the device stays away; the player is probed at every PROBE_INTERVAL_MS of it.
constexpr uint64_t LOST_DEVICE_RETRY_MS = 1000;

struct loop_state {
    explicit loop_state(backend &b)
        : cfg(b.config), dev(b.device), cap(b.capture), fill(b.fill), region(b.region) {}

    const backend_config &cfg;
    output_device &dev;
    capture_state &cap;
    playback_fill_memory &fill;
    const region_view &region;  // the player's: its record and FIFO storage
    snd_pcm_status_t *status = nullptr;
    device_health health;
    const pcm_writer *writer = nullptr;  // chosen by the open for its access type
    bool reopen = true;
    uint64_t probed_ms = 0;        // monotonic time of the last liveness probe (or of the entry)
    uint8_t *write_buf = nullptr;  // write access only; owned
    snd_pcm_sframes_t write_buf_bytes = 0;
    uint32_t refused_rate = 0;           // out-of-range request seen by the last pass, or 0
    uint32_t refused_rate_reported = 0;  // the one last reported, so that it is logged once
    // Reopened after a loss, and no whole period handed to it yet: a device that goes again
    // at once is still the same loss, reported once.
    bool returning = false;
    snd_pcm_sframes_t late_frames = 0;  // how late the last catch-up found the loop, or 0
    bool opened = false;                // the devices have been opened once
    bool capture_opened = false;        // a capture PCM has been opened once
    // Loopback goes on without its capture device, which has gone away: the passes are
    // silence, the playback plays on, and the capture is opened again once a second.
    bool capture_lost = false;
    uint64_t capture_retry_ms = 0;  // monotonic time of the next attempt
    // Opened again after a loss, and no whole period made with it yet: a capture that goes
    // again at once is still the same loss, reported once.
    bool capture_returning = false;
};

// How the record's loopback bit is met with the format the playback has taken.
output_loopback loopback_for(const loop_state &ls, uint32_t decode_state) {
    return output_loopback_for(decode_state, ls.cfg.capture_device != nullptr,
                               snd_pcm_format_width(ls.dev.format));
}

// The write-access buffer holds one whole period of the device open now; it grows when a
// reopen enlarges the period. False when it cannot be allocated.
bool reserve_write_buffer(loop_state &ls) {
    const snd_pcm_sframes_t need = snd_pcm_frames_to_bytes(ls.dev.playback_pcm, ls.dev.period_size);
    if (need <= ls.write_buf_bytes)
        return true;
    auto *grown = static_cast<uint8_t *>(malloc(static_cast<size_t>(need)));
    if (grown == nullptr) {
        backend_log(msg::output_buffer_not_allocated, static_cast<long>(need));
        return false;
    }
    free(ls.write_buf);
    ls.write_buf = grown;
    ls.write_buf_bytes = need;
    return true;
}

// A capture device that has gone away (unplugged: -ENODEV, or its stream disconnected) in
// loopback: its PCM is closed and loopback plays silence, the playback going on, until
// retry_lost_capture has it back. Reported once, however often the device is met gone again
// before it has delivered a whole period.
void lose_capture(loop_state &ls, int code) {
    if (!ls.capture_lost && !ls.capture_returning)
        backend_log(msg::capture_lost, backend_strerror(code));
    pcm_close(&ls.dev, &ls.dev.capture_pcm, SND_PCM_STREAM_CAPTURE);
    ls.capture_lost = true;
    ls.capture_returning = false;
    ls.capture_retry_ms = monotonic_ms64() + LOST_DEVICE_RETRY_MS;
}

// Whether the capture PCM has gone away, after a call on it that failed with `code`.
bool capture_gone(const loop_state &ls, int code) {
    return code == -ENODEV || (ls.dev.capture_pcm != nullptr &&
                               snd_pcm_state(ls.dev.capture_pcm) == SND_PCM_STATE_DISCONNECTED);
}

// The loop's own requests of an output rate, written where the player's are read: the default
// at entry and for loopback, the music's own rate again when loopback is declined.
void request_rate(decode_record *d, uint32_t rate) {
    d->set_sample_rate = rate;
}

// What an open of the devices came to.
enum class open_result { opened, lost, failed };

// Whether a failed playback open met a device that has gone away: the code says so, or the
// handle that a failed configuration left in its slot is disconnected.
bool open_met_loss(const loop_state &ls, int code) {
    return code == -ENODEV || (ls.dev.playback_pcm != nullptr &&
                               snd_pcm_state(ls.dev.playback_pcm) == SND_PCM_STATE_DISCONNECTED);
}

// Opening: the playback PCM at the requested rate (44,100 Hz when the capture is looped
// through), then the capture PCM when loopback is wanted and possible, and the write-access
// buffer. A playback device that has played before and is found gone in its open is lost,
// as if it had gone while playing (ls.health.lost set); any other failure ends the loop.
open_result open_devices(loop_state &ls) {
    // The bit is read once: the same value decides the rate, the capture and the decline.
    const uint32_t decode_state = ls.region.record->decode_state;
    const output_loopback wanted = loopback_for(ls, decode_state);
    bool declined = wanted == output_loopback::declined;
    bool capture = wanted == output_loopback::capture;
    const uint32_t music_rate = ls.region.record->set_sample_rate;
    const uint32_t open_word = output_open_rate_word(wanted, music_rate);
    if (open_word != music_rate)
        request_rate(ls.region.record, open_word);

    int err = pcm_open(&ls.cfg, &ls.dev, ls.region.record, SND_PCM_STREAM_PLAYBACK);
    // The format is known only once the device has taken one: a card without the format in
    // force may have given a wider one, with which loopback is declined after all. The music
    // then plays at its own rate, as when the decline was known beforehand.
    if (err >= 0 && capture && loopback_for(ls, decode_state) != output_loopback::capture) {
        declined = true;
        capture = false;
        request_rate(ls.region.record, music_rate);
        if (output_reopen_after_decline(music_rate, ls.dev.requested_rate))
            err = pcm_open(&ls.cfg, &ls.dev, ls.region.record, SND_PCM_STREAM_PLAYBACK);
    }
    if (err < 0) {
        if (ls.opened && open_met_loss(ls, err)) {
            ls.health.lost = -ENODEV;
            return open_result::lost;
        }
        backend_log(msg::playback_open, backend_strerror(err));
        return open_result::failed;
    }
    if (declined)
        backend_log(msg::capture_width);
    if (capture) {
        const int32_t playback_period = ls.dev.period_size;
        err = pcm_open(&ls.cfg, &ls.dev, ls.region.record, SND_PCM_STREAM_CAPTURE);
        if (err < 0 && ls.capture_opened && capture_gone(ls, err)) {
            // A capture device that has been used before and is gone now is lost as if it had
            // gone while it was read; the output goes on at the playback's period.
            ls.dev.period_size = playback_period;
            lose_capture(ls, -ENODEV);
        } else if (err < 0) {
            backend_log(msg::capture_open, backend_strerror(err));
            return open_result::failed;
        } else {
            ls.capture_opened = true;
            ls.capture_returning = ls.capture_lost || ls.capture_returning;
            ls.capture_lost = false;
            // A failure is reported here and met again, as the same failure, by the first pass.
            capture_reserve_frames(&ls.dev, ls.cap, static_cast<uint32_t>(ls.dev.period_size));
        }
    } else {
        pcm_close(&ls.dev, &ls.dev.capture_pcm, SND_PCM_STREAM_CAPTURE);
        ls.capture_lost = false;
        ls.capture_returning = false;
    }
    if (!ls.dev.use_mmap && !reserve_write_buffer(ls))
        return open_result::failed;
    ls.writer = &pcm_writer_for(ls.dev.use_mmap);
    ls.health.need_start = true;
    ls.opened = true;
    return open_result::opened;
}

// The wait wakes when the playback ring has avail_min frames of room, the playback's own
// period unless set otherwise. In loopback the loop's period is the capture's, which may be
// longer: the wait would then return at once, again and again, until a whole loop period of
// room is there. The playback is told to wake only for that. A failure is reported; the wait
// then still ends, at worst, at its timeout or at the device's period.
void wake_for_whole_period(const loop_state &ls) {
    snd_pcm_t *pcm = ls.dev.playback_pcm;
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (snd_pcm_get_params(pcm, &buffer, &period) < 0 ||
        period >= static_cast<snd_pcm_uframes_t>(ls.dev.period_size))
        return;
    snd_pcm_sw_params_t *params;
    snd_pcm_sw_params_alloca(&params);
    int err = snd_pcm_sw_params_current(pcm, params);
    if (err >= 0)
        err = snd_pcm_sw_params_set_avail_min(pcm, params,
                                              static_cast<snd_pcm_uframes_t>(ls.dev.period_size));
    if (err >= 0)
        err = snd_pcm_sw_params(pcm, params);
    if (err < 0)
        backend_log(msg::avail_min, backend_strerror(err));
}

// The underrun message measures from the trigger time the last status read left.
void report_underrun(loop_state &ls) {
    timeval now;
    gettimeofday(&now, nullptr);
    snd_timestamp_t trigger;
    snd_pcm_status_get_trigger_tstamp(ls.status, &trigger);
    const double length = underrun_length_ms(now, trigger);
    backend_log(msg::underrun, length);
    device_error(ls.dev.playback_pcm, ls.health, device_site::underrun, -EPIPE);
}

// A stream may already run when the loop comes to start it: without the software parameters
// of decoded playback (flags without 0x1) ALSA starts a read/write stream by itself at its
// first transfer, a capture stream starts at its first read, and a short write leaves the
// stream running. A PCM found running is left alone rather than started again, which could
// only fail and report a fault that is not there.
int start_unless_running(snd_pcm_t *pcm) {
    return snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING ? 0 : snd_pcm_start(pcm);
}

// A start that failed is tried again on the next cycle that finds the ring full (nothing else
// would ever start the stream: the start threshold is at the boundary), paced from the second
// failure in a row like any other failing device.
void start_devices(loop_state &ls) {
    bool failed = false;
    int err = start_unless_running(ls.dev.playback_pcm);
    if (err < 0) {
        backend_log(msg::start_failed, backend_strerror(err));
        if (device_error(ls.dev.playback_pcm, ls.health, device_site::start, err) ==
            device_action::lost)
            return;
        failed = true;
    }
    if (ls.dev.capture_pcm != nullptr) {
        err = start_unless_running(ls.dev.capture_pcm);
        if (err < 0 && capture_gone(ls, err)) {
            lose_capture(ls, -ENODEV);
        } else if (err < 0) {
            backend_log(msg::start_capture_failed, backend_strerror(err));
            failed = true;
        }
    }
    if (failed)
        device_error(ls.dev.playback_pcm, ls.health, device_site::not_started, 0);
    else
        ls.health.need_start = false;
}

// With the stop threshold at the boundary the stream runs on while the loop is held up (a busy
// machine, a stopped process), and the hardware pointer passes the application's: avail
// exceeds the buffer. Frames written behind the pointer would never be heard, and the player's
// audio for that time would be consumed unheard. The application pointer is moved up to the
// hardware's instead, and half a ring (at least a period) beyond it, where the ring holds
// silence, so that the next period is written ahead of the pointer even if the pointer moves
// on while the period is made. The music then resumes where it stopped, after a gap of silence
// as long as the hold-up. The move comes first and the message only after the period has been
// handed over (report_late): a log that is slow to take it (a system log that writes to a
// console) would otherwise use up the margin before the move, or the time to make the period,
// and the period would be written behind the pointer again. False when the move failed
// (recovered; next cycle).
bool catch_up(loop_state &ls, snd_pcm_sframes_t &avail) {
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (snd_pcm_get_params(ls.dev.playback_pcm, &buffer, &period) < 0 ||
        avail <= static_cast<snd_pcm_sframes_t>(buffer))
        return true;
    const snd_pcm_sframes_t behind = avail - static_cast<snd_pcm_sframes_t>(buffer);
    const snd_pcm_sframes_t margin =
        std::max<snd_pcm_sframes_t>(ls.dev.period_size, static_cast<snd_pcm_sframes_t>(buffer / 2));
    const snd_pcm_sframes_t skip = std::min<snd_pcm_sframes_t>(avail, behind + margin);
    const snd_pcm_sframes_t moved =
        snd_pcm_forward(ls.dev.playback_pcm, static_cast<snd_pcm_uframes_t>(skip));
    if (moved < 0) {
        device_error(ls.dev.playback_pcm, ls.health, device_site::forward, static_cast<int>(moved));
        return false;
    }
    ls.late_frames = behind;
    avail -= moved;
    return true;
}

// The message of the last catch-up, once its period is with the device.
void report_late(loop_state &ls) {
    if (ls.late_frames == 0)
        return;
    backend_log(msg::late, static_cast<long>(ls.late_frames));
    ls.late_frames = 0;
}

// The liveness probe: the player no longer exists, or this process has been given to
// another parent (the player died and its children were adopted, by pid 1 or a subreaper,
// which signal 0 would find alive).
bool player_gone(const loop_state &ls) {
    if (kill(ls.cfg.parent_pid, 0) != 0)
        return true;
    return ls.cfg.parent_is_ppid && getppid() != ls.cfg.parent_pid;
}

// The liveness probe, when PROBE_INTERVAL_MS has passed since the last one: true when it
// found the player gone (and said so).
bool player_found_gone(loop_state &ls) {
    const uint64_t now = monotonic_ms64();
    if (now - ls.probed_ms < PROBE_INTERVAL_MS)
        return false;
    ls.probed_ms = now;
    if (!player_gone(ls))
        return false;
    backend_log(msg::parent_dead);
    return true;
}

// Wait cycles until the playback ring has room for a whole period. False when the player is
// gone or the playback device is (ls.health.lost set).
bool wait_for_room(loop_state &ls) {
    snd_pcm_t *pcm = ls.dev.playback_pcm;
    for (;;) {
        if (player_found_gone(ls))
            return false;

        const snd_pcm_state_t s = snd_pcm_state(pcm);
        if (s == SND_PCM_STATE_DISCONNECTED)
            ls.health.lost = -ENODEV;
        if (ls.health.lost)
            return false;
        if (s == SND_PCM_STATE_XRUN)
            report_underrun(ls);
        else if (s == SND_PCM_STATE_SUSPENDED)
            device_error(pcm, ls.health, device_site::suspended, -ESTRPIPE);

        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail < 0) {
            backend_log(msg::xrun_avail);
            device_error(pcm, ls.health, device_site::avail, static_cast<int>(avail));
            continue;
        }
        if (!catch_up(ls, avail))
            continue;
        const int err = snd_pcm_status(pcm, ls.status);
        if (err < 0)
            backend_log(msg::status_failed, err);

        if (avail >= ls.dev.period_size)
            return true;
        if (ls.health.need_start) {
            start_devices(ls);
            continue;
        }
        const int w = snd_pcm_wait(pcm, WAIT_TIMEOUT_MS);
        if (w < 0) {
            backend_log(msg::xrun_wait);
            device_error(pcm, ls.health, device_site::wait, w);
        } else {
            device_wait_succeeded(ls.health);
        }
    }
}

// Taken under the decode FIFO lock after every pass's content; the last pass's value counts.
// A request no device can meet is not acted on (the output stays at its rate); it is noted
// for report_refused_rate, which logs it outside the lock.
bool decide_reopen(loop_state &ls) {
    output_opened now;
    now.rate = ls.dev.requested_rate;
    now.capture_device = ls.cfg.capture_device != nullptr;
    now.sample_bits = snd_pcm_format_width(ls.dev.format);
    // A lost capture counts as open: loopback goes on without it until it is back.
    now.capture = ls.dev.capture_pcm != nullptr || ls.capture_lost;
    const output_reopen decision = output_reopen_decision(ls.region.record->set_sample_rate,
                                                          ls.region.record->decode_state, now);
    ls.refused_rate = decision.refused_rate;
    return decision.reopen;
}

// One message for each refused request, however many periods it stays in the record.
void report_refused_rate(loop_state &ls) {
    if (ls.refused_rate != 0 && ls.refused_rate != ls.refused_rate_reported) {
        backend_log(msg::rate_refused, ls.refused_rate, ls.dev.rate);
    }
    ls.refused_rate_reported = ls.refused_rate;
}

// `captured` points at the pass's frames in capture_buf, or is null when they could not be
// read (the pass is then silent).
void make_content(loop_state &ls, uint8_t *out, uint32_t frames, uint32_t remaining,
                  const uint8_t *captured) {
    const auto bytes = static_cast<size_t>(snd_pcm_frames_to_bytes(ls.dev.playback_pcm, frames));
    if (!(ls.cfg.flags & FLAG_STREAM_PLAYBACK)) {
        memset(out, 0, bytes);
        return;
    }
    // Without the lock the pass is silence and no shared field is touched.
    if (!fifo_lock_ok(fifo_lock_within(&ls.region.record->fifo, FIFO_LOCK_BOUND_MS))) {
        memset(out, 0, bytes);
        return;
    }
    if (ls.dev.capture_pcm != nullptr || ls.capture_lost) {
        if (captured != nullptr)
            memcpy(out, captured, bytes);
        else
            memset(out, 0, bytes);
    } else {
        playback_callback(&ls.dev, ls.region, ls.fill, out, frames, remaining, ls.status);
    }
    ls.reopen = decide_reopen(ls);
    fifo_unlock(&ls.region.record->fifo);
}

// The first whole period handed to a device that was lost: it is back.
void report_return(loop_state &ls) {
    if (!ls.returning)
        return;
    ls.returning = false;
    backend_log(msg::device_back, ls.dev.rate);
}

// One period in one or more passes.
void produce_period(loop_state &ls) {
    ls.reopen = false;
    const auto frame_bytes = static_cast<uint32_t>(snd_pcm_frames_to_bytes(ls.dev.playback_pcm, 1));
    const sample_layout layout = sample_layout_for(ls.dev.format);

    // The capture is read once per period, for the whole period: when the mapped ring splits
    // the period, the later passes play the frames already captured for them, so that no
    // captured frame is dropped and the capture is read exactly as fast as the output plays.
    bool captured_ok = false;
    uint32_t captured_left = 0;  // frames of the period read from the capture, not yet played
    uint32_t captured_done = 0;  // frames of them already played

    uint32_t remaining = static_cast<uint32_t>(ls.dev.period_size);
    while (remaining > 0) {
        if (ls.dev.capture_pcm != nullptr && captured_left == 0) {
            captured_ok = capture_read(&ls.dev, ls.cap, ls.region.record, remaining);
            captured_left = remaining;
            captured_done = 0;
            // The pass plays the silence capture_read left; the rest of the period too.
            if (ls.cap.gone)
                lose_capture(ls, -ENODEV);
        }
        const uint8_t *captured =
            captured_ok ? ls.cap.buf + static_cast<size_t>(captured_done) * frame_bytes : nullptr;

        pass_area area;
        area.out = ls.write_buf;
        area.frames = remaining;
        if (!ls.writer->begin(ls.dev.playback_pcm, ls.health, area))
            return;
        const uint32_t frames = area.frames;
        uint8_t *out = area.out;

        make_content(ls, out, frames, remaining, captured);
        if (ls.cfg.flags & FLAG_STREAM_NOISE)
            add_test_noise(out, frames, layout, test_noise_rand);
        if (ls.cfg.flags & FLAG_STREAM_EFFECTS)
            decode_mix_effects(ls.dev.effects, ls.region, out, frames, layout, ls.dev.kernels,
                               ls.dev.rate);
        if (!ls.writer->write(ls.dev.playback_pcm, ls.health, area))
            return;
        remaining -= frames;
        if (captured_left != 0) {
            captured_left -= frames;
            captured_done += frames;
        }
    }
    device_period_done(ls.health);
    report_return(ls);
    if (ls.capture_returning && ls.dev.capture_pcm != nullptr) {
        ls.capture_returning = false;
        backend_log(msg::capture_back);
    }
}

// ALSA's own error printing, silenced while a device that is still gone is opened again.
void ignore_alsa_error(const char *, int, const char *, int, const char *, ...) {}

// One attempt to open the devices again, as at any reopen, with every message of it dropped:
// a device that stays away would otherwise have the same failures logged every second. What
// a failed attempt opened is closed again.
bool open_quietly(loop_state &ls) {
    backend_log_mute(true);
    snd_lib_error_set_handler(ignore_alsa_error);
    const bool opened = open_devices(ls) == open_result::opened;
    if (!opened) {
        pcm_close(&ls.dev, &ls.dev.capture_pcm, SND_PCM_STREAM_CAPTURE);
        pcm_close(&ls.dev, &ls.dev.playback_pcm, SND_PCM_STREAM_PLAYBACK);
    }
    snd_lib_error_set_handler(nullptr);
    backend_log_mute(false);
    return opened;
}

// A lost capture device is opened again, quietly, when a second has passed since it was lost
// or last tried: on the playback's pacing, after a period. Back, it is started at once, so
// that the next period finds its frames captured. Opened with another period than the
// loop's (the loop runs at the capture's period in loopback), both devices are opened afresh
// by the open step, as at any reopen.
void retry_lost_capture(loop_state &ls) {
    const uint64_t now = monotonic_ms64();
    if (!ls.capture_lost || now < ls.capture_retry_ms)
        return;
    ls.capture_retry_ms = now + LOST_DEVICE_RETRY_MS;
    const int32_t period = ls.dev.period_size;
    backend_log_mute(true);
    snd_lib_error_set_handler(ignore_alsa_error);
    const int err = pcm_open(&ls.cfg, &ls.dev, ls.region.record, SND_PCM_STREAM_CAPTURE);
    if (err < 0)
        pcm_close(&ls.dev, &ls.dev.capture_pcm, SND_PCM_STREAM_CAPTURE);
    snd_lib_error_set_handler(nullptr);
    backend_log_mute(false);
    const bool same_period = ls.dev.period_size == period;
    ls.dev.period_size = period;
    if (err < 0)
        return;
    ls.capture_lost = false;
    ls.capture_returning = true;
    if (!same_period) {
        ls.reopen = true;
        return;
    }
    capture_reserve_frames(&ls.dev, ls.cap, static_cast<uint32_t>(period));
    start_unless_running(ls.dev.capture_pcm);
}

// A playback device that has gone away (a USB DAC unplugged, a sink that dropped) cannot be
// recovered: it is closed, with the capture, and opened again about once a second until it is
// back, each time the way any reopen opens (the rate the player asks for, the capture when
// loopback is wanted). The loss is reported once, and the return once the device has taken a
// whole period (a device that opens and goes again at once stays the same loss). The pause
// between the attempts is the loop's pacing sleep, in steps of the probe interval with the
// player probed after each, so that its death ends the loop promptly here too. The decode FIFO is
// not read meanwhile: playback resumes with the first frame the fill has not taken. False when the
// player is gone.
bool reopen_lost_device(loop_state &ls) {
    if (!ls.returning)
        backend_log(msg::device_lost, backend_strerror(ls.health.lost));
    pcm_close(&ls.dev, &ls.dev.capture_pcm, SND_PCM_STREAM_CAPTURE);
    pcm_close(&ls.dev, &ls.dev.playback_pcm, SND_PCM_STREAM_PLAYBACK);
    // What comes back may be another device: the formats are tried from the top again, and
    // the one taken is reported (once for the loss, however often the device goes again).
    if (!ls.returning)
        pcm_format_restart(&ls.cfg, &ls.dev);
    for (;;) {
        for (uint64_t paused = 0; paused < LOST_DEVICE_RETRY_MS; paused += PROBE_INTERVAL_MS) {
            const timespec step{0, static_cast<long>(PROBE_INTERVAL_MS) * 1000 * 1000};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
            ls.probed_ms = 0;  // due: probed at every step
            if (player_found_gone(ls))
                return false;
        }
        if (open_quietly(ls))
            break;
    }
    pcm_format_report(&ls.dev);
    ls.health.lost = 0;
    ls.returning = true;
    ls.reopen = false;
    device_period_done(ls.health);
    wake_for_whole_period(ls);
    return true;
}

int exit_loop(loop_state &ls) {
    free(ls.write_buf);
    if (ls.status != nullptr)
        snd_pcm_status_free(ls.status);
    backend_log(msg::loop_exited);
    return -1;
}

}  // namespace

double underrun_length_ms(const timeval &now, const timeval &trigger) {
    long seconds = static_cast<long>(now.tv_sec - trigger.tv_sec);
    long micros = static_cast<long>(now.tv_usec - trigger.tv_usec);
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    return static_cast<double>(seconds) * 1000.0 + static_cast<double>(micros) / 1000.0;
}

int audio_thread_execute(backend &b) {
    if (verbose)
        backend_log(msg::loop_entered);
    request_rate(b.region.record, DEFAULT_RATE);
    test_noise_seed();

    loop_state ls(b);
    ls.probed_ms = monotonic_ms64();
    if (snd_pcm_status_malloc(&ls.status) < 0 || ls.status == nullptr) {
        ls.status = nullptr;
        backend_log(msg::no_status);
        return exit_loop(ls);
    }

    for (;;) {
        // A reopen closes the playback PCM first, draining what its ring still holds. A device
        // found gone there (before the drain or while its ring plays out) is lost as if it had
        // gone while playing, and so is one found gone by the open that follows.
        if (ls.reopen && !ls.health.lost &&
            pcm_close(&ls.dev, &ls.dev.playback_pcm, SND_PCM_STREAM_PLAYBACK) == -ENODEV)
            ls.health.lost = -ENODEV;
        if (!ls.health.lost && ls.reopen) {
            const open_result opened = open_devices(ls);
            if (opened == open_result::failed)
                return exit_loop(ls);
            if (opened == open_result::opened)
                wake_for_whole_period(ls);
        }
        if (ls.health.lost) {
            if (!reopen_lost_device(ls))
                return exit_loop(ls);
        }
        if (!wait_for_room(ls)) {
            if (ls.health.lost)
                continue;
            return exit_loop(ls);
        }
        produce_period(ls);
        report_late(ls);
        report_refused_rate(ls);
        if (!ls.reopen)
            retry_lost_capture(ls);
    }
}
