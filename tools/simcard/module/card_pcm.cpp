// SPDX-License-Identifier: MIT
// The simulated card's PCM: an ALSA external (ioplug) PCM whose hardware pointer follows the
// monotonic clock, whose poll descriptor is a timer that fires when the application may
// transfer again, which records every played frame and injects faults on cue.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "card_clock.h"
#include "card_config.h"
#include "card_files.h"
#include "card_signal.h"

namespace simcard {
namespace {

// One wake-up of a playback application and its next transfer (timing=FILE): when the timer
// was due, when the application came back from its wait, and when it handed frames over, and
// the processor it woke on.
struct timing_sample {
    int64_t due_ns, woke_ns, transfer_ns;
    int cpu;
};

// Enough for 80 minutes of 1,024-frame periods at 44,100 Hz, or five minutes of 2.5 ms ones;
// later samples are counted but not kept.
constexpr size_t TIMING_SAMPLES = 1 << 17;

struct card_pcm {
    snd_pcm_ioplug_t io{};
    card_config cfg;
    std::string events;
    const char *stream = "playback";
    int timer_fd = -1;
    int rec_fd = -1;
    int cap_fd = -1;
    unsigned frame_bytes = 0;

    card_clock clock;        // moves the hardware pointer
    uint64_t appl_pos = 0;   // application position since prepare, unwrapped
    uint64_t heard_pos = 0;  // playback: position up to which the recording tells what was heard
    snd_pcm_uframes_t last_appl = 0;
    int64_t stall_until_ns = 0;  // positional stall: INT64_MAX for ever, 0 for none

    snd_pcm_uframes_t boundary = 0, avail_min = 1, stop_threshold = 0;

    uint64_t transferred = 0;   // playback: frames recorded since open
    uint64_t capture_base = 0;  // capture: frames taken in earlier runs of this open
    uint64_t taken_run = 0;     // capture, read/write access: frames taken in this run
    bool underrun_logged = false;
    bool pollerr_pending = false;
    bool short_pending = false;
    bool reject_next = false;
    snd_pcm_state_t suspended_from = SND_PCM_STATE_RUNNING;
    int64_t last_pointer_ns = 0;

    // Random answers (answers_seed): the stream's own generator, seeded at open from the seed
    // and the stream's direction, so that the two streams of a card draw apart and a seed
    // answers the same calls in the same way.
    uint64_t answers = 0;
    uint64_t next_jump = never;  // pointer position past which the pointer next jumps

    // timing=FILE: the samples, allocated and touched at open so that keeping one costs a
    // clock read and three stores.
    std::vector<timing_sample> timing;
    size_t timing_used = 0;
    int woke_cpu = -1;
    uint64_t timing_dropped = 0;
    int64_t armed_ns = 0;  // when the armed timer is due (0: disarmed)
    int64_t due_ns = 0;    // when the timer of the last wake-up was due
    int64_t woke_ns = 0;   // when the application came back from that wait; 0: no wake-up pending

    card_pcm() = default;
    card_pcm(const card_pcm &) = delete;
    card_pcm &operator=(const card_pcm &) = delete;
    ~card_pcm() {
        for (const int fd : {timer_fd, rec_fd, cap_fd})
            if (fd >= 0)
                close(fd);
    }

    bool playback() const { return io.stream == SND_PCM_STREAM_PLAYBACK; }
    // Whether ALSA moves the application pointer by what a transfer returns, so that the card
    // can cut it short. A capture's mmap transfer only fills the ring: the commit is whole.
    bool transfer_counts() const {
        return playback() || io.access == SND_PCM_ACCESS_RW_INTERLEAVED;
    }
    uint64_t position() const { return playback() ? transferred : capture_base + appl_pos; }
};

card_pcm *self(snd_pcm_ioplug_t *io) {
    return static_cast<card_pcm *>(io->private_data);
}

bool random_answers(const card_pcm &c) {
    return c.cfg.answers_seed != 0;
}

// The stream's next random number.
uint64_t draw(card_pcm &c) {
    c.answers += 0x9E3779B97F4A7C15ULL;
    return seed_mix(c.answers);
}

// Where the pointer moves in the random mode: one step in each half period, the steps drawn
// from the seed and the stream's direction.
clock_steps answer_steps(const card_pcm &c) {
    clock_steps s;
    if (!random_answers(c))
        return s;
    s.seed = seed_mix(c.cfg.answers_seed ^ (c.playback() ? 0x5A17ULL : 0xCA97ULL)) | 1;
    s.half = std::max<uint64_t>(1, c.io.period_size / 2);
    return s;
}

// The distance from one jump of the pointer to the next: 2 to 16 rings.
uint64_t jump_interval(card_pcm &c) {
    return static_cast<uint64_t>(c.io.buffer_size) * (2 + draw(c) % 15);
}

// Frames by which the capture pointer advances: the period.
uint64_t captured_step(const card_pcm &c) {
    return c.io.period_size > 0 ? c.io.period_size : 1;
}

void set_state(card_pcm &c, snd_pcm_state_t state) {
    snd_pcm_ioplug_set_state(&c.io, state);
}

bool active(snd_pcm_state_t s) {
    return s == SND_PCM_STATE_RUNNING || s == SND_PCM_STATE_DRAINING;
}

void log(card_pcm &c, const char *what) {
    event_log(c.events, "%s stream=%s hw=%llu appl=%llu", what, c.stream,
              static_cast<unsigned long long>(c.clock.hw_pos),
              static_cast<unsigned long long>(c.appl_pos));
}

void do_xrun(card_pcm &c) {
    c.clock.running = false;
    set_state(c, SND_PCM_STATE_XRUN);
    log(c, "xrun");
}

// The faults below stop the clock where advance_clock() has just put the pointer: reading the
// clock again would move it on past a drain's last frame or an underrun's stop point.
void do_suspend(card_pcm &c) {
    c.clock.running = false;
    c.suspended_from = c.io.state;
    set_state(c, SND_PCM_STATE_SUSPENDED);
    log(c, "suspend");
}

void do_disconnect(card_pcm &c) {
    c.clock.running = false;
    set_state(c, SND_PCM_STATE_DISCONNECTED);
    log(c, "disconnect");
}

bool reached(uint64_t &at, uint64_t pos) {
    if (at == never || pos < at)
        return false;
    at = never;  // a positional fault fires once per open
    return true;
}

// The application pointer as ALSA keeps it wraps at the boundary; ours does not.
void sync_appl(card_pcm &c) {
    snd_pcm_uframes_t appl = c.io.appl_ptr;
    if (c.boundary) {
        c.appl_pos += (appl + c.boundary - c.last_appl) % c.boundary;
    } else {
        c.appl_pos = appl;
    }
    c.last_appl = appl;
}

// The ring as the clock's stop rules see it now.
clock_ring ring(const card_pcm &c) {
    clock_ring r;
    r.playback = c.playback();
    r.draining = c.io.state == SND_PCM_STATE_DRAINING;
    r.appl_pos = c.appl_pos;
    r.buffer_size = c.io.buffer_size;
    r.stop_threshold = c.stop_threshold;
    r.boundary = c.boundary;
    r.capture_step = captured_step(c);
    r.steps = answer_steps(c);
    return r;
}

// The random mode's rare fault: the pointer jumps ahead by up to a whole ring at once (a
// device whose position skipped), and the clock goes on from there. A jump beyond the frames
// written is an underrun, or an overrun of a capture ring, by the stop rules.
void maybe_jump(card_pcm &c) {
    if (!random_answers(c) || c.io.state != SND_PCM_STATE_RUNNING || !c.clock.running ||
        c.clock.stalled || c.io.buffer_size == 0 || c.clock.hw_pos < c.next_jump)
        return;
    const uint64_t frames = 1 + draw(c) % c.io.buffer_size;
    event_log(c.events, "jump stream=%s hw=%llu appl=%llu frames=%llu", c.stream,
              static_cast<unsigned long long>(c.clock.hw_pos),
              static_cast<unsigned long long>(c.appl_pos), static_cast<unsigned long long>(frames));
    c.clock.pos_at_t0 += frames;
    c.next_jump = c.clock.hw_pos + frames + jump_interval(c);
}

// Moves the pointer on by the clock and stalls or frees it. Returns false when the stream
// has stopped on an xrun.
bool advance_clock(card_pcm &c, int64_t now) {
    // Stalls: the clock stands still while the trigger file exists or a positional stall lasts.
    // A stall that begins now begins where the clock has put the pointer, below, with its stop
    // at a drain's last frame or at an underrun's stop point.
    const bool want_stall = has_trigger(c.cfg.dir, "stall") || now < c.stall_until_ns;
    if (!want_stall && c.clock.stalled) {
        clock_unstall(c.clock, now);
        log(c, "unstall");
    }
    if (active(c.io.state) && c.clock.running) {
        maybe_jump(c);
        const bool xrun = clock_advance(c.clock, ring(c), now);
        if (xrun) {
            do_xrun(c);
            return false;
        }
        if (c.playback() && c.clock.hw_pos > c.appl_pos && !c.underrun_logged) {
            c.underrun_logged = true;
            log(c, "underrun");
        }
    }
    if (want_stall && !c.clock.stalled) {
        c.clock.stalled = true;
        log(c, "stall");
    }
    return true;
}

// Fires the faults that are due at the stream's position or asked for by a trigger file.
void fire_faults(card_pcm &c, int64_t now) {
    const uint64_t pos = c.position();
    const snd_pcm_state_t st = c.io.state;
    if (take_trigger(c.cfg.dir, "disconnect") || has_trigger(c.cfg.dir, "unplugged") ||
        reached(c.cfg.disconnect_at, pos)) {
        do_disconnect(c);
        return;
    }
    if (active(st) && (reached(c.cfg.xrun_at, pos) || take_trigger(c.cfg.dir, "xrun"))) {
        do_xrun(c);
        return;
    }
    if ((active(st) || st == SND_PCM_STATE_PREPARED) &&
        (reached(c.cfg.suspend_at, pos) || take_trigger(c.cfg.dir, "suspend"))) {
        do_suspend(c);
        return;
    }
    if (reached(c.cfg.pollerr_at, pos) || take_trigger(c.cfg.dir, "pollerr"))
        c.pollerr_pending = true;
    if (c.transfer_counts() && take_trigger(c.cfg.dir, "short"))
        c.short_pending = true;
    if (active(st) && reached(c.cfg.stall_at, pos)) {
        c.stall_until_ns = c.cfg.stall_ms < 0 ? INT64_MAX : now + c.cfg.stall_ms * 1000000;
        c.clock.stalled = true;
        log(c, "stall");
    }
}

// Brings the clock, the application position and the faults up to date.
void update(card_pcm &c) {
    if (c.io.state == SND_PCM_STATE_DISCONNECTED)
        return;
    const int64_t now = mono_ns();
    sync_appl(c);
    if (advance_clock(c, now))
        fire_faults(c, now);
}

// Frames the application may transfer now (playback: room; capture: captured frames).
int64_t avail(const card_pcm &c) {
    int64_t hw = static_cast<int64_t>(c.clock.hw_pos), appl = static_cast<int64_t>(c.appl_pos);
    return c.playback() ? hw + static_cast<int64_t>(c.io.buffer_size) - appl : hw - appl;
}

void arm_at(card_pcm &c, int64_t when_ns) {
    if (!c.timing.empty())
        c.armed_ns = when_ns == 1 ? mono_ns() : when_ns;
    itimerspec its{};
    if (when_ns > 0) {
        its.it_value.tv_sec = when_ns / 1000000000;
        its.it_value.tv_nsec = when_ns % 1000000000;
    }
    timerfd_settime(c.timer_fd, TFD_TIMER_ABSTIME, &its, nullptr);
}

// Sets the poll timer to fire when the application can next make progress.
// st is the state to arm for: ALSA changes the state only after start returns.
void arm(card_pcm &c, snd_pcm_state_t st) {
    if (c.pollerr_pending || st == SND_PCM_STATE_XRUN || st == SND_PCM_STATE_SUSPENDED ||
        st == SND_PCM_STATE_DISCONNECTED) {
        arm_at(c, 1);
        return;
    }
    int64_t need = static_cast<int64_t>(c.avail_min) - avail(c);
    if (need <= 0 && (active(st) || (st == SND_PCM_STATE_PREPARED && c.playback()))) {
        arm_at(c, 1);
        return;
    }
    if (c.clock.stalled) {
        // No tick while stalled (a wake-up would restart snd_pcm_wait's timeout): a timed
        // stall wakes the waiter when it ends; a removed stall trigger is noticed at the
        // application's next call.
        arm_at(c, c.stall_until_ns != INT64_MAX ? c.stall_until_ns : 0);
        return;
    }
    if (!active(st) || !c.clock.running) {
        arm_at(c, 0);
        return;
    }
    uint64_t target = c.clock.hw_pos + static_cast<uint64_t>(need);
    const clock_steps steps = answer_steps(c);
    if (steps.seed != 0) {
        target = steps_ceil(steps, target);  // the pointer gets there at the next step
    } else if (!c.playback()) {
        const uint64_t step = captured_step(c);
        target = (target + step - 1) / step * step;
    }
    arm_at(c, clock_time_at(c.clock, target) + 1);
}

int state_error(snd_pcm_state_t st) {
    switch (st) {
        case SND_PCM_STATE_XRUN:
            return -EPIPE;
        case SND_PCM_STATE_SUSPENDED:
            return -ESTRPIPE;
        case SND_PCM_STATE_DISCONNECTED:
            return -ENODEV;
        default:
            return 0;
    }
}

int cb_start(snd_pcm_ioplug_t *io) {
    card_pcm &c = *self(io);
    if (io->state == SND_PCM_STATE_DISCONNECTED)
        return -ENODEV;
    update(c);
    // A suspend or a vanished device noticed just now refuses the start: ALSA would otherwise
    // mark the stream running over the card's state and the fault would be lost.
    if (int err = state_error(io->state)) {
        arm(c, io->state);  // a waiter sees the fault at once
        return err;
    }
    if (has_trigger(c.cfg.dir, "refuse-start")) {
        log(c, "start_refused");
        return -EIO;
    }
    clock_restart(c.clock, mono_ns());
    log(c, "start");
    arm(c, SND_PCM_STATE_RUNNING);
    return 0;
}

int cb_stop(snd_pcm_ioplug_t *io) {
    card_pcm &c = *self(io);
    // The frames taken since the card last looked (the last read or commit) count for the
    // capture signal's next run and for the close event.
    sync_appl(c);
    bool was_running = c.clock.running;
    clock_freeze(c.clock, mono_ns());
    if (was_running)
        log(c, "stop");
    arm_at(c, 0);
    return 0;
}

snd_pcm_sframes_t cb_pointer(snd_pcm_ioplug_t *io) {
    card_pcm &c = *self(io);
    update(c);
    c.last_pointer_ns = mono_ns();
    arm(c, c.io.state);
    if (c.boundary == 0)
        return 0;
    return static_cast<snd_pcm_sframes_t>(c.clock.hw_pos % c.boundary);
}

// The first transfer after a wake-up closes the sample of that wake-up.
void keep_timing(card_pcm &c) {
    if (c.timing_used < c.timing.size())
        c.timing[c.timing_used++] = timing_sample{c.due_ns, c.woke_ns, mono_ns(), c.woke_cpu};
    else
        ++c.timing_dropped;
    c.woke_ns = 0;
}

// One line per wake-up, "<due to wake-up ns> <wake-up to transfer ns> <due time> <processor>"
// (the time in monotonic seconds, as in the event log), then a last line
// "# samples N dropped M"; appended, so that every open of the card adds its own.
void write_timing(card_pcm &c) {
    if (c.timing.empty() || (c.timing_used == 0 && c.timing_dropped == 0))
        return;
    const int fd = open(c.cfg.path(c.cfg.timing_file).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text;
    text.reserve(c.timing_used * 48 + 64);
    char line[64];
    for (size_t i = 0; i < c.timing_used; ++i) {
        const timing_sample &t = c.timing[i];
        snprintf(line, sizeof line, "%lld %lld %lld.%06lld %d\n",
                 static_cast<long long>(t.woke_ns - t.due_ns),
                 static_cast<long long>(t.transfer_ns - t.woke_ns),
                 static_cast<long long>(t.due_ns / 1000000000),
                 static_cast<long long>(t.due_ns % 1000000000 / 1000), t.cpu);
        text += line;
    }
    snprintf(line, sizeof line, "# samples %zu dropped %llu\n", c.timing_used,
             static_cast<unsigned long long>(c.timing_dropped));
    text += line;
    (void)write_all(fd, text.data(), text.size());
    close(fd);
}

// Streams whose samples are still to be written. A program may end without closing its PCM
// (the backend exits when its player is gone): the module's destructor, run at exit, writes
// theirs.
constexpr int TIMED_STREAMS = 8;
card_pcm *timed_streams[TIMED_STREAMS];

void track_timing(card_pcm *c, bool open) {
    for (card_pcm *&slot : timed_streams) {
        if (slot == (open ? nullptr : c)) {
            slot = open ? c : nullptr;
            return;
        }
    }
}

__attribute__((destructor)) void write_unclosed_timing() {
    for (card_pcm *&slot : timed_streams) {
        if (slot != nullptr)
            write_timing(*slot);
        slot = nullptr;
    }
}

void fill_capture(card_pcm &c, char *dst, uint64_t first, snd_pcm_uframes_t frames) {
    if (!c.cfg.capture_file.empty()) {
        size_t want = static_cast<size_t>(frames) * c.frame_bytes;
        ssize_t got = c.cap_fd >= 0
                          ? pread(c.cap_fd, dst, want, static_cast<off_t>(first * c.frame_bytes))
                          : 0;
        if (got < 0)
            got = 0;
        memset(dst + got, 0, want - static_cast<size_t>(got));
        return;
    }
    capture_signal_fill(c.io.format, c.io.channels, first, frames, dst);
}

snd_pcm_sframes_t cb_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                              snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    card_pcm &c = *self(io);
    update(c);
    if (int err = state_error(io->state))
        return err;
    if (c.reject_next) {
        // The rest of a transfer that was cut short: the application sees a short count.
        c.reject_next = false;
        return -EAGAIN;
    }
    snd_pcm_uframes_t n = size;
    uint64_t pos = c.position();
    if (c.short_pending) {
        c.short_pending = false;
        n = size / 2;
    }
    // A transfer that starts at the cut takes its first frame: taking none would not be a short
    // count but a refused transfer (a write that fails with -EAGAIN).
    const uint64_t cut =
        c.cfg.short_at == never ? never : std::max<uint64_t>(c.cfg.short_at, pos + 1);
    if (c.cfg.short_at != never && c.transfer_counts() && pos <= c.cfg.short_at &&
        cut < pos + size) {
        n = std::min<snd_pcm_uframes_t>(n, static_cast<snd_pcm_uframes_t>(cut - pos));
        c.cfg.short_at = never;
    }
    // The random mode takes a short count now and then: at least one frame, as a device does.
    if (random_answers(c) && c.transfer_counts() && n == size && size > 1 && draw(c) % 8 == 0)
        n = static_cast<snd_pcm_uframes_t>(1 + draw(c) % (size - 1));
    if (n < size) {
        event_log(c.events, "short stream=%s accepted=%lu requested=%lu", c.stream,
                  static_cast<unsigned long>(n), static_cast<unsigned long>(size));
        if (io->access == SND_PCM_ACCESS_RW_INTERLEAVED)
            c.reject_next = true;
    }
    char *base = static_cast<char *>(areas[0].addr) + areas[0].first / 8 +
                 static_cast<size_t>(offset) * (areas[0].step / 8);
    if (c.playback()) {
        // Frames handed over for positions the pointer has already passed are never heard (a
        // kernel card's ring slot for them was played out; the next lap overwrites it). The
        // pointer got ahead of the application's while the card played on by itself. Recording
        // what was heard, the card leaves them out and puts in the silence it played instead.
        const uint64_t behind =
            c.clock.hw_pos > c.appl_pos ? std::min<uint64_t>(c.clock.hw_pos - c.appl_pos, n) : 0;
        if (behind > 0)
            event_log(c.events, "late stream=%s frames=%llu", c.stream,
                      static_cast<unsigned long long>(behind));
        const uint64_t late = c.cfg.record_heard ? behind : 0;
        const uint64_t heard_from = c.appl_pos + late;
        const uint64_t gap =
            c.cfg.record_heard && heard_from > c.heard_pos ? heard_from - c.heard_pos : 0;
        if (n > late || gap > 0) {
            const off_t before = lseek(c.rec_fd, 0, SEEK_END);
            int err = write_zeros(c.rec_fd, gap * c.frame_bytes);
            if (err >= 0)
                err = write_all(c.rec_fd, base + late * c.frame_bytes,
                                static_cast<size_t>(n - late) * c.frame_bytes);
            if (err < 0) {
                // A write that stopped partway (a full disk) must not leave part of a transfer
                // that the application will hand over again.
                if (before >= 0)
                    (void)!ftruncate(c.rec_fd, before);
                event_log(c.events, "record_error stream=%s error=%d", c.stream, -err);
                return -EIO;
            }
        }
        c.heard_pos = std::max(c.heard_pos, c.appl_pos + n);
        if (c.woke_ns != 0 && n > 0)
            keep_timing(c);
        c.transferred += n;
        if (c.appl_pos + n > c.clock.hw_pos)
            c.underrun_logged = false;
    } else {
        fill_capture(c, base, c.capture_base + c.appl_pos, n);
        c.taken_run += n;
    }
    // ALSA moves the application pointer after this returns; arm for where it will be.
    bool forwarded = c.transfer_counts();
    if (forwarded)
        c.appl_pos += n;
    arm(c, c.io.state);
    if (forwarded)
        c.appl_pos -= n;
    return static_cast<snd_pcm_sframes_t>(n);
}

int cb_close(snd_pcm_ioplug_t *io) {
    card_pcm *c = self(io);
    write_timing(*c);
    track_timing(c, false);
    sync_appl(*c);  // ALSA moved the application pointer after the last transfer
    event_log(c->events, "close stream=%s frames=%llu", c->stream,
              static_cast<unsigned long long>(c->position()));
    delete c;  // closes the card's files
    return 0;
}

int cb_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
    card_pcm &c = *self(io);
    bool listed = false;
    for (unsigned r : c.cfg.rates)
        listed = listed || r == io->rate;
    if (!listed)
        return -EINVAL;
    c.clock.frames_per_s = io->rate * c.cfg.speed;
    c.frame_bytes =
        static_cast<unsigned>(snd_pcm_format_physical_width(io->format) / 8) * io->channels;
    // The boundary ALSA derives from the buffer size; sw_params reports it again.
    snd_pcm_uframes_t b = io->buffer_size;
    while (b * 2 <= LONG_MAX - io->buffer_size)
        b *= 2;
    c.boundary = b;
    c.stop_threshold = io->buffer_size;
    c.avail_min = io->period_size;
    long long offset = -1;
    if (c.rec_fd >= 0) {
        struct stat st {};
        if (fstat(c.rec_fd, &st) == 0)
            offset = static_cast<long long>(st.st_size);
    }
    event_log(c.events,
              "hw_params stream=%s rate=%u format=%s access=%s channels=%u period_size=%lu "
              "periods=%lu buffer_size=%lu offset=%lld",
              c.stream, io->rate, format_label(io->format), access_label(io->access), io->channels,
              static_cast<unsigned long>(io->period_size),
              static_cast<unsigned long>(io->buffer_size / io->period_size),
              static_cast<unsigned long>(io->buffer_size), offset);
    return 0;
}

int cb_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
    card_pcm &c = *self(io);
    snd_pcm_uframes_t v = 0;
    if (snd_pcm_sw_params_get_boundary(params, &v) == 0 && v)
        c.boundary = v;
    if (snd_pcm_sw_params_get_stop_threshold(params, &v) == 0)
        c.stop_threshold = v;
    if (snd_pcm_sw_params_get_avail_min(params, &v) == 0)
        c.avail_min = v ? v : 1;
    return 0;
}

int cb_prepare(snd_pcm_ioplug_t *io) {
    card_pcm &c = *self(io);
    // ALSA has reset its pointers already, so the application position is not synced here.
    if (io->state == SND_PCM_STATE_DISCONNECTED)
        return -ENODEV;
    if (take_trigger(c.cfg.dir, "disconnect") || has_trigger(c.cfg.dir, "unplugged")) {
        clock_freeze(c.clock, mono_ns());
        do_disconnect(c);
        return -ENODEV;
    }
    if (!c.playback())
        c.capture_base += io->access == SND_PCM_ACCESS_RW_INTERLEAVED ? c.taken_run : c.appl_pos;
    c.taken_run = 0;
    c.clock.running = false;
    c.clock.stalled = false;
    c.stall_until_ns = 0;
    c.clock.hw_pos = c.appl_pos = c.heard_pos = 0;
    c.last_appl = io->appl_ptr;
    c.underrun_logged = false;
    c.reject_next = false;
    c.next_jump = random_answers(c) ? jump_interval(c) : never;
    log(c, "prepare");
    // ALSA sets the state after this returns; until then the timer would see the old one.
    arm_at(c, c.playback() ? 1 : 0);
    return 0;
}

int cb_drain(snd_pcm_ioplug_t *io) {
    card_pcm &c = *self(io);
    update(c);
    log(c, "drain");
    if (!c.playback())
        return 0;
    // ALSA hands a drain of a prepared stream straight to the card: like a kernel card, start
    // it when it holds frames, so that they are played out before the drain returns.
    if (io->state == SND_PCM_STATE_DRAINING && !c.clock.running && c.clock.hw_pos < c.appl_pos) {
        clock_restart(c.clock, mono_ns());
        log(c, "start");
    }
    int64_t stalled_since = 0;
    for (;;) {
        update(c);
        if (int err = state_error(io->state))
            return err == -EPIPE ? 0 : err;
        if (c.clock.hw_pos >= c.appl_pos || !c.clock.running) {
            c.clock.hw_pos = std::min(c.clock.hw_pos, c.appl_pos);
            c.clock.running = false;
            log(c, "drained");
            return 0;
        }
        int64_t now = mono_ns();
        if (c.clock.stalled) {
            // A kernel card gives up on a stalled drain with -EIO; this one waits two seconds.
            if (!stalled_since)
                stalled_since = now;
            if (now - stalled_since > 2000000000LL) {
                log(c, "drain_timeout");
                return -EIO;
            }
        } else {
            stalled_since = 0;
        }
        double ns = clock_duration_ns(c.clock, c.appl_pos - c.clock.hw_pos);
        int64_t wait = std::min<int64_t>(static_cast<int64_t>(ns) + 1000, 10000000);
        timespec ts{0, static_cast<long>(wait)};
        nanosleep(&ts, nullptr);
    }
}

int cb_resume(snd_pcm_ioplug_t *io) {
    card_pcm &c = *self(io);
    if (io->state == SND_PCM_STATE_DISCONNECTED)
        return -ENODEV;
    if (io->state != SND_PCM_STATE_SUSPENDED)
        return 0;
    if (!c.cfg.resume) {
        // A card that cannot resume leaves the application to prepare the stream again.
        // ALSA's plugin layer ignores a failed resume, so do what the prepare would: the
        // frames still in the ring are dropped (the pointer moves up to the application's)
        // and the stream waits, prepared and empty, for a new start.
        sync_appl(c);
        if (c.playback() && c.clock.hw_pos < c.appl_pos)
            c.clock.hw_pos = c.appl_pos;
        log(c, "resume_refused");
        set_state(c, SND_PCM_STATE_PREPARED);
        arm(c, SND_PCM_STATE_PREPARED);
        return -ENOSYS;
    }
    set_state(c, c.suspended_from);
    if (active(c.suspended_from))
        clock_restart(c.clock, mono_ns());
    log(c, "resume");
    arm(c, c.io.state);
    return 0;
}

int cb_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                    unsigned short *revents) {
    card_pcm &c = *self(io);
    uint64_t ticks = 0;
    if (nfds > 0 && (pfd[0].revents & POLLIN))
        (void)!read(c.timer_fd, &ticks, sizeof ticks);
    if (ticks > 0 && !c.timing.empty() && c.armed_ns > 0) {
        c.woke_ns = mono_ns();
        c.due_ns = c.armed_ns;
        c.woke_cpu = sched_getcpu();  // read from the kernel's per-thread area, no system call
    }
    update(c);
    unsigned short ready = c.playback() ? POLLOUT : POLLIN;
    if (c.pollerr_pending) {
        c.pollerr_pending = false;
        log(c, "pollerr");
        *revents = POLLERR;
    } else if (state_error(io->state)) {
        *revents = POLLERR | ready;
    } else if ((active(io->state) || (io->state == SND_PCM_STATE_PREPARED && c.playback())) &&
               avail(c) >= static_cast<int64_t>(c.avail_min)) {
        *revents = ready;
    } else {
        *revents = 0;
    }
    arm(c, c.io.state);
    return 0;
}

int cb_delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp) {
    card_pcm &c = *self(io);
    // snd_pcm_status reads the pointer and then the delay: both must describe the same
    // instant, or delay + avail would not add up to the buffer size. A delay asked for on
    // its own brings the clock up to date first, as a kernel card's hardware sync does.
    if (mono_ns() - c.last_pointer_ns > 1000000)
        update(c);
    else
        sync_appl(c);
    if (int err = state_error(io->state))
        return err;
    if (io->state == SND_PCM_STATE_OPEN || io->state == SND_PCM_STATE_SETUP)
        return -EBADFD;
    int64_t hw = static_cast<int64_t>(c.clock.hw_pos), appl = static_cast<int64_t>(c.appl_pos);
    *delayp = static_cast<snd_pcm_sframes_t>(c.playback() ? appl - hw : hw - appl);
    // The random mode adds a latency past the ring of up to a period (a converter's or a
    // link's), as a device's delay may: a frame is heard that much later than the pointer says.
    if (random_answers(c) && active(io->state))
        *delayp += static_cast<snd_pcm_sframes_t>(draw(c) % (c.io.period_size + 1));
    return 0;
}

void cb_dump(snd_pcm_ioplug_t *io, snd_output_t *out) {
    card_pcm &c = *self(io);
    snd_output_printf(out, "Simulated card %s (%s)\n", c.cfg.dir.c_str(), c.stream);
    if (io->state != SND_PCM_STATE_OPEN) {
        snd_output_printf(out, "Its setup is:\n");
        snd_pcm_dump_setup(io->pcm, out);
    }
}

const snd_pcm_ioplug_callback_t callbacks = {
    .start = cb_start,
    .stop = cb_stop,
    .pointer = cb_pointer,
    .transfer = cb_transfer,
    .close = cb_close,
    .hw_params = cb_hw_params,
    .hw_free = nullptr,
    .sw_params = cb_sw_params,
    .prepare = cb_prepare,
    .drain = cb_drain,
    .pause = nullptr,
    .resume = cb_resume,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = cb_poll_revents,
    .dump = cb_dump,
    .delay = cb_delay,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

int set_constraints(card_pcm &c) {
    snd_pcm_ioplug_t *io = &c.io;
    const card_config &cfg = c.cfg;
    int err = snd_pcm_ioplug_set_param_list(
        io, SND_PCM_IOPLUG_HW_ACCESS, static_cast<unsigned>(cfg.access.size()), cfg.access.data());
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT,
                                            static_cast<unsigned>(cfg.formats.size()),
                                            cfg.formats.data());
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, cfg.channels_min,
                                              cfg.channels_max);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(
            io, SND_PCM_IOPLUG_HW_RATE, static_cast<unsigned>(cfg.rates.size()), cfg.rates.data());
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, cfg.periods_min,
                                              cfg.periods_max);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                              cfg.period_bytes_min, cfg.period_bytes_max);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                              cfg.buffer_bytes_min, cfg.buffer_bytes_max);
    return err;
}

int open_card(snd_pcm_t **pcmp, const char *name, snd_config_t *conf, snd_pcm_stream_t stream,
              int mode) {
    auto *c = new (std::nothrow) card_pcm;
    if (!c)
        return -ENOMEM;
    int err = card_config_open(conf, c->cfg);
    if (err < 0) {
        delete c;
        return err;
    }
    c->events = c->cfg.path(c->cfg.events);
    c->stream = stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
    c->answers = c->cfg.answers_seed ^ (stream == SND_PCM_STREAM_PLAYBACK ? 0x9B1ULL : 0xC47ULL);
    int refuse = c->cfg.open_error;
    // A card that has been unplugged is not there to open, as on a kernel card.
    if (!refuse && has_trigger(c->cfg.dir, "unplugged"))
        refuse = ENODEV;
    if (!refuse && has_trigger(c->cfg.dir, "refuse-open"))
        refuse = EBUSY;
    if (refuse) {
        event_log(c->events, "open_refused stream=%s error=%d", c->stream, refuse);
        delete c;
        return -refuse;
    }
    c->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (c->timer_fd < 0) {
        err = -errno;
        delete c;
        return err;
    }
    if (stream == SND_PCM_STREAM_PLAYBACK && !c->cfg.timing_file.empty()) {
        try {
            c->timing.assign(TIMING_SAMPLES, timing_sample{});
        } catch (const std::bad_alloc &) {
            delete c;
            return -ENOMEM;
        }
    }
    if (stream == SND_PCM_STREAM_PLAYBACK) {
        std::string rec = c->cfg.path(c->cfg.recording);
        c->rec_fd = open(rec.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (c->rec_fd < 0) {
            err = -errno;
            SNDERR("simcard: cannot open recording %s", rec.c_str());
            delete c;
            return err;
        }
    } else if (!c->cfg.capture_file.empty()) {
        std::string path = c->cfg.path(c->cfg.capture_file);
        c->cap_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (c->cap_fd < 0) {
            err = -errno;
            SNDERR("simcard: cannot open capture file %s", path.c_str());
            delete c;
            return err;
        }
    }
    c->io.version = SND_PCM_IOPLUG_VERSION;
    c->io.name = "vexo simulated card";
    c->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    c->io.poll_fd = c->timer_fd;
    c->io.poll_events = POLLIN;
    c->io.mmap_rw = 0;
    c->io.callback = &callbacks;
    c->io.private_data = c;
    err = snd_pcm_ioplug_create(&c->io, name, stream, mode);
    if (err < 0) {
        delete c;
        return err;
    }
    err = set_constraints(*c);
    if (err < 0) {
        snd_pcm_ioplug_delete(&c->io);  // calls cb_close, which frees c
        return err;
    }
    event_log(c->events, "open stream=%s", c->stream);
    if (!c->timing.empty())
        track_timing(c, true);
    *pcmp = c->io.pcm;
    return 0;
}

}  // namespace
}  // namespace simcard

// The entry point and its version symbol are what alsa-lib looks up in the module.
#pragma GCC visibility push(default)
extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(simcard) {
    (void)root;
    return simcard::open_card(pcmp, name, conf, stream, mode);
}

SND_PCM_PLUGIN_SYMBOL(simcard);
}
#pragma GCC visibility pop
