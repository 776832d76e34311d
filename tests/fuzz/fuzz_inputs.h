// SPDX-License-Identifier: MIT
#pragma once
// The inputs of the fuzz targets: each starts with a fixed record of 32-bit words (shorter
// inputs leave the rest zero) and may go on with free bytes. The seed writer builds its
// seeds from the same records, so a seed means what it says to the target.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "audio/decode/decode_priv.h"

namespace fuzz {

// The words of a FIFO control block besides its mutex and condition variable.
struct fifo_words {
    uint32_t lock;
    uint32_t rptr;
    uint32_t wptr;
    uint32_t size;
};

// Every word of the shared record besides the two FIFOs' mutexes and condition variables and
// the player's own words.
struct record_words {
    fifo_words fifo;
    uint32_t running;
    uint32_t decode_state;
    uint32_t lgain;
    uint32_t rgain;
    uint32_t capture_lgain;
    uint32_t capture_rgain;
    uint32_t set_sample_rate;
    uint32_t output_threshold;
    uint32_t played_samples;
    uint32_t played_timestamp;
    uint32_t check_start_point;
    uint32_t start_point;
    uint32_t track_copyright;
    uint32_t track_sample_rate;
    uint32_t elapsed_samples;
    uint32_t num_tracks_started;
    uint32_t skip_ahead_bytes;
    uint32_t add_silence_ms;
    uint32_t start_at_ms;
    fifo_words effect_fifo;
    uint32_t effect_gain;
    uint32_t max_rate;
    uint32_t samples_until_fade;
    uint32_t transition_period;
    uint32_t transition_sample_rate;
    uint32_t transition_gain;
    uint32_t transition_gain_step;
    uint32_t transition_sample_step;
    uint32_t transition_samples_in_step;
};

// The words of a record as the backend finds it after the player's initialisation: both FIFOs
// empty at their full sizes, unit gains, 44,100 Hz.
inline record_words initial_record() {
    record_words r{};
    r.fifo.size = DECODE_FIFO_BYTES;
    r.effect_fifo.size = EFFECT_FIFO_BYTES;
    r.lgain = r.rgain = r.capture_lgain = r.capture_rgain = r.effect_gain = FIXED_ONE;
    r.set_sample_rate = r.track_sample_rate = DEFAULT_RATE;
    return r;
}

inline void store(fifo *f, const fifo_words &w) {
    f->lock = static_cast<int32_t>(w.lock);
    f->rptr = w.rptr;
    f->wptr = w.wptr;
    f->size = w.size;
}

// Writes the words into `d`, whose FIFOs' mutexes and condition variables stay as they are.
inline void store(decode_record *d, const record_words &w) {
    store(&d->fifo, w.fifo);
    store(&d->effect_fifo, w.effect_fifo);
    d->running = w.running;
    d->decode_state = w.decode_state;
    d->lgain = static_cast<int32_t>(w.lgain);
    d->rgain = static_cast<int32_t>(w.rgain);
    d->capture_lgain = static_cast<int32_t>(w.capture_lgain);
    d->capture_rgain = static_cast<int32_t>(w.capture_rgain);
    d->set_sample_rate = w.set_sample_rate;
    d->output_threshold = w.output_threshold;
    d->played_samples = w.played_samples;
    d->played_timestamp = static_cast<int32_t>(w.played_timestamp);
    d->check_start_point = w.check_start_point;
    d->start_point = w.start_point;
    d->track_copyright = w.track_copyright;
    d->track_sample_rate = w.track_sample_rate;
    d->elapsed_samples = static_cast<int32_t>(w.elapsed_samples);
    d->num_tracks_started = static_cast<int32_t>(w.num_tracks_started);
    d->skip_ahead_bytes = w.skip_ahead_bytes;
    d->add_silence_ms = static_cast<int32_t>(w.add_silence_ms);
    d->start_at_ms = w.start_at_ms;
    d->effect_gain = static_cast<int32_t>(w.effect_gain);
    d->max_rate = w.max_rate;
    d->samples_until_fade = w.samples_until_fade;
    d->transition_period = w.transition_period;
    d->transition_sample_rate = w.transition_sample_rate;
    d->transition_gain = static_cast<int32_t>(w.transition_gain);
    d->transition_gain_step = static_cast<int32_t>(w.transition_gain_step);
    d->transition_sample_step = w.transition_sample_step;
    d->transition_samples_in_step = w.transition_samples_in_step;
}

inline fifo_words load(const fifo *f) {
    return {static_cast<uint32_t>(f->lock), f->rptr, f->wptr, f->size};
}

// The words of `d` as store() writes them, for a target to compare with what it expects.
inline record_words load(const decode_record *d) {
    record_words w;
    w.fifo = load(&d->fifo);
    w.effect_fifo = load(&d->effect_fifo);
    w.running = d->running;
    w.decode_state = d->decode_state;
    w.lgain = static_cast<uint32_t>(d->lgain);
    w.rgain = static_cast<uint32_t>(d->rgain);
    w.capture_lgain = static_cast<uint32_t>(d->capture_lgain);
    w.capture_rgain = static_cast<uint32_t>(d->capture_rgain);
    w.set_sample_rate = d->set_sample_rate;
    w.output_threshold = d->output_threshold;
    w.played_samples = d->played_samples;
    w.played_timestamp = static_cast<uint32_t>(d->played_timestamp);
    w.check_start_point = d->check_start_point;
    w.start_point = d->start_point;
    w.track_copyright = d->track_copyright;
    w.track_sample_rate = d->track_sample_rate;
    w.elapsed_samples = static_cast<uint32_t>(d->elapsed_samples);
    w.num_tracks_started = static_cast<uint32_t>(d->num_tracks_started);
    w.skip_ahead_bytes = d->skip_ahead_bytes;
    w.add_silence_ms = static_cast<uint32_t>(d->add_silence_ms);
    w.start_at_ms = d->start_at_ms;
    w.effect_gain = static_cast<uint32_t>(d->effect_gain);
    w.max_rate = d->max_rate;
    w.samples_until_fade = d->samples_until_fade;
    w.transition_period = d->transition_period;
    w.transition_sample_rate = d->transition_sample_rate;
    w.transition_gain = static_cast<uint32_t>(d->transition_gain);
    w.transition_gain_step = static_cast<uint32_t>(d->transition_gain_step);
    w.transition_sample_step = d->transition_sample_step;
    w.transition_samples_in_step = d->transition_samples_in_step;
    return w;
}

// The frames of a pass (or a period, a capture read, a mixing call) from an input word: up to
// 4,096, as most devices' periods are, or, when the word's top four bits are all set, up to
// the 65,536 that the card grants, so that the longest periods are reached without making
// every input slow.
constexpr uint32_t SHORT_PASS_FRAMES = 4096;
constexpr uint32_t LONG_PASS_FRAMES = 65536;
constexpr uint32_t pass_frames(uint32_t word) {
    return word >> 28 == 0xF ? word % (LONG_PASS_FRAMES + 1) : word % (SHORT_PASS_FRAMES + 1);
}

// A word that pass_frames reads as `frames` (up to LONG_PASS_FRAMES), for the seeds.
constexpr uint32_t long_pass_word(uint32_t frames) {
    constexpr uint32_t base = 0xF0000000u;
    return base +
           (frames + LONG_PASS_FRAMES + 1 - base % (LONG_PASS_FRAMES + 1)) % (LONG_PASS_FRAMES + 1);
}
static_assert(pass_frames(long_pass_word(LONG_PASS_FRAMES)) == LONG_PASS_FRAMES);
static_assert(pass_frames(long_pass_word(4097)) == 4097);

// One pass of the playback fill: its frames, the period's frames still to produce, the clock
// and the device delay.
struct fill_pass {
    uint32_t frames;
    uint32_t remaining;
    uint32_t now_ms;
    uint32_t delay;
};

constexpr size_t FILL_PASSES = 6;

// The playback fill: the record, the device (layout 0..3, rate, period size and count), then
// up to FILL_PASSES passes, the rate the device was asked for when it granted `rate` instead
// (playing it unconverted; 0: the one granted), the digital output's channel-status bytes 0
// to 3 before the first track start, and what the output loop holds beside the device (see
// OUTPUT_* below). Free bytes after it are the decode storage's contents at the read offset.
struct fill_input {
    record_words record;
    uint32_t layout;
    uint32_t rate;
    uint32_t period_size;
    uint32_t period_count;
    uint32_t passes;
    fill_pass pass[FILL_PASSES];
    uint32_t requested_rate;
    uint32_t iec958_status;
    uint32_t output;
};

// The bits of fill_input::output: the backend was given a capture device; a capture is held
// (open, or lost and tried again); which rate word the record starts with (OUTPUT_WORD_*: the
// record's own, or one of the values at the edges of the rules); and, when all of the top
// OUTPUT_OPEN bits are set, a real playback open on the simulated card after the passes.
constexpr uint32_t OUTPUT_CAPTURE_DEVICE = 0x1;
constexpr uint32_t OUTPUT_CAPTURE_HELD = 0x2;
constexpr uint32_t OUTPUT_WORD_SHIFT = 2;
constexpr uint32_t OUTPUT_WORD_MASK = 0x7;
constexpr uint32_t OUTPUT_OPEN = 0xFC000000u;
enum output_word : uint32_t {
    OUTPUT_WORD_OWN,
    OUTPUT_WORD_ZERO,
    OUTPUT_WORD_ONE,
    OUTPUT_WORD_GRANTED,
    OUTPUT_WORD_REQUESTED,
    OUTPUT_WORD_ALL_ONES,
    OUTPUT_WORD_HIGHEST,
    OUTPUT_WORD_ABOVE_HIGHEST,
};

constexpr size_t TRANSITION_CHUNKS = 12;

// The fade: the record, the chunk gains, then the frame counts of up to TRANSITION_CHUNKS
// chunks, each stepping the fade on.
struct transition_input {
    record_words record;
    uint32_t lgain;
    uint32_t rgain;
    uint32_t chunks;
    uint32_t count[TRANSITION_CHUNKS];
};

constexpr size_t EFFECTS_CALLS = 4;
constexpr uint32_t EFFECTS_RESAMPLER_READY = 0x100;

// The effects mixer: the record, the output layout (its low byte; EFFECTS_RESAMPLER_READY
// when the open made the effect resampler ready for the rate), the rate (an index into the
// rates the target knows, or any rate), then the frames of up to EFFECTS_CALLS calls. Free
// bytes after it are the effect storage's contents at the read offset.
struct effects_input {
    record_words record;
    uint32_t layout;
    uint32_t rate;
    uint32_t calls;
    uint32_t frames[EFFECTS_CALLS];
};

// The capture copy: the record (its capture gains), the frames captured; free bytes after it
// are the captured samples.
struct capture_input {
    record_words record;
    uint32_t frames;
};

// The FIFO functions: a control block, then one operation a byte (see fifo_fuzz.cpp) with its
// argument words in the free bytes.
struct fifo_input {
    fifo_words block;
    uint32_t timeout_ms;
    uint32_t now_usec;
};

// The record at the start of `data`, zero where the input is shorter; `tail` is what follows.
template <typename Input>
Input read_input(const uint8_t *data, size_t size, const uint8_t **tail, size_t *tail_bytes) {
    Input in;
    memset(&in, 0, sizeof in);
    const size_t n = size < sizeof in ? size : sizeof in;
    memcpy(&in, data, n);
    *tail = data + n;
    *tail_bytes = size - n;
    return in;
}

}  // namespace fuzz
