// SPDX-License-Identifier: MIT
#include "attack.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <sstream>

namespace hostile {

// An xorshift step followed by a multiplication. A state of zero would stay zero forever, so s_
// has to start nonzero.
uint64_t rng::next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1Dull;
}

// Takes the upper 32 bits, the better mixed half of the product. n must not be zero, as it is the
// divisor.
uint32_t rng::below(uint32_t n) {
    return static_cast<uint32_t>((next() >> 32) % n);
}

unsigned parse_classes(const std::string &text) {
    unsigned bits = 0;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, ',');) {
        if (word == "record")
            bits |= ATTACK_RECORD;
        else if (word == "offsets")
            bits |= ATTACK_OFFSETS;
        else if (word == "locks")
            bits |= ATTACK_LOCKS;
        else if (word == "card")
            bits |= ATTACK_CARD;
        else if (word == "mutex")
            bits |= ATTACK_MUTEX;
        else if (word == "all")
            bits |= ATTACK_ALL;
        else if (word == "none")
            bits |= ATTACK_NONE;
        else
            return 0;
    }
    return bits;
}

namespace {

#define RECORD_WORD(field, storage) \
    { #field, offsetof(decode_record, field), storage, ATTACK_RECORD }
// The two offsets add up because the FIFO is embedded in the record. The name joins both parts, as
// in "fifo.rptr", which is what find_target compares.
#define FIFO_WORD(block, field, storage, cls) \
    { #block "." #field, offsetof(decode_record, block) + offsetof(fifo, field), storage, cls }

// A storage of 0 marks a word not measured against a buffer. start_point and skip_ahead_bytes
// carry a storage size although they belong to the record class.
const target all_targets[] = {
    RECORD_WORD(player_words[0], 0),
    RECORD_WORD(player_words[1], 0),
    RECORD_WORD(running, 0),
    RECORD_WORD(decode_state, 0),
    RECORD_WORD(lgain, 0),
    RECORD_WORD(rgain, 0),
    RECORD_WORD(capture_lgain, 0),
    RECORD_WORD(capture_rgain, 0),
    RECORD_WORD(set_sample_rate, 0),
    RECORD_WORD(output_threshold, 0),
    RECORD_WORD(played_samples, 0),
    RECORD_WORD(played_timestamp, 0),
    RECORD_WORD(check_start_point, 0),
    RECORD_WORD(start_point, DECODE_FIFO_BYTES),
    RECORD_WORD(track_copyright, 0),
    RECORD_WORD(track_sample_rate, 0),
    RECORD_WORD(elapsed_samples, 0),
    RECORD_WORD(num_tracks_started, 0),
    RECORD_WORD(skip_ahead_bytes, DECODE_FIFO_BYTES),
    RECORD_WORD(add_silence_ms, 0),
    RECORD_WORD(start_at_ms, 0),
    RECORD_WORD(player_word, 0),
    RECORD_WORD(effect_gain, 0),
    RECORD_WORD(max_rate, 0),
    RECORD_WORD(samples_until_fade, 0),
    RECORD_WORD(transition_period, 0),
    RECORD_WORD(transition_sample_rate, 0),
    RECORD_WORD(transition_gain, 0),
    RECORD_WORD(transition_gain_step, 0),
    RECORD_WORD(transition_sample_step, 0),
    RECORD_WORD(transition_samples_in_step, 0),
    RECORD_WORD(unused_word, 0),
    FIFO_WORD(fifo, rptr, DECODE_FIFO_BYTES, ATTACK_OFFSETS),
    FIFO_WORD(fifo, wptr, DECODE_FIFO_BYTES, ATTACK_OFFSETS),
    FIFO_WORD(fifo, size, DECODE_FIFO_BYTES, ATTACK_OFFSETS),
    FIFO_WORD(effect_fifo, rptr, EFFECT_FIFO_BYTES, ATTACK_OFFSETS),
    FIFO_WORD(effect_fifo, wptr, EFFECT_FIFO_BYTES, ATTACK_OFFSETS),
    FIFO_WORD(effect_fifo, size, EFFECT_FIFO_BYTES, ATTACK_OFFSETS),
    FIFO_WORD(fifo, lock, 0, ATTACK_LOCKS),
    FIFO_WORD(effect_fifo, lock, 0, ATTACK_LOCKS),
};

#undef RECORD_WORD
#undef FIFO_WORD

}  // namespace

const target *targets(size_t *count) {
    *count = sizeof all_targets / sizeof all_targets[0];
    return all_targets;
}

const target *find_target(const char *name) {
    for (const target &t : all_targets)
        if (strcmp(t.name, name) == 0)
            return &t;
    return nullptr;
}

// Sixteen of the twenty draws give boundary shapes, the other four any 32-bit value. A word
// without storage uses up an extra draw for its size, so the sequence depends on the target too.
uint32_t hostile_value(rng &r, const target &t) {
    // Sizes the word may be measured against: its own storage, or either storage.
    const uint32_t size = t.storage != 0 ? t.storage
                          : r.chance(50) ? DECODE_FIFO_BYTES
                                         : EFFECT_FIFO_BYTES;
    switch (r.below(20)) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return 0xFFFFFFFFu;  // -1
        case 3:
            return 0x7FFFFFFFu;  // INT32_MAX
        case 4:
            return 0x80000000u;  // INT32_MIN
        case 5:
            return 0x7FFFFFFFu - r.below(16);
        case 6:
            return 0xFFFFFFFFu - r.below(16);
        case 7:
            return size;
        case 8:
            return size - 1 - r.below(16);  // just inside, often unaligned
        case 9:
            return size + r.below(64);  // just outside
        case 10:
            return r.below(size) & ~7u;  // aligned, inside
        case 11:
            return r.below(size) | 1u;  // unaligned, inside
        case 12: {
            static const uint32_t rates[] = {1,     2,      10,     8000,   44100,  48000,
                                             96000, 192000, 768000, 768001, 0x10000};
            return rates[r.below(sizeof rates / sizeof rates[0])];
        }
        case 13:
            return r.below(1000);
        case 14:
            return 0x10000u << r.below(8);  // gains 1.0 .. 128.0
        case 15:
            // Added to size this gives 0xFFFFFFFF plus the draw: a draw of 0 just fails to wrap, a
            // draw of 5 wraps to 4.
            return 0xFFFFFFFFu - size + r.below(16);  // a sum that wraps
        default:
            return static_cast<uint32_t>(r.next() >> 32);
    }
}

uint32_t plausible_value(rng &r, const target &t) {
    if (t.storage == 0)
        return r.chance(50) ? r.below(1000) : DEFAULT_RATE;
    if (strstr(t.name, "size") != nullptr)
        return t.storage;
    const uint32_t align = t.storage == DECODE_FIFO_BYTES ? DECODE_FRAME_BYTES : 2;
    return r.below(t.storage) / align * align;
}

// Returns 0 with the mutex held, otherwise the error number, such as ETIMEDOUT. The timed lock
// wants an absolute CLOCK_REALTIME deadline, not a duration.
int raw_lock(fifo *f, uint32_t timeout_ms) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // A nanosecond field of a full second or more would be rejected with EINVAL. 700 ms on the
    // clock plus 500 ms becomes one more second and 200 ms; both parts are below a second, so one
    // carry is enough.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    int err = pthread_mutex_timedlock(&f->mutex, &deadline);
    // The previous holder died and the lock is now ours. Without marking the mutex consistent, the
    // next unlock would make it unusable for good. The FIFO's contents are not repaired here.
    if (err == EOWNERDEAD) {
        pthread_mutex_consistent(&f->mutex);
        err = 0;
    }
    return err;
}

void raw_unlock(fifo *f) {
    pthread_mutex_unlock(&f->mutex);
}

namespace {

bool sane(const fifo *f, uint32_t storage, uint32_t align) {
    return f->size == storage && f->rptr < storage && f->wptr < storage && f->rptr % align == 0 &&
           f->wptr % align == 0;
}

// Bytes that may be written at wptr: up to one short of rptr, not across the storage end.
uint32_t room(const fifo *f) {
    // The byte kept free tells a full FIFO from an empty one, where both offsets are equal. With
    // size 100, rptr 20 and wptr 60, 59 bytes are free but only 40 before the end; with rptr 0 the
    // limit is 39, so wptr cannot wrap onto rptr. The offsets must have passed sane(), or the
    // subtractions wrap.
    const uint32_t free_bytes =
        f->rptr > f->wptr ? f->rptr - 1 - f->wptr : f->size + f->rptr - 1 - f->wptr;
    const uint32_t until_end = f->size - f->wptr;
    return free_bytes < until_end ? free_bytes : until_end;
}

}  // namespace

// Returns the frames written, 0 when the offsets are not sane or there is no room. It fills one
// contiguous stretch, so a call that stops at the storage end can be followed by another that goes
// on from the start.
uint32_t feed_decode(decode_record *d, uint8_t *storage, uint32_t frames, uint32_t *counter) {
    fifo *f = &d->fifo;
    if (!sane(f, DECODE_FIFO_BYTES, DECODE_FRAME_BYTES))
        return 0;
    uint32_t n = room(f) / DECODE_FRAME_BYTES;
    if (n > frames)
        n = frames;
    auto *out = reinterpret_cast<int32_t *>(storage + f->wptr);
    for (uint32_t k = 0; k < n; ++k) {
        // Repeats a 16-bit count in both halves of the sample: 3 gives 0x00030003 on the left and
        // its complement 0xFFFCFFFC on the right. The largest, 65535, gives 0xFFFFFFFF and still
        // fits.
        const uint32_t left = (*counter)++ % 65536u * 65537u;
        out[2 * k] = static_cast<int32_t>(left);
        out[2 * k + 1] = static_cast<int32_t>(~left);
    }
    // Moved only after the samples are in place, so wptr never covers unwritten frames.
    f->wptr += n * DECODE_FRAME_BYTES;
    if (f->wptr == f->size)
        f->wptr = 0;
    return n;
}

uint32_t feed_effects(fifo *f, uint8_t *storage, uint32_t samples, uint32_t *counter) {
    if (!sane(f, EFFECT_FIFO_BYTES, 2))
        return 0;
    // Rounds down to whole samples: with rptr 10 bytes ahead, room is 9 and 4 samples fit.
    uint32_t n = room(f) / 2;
    if (n > samples)
        n = samples;
    auto *out = reinterpret_cast<int16_t *>(storage + f->wptr);
    // Values run from -32000 to 32000 in steps of 32. A count of 0 gives -32000 and 1 gives
    // -30816; the unsigned subtraction wraps and the cast restores the sign.
    for (uint32_t k = 0; k < n; ++k)
        out[k] = static_cast<int16_t>(((*counter)++ * 37u % 2001u) * 32u - 32000u);
    f->wptr += n * 2;
    if (f->wptr == f->size)
        f->wptr = 0;
    return n;
}

// Returns true when something was out of order, judged before the fields are overwritten. The lock
// word is cleared whatever it held, so no one may be using the FIFO meanwhile.
bool mend_fifo(fifo *f, uint32_t storage, uint32_t align) {
    const bool was_sane = sane(f, storage, align) && f->lock == 0;
    f->lock = 0;
    f->size = storage;
    // One bad offset resets both, which empties the FIFO; two good ones stay, and the queued audio
    // with them, even if size was wrong.
    if (f->rptr >= storage || f->rptr % align != 0 || f->wptr >= storage || f->wptr % align != 0)
        f->rptr = f->wptr = 0;
    return !was_sane;
}

void mend_record(decode_record *d) {
    d->decode_state = (d->decode_state & ~(DECODE_LOOPBACK | DECODE_AUTOSTART)) | DECODE_RUNNING;
    d->lgain = d->rgain = FIXED_ONE;
    d->effect_gain = FIXED_ONE;
    d->set_sample_rate = DEFAULT_RATE;
    d->track_sample_rate = DEFAULT_RATE;
    d->check_start_point = 0;
    d->skip_ahead_bytes = 0;
    d->add_silence_ms = 0;
    d->transition_period = 0;
    d->transition_gain_step = 0;
    d->samples_until_fade = 0;
}

}  // namespace hostile
