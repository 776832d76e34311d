// SPDX-License-Identifier: MIT
#pragma once
// Opening, configuring and closing the backend's ALSA devices.

#include "audio/decode/decode_priv.h"
#include "backend.h"

// The highest rate any device can be asked for: a request above it (or 0) names no rate a
// device could have, and is not acted on.
constexpr uint32_t PCM_RATE_MAX = 768000;

bool pcm_rate_acceptable(uint32_t rate);

// What a value of set_sample_rate asks of the playback device on `dev`: every reader of the
// request (the open, the reopen decision) goes by this one reading of it.
struct pcm_rate_request {
    enum kind_t {
        asked,         // a rate a device can have: `rate` is it
        unset,         // 0: `rate` is 44,100 Hz
        out_of_range,  // no device has it: `rate` is the one asked for last (44,100 Hz before any)
    };
    kind_t kind;
    uint32_t rate;  // what an open at this request opens at
};
pcm_rate_request pcm_rate_requested(const output_device *dev, uint32_t set_sample_rate);

// Whether the request is acted on by a reopen: a rate a device can have, other than the one
// the playback was last opened for.
bool pcm_rate_changes(const output_device *dev, uint32_t set_sample_rate);

// Logs the format the playback device took, once: again only when a later open takes another,
// or after pcm_format_restart. Nothing while the log is muted, so that a muted open's format
// is reported by the next call.
void pcm_format_report(output_device *dev);

// The next playback open goes through the chain of formats from its head again (what -s asked
// for), and reports the format it takes: for a device that came back after a loss, which may be
// another device.
void pcm_format_restart(const backend_config *cfg, output_device *dev);

// Probes the playback device once, writing its highest rate into d->max_rate.
int pcm_test(const backend_config *cfg, decode_record *d);
// Opens the stream on `dev` as `cfg` asks: the playback PCM at the rate the player asks for in
// the record `d` (mmap access, else read/write), or the capture PCM at the playback's rate.
int pcm_open(const backend_config *cfg, output_device *dev, decode_record *d,
             snd_pcm_stream_t stream);
// Drains (when there is something to play out) and closes the PCM in the slot, and for the
// playback stream the control handle. The slot is empty afterwards, whatever failed. Returns
// -ENODEV when the device was found gone, before the drain or in it; otherwise 0.
int pcm_close(output_device *dev, snd_pcm_t **slot, snd_pcm_stream_t stream);
// Opens `device` for `stream` into the slot (closing what it held first) and configures it:
// the hardware parameters with `access` at `rate`, and for decoded playback the software
// parameters and the IEC958 status control. Its messages name it "_pcm_open".
int pcm_open_stream(const backend_config *cfg, output_device *dev, snd_pcm_t **slot,
                    snd_pcm_stream_t stream, const char *device, snd_pcm_access_t access,
                    unsigned rate);
// The software parameters of decoded playback; its messages name it "_pcm_swparams".
int pcm_swparams(snd_pcm_t *pcm);
