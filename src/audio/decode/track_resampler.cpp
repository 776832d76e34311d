// SPDX-License-Identifier: MIT
#include "track_resampler.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "decode_priv.h"

namespace {

// Resamples interleaved stereo float frames with one mono Speex state a channel and hands the
// result out as 32-bit words. A pass asks how many input frames are wanted, writes them at the
// input pointer, reports them as added, then runs and reads the words. Input that a run does not
// consume moves to the front of the buffer, and the pending count carries it into the next pass.
// The whole-track function shares none of this: it makes and destroys its own state.
constexpr uint32_t CHANNELS = 2;
constexpr float TO_FLOAT = 1.0f / 2147483648.0f;
constexpr float TO_WORD = 2147483648.0f;

// Input frames that `out_frames` frames of output take at the ratio in_rate / out_rate,
// rounded up.
uint64_t input_for(const track_resampler &r, uint32_t out_frames) {
    // 1024 frames out at 44100 to 48000 need 940.8 frames in, so 941. The product is taken in 64
    // bits because it can pass 32; out_rate must not be zero.
    return (static_cast<uint64_t>(out_frames) * r.in_rate + r.out_rate - 1) / r.out_rate;
}

}  // namespace

int track_resampler_open(track_resampler &r, uint32_t in_rate, uint32_t out_rate,
                         uint32_t max_out_frames, int quality) {
    // This frees what an earlier open left, so r must be value-initialized or already opened, and
    // a failed open leaves it closed.
    track_resampler_close(r);
    if (in_rate == 0 || out_rate == 0 || max_out_frames == 0)
        return RESAMPLER_ERR_INVALID_ARG;
    // The handle is bound by reference so that a state already made sits in r, where close finds
    // it if the second init fails.
    for (SpeexResamplerState *&channel : r.speex) {
        int err = RESAMPLER_ERR_SUCCESS;
        channel = speex_resampler_init(1, in_rate, out_rate, quality, &err);
        if (channel == nullptr) {
            track_resampler_close(r);
            return err != RESAMPLER_ERR_SUCCESS ? err : RESAMPLER_ERR_ALLOC_FAILED;
        }
        // A stride of two makes each mono state step over the other channel's samples in the
        // shared buffers.
        speex_resampler_set_input_stride(channel, CHANNELS);
        speex_resampler_set_output_stride(channel, CHANNELS);
    }
    // input_for reads both rates from r, so they are set before the sizes are computed.
    r.in_rate = in_rate;
    r.out_rate = out_rate;
    // The input of a whole pass, the margin, and what a pass may leave waiting (the margin and
    // a frame of rounding).
    const uint64_t in_frames = input_for(r, max_out_frames) + 2 * TRACK_RESAMPLER_MARGIN + 2;
    r.in_capacity = static_cast<uint32_t>(in_frames);
    r.out_capacity = max_out_frames;
    r.in = static_cast<float *>(calloc(in_frames * CHANNELS, sizeof(float)));
    r.out =
        static_cast<float *>(calloc(static_cast<size_t>(max_out_frames) * CHANNELS, sizeof(float)));
    r.words = static_cast<int32_t *>(
        calloc(static_cast<size_t>(max_out_frames) * CHANNELS, sizeof(int32_t)));
    if (r.in == nullptr || r.out == nullptr || r.words == nullptr) {
        track_resampler_close(r);
        return RESAMPLER_ERR_ALLOC_FAILED;
    }
    // A fresh stream starts with the resampler's history zero: its first frames of output are
    // the silence before the first input frame, as long as its latency. Skipping them instead
    // (speex_resampler_skip_zeros) would make a stream's first pass ask for that much more
    // input than every later one.
    return 0;
}

void track_resampler_close(track_resampler &r) {
    for (SpeexResamplerState *channel : r.speex)
        if (channel != nullptr)
            speex_resampler_destroy(channel);
    free(r.in);
    free(r.out);
    free(r.words);
    // Clearing the pointers and counts makes a second close harmless and marks r inactive.
    r = track_resampler{};
}

bool track_resampler_active(const track_resampler &r) {
    // One handle answers for both, since open closes everything when either fails.
    return r.speex[0] != nullptr;
}

void track_resampler_reset(track_resampler &r) {
    if (!track_resampler_active(r))
        return;
    for (SpeexResamplerState *channel : r.speex)
        speex_resampler_reset_mem(channel);
    r.pending = 0;
}

uint32_t track_resampler_input_wanted(const track_resampler &r, uint32_t out_frames) {
    const uint64_t target = input_for(r, out_frames) + TRACK_RESAMPLER_MARGIN;
    if (target <= r.pending)
        return 0;
    // The cap keeps the request within the room behind the pending frames, even for more output
    // than open was sized for.
    return static_cast<uint32_t>(std::min<uint64_t>(target - r.pending, r.in_capacity - r.pending));
}

float *track_resampler_input(track_resampler &r) {
    // The pointer moves with the pending count, so it has to be fetched again after each added or
    // run.
    return r.in + static_cast<size_t>(r.pending) * CHANNELS;
}

void track_resampler_added(track_resampler &r, uint32_t frames) {
    r.pending = std::min(r.pending + frames, r.in_capacity);
}

uint32_t track_resampler_run(track_resampler &r, uint32_t out_frames) {
    if (!track_resampler_active(r))
        return 0;
    spx_uint32_t in_len = r.pending;
    spx_uint32_t out_len = std::min(out_frames, r.out_capacity);
    // Both channels take and give the same counts: they run at the same ratio from the same
    // state.
    for (uint32_t c = 0; c < CHANNELS; ++c) {
        // Speex overwrites both lengths with the frames consumed and produced, so each channel
        // needs them set afresh.
        in_len = r.pending;
        out_len = std::min(out_frames, r.out_capacity);
        speex_resampler_process_float(r.speex[c], 0, r.in + c, &in_len, r.out + c, &out_len);
    }
    // With 1000 frames pending and 941 consumed, the last 59 move to the front; the ranges can
    // overlap, hence memmove.
    const uint32_t left = r.pending - in_len;
    if (left > 0)
        memmove(r.in, r.in + static_cast<size_t>(in_len) * CHANNELS,
                static_cast<size_t>(left) * CHANNELS * sizeof(float));
    r.pending = left;
    track_float_to_words(r.out, out_len * CHANNELS, r.words);
    return out_len;
}

const int32_t *track_resampler_output(const track_resampler &r) {
    return r.words;
}

uint32_t track_resampler_held_frames(const track_resampler &r) {
    if (!track_resampler_active(r))
        return 0;
    // The latency counts input frames, the same unit as pending, so the two add up.
    return r.pending + static_cast<uint32_t>(speex_resampler_get_input_latency(r.speex[0]));
}

void track_frames_to_float(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                           float *out) {
    for (uint32_t i = 0; i < frames; ++i) {
        int32_t l, r;
        memcpy(&l, in + 8 * static_cast<size_t>(i), 4);
        memcpy(&r, in + 8 * static_cast<size_t>(i) + 4, 4);
        // The gain is 16.16 fixed point: a word of 0x40000000 at gain 0x8000 becomes 0x20000000,
        // which scales to 0.25.
        out[2 * i] = static_cast<float>(fixed_mul(l, lgain)) * TO_FLOAT;
        out[2 * i + 1] = static_cast<float>(fixed_mul(r, rgain)) * TO_FLOAT;
    }
}

void track_float_to_words(const float *in, uint32_t samples, int32_t *out) {
    for (uint32_t i = 0; i < samples; ++i) {
        // Full scale is 2^31, one above INT32_MAX, so the limits are tested before lrintf and its
        // cast.
        const float v = in[i] * TO_WORD;
        if (isnan(v))  // no sample value; silence is the safe one
            out[i] = 0;
        else if (v >= TO_WORD)
            out[i] = INT32_MAX;
        else if (v <= -TO_WORD)
            out[i] = INT32_MIN;
        else
            out[i] = static_cast<int32_t>(lrintf(v));
    }
}

long track_resample_whole(uint32_t in_rate, uint32_t out_rate, const int32_t *in, uint32_t frames,
                          int32_t *out, uint32_t out_capacity) {
    int err = RESAMPLER_ERR_SUCCESS;
    SpeexResamplerState *st =
        speex_resampler_init(CHANNELS, in_rate, out_rate, TRACK_RESAMPLER_QUALITY, &err);
    if (st == nullptr)
        return -1;
    // The extra element keeps the size above zero, where calloc may return null and look like a
    // failure.
    float *fin = static_cast<float *>(calloc(static_cast<size_t>(frames) * CHANNELS + 1, 4));
    float *fout = static_cast<float *>(calloc(static_cast<size_t>(out_capacity) * CHANNELS + 1, 4));
    long made = -1;
    if (fin != nullptr && fout != nullptr) {
        // 0x10000 is unity gain, so the words pass through unchanged before scaling.
        track_frames_to_float(reinterpret_cast<const uint8_t *>(in), frames, 0x10000, 0x10000, fin);
        spx_uint32_t in_len = frames;
        spx_uint32_t out_len = out_capacity;
        speex_resampler_process_interleaved_float(st, fin, &in_len, fout, &out_len);
        track_float_to_words(fout, out_len * CHANNELS, out);
        made = static_cast<long>(out_len);
    }
    free(fin);
    free(fout);
    speex_resampler_destroy(st);
    return made;
}
