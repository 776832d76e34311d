// SPDX-License-Identifier: MIT
#include "pcm_setup.h"

#include <errno.h>

#include <array>

#include "audio/decode/audio_helper.h"
#include "audio/decode/decode_priv.h"
#include "audio/fifo.h"
#include "backend_log.h"

namespace {

constexpr const char *IEC958_CONTROL = "IEC958 Playback Default";

void log_error(message_for<const char *> message, int err) {
    backend_log(message, snd_strerror(err));
}

// Opens the control interface of the playback device and looks up its IEC958 status element.
// Failures here only cost the status control, never the open.
void open_iec958_control(const backend_config *cfg, output_device *dev) {
    int err = snd_hctl_open(&dev->hctl, cfg->playback_device, 0);
    if (err < 0) {
        dev->hctl = nullptr;
        log_error(msg::open_hctl_open, err);
        return;
    }
    err = snd_hctl_load(dev->hctl);
    if (err < 0) {
        log_error(msg::open_hctl_load, err);
        return;
    }
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_id_alloca(&id);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, IEC958_CONTROL);
    dev->iec958_elem = snd_hctl_find_elem(dev->hctl, id);
}

// The formats a playback open tries, in order, for what -s asked: the format asked for, then
// the others nearest to it in depth, 16-bit last for the deep ones. A card that has none of
// the formats a depth prefers (many USB DACs offer S32_LE and S16_LE only) still plays.
constexpr size_t FORMAT_CHAIN_LENGTH = 4;
using format_chain = std::array<snd_pcm_format_t, FORMAT_CHAIN_LENGTH>;

constexpr format_chain chain_for(snd_pcm_format_t asked) {
    switch (asked) {
        case SND_PCM_FORMAT_S32_LE:
            return {SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S24_3LE,
                    SND_PCM_FORMAT_S16_LE};
        case SND_PCM_FORMAT_S24_LE:
        case SND_PCM_FORMAT_S24_3LE:
            return {SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S32_LE,
                    SND_PCM_FORMAT_S16_LE};
        default:
            return {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE,
                    SND_PCM_FORMAT_S24_3LE};
    }
}

// The message a failed step of a parameter chain is logged with, its error text last.
using step_message = message_for<const char *>;

// What the steps of the hardware chain work on, and what they leave for the open.
struct hw_chain {
    const backend_config *cfg;
    output_device *dev;
    snd_pcm_t *pcm;
    snd_pcm_hw_params_t *params;
    snd_pcm_stream_t stream;
    snd_pcm_access_t access;
    unsigned rate;             // asked for; what the device grants is read back by pcm_open
    unsigned buffer_time;      // asked for; what the device writes back is not kept
    snd_pcm_uframes_t period;  // what the configuration came to
};

// Sets the sample format. The playback stream asks for `format` (the one the last open took)
// and, when the card refuses it, for the rest of the chain in order; the format taken stays
// for later opens, which ask for it directly. The capture stream takes `format` or nothing: it
// must deliver what the playback plays.
int set_format(hw_chain &c) {
    output_device *dev = c.dev;
    const snd_pcm_format_t first = dev->format;
    int err = snd_pcm_hw_params_set_format(c.pcm, c.params, first);
    if (err < 0 && c.stream == SND_PCM_STREAM_PLAYBACK) {
        snd_pcm_format_t refused = first;
        for (const snd_pcm_format_t f : chain_for(c.cfg->format)) {
            if (f == first)
                continue;
            if (refused == SND_PCM_FORMAT_S24_LE && f == SND_PCM_FORMAT_S24_3LE)
                backend_log(msg::open_s24_fallback);
            err = snd_pcm_hw_params_set_format(c.pcm, c.params, f);
            if (err >= 0) {
                dev->format = f;
                break;
            }
            refused = f;
        }
    }
    return err;
}

struct hw_step {
    int (*call)(hw_chain &);
    step_message failed;
};

// The hardware configuration, one step a row, in the order the device is asked.
constexpr hw_step HW_STEPS[] = {
    {[](hw_chain &c) { return snd_pcm_hw_params_any(c.pcm, c.params); }, msg::open_hw_any},
    {[](hw_chain &c) { return snd_pcm_hw_params_set_rate_resample(c.pcm, c.params, 1); },
     msg::open_resample},
    {[](hw_chain &c) { return snd_pcm_hw_params_set_access(c.pcm, c.params, c.access); },
     msg::open_access},
    {set_format, msg::open_format},
    {[](hw_chain &c) { return snd_pcm_hw_params_set_channels(c.pcm, c.params, 2); },
     msg::open_channels},
    {[](hw_chain &c) { return snd_pcm_hw_params_set_rate_near(c.pcm, c.params, &c.rate, nullptr); },
     msg::open_rate},
    {[](hw_chain &c) {
         // The count the device accepted replaces the one asked for, for the later opens too.
         unsigned periods = c.dev->period_count;
         const int err = snd_pcm_hw_params_set_periods_near(c.pcm, c.params, &periods, nullptr);
         if (err >= 0)
             c.dev->period_count = periods;
         return err;
     },
     msg::open_periods},
    {[](hw_chain &c) {
         int dir = 1;
         return snd_pcm_hw_params_set_buffer_time_near(c.pcm, c.params, &c.buffer_time, &dir);
     },
     msg::open_buffer_time},
    {[](hw_chain &c) { return snd_pcm_hw_params(c.pcm, c.params); }, msg::open_hw_params},
    {[](hw_chain &c) { return snd_pcm_hw_params_get_period_size(c.params, &c.period, nullptr); },
     msg::open_period_size},
};

// Runs a chain's steps in order: the first that fails is logged and its code returned.
template <typename Chain, typename Step, size_t N>
int run_chain(Chain &c, const Step (&steps)[N]) {
    for (const Step &s : steps) {
        const int err = s.call(c);
        if (err < 0) {
            log_error(s.failed, err);
            return err;
        }
    }
    return 0;
}

// The hardware configuration of an open PCM.
int configure_hw(const backend_config *cfg, output_device *dev, snd_pcm_t *pcm,
                 snd_pcm_stream_t stream, snd_pcm_access_t access, unsigned rate) {
    snd_pcm_hw_params_t *params;
    snd_pcm_hw_params_alloca(&params);
    hw_chain c{cfg, dev, pcm, params, stream, access, rate, cfg->buffer_time, 0};
    const int err = run_chain(c, HW_STEPS);
    if (err < 0)
        return err;
    dev->period_size = static_cast<int32_t>(c.period);
    return 0;
}

// What the steps of the software chain work on.
struct sw_chain {
    snd_pcm_t *pcm;
    snd_pcm_sw_params_t *params;
    snd_pcm_uframes_t boundary;
};

struct sw_step {
    int (*call)(sw_chain &);
    step_message failed;
};

// The software configuration of decoded playback. A stop threshold at the boundary keeps ALSA
// from stopping the stream on an underrun; silencing every played-out part of the ring makes
// an underrun play silence, not old audio. The start threshold at the boundary too: the output
// loop starts the stream itself once it has filled the ring. Left to ALSA's default, a
// read/write stream would start at its first frame instead, with one period queued; in
// loopback, where each period waits for a period of capture, the ring would then never hold
// more than that one period.
constexpr sw_step SW_STEPS[] = {
    {[](sw_chain &c) { return snd_pcm_sw_params_current(c.pcm, c.params); }, msg::swparams_current},
    {[](sw_chain &c) { return snd_pcm_sw_params_get_boundary(c.params, &c.boundary); },
     msg::swparams_boundary},
    {[](sw_chain &c) { return snd_pcm_sw_params_set_stop_threshold(c.pcm, c.params, c.boundary); },
     msg::swparams_stop},
    {[](sw_chain &c) { return snd_pcm_sw_params_set_start_threshold(c.pcm, c.params, c.boundary); },
     msg::swparams_start},
    {[](sw_chain &c) { return snd_pcm_sw_params_set_silence_threshold(c.pcm, c.params, 0); },
     msg::swparams_silence_threshold},
    {[](sw_chain &c) { return snd_pcm_sw_params_set_silence_size(c.pcm, c.params, c.boundary); },
     msg::swparams_silence_size},
    {[](sw_chain &c) { return snd_pcm_sw_params(c.pcm, c.params); }, msg::swparams_commit},
};

// The rate a configured PCM runs at. Everything derived from the output rate (the liveness
// interval, the effects resampler, silence and autostart in frames) must follow the device,
// not the request: a device offers one of its rates next to the one asked for.
unsigned granted_rate(snd_pcm_t *pcm, unsigned requested) {
    snd_pcm_hw_params_t *params;
    snd_pcm_hw_params_alloca(&params);
    unsigned granted = 0;
    int err = snd_pcm_hw_params_current(pcm, params);
    if (err >= 0)
        err = snd_pcm_hw_params_get_rate(params, &granted, nullptr);
    if (err < 0 || granted == 0) {
        log_error(msg::rate_granted, err < 0 ? err : -EINVAL);
        return requested;
    }
    return granted;
}

// A device that grants another rate than the one asked for gets the decode stream converted to
// it: played unconverted, the music would be off pitch and off speed (a 44,100 Hz track 8.8 %
// fast on a 48,000 Hz device). The resampler is made here, never in the loop; without one
// (no memory) the stream plays unconverted, as reported. Loopback plays the capture at the
// device's own rate and decoded playback (flag 0x1) is what is converted.
void setup_resampler(const backend_config *cfg, output_device *dev, unsigned requested) {
    if (dev->rate == requested || !(cfg->flags & FLAG_STREAM_PLAYBACK)) {
        track_resampler_close(dev->resampler);
        dev->resampling_reported[0] = dev->resampling_reported[1] = 0;
        return;
    }
    const auto period = static_cast<uint32_t>(dev->period_size);
    const int err = track_resampler_open(dev->resampler, requested, dev->rate, period);
    if (err != 0) {
        backend_log(msg::resampler_failed, requested, dev->rate, speex_resampler_strerror(err));
        dev->resampling_reported[0] = dev->resampling_reported[1] = 0;
        return;
    }
    if (dev->resampling_reported[0] == requested && dev->resampling_reported[1] == dev->rate)
        return;
    backend_log(msg::resampling, dev->rate, requested);
    dev->resampling_reported[0] = requested;
    dev->resampling_reported[1] = dev->rate;
}

}  // namespace

void pcm_format_report(output_device *dev) {
    // A muted open (a lost device tried again) reports nothing; its caller reports afterwards.
    if (dev->format == dev->format_reported || backend_log_muted())
        return;
    backend_log(msg::format_taken, snd_pcm_format_name(dev->format));
    dev->format_reported = dev->format;
}

void pcm_format_restart(const backend_config *cfg, output_device *dev) {
    dev->format = cfg->format;
    dev->format_reported = SND_PCM_FORMAT_UNKNOWN;
}

int pcm_test(const backend_config *cfg, decode_record *d) {
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, cfg->playback_device, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        log_error(msg::test_open, err);
        return err;
    }

    snd_pcm_hw_params_t *params;
    snd_pcm_hw_params_alloca(&params);
    bool probed = false;
    err = snd_pcm_hw_params_any(pcm, params);
    if (err < 0) {
        log_error(msg::test_hw_any, err);
    } else if ((err = snd_pcm_hw_params_set_rate_resample(pcm, params, 0)) < 0) {
        log_error(msg::test_resample, err);
    } else if (snd_pcm_hw_params_get_rate_max(params, &d->max_rate, nullptr) >= 0) {
        probed = true;
    }

    // The result is the probe's: a close that fails afterwards is reported, but it says
    // nothing about what the device can do, and the handle is gone either way.
    if (probed) {
        if (verbose)
            backend_log(msg::test_max_rate, static_cast<int>(d->max_rate));
        err = snd_pcm_close(pcm);
        if (err < 0)
            log_error(msg::test_close_after_probe, err);
        return 0;
    }
    err = snd_pcm_close(pcm);
    if (err < 0)
        log_error(msg::test_close_after_failure, err);
    return -1;
}

int pcm_swparams(snd_pcm_t *pcm) {
    snd_pcm_sw_params_t *params;
    snd_pcm_sw_params_alloca(&params);
    sw_chain c{pcm, params, 0};
    return run_chain(c, SW_STEPS);
}

int pcm_open_stream(const backend_config *cfg, output_device *dev, snd_pcm_t **slot,
                    snd_pcm_stream_t stream, const char *device, snd_pcm_access_t access,
                    unsigned rate) {
    if (*slot != nullptr)
        pcm_close(dev, slot, stream);
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, device, stream, 0);
    if (err < 0) {
        *slot = nullptr;
        log_error(msg::open_playback, err);
        return err;
    }
    *slot = pcm;

    err = configure_hw(cfg, dev, pcm, stream, access, rate);
    if (err < 0)
        return err;

    if (stream == SND_PCM_STREAM_PLAYBACK && (cfg->flags & FLAG_STREAM_PLAYBACK)) {
        err = pcm_swparams(pcm);
        if (err < 0)
            return err;
        open_iec958_control(cfg, dev);
    }
    if (verbose && alsa_output != nullptr)
        backend_log_dump(pcm);
    return 0;
}

int pcm_close(output_device *dev, snd_pcm_t **slot, snd_pcm_stream_t stream) {
    if (*slot == nullptr)
        return 0;
    // Only a PCM that has been set up can hold frames to play out. One whose configuration
    // failed (the memory-mapped attempt on a device without mmap, a refused format) has never
    // been set up, and one that has gone away has nothing left to play: the drain of either
    // could only fail, reporting a fault that is not there.
    const snd_pcm_state_t before = snd_pcm_state(*slot);
    int gone = before == SND_PCM_STATE_DISCONNECTED ? -ENODEV : 0;
    int err = 0;
    if (before != SND_PCM_STATE_OPEN && before != SND_PCM_STATE_SETUP && !gone) {
        err = snd_pcm_drain(*slot);
        // The device may go while its ring plays out: the caller learns of it as of any loss.
        if (err == -ENODEV || snd_pcm_state(*slot) == SND_PCM_STATE_DISCONNECTED)
            gone = -ENODEV;
    }
    if (err < 0)
        log_error(msg::close_drain, err);
    err = snd_pcm_close(*slot);
    if (err < 0)
        log_error(msg::close_close, err);
    *slot = nullptr;
    if (stream == SND_PCM_STREAM_PLAYBACK && dev->hctl != nullptr) {
        snd_hctl_close(dev->hctl);
        dev->iec958_elem = nullptr;
        dev->hctl = nullptr;
    }
    return gone;
}

int pcm_open(const backend_config *cfg, output_device *dev, decode_record *d,
             snd_pcm_stream_t stream) {
    if (stream == SND_PCM_STREAM_CAPTURE)
        return pcm_open_stream(cfg, dev, &dev->capture_pcm, stream, cfg->capture_device,
                               SND_PCM_ACCESS_RW_INTERLEAVED, dev->rate);

    // Without the lock the request cannot be read: the device stays at the rate it was asked
    // for last.
    unsigned rate = output_kept_rate(dev->requested_rate);
    if (fifo_lock_ok(fifo_lock_within(&d->fifo, FIFO_LOCK_BOUND_MS))) {
        rate = d->set_sample_rate;
        fifo_unlock(&d->fifo);
    }
    const pcm_rate_request request = output_rate_request(rate, dev->requested_rate);
    if (request.kind == pcm_rate_request::unset)
        backend_log(msg::rate_invalid);
    else if (request.kind == pcm_rate_request::out_of_range)
        // No device has such a rate: the output stays at the rate it was asked for last.
        backend_log(msg::rate_out_of_range, rate, request.rate);
    rate = request.rate;

    int err = pcm_open_stream(cfg, dev, &dev->playback_pcm, stream, cfg->playback_device,
                              SND_PCM_ACCESS_MMAP_INTERLEAVED, rate);
    dev->use_mmap = 1;
    if (err < 0) {
        err = pcm_open_stream(cfg, dev, &dev->playback_pcm, stream, cfg->playback_device,
                              SND_PCM_ACCESS_RW_INTERLEAVED, rate);
        dev->use_mmap = 0;
        if (err < 0)
            return err;
    }
    dev->requested_rate = rate;
    dev->rate = granted_rate(dev->playback_pcm, rate);
    setup_resampler(cfg, dev, rate);
    // The effects are resampled to what the device really plays.
    if (cfg->flags & FLAG_STREAM_EFFECTS)
        effects_resampler_init(dev->effects, dev->rate);
    dev->kernels = sample_kernels(sample_layout_for(dev->format));
    pcm_format_report(dev);
    return 0;
}
