// SPDX-License-Identifier: MIT
// The playback fill on arbitrary contents of every word of the shared record and of both FIFO
// control blocks, for a few passes in a row on the same record (so that silence, skips,
// autostart, track boundaries and the fade carry over from one pass to the next), into output
// buffers of exactly the pass's frames, from a decode storage guarded on both sides. What the
// device answered comes from the input too: the rate it granted (and the one it was asked for
// when it plays another unconverted), its period size and count, the delay of each period.
//
// The conversion kernels are first run by themselves on the free bytes, at any alignment, in
// every variant the build has and the processor runs, and compared with a plain reference of
// the 16.16 rule; the fill then uses the variant chosen for the processor.
//
// Beside the sanitizers' own findings each pass is compared with a reference worked out from
// the fill's rules alone (fade_reference.h for the fade): the bytes it wrote (silence while
// not running or for a broken control block, the requested silence, the frames after a skip
// at the chunk's gains, the fade ending at a track boundary, a pass stopping with silence at
// the boundary of a track that needs the device reopened, silence for an underrun) and every
// word of the record afterwards (the read offset, elapsed_samples, the state bits, the
// requests counted down, the progress report, the fade's words, the track start and the rate
// it requests), and whether the pass reports a track start. After each one the digital output
// is set as the backend sets it, on the simulated card's IEC958 control: the copyright bit of
// channel-status byte 0 from the track's flag, the pre-emphasis cleared, every other byte as it
// was (the input chooses bytes 0 to 3 beforehand). Each pass runs twice from the
// same record into buffers prefilled with two different patterns, so that a byte the fill
// leaves unwritten shows. A block that was not sane is left exactly as it was.
//
// The record each pass leaves then goes to what the output loop reads of it (its rate word,
// which the input may start at a value at the edge of the rules, and its loopback bit), with a
// capture device or none, a capture held or not, and the playback opened for the device's rate
// or the one it was asked for: the reopen decision and the rate a playback open asks for are
// compared with reopen_reference.h. For a few inputs a real playback open on the simulated card
// follows the passes, and the rate it asked the card for and the one the card granted are
// checked against the reference and the card's rates.
//
// Nothing is carried from one input to the next: the storage holds the input's free bytes at
// the read offset and zeros elsewhere, the fill's memory and the clock start afresh, the
// kernel variant is the chosen one again (tests/fuzz/order_check.sh shows it).

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "audio/decode/sample_kernels.h"
#include "backend_log.h"
#include "fade_reference.h"
#include "fuzz_support.h"
#include "output_request.h"
#include "pcm_setup.h"
#include "playback_fill.h"
#include "reopen_reference.h"
#include "sample_convert.h"
#include "simcard/testlib.h"

namespace {

uint32_t clock_now;
uint32_t now_ms() {
    return clock_now;
}

constexpr sample_layout kLayouts[] = {sample_layout::s16_le, sample_layout::s24_le,
                                      sample_layout::s24_3le, sample_layout::s32_le,
                                      sample_layout::none};
// Frame sizes a device may have; the none layout gets any of them.
constexpr uint32_t kFrameBytes[] = {4, 8, 6, 8, 4};

fuzz::guarded_area &decode_storage() {
    static fuzz::guarded_area area(DECODE_FIFO_BYTES);
    return area;
}

// The rate messages of a playback open, counted for the open's check.
struct rate_notes {
    uint32_t invalid = 0;
    uint32_t out_of_range = 0;
};
rate_notes notes;

// The fill's messages: part of what an input made, and kept from the system log, which
// would cost each of them a few system calls.
void log_message(int priority, const char *message) {
    fuzz::fold_value(priority);
    fuzz::fold_text(message);
    if (strstr(message, " invalid sample rate") != nullptr)
        notes.invalid += 1;
    if (strstr(message, " out of range, opening at ") != nullptr)
        notes.out_of_range += 1;
}

constexpr uint32_t KERNEL_CHECK_FRAMES = 4097;

// The kernel check's reference and output.
fuzz::reused_buffer reused_reference(size_t{KERNEL_CHECK_FRAMES} * 8);
fuzz::reused_buffer reused_converted(size_t{KERNEL_CHECK_FRAMES} * 8);

// Where the last input wrote its free bytes into the storage, zeroed again before the next.
struct written_span {
    uint32_t at = 0;
    size_t bytes = 0;
};
written_span last_written;

// The reference conversion of one sample for `layout`, as the bytes the device receives.
// The reference's own branches are no coverage to steer the fuzzer by, and tracing them per
// frame would cost most of each input's time.
#define NOT_TRACED __attribute__((no_sanitize("coverage")))

NOT_TRACED void reference_sample(sample_layout layout, int32_t gain, int32_t sample, uint8_t *out) {
    const int32_t p = fuzz::reference_mul(gain, sample);
    uint32_t v = 0;
    size_t bytes = 0;
    switch (layout) {
        case sample_layout::s16_le:
            v = static_cast<uint32_t>(p >> 16);
            bytes = 2;
            break;
        case sample_layout::s24_le:
            v = static_cast<uint32_t>(p >> 8);
            bytes = 4;
            break;
        case sample_layout::s24_3le:
            v = static_cast<uint32_t>(p) >> 8;
            bytes = 3;
            break;
        case sample_layout::s32_le:
            v = static_cast<uint32_t>(p);
            bytes = 4;
            break;
        case sample_layout::none:
            return;
    }
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The reference's conversion of `frames` frames of `in` into `want`; the none layout leaves a
// buffer alone, holding 0xA5.
NOT_TRACED void reference_conversion(sample_layout layout, uint32_t frame_bytes, const uint8_t *in,
                                     uint32_t frames, int32_t lgain, int32_t rgain, uint8_t *want) {
    if (layout == sample_layout::none)
        return;
    for (uint32_t f = 0; f < frames; ++f) {
        int32_t l, r;
        memcpy(&l, in + f * DECODE_FRAME_BYTES, 4);
        memcpy(&r, in + f * DECODE_FRAME_BYTES + 4, 4);
        uint8_t *o = want + static_cast<size_t>(f) * frame_bytes;
        reference_sample(layout, lgain, l, o);
        reference_sample(layout, rgain, r, o + frame_bytes / 2);
    }
}

// The conversion kernels by themselves on the input's frames, in every variant the build has and
// the processor runs, each into a buffer of exactly their frames, beside the reference worked out
// once. The chosen variant is in force again after.
void check_conversion(sample_layout layout, uint32_t frame_bytes, const uint8_t *in,
                      size_t in_bytes, int32_t lgain, int32_t rgain) {
    const uint32_t frames = static_cast<uint32_t>(in_bytes / DECODE_FRAME_BYTES);
    const size_t out_bytes = static_cast<size_t>(frames) * frame_bytes;
    uint8_t *want = reused_reference.get(out_bytes);
    reference_conversion(layout, frame_bytes, in, frames, lgain, rgain, want);
    for (const kernel_isa isa : sample_kernel_isas()) {
        FUZZ_CHECK(sample_kernels_use(isa));
        uint8_t *out = reused_converted.get(out_bytes);
        convert_frames(layout, in, frames, lgain, rgain, out);
        if (memcmp(out, want, out_bytes) != 0) {
            fprintf(stderr, "variant %s, %u frames\n", kernel_isa_name(isa), frames);
            fuzz::fail("each variant converts as the reference", __FILE__, __LINE__);
        }
    }
    sample_kernels_init();
}

// The device and clock of a pass as the reference sees them.
struct reference_env {
    sample_layout layout;
    uint32_t frame_bytes;
    uint32_t rate;
    uint32_t period_size;
    uint32_t period_count;
    uint32_t delay;
    uint32_t now;
    uint32_t requested_rate;  // 0: the granted rate
};

// The frames to read before the pending track boundary when it lies in the unread span (0: the
// read offset is at it; a boundary inside a frame counts that frame before it); UINT32_MAX when
// none is pending there.
uint32_t boundary_frames(const fuzz::record_words &r) {
    const fuzz::fifo_words &f = r.fifo;
    if (r.check_start_point == 0 || r.start_point >= f.size)
        return UINT32_MAX;
    const uint32_t ahead = (r.start_point + f.size - f.rptr) % f.size;
    if (ahead >= fuzz::reference_used(f))
        return UINT32_MAX;
    return (ahead + 7) / 8;
}

// The fade-out ends with its track.
void end_fade(fuzz::record_words &r) {
    r.transition_gain_step = 0;
    r.transition_period = 0;
}

// One pass by the fill's rules on the words `r`, writing what the device must receive into
// `want` (frames * frame_bytes bytes); false when the fade is beyond the reference's bounds,
// and the pass's audio is then not known.
NOT_TRACED bool reference_pass(fuzz::record_words &r, const uint8_t *storage, uint32_t frames,
                               uint32_t remaining, const reference_env &env, uint8_t *want,
                               uint64_t &short_silence) {
    const size_t fb = env.frame_bytes;
    memset(want, 0, frames * fb);
    // The progress report, on the first pass of a period.
    if (remaining == env.period_size) {
        r.played_samples = env.delay < r.elapsed_samples ? r.elapsed_samples - env.delay : 0;
        r.played_timestamp = env.now;
    }
    fuzz::fifo_words &f = r.fifo;
    if (f.size != DECODE_FIFO_BYTES || f.rptr >= f.size || f.wptr >= f.size || f.rptr % 8 != 0 ||
        f.wptr % 8 != 0)
        return true;
    const uint32_t avail = fuzz::reference_used(f) / 8;

    // Autostart.
    if ((r.decode_state & DECODE_AUTOSTART) && avail > frames * (env.period_count + 3) &&
        avail > r.output_threshold * env.rate / 10) {
        if (r.start_at_ms > env.now && r.start_at_ms - 5000 < env.now)
            r.add_silence_ms = r.start_at_ms - env.now;
        r.decode_state = (r.decode_state & ~DECODE_AUTOSTART) | DECODE_RUNNING;
    }
    if (!(r.decode_state & DECODE_RUNNING))
        return true;

    // The requested silence (its frames worked out in 64 bits).
    // A pass shorter than a millisecond gives its frame-milliseconds to a store that gives
    // back a millisecond whenever it holds one.
    uint32_t at = 0;
    if (r.add_silence_ms == 0) {
        short_silence = 0;
    } else {
        const uint64_t wanted = uint64_t{r.add_silence_ms} * env.rate / 1000;
        at = wanted < frames ? static_cast<uint32_t>(wanted) : frames;
        if (wanted <= frames) {
            r.add_silence_ms = 0;
            short_silence = 0;
        } else {
            uint32_t spent = static_cast<uint32_t>(uint64_t{at} * 1000 / env.rate);
            if (spent == 0) {
                short_silence += uint64_t{at} * 1000;
                spent = static_cast<uint32_t>(short_silence / env.rate);
                short_silence -= uint64_t{spent} * env.rate;
            }
            const auto left = static_cast<int32_t>(r.add_silence_ms - spent);
            r.add_silence_ms = left <= 1 ? 0 : static_cast<uint32_t>(left);
        }
        if (at == frames)
            return true;
    }
    const uint32_t n = frames - at;

    uint32_t skip = 0;
    if (avail >= n && r.skip_ahead_bytes != 0)
        skip = std::min(avail - n, r.skip_ahead_bytes / 8);
    uint32_t e = n;
    if (avail >= n) {
        r.decode_state &= ~DECODE_UNDERRUN;
    } else {
        e = avail;
        r.decode_state |= DECODE_UNDERRUN;
    }
    // A skip that reaches the next track leaves the fade behind. Only frames that are
    // buffered are skipped, so the offset wraps as a ring's does.
    if (skip > 0 && boundary_frames(r) <= skip)
        end_fade(r);
    f.rptr = static_cast<uint32_t>((uint64_t{f.rptr} + uint64_t{skip} * 8) % f.size);
    r.elapsed_samples += skip;
    r.skip_ahead_bytes -= skip * 8;

    // A track at another rate, one a device can have, is not begun in this pass where the
    // device will be reopened for it: it stops at the boundary, silent after it, and the track
    // starts there. A reopen follows where the track asks for a rate the device does not play
    // (it then requests it) and that it was not opened for.
    const uint32_t opened_for = env.requested_rate != 0 ? env.requested_rate : env.rate;
    const bool stop_at_boundary = r.track_sample_rate != env.rate &&
                                  r.track_sample_rate != opened_for && r.track_sample_rate != 0 &&
                                  r.track_sample_rate <= 768000 && boundary_frames(r) <= e;
    if (stop_at_boundary)
        e = boundary_frames(r);

    bool known = true;
    while (e > 0) {
        // A chunk ends at the storage end and at a track boundary, where the new track's
        // frames begin at its own gains.
        const uint32_t boundary = boundary_frames(r);
        if (boundary == 0)
            end_fade(r);
        uint32_t count = std::min(e, (f.size - f.rptr) / 8);
        if (boundary != 0)
            count = std::min(count, boundary);
        int32_t lg, rg;
        known = known && fuzz::reference_fade(r, fuzz::reference_used(f), count,
                                              static_cast<int32_t>(r.lgain),
                                              static_cast<int32_t>(r.rgain), &lg, &rg);
        for (uint32_t i = 0; i < count && env.layout != sample_layout::none; ++i) {
            int32_t ls, rs;
            memcpy(&ls, storage + f.rptr + i * 8, 4);
            memcpy(&rs, storage + f.rptr + i * 8 + 4, 4);
            uint8_t *o = want + (at + i) * fb;
            reference_sample(env.layout, lg, ls, o);
            reference_sample(env.layout, rg, rs, o + fb / 2);
        }
        f.rptr = (f.rptr + count * 8) % f.size;
        r.elapsed_samples += count;
        at += count;
        e -= count;
    }

    // The track start: the boundary lies outside the unread span, or the pass stopped at it.
    if (r.check_start_point != 0) {
        const uint32_t sp = r.start_point;
        const bool passed =
            f.wptr >= f.rptr ? (sp < f.rptr || sp >= f.wptr) : (f.wptr <= sp && sp < f.rptr);
        if (passed || stop_at_boundary) {
            int64_t back = (int64_t{f.rptr} - int64_t{sp}) % DECODE_FIFO_BYTES;
            if (back < 0)
                back += DECODE_FIFO_BYTES;
            r.elapsed_samples = static_cast<uint32_t>(back / 8);
            r.played_timestamp = 0;
            r.check_start_point = 0;
            r.num_tracks_started += 1;
            r.transition_gain_step = 0;
            r.transition_period = 0;
            if (r.track_sample_rate != env.rate)
                r.set_sample_rate = r.track_sample_rate;
        }
    }
    return known;
}

// Every word of the record as the reference has it; the first that differs is named.
void check_words(const fuzz::record_words &want, const fuzz::record_words &got) {
    if (memcmp(&want, &got, sizeof want) == 0)
        return;
    constexpr size_t n = sizeof want / sizeof(uint32_t);
    uint32_t w[n], g[n];
    memcpy(w, &want, sizeof w);
    memcpy(g, &got, sizeof g);
    for (size_t i = 0; i < n; ++i) {
        if (w[i] != g[i]) {
            fprintf(stderr, "record word %zu: want %u (0x%x), got %u (0x%x)\n", i, w[i], w[i], g[i],
                    g[i]);
            fuzz::fail("the record's words after the pass are the reference's", __FILE__, __LINE__);
        }
    }
}

// Channel-status byte 0 after a track start: bit 2 set says no copyright is asserted, bits 3
// to 5 (the pre-emphasis) are cleared, the others pass.
uint8_t reference_status0(uint8_t old, bool copyright) {
    const auto b = static_cast<uint8_t>(old & ~0x38);
    return copyright ? static_cast<uint8_t>(b & ~0x04) : static_cast<uint8_t>(b | 0x04);
}

// The digital output of the simulated card: its "IEC958 Playback Default" control, looked up
// once for the run as the playback open does. Each input sets the channel status (its bytes 0
// to 3, a pattern in the rest) before its first pass; after each track start the control must
// hold byte 0 by the rule for the track's copyright flag and every other byte as it was.
class digital_output {
  public:
    digital_output() {
        simcard::use_in_process();
        // The card keeps the control's value in a file, rewritten at every track start: in
        // memory (/dev/shm) where there is such a file system, not on a disk, which took a
        // fifth of the target's time.
        const char *tmpdir = getenv("TMPDIR");
        const std::string saved = tmpdir != nullptr ? tmpdir : "";
        if (access("/dev/shm", W_OK) == 0)
            setenv("TMPDIR", "/dev/shm", 1);
        card_ = std::make_unique<simcard::card>();
        if (tmpdir != nullptr)
            setenv("TMPDIR", saved.c_str(), 1);
        else
            unsetenv("TMPDIR");
        device_ = card_->device("events=/dev/null");
        if (snd_hctl_open(&st_.hctl, device_.c_str(), 0) < 0 || snd_hctl_load(st_.hctl) < 0)
            fuzz::fail("the simulated card's control opens", __FILE__, __LINE__);
        snd_ctl_elem_id_t *id;
        snd_ctl_elem_id_alloca(&id);
        snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_id_set_name(id, "IEC958 Playback Default");
        st_.iec958_elem = snd_hctl_find_elem(st_.hctl, id);
        FUZZ_CHECK(st_.iec958_elem != nullptr);
        value_ = read();
    }
    ~digital_output() { snd_hctl_close(st_.hctl); }
    const std::string &device() const { return device_; }
    digital_output(const digital_output &) = delete;
    digital_output &operator=(const digital_output &) = delete;

    // The control written only where it holds something else: an input without a track start
    // costs no file of the card's.
    void set(uint32_t status) {
        snd_aes_iec958_t v{};
        for (size_t i = 0; i < sizeof v.status; ++i)
            v.status[i] =
                i < 4 ? static_cast<uint8_t>(status >> (8 * i)) : static_cast<uint8_t>(i * 37 + 1);
        for (size_t i = 0; i < sizeof v.subcode; ++i)
            v.subcode[i] = static_cast<uint8_t>(i * 11 + 3);
        for (size_t i = 0; i < sizeof v.dig_subframe; ++i)
            v.dig_subframe[i] = static_cast<uint8_t>(i + 0x40);
        if (memcmp(&v, &value_, sizeof v) == 0)
            return;
        snd_ctl_elem_value_t *value;
        snd_ctl_elem_value_alloca(&value);
        snd_ctl_elem_value_set_iec958(value, &v);
        FUZZ_CHECK(snd_hctl_elem_write(st_.iec958_elem, value) >= 0);
        value_ = v;
    }

    // What the callback does after a pass that started a track.
    void track_started(const decode_record *d) {
        playback_track_started(d, &st_);
        snd_aes_iec958_t want = value_;
        want.status[0] = reference_status0(value_.status[0], d->track_copyright != 0);
        value_ = read();
        FUZZ_CHECK(memcmp(&want, &value_, sizeof want) == 0);
        fuzz::fold_value(value_.status[0]);
    }

  private:
    snd_aes_iec958_t read() const {
        snd_ctl_elem_value_t *value;
        snd_ctl_elem_value_alloca(&value);
        FUZZ_CHECK(snd_hctl_elem_read(st_.iec958_elem, value) >= 0);
        snd_aes_iec958_t v;
        snd_ctl_elem_value_get_iec958(value, &v);
        return v;
    }

    std::unique_ptr<simcard::card> card_;
    std::string device_;
    output_device st_{};
    snd_aes_iec958_t value_{};
};

digital_output &output() {
    static digital_output o;
    return o;
}

// The sample width of each layout's format, as the loop measures loopback by it; the none
// layout's by its frame size.
constexpr int kSampleBits[] = {16, 24, 24, 32};

// What the output loop holds beside the device, from the input.
struct loop_side {
    uint32_t opened_for;  // the rate the playback was asked for
    bool capture_device;
    bool capture_held;
    int sample_bits;
};

// The rate word the record starts with.
uint32_t start_word(uint32_t output, uint32_t own, uint32_t granted, uint32_t requested) {
    switch ((output >> fuzz::OUTPUT_WORD_SHIFT) & fuzz::OUTPUT_WORD_MASK) {
        case fuzz::OUTPUT_WORD_ZERO:
            return 0;
        case fuzz::OUTPUT_WORD_ONE:
            return 1;
        case fuzz::OUTPUT_WORD_GRANTED:
            return granted;
        case fuzz::OUTPUT_WORD_REQUESTED:
            return requested;
        case fuzz::OUTPUT_WORD_ALL_ONES:
            return UINT32_MAX;
        case fuzz::OUTPUT_WORD_HIGHEST:
            return fuzz::REFERENCE_HIGHEST_RATE;
        case fuzz::OUTPUT_WORD_ABOVE_HIGHEST:
            return fuzz::REFERENCE_HIGHEST_RATE + 1;
        default:
            return own;
    }
}

// The reopen decision on the record a pass left, the rate word the playback open would then
// find and what it asks for, and the decline after a wider format, against the reference.
void check_output_request(const fuzz::record_words &r, const loop_side &side) {
    output_opened now;
    now.rate = side.opened_for;
    now.capture_device = side.capture_device;
    now.sample_bits = side.sample_bits;
    now.capture = side.capture_held;
    const output_reopen got = output_reopen_decision(r.set_sample_rate, r.decode_state, now);
    const fuzz::reference_decision want =
        fuzz::reference_reopen(r.set_sample_rate, r.decode_state, side.opened_for,
                               side.capture_device, side.sample_bits, side.capture_held);
    FUZZ_CHECK(got.reopen == want.reopen);
    FUZZ_CHECK(got.refused_rate == want.refused);
    fuzz::fold_value(got.reopen);

    const output_loopback loopback =
        output_loopback_for(r.decode_state, side.capture_device, side.sample_bits);
    const bool runs =
        fuzz::reference_loopback(r.decode_state, side.capture_device, side.sample_bits);
    const bool asked = (r.decode_state & fuzz::REFERENCE_LOOPBACK_BIT) != 0;
    FUZZ_CHECK((loopback == output_loopback::capture) == runs);
    FUZZ_CHECK((loopback == output_loopback::declined) == (asked && side.capture_device && !runs));
    const uint32_t word = output_open_rate_word(loopback, r.set_sample_rate);
    FUZZ_CHECK(word == fuzz::reference_open_word(r.set_sample_rate, r.decode_state,
                                                 side.capture_device, side.sample_bits));
    const pcm_rate_request request = output_rate_request(word, side.opened_for);
    const fuzz::reference_open open = fuzz::reference_open_rate(word, side.opened_for);
    FUZZ_CHECK(request.rate == open.rate);
    FUZZ_CHECK((request.kind == pcm_rate_request::unset) ==
               (open.note == fuzz::reference_rate_note::invalid));
    FUZZ_CHECK((request.kind == pcm_rate_request::out_of_range) ==
               (open.note == fuzz::reference_rate_note::out_of_range));
    // Declined after an open at 44,100 Hz: opened again for the music's word as a pass would be.
    FUZZ_CHECK(output_reopen_after_decline(r.set_sample_rate, DEFAULT_RATE) ==
               fuzz::reference_reopen(r.set_sample_rate, 0, DEFAULT_RATE, false, 16, false).reopen);
}

constexpr uint32_t kCardRates[] = {8000,  11025, 16000, 22050,  32000, 44100,
                                   48000, 88200, 96000, 176400, 192000};

// The open step of the loop on the simulated card (its usual rates, S16_LE) for the record the
// passes left: the word written for loopback, then the real playback open, which must ask the
// card for the reference's rate, be granted one of the card's rates next to it, say what the
// reference says of the word, and leave the word as it found it.
void check_real_open(decode_record *d, const std::string &device, const loop_side &side) {
    backend_config cfg;
    cfg.playback_device = const_cast<char *>(device.c_str());
    cfg.flags = FLAG_STREAM_PLAYBACK;
    cfg.buffer_time = 100000;
    cfg.period_count = 4;
    cfg.format = SND_PCM_FORMAT_S16_LE;
    output_device dev(cfg);
    // What a previous open asked for, as only a rate a device can have (or none) is.
    const uint32_t before = pcm_rate_acceptable(side.opened_for) ? side.opened_for : 0;
    dev.requested_rate = before;
    const uint32_t word = d->set_sample_rate;
    const uint32_t open_word =
        output_open_rate_word(output_loopback_for(d->decode_state, side.capture_device, 16), word);
    d->set_sample_rate = open_word;
    notes = {};
    FUZZ_CHECK(pcm_open(&cfg, &dev, d, SND_PCM_STREAM_PLAYBACK) == 0);
    const fuzz::reference_open want = fuzz::reference_open_rate(
        fuzz::reference_open_word(word, d->decode_state, side.capture_device, 16), before);
    if (dev.requested_rate != want.rate ||
        !fuzz::reference_neighbour(want.rate, dev.rate, kCardRates, std::size(kCardRates)))
        fprintf(stderr, "word %u, asked for before %u: asked %u (want %u), granted %u\n", word,
                before, dev.requested_rate, want.rate, dev.rate);
    FUZZ_CHECK(dev.requested_rate == want.rate);
    FUZZ_CHECK(fuzz::reference_neighbour(want.rate, dev.rate, kCardRates, std::size(kCardRates)));
    FUZZ_CHECK(d->set_sample_rate == open_word);
    FUZZ_CHECK(notes.invalid == (want.note == fuzz::reference_rate_note::invalid ? 1u : 0u));
    FUZZ_CHECK(notes.out_of_range ==
               (want.note == fuzz::reference_rate_note::out_of_range ? 1u : 0u));
    fuzz::fold_value(dev.rate);
    pcm_close(&dev, &dev.playback_pcm, SND_PCM_STREAM_PLAYBACK);
    track_resampler_close(dev.resampler);
}

// The pass's buffers: what the reference wants, and the two outputs of the fill.
fuzz::reused_buffer reused_want(size_t{fuzz::LONG_PASS_FRAMES} * 8);
fuzz::reused_buffer reused_out(size_t{fuzz::LONG_PASS_FRAMES} * 8);
fuzz::reused_buffer reused_again(size_t{fuzz::LONG_PASS_FRAMES} * 8);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *tail;
    size_t tail_bytes;
    const auto in = fuzz::read_input<fuzz::fill_input>(data, size, &tail, &tail_bytes);
    fuzz::digest_scope digest;
    backend_log_set_sink(log_message);

    fuzz::heap_record record;
    decode_record *d = record.get();
    const uint32_t opened_for = in.requested_rate != 0 ? in.requested_rate : in.rate;
    fuzz::record_words words = in.record;
    words.set_sample_rate = start_word(in.output, in.record.set_sample_rate, in.rate, opened_for);
    fuzz::store(d, words);

    // The audio the player left, at the read offset when it lies inside the storage, zeros
    // everywhere else.
    uint8_t *storage = decode_storage().data();
    memset(storage + last_written.at, 0, last_written.bytes);
    const uint32_t at = in.record.fifo.rptr < DECODE_FIFO_BYTES ? in.record.fifo.rptr : 0;
    last_written = {at, std::min<size_t>(tail_bytes, DECODE_FIFO_BYTES - at)};
    memcpy(storage + at, tail, last_written.bytes);

    constexpr uint32_t none = std::size(kLayouts) - 1;
    const uint32_t which = in.layout % std::size(kLayouts);
    playback_fill_env env{};
    env.layout = kLayouts[which];
    env.frame_bytes = which == none ? kFrameBytes[in.period_count % none] : kFrameBytes[which];
    env.rate = in.rate;
    env.period_size = fuzz::pass_frames(in.period_size);
    env.period_count = in.period_count;
    env.now_ms = now_ms;
    env.requested_rate = in.requested_rate;
    digital_output &digital = output();
    digital.set(in.iec958_status);
    const loop_side side{opened_for, (in.output & fuzz::OUTPUT_CAPTURE_DEVICE) != 0,
                         (in.output & fuzz::OUTPUT_CAPTURE_HELD) != 0,
                         which == none ? (env.frame_bytes == 4 ? 16 : 32) : kSampleBits[which]};

    // Every variant on up to 4,097 frames, an odd count past the vector blocks' every tail and
    // alignment; the passes below take the chosen one through periods of up to 65,536.
    check_conversion(env.layout, env.frame_bytes, tail,
                     std::min<size_t>(tail_bytes, size_t{KERNEL_CHECK_FRAMES} * 8),
                     static_cast<int32_t>(in.record.lgain), static_cast<int32_t>(in.record.rgain));

    playback_fill_memory memory;
    uint64_t ref_short_silence = 0;
    std::optional<fuzz::held> lock(std::in_place, &d->fifo);
    fuzz::record_words ref = fuzz::load(d);
    const uint32_t passes = in.passes % (fuzz::FILL_PASSES + 1);
    for (uint32_t p = 0; p < passes; ++p) {
        const fuzz::fill_pass &pass = in.pass[p];
        const uint32_t frames = fuzz::pass_frames(pass.frames);
        clock_now = pass.now_ms;
        env.delay = static_cast<int32_t>(pass.delay);
        const size_t bytes = static_cast<size_t>(frames) * env.frame_bytes;

        const reference_env renv{env.layout,       env.frame_bytes, env.rate,    env.period_size,
                                 env.period_count, pass.delay,      pass.now_ms, in.requested_rate};
        uint8_t *want = reused_want.get(bytes, 0xA5);
        const bool known =
            reference_pass(ref, storage, frames, pass.remaining, renv, want, ref_short_silence);

        // The same pass twice from the same record and memory, into buffers holding different
        // patterns: both must come out as the reference says.
        const fuzz::record_words before = fuzz::load(d);
        const playback_fill_memory memory_before = memory;
        uint8_t *out = reused_out.get(bytes, 0xA5);
        const bool started =
            playback_fill(d, storage, out, frames, pass.remaining, env, memory).track_started;
        const fuzz::record_words first = fuzz::load(d);
        fuzz::store(d, before);
        memory = memory_before;
        uint8_t *again = reused_again.get(bytes, 0x5A);
        const bool started_again =
            playback_fill(d, storage, again, frames, pass.remaining, env, memory).track_started;
        const fuzz::record_words second = fuzz::load(d);
        FUZZ_CHECK(memcmp(&first, &second, sizeof first) == 0);
        FUZZ_CHECK(started == started_again);
        // The pass tells its caller of the track start the reference counts.
        FUZZ_CHECK(started == (ref.num_tracks_started != before.num_tracks_started));
        if (started)
            digital.track_started(d);
        FUZZ_CHECK(memcmp(out, again, bytes) == 0);
        fuzz::fold(again, bytes);
        fuzz::fold_value(second);

        if (!known) {
            // A fade past the reference's bounds: the fade's words are taken from the fill.
            ref.transition_gain = second.transition_gain;
            ref.transition_gain_step = second.transition_gain_step;
            ref.transition_sample_step = second.transition_sample_step;
            ref.transition_samples_in_step = second.transition_samples_in_step;
        }
        check_words(ref, second);
        check_output_request(second, side);
        if (known && memcmp(out, want, bytes) != 0) {
            for (size_t i = 0; i < bytes; ++i) {
                if (out[i] != want[i]) {
                    fprintf(stderr, "pass %u byte %zu (frame %zu): want 0x%02x, got 0x%02x\n", p, i,
                            i / env.frame_bytes, want[i], out[i]);
                    fuzz::fail("the pass's output is the reference's", __FILE__, __LINE__);
                }
            }
        }
    }
    // The open reads the word under the lock, as the loop's open step does after a period.
    lock.reset();
    if ((in.output & fuzz::OUTPUT_OPEN) == fuzz::OUTPUT_OPEN)
        check_real_open(d, digital.device(), side);
    return 0;
}
