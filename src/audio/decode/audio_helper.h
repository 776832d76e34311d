// SPDX-License-Identifier: MIT
#pragma once
// Helpers shared by the player and the backend: region initialisation, the track-boundary
// check, and the sound-effect resampler and mixer.

#include <stdint.h>

#include <speex/speex_resampler.h>

#include "../messages.h"
#include "decode_priv.h"
#include "sample_kernels.h"
#include "sample_layout.h"

// The view of the region at `region`: its record and the storage of both FIFOs.
region_view decode_region_view(void *region);

// Player side: zeroes the record of the region at `region`, sets set_sample_rate to 44,100
// and initialises both FIFOs. 0, or the first nonzero result of the FIFO initialisations.
int decode_init_buffers(void *region, int shared);

// True once playback has passed the pending track boundary of the record `d` (whose decode FIFO
// lock must be held), after restarting elapsed_samples for the new track; worked out from a
// copy `v` of its decode FIFO's offsets that the caller took under the lock and works from.
bool decode_check_start_point(decode_record *d, const fifo_view &v);
// What a track start does to `d` (the lock held): elapsed_samples restarts from the frames of
// the new track already read (from start_point to v's read offset), the report is marked
// stale, the boundary cleared and num_tracks_started counted up.
void decode_start_track(decode_record *d, const fifo_view &v);

// Effect samples one batch may put into the mixer's scratch.
constexpr uint32_t EFFECT_SCRATCH_SAMPLES = 88200;

// What the effects mixer keeps from one call to the next: its resampler (44,100 Hz mono in,
// created when a device opens at another rate), the output rate it is ready for, the
// once-only reports, and the scratch a batch is resampled into. The device owns one; it lives
// in the backend's static object, so that locking the process's memory locks the scratch
// too and no batch faults a page of it in on the way.
struct effects_mixer {
    SpeexResamplerState *resampler = nullptr;
    // The output rate `resampler` is ready for, or 0 when there is none fit for use (never
    // created, or its last creation or retune failed).
    uint32_t resampler_rate = 0;
    // Each error is reported once, until the condition has cleared.
    bool effect_fifo_reported = false;
    bool resampler_reported = false;
    int16_t scratch[EFFECT_SCRATCH_SAMPLES] = {};
};

// Makes mixer's resampler convert 44,100 Hz to `rate` (creating it if need be); does nothing
// at 44,100 Hz. The device open calls it, never the mixer. A failed creation or retune is
// reported once (until one succeeds); the mixer then drops the effects at that rate until the
// next open.
void effects_resampler_init(effects_mixer &mixer, uint32_t rate);

// Where these helpers report errors: a logger taking a message of the table (audio/messages.h)
// and the arguments of its format, such as the backend's backend_log_message. Null (the
// default) sends the messages to the system log directly.
using decode_log_fn = void (*)(int id, ...);
extern decode_log_fn decode_log_hook;

// Mixes effect samples from the effect FIFO of `region` (its record's, with the record's
// effect gain) into `frames` frames of `layout` at `buffer`, through the mix kernel of
// `kernels` (the set bound for `layout`, as the device holds it); sample_layout::none
// mixes nothing. At a rate other than 44,100 Hz the samples go through mixer's resampler, as
// effects_resampler_init left it: the mixer neither creates nor retunes it. An
// effect FIFO whose size or offsets are not sane is left alone and reported once; one whose
// lock cannot be had is left alone too, and the rest of the call gets no effects. When no
// resampler is ready for `rate`, the samples due in this call are dropped. Not reentrant on one
// mixer: every call works in its scratch.
void decode_mix_effects(effects_mixer &mixer, const region_view &region, uint8_t *buffer,
                        uint32_t frames, sample_layout layout, const sample_kernel_set &kernels,
                        uint32_t rate);
