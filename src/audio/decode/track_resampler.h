// SPDX-License-Identifier: MIT
#pragma once
// Rate conversion of the decoded stream, for a device that does not offer the track's rate.
//
// The fill works in the track's time as always (gains, fade, silence, skip, start points and
// elapsed_samples count track frames); what it produces, the gains' 32-bit products, goes in
// here as floats, and what comes out at the device's rate goes to the device's format. The
// conversion is speexdsp's, through its float interface: its 16-bit interface would keep only
// the top 16 bits of every sample, which would make 24- and 32-bit output as coarse as 16-bit
// output. A float keeps 24 significant bits, as much as S24 output holds and more than the
// resampler's own noise floor at the quality used.
//
// Everything is allocated by track_resampler_open, at the device's open; the calls made for a
// pass allocate nothing and take no lock.

#include <stdint.h>

#include <speex/speex_resampler.h>

// The resampler's quality (speexdsp's 0 to 10). At 5 a 1 kHz tone comes out with its distortion
// and noise 112 dB below it (16-bit output itself holds 98 dB), for half the time of quality 8
// (124 dB); a 32-bit ARM device pays for every period. bench/resample_bench.cpp measures each.
constexpr int TRACK_RESAMPLER_QUALITY = 5;

// Frames of input held beyond what the next output needs, so that a pass usually needs one
// fill of the input rather than two.
constexpr uint32_t TRACK_RESAMPLER_MARGIN = 4;

struct track_resampler {
    // One resampler per channel, over the interleaved frames: speexdsp's reset of a resampler
    // of several channels (1.2.1) clears the history of the first channel only, and a reset
    // stream would start with the end of the last one on the right. Per channel the output is
    // the same as a two-channel resampler's, bit for bit.
    SpeexResamplerState *speex[2] = {nullptr, nullptr};
    uint32_t in_rate = 0;   // the track's
    uint32_t out_rate = 0;  // the device's
    float *in = nullptr;    // interleaved stereo input frames, `pending` of them waiting
    uint32_t in_capacity = 0;
    uint32_t pending = 0;
    float *out = nullptr;  // one pass of output
    int32_t *words = nullptr;
    uint32_t out_capacity = 0;
};

// Makes `r` convert `in_rate` to `out_rate` in passes of up to `max_out_frames` frames,
// replacing whatever it converted before; another quality than the backend's only for
// measurements. 0, or speexdsp's error code (RESAMPLER_ERR_*), with `r` then closed.
int track_resampler_open(track_resampler &r, uint32_t in_rate, uint32_t out_rate,
                         uint32_t max_out_frames, int quality = TRACK_RESAMPLER_QUALITY);
void track_resampler_close(track_resampler &r);
bool track_resampler_active(const track_resampler &r);

// Forgets the input waiting and the resampler's history: the next frame given is converted as
// the first of a stream.
void track_resampler_reset(track_resampler &r);

// How many input frames to add (at track_resampler_input) before `out_frames` frames of output
// are asked for; at most what the input buffer has room for.
uint32_t track_resampler_input_wanted(const track_resampler &r, uint32_t out_frames);
float *track_resampler_input(track_resampler &r);
void track_resampler_added(track_resampler &r, uint32_t frames);

// Converts what the input allows, up to `out_frames` (at most the capacity) frames, as 32-bit
// stereo frames at track_resampler_output; returns the frames made. Input taken is gone from
// the buffer; what is left waits for the next call.
uint32_t track_resampler_run(track_resampler &r, uint32_t out_frames);
const int32_t *track_resampler_output(const track_resampler &r);

// Input frames given that have not been played out of the resampler yet: those waiting and the
// resampler's own latency, in track frames.
uint32_t track_resampler_held_frames(const track_resampler &r);

// The gains' products of `frames` decode frames at `in` (signed 32-bit left, right), as floats
// at full scale 1.0: fixed_mul(sample, gain) / 2^31.
void track_frames_to_float(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                           float *out);
// Floats at full scale 1.0 back to signed 32-bit samples: times 2^31, rounded to the nearest
// (ties to even), clamped to the 32-bit range.
void track_float_to_words(const float *in, uint32_t samples, int32_t *out);

// The expected output of a whole stream, for tests and tools: `frames` decode frames at
// `in` (played at unity gain from a fresh resampler), converted from `in_rate` to `out_rate`
// in one speexdsp call at TRACK_RESAMPLER_QUALITY, as 32-bit stereo frames into `out` (room
// for `out_capacity` frames). The backend's output is these frames in the device's format
// (convert_frames at unity gain), after the zeros the device played before the track. Returns
// the frames written, or -1 when no resampler could be made.
long track_resample_whole(uint32_t in_rate, uint32_t out_rate, const int32_t *in, uint32_t frames,
                          int32_t *out, uint32_t out_capacity);
