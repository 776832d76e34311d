// SPDX-License-Identifier: MIT
#pragma once
// Opening, configuring and closing the backend's ALSA devices.

#include "audio/decode/decode_priv.h"
#include "backend.h"
#include "output_request.h"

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
