// SPDX-License-Identifier: MIT
#pragma once
// Opening, configuring and closing the backend's ALSA devices.

#include "backend.h"

// The highest rate any device can be asked for: a request above it (or 0) names no rate a
// device could have, and is not acted on.
constexpr uint32_t PCM_RATE_MAX = 768000;

bool pcm_rate_acceptable(uint32_t rate);

// Logs the format the playback device took, once: again only when a later open takes another,
// or after pcm_format_restart. Nothing while the log is muted, so that a muted open's format
// is reported by the next call.
void pcm_format_report(decode_alsa_state *st);

// The next playback open goes through the chain of formats from its head again (what -s asked
// for), and reports the format it takes: for a device that came back after a loss, which may be
// another device.
void pcm_format_restart(decode_alsa_state *st);

int pcm_test(decode_alsa_state *st);
int pcm_open(decode_alsa_state *st, int stream);
// Drains (when there is something to play out) and closes the PCM in the slot, and for the
// playback stream the control handle. The slot is empty afterwards, whatever failed. Returns
// -ENODEV when the device was found gone, before the drain or in it; otherwise 0.
int pcm_close(decode_alsa_state *st, snd_pcm_t **slot, int stream);
int _pcm_open(decode_alsa_state *st, snd_pcm_t **slot, int stream, const char *device,
              snd_pcm_access_t access, unsigned rate);
int _pcm_swparams(snd_pcm_t **slot);
