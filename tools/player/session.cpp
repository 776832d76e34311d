// SPDX-License-Identifier: MIT
#include "session.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "backend_output.h"
#include "effect_source.h"
#include "progress_line.h"
#include "track_source.h"

using namespace vexo;

volatile sig_atomic_t player_stop_requested = 0;

namespace {

// The terminal has been resized since the bar was last drawn (SIGWINCH).
volatile sig_atomic_t terminal_resized = 0;

void on_resize(int) {
    terminal_resized = 1;
}

// The terminal's width, or `fallback` when it cannot be read.
unsigned terminal_columns(unsigned fallback) {
    winsize ws;
    if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return fallback;
}

constexpr size_t BLOCK_FRAMES = 8192;

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void nap() {
    timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
}

struct track_state {
    track_reader reader;
    bool marked = false;   // its boundary has been written to the record
    bool holding = false;  // boundary written into an empty FIFO; wait for the backend
    bool fade_armed = false;
    uint64_t dry_since = 0;  // --hold: when the FIFO was first seen empty before it
    uint64_t start_abs = 0;  // absolute decode byte position of its first frame
    uint64_t end_abs = 0;    // ... and one past its last (valid when complete)
    bool complete = false;
};

struct pending_effect {
    effect_event event;
    std::vector<int16_t> samples;
    size_t written = 0;
    bool started = false;
};

struct session {
    const player_config &cfg;
    const region r;
    decode_record *d = r.record;
    pid_t backend = -1;
    bool backend_reaped = false;
    int backend_status = 0;
    backend_output output;  // what the backend prints
    uint64_t output_polled = 0;

    std::vector<track_state> tracks;
    std::vector<pending_effect> effects;
    std::vector<bool> loopback_done;

    // Loopback asked for from the start, with a first track at another rate than the first
    // open's 44,100 Hz: the first track's frames wait until the device is known to play at
    // its rate (settle_first_rate, watch_first_rate).
    enum class first_rate { settled, watching, requested, reopened };
    first_rate first_rate_state = first_rate::settled;

    std::vector<int32_t> block;  // frames decoded but not yet in the FIFO
    size_t block_frames = 0;
    size_t block_pos = 0;
    size_t cur = 0;          // track being decoded; tracks.size() once all are
    size_t block_track = 0;  // track of the decoded block; tracks.size() for the tail
    uint64_t tail_left = 0;
    bool all_written = false;
    uint64_t written_abs = 0;

    bool started = false;
    uint64_t start_wall = 0;
    uint32_t underruns_seen = 0;
    bool underrun_now = false;
    uint32_t played_samples = 0;
    int32_t tracks_started = 0;
    uint32_t state_bits = 0;
    bool progress = false;
    bool terminal = false;  // standard output is a terminal: the progress bar
    unsigned columns = 80;
    bool line_open = false;   // a bar is on the terminal's last line, without its newline
    unsigned line_cells = 0;  // the columns it takes
    uint32_t fifo_used = 0;   // decode FIFO bytes waiting, at the last observation
    uint64_t last_progress = 0;

    // --lock-stats: the feeding loop's holds of the decode FIFO lock, from the moment it has
    // the lock to its unlock (the time the backend may be kept waiting by one hold).
    uint64_t holds = 0;
    uint64_t hold_max_ns = 0;
    uint64_t holds_over_100us = 0;
    uint64_t holds_over_1ms = 0;

    session(const player_config &c, const region &shared) : cfg(c), r(shared) {}
};

void count_hold(session &s, uint64_t ns) {
    ++s.holds;
    s.hold_max_ns = std::max(s.hold_max_ns, ns);
    s.holds_over_100us += ns > 100000 ? 1 : 0;
    s.holds_over_1ms += ns > 1000000 ? 1 : 0;
}

// Reads what the backend printed, at most every 50 ms unless `now`.
void poll_output(session &s, bool now) {
    const uint64_t t = monotonic_ms64();
    if (!now && t - s.output_polled < 50)
        return;
    s.output_polled = t;
    backend_output_poll(s.output);
    for (const std::string &line : s.output.notices)
        fprintf(stderr, "vexo_player: vexo_alsa: %s\n", line.c_str());
    s.output.notices.clear();
}

bool backend_exited(session &s) {
    if (s.backend_reaped)
        return true;
    int status;
    pid_t r = waitpid(s.backend, &status, WNOHANG);
    if (r == s.backend) {
        s.backend_reaped = true;
        s.backend_status = status;
        s.d->player_words[PLAYER_WORD_BACKEND_PID] = 0;
        poll_output(s, true);  // all it printed
        return true;
    }
    return false;
}

// "vexo_alsa exited with status N <when>", then the lines of its output that say why.
void report_backend_end(session &s, const char *when) {
    const std::deque<std::string> lines = backend_output_report(s.output);
    fprintf(stderr, "vexo_player: vexo_alsa %s %s%s\n",
            describe_wait_status(s.backend_status).c_str(), when,
            lines.empty() ? " (it printed no error)" : ":");
    for (const std::string &line : lines)
        fprintf(stderr, "vexo_player:   %s\n", line.c_str());
}

// Starts the backend with -v (added unless given), its output going to `out_fd`.
pid_t start_backend(const player_config &cfg, const std::string &path, int out_fd) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    char verbose[] = "-v";
    if (std::find(cfg.backend_args.begin(), cfg.backend_args.end(), "-v") == cfg.backend_args.end())
        argv.push_back(verbose);
    for (const auto &a : cfg.backend_args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Its own process group, so that a terminal's Ctrl-C reaches the player, which then
    // stops; the backend follows when it sees its parent gone.
    setpgid(0, 0);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    if (path.find('/') != std::string::npos)
        execv(path.c_str(), argv.data());
    else
        execvp(path.c_str(), argv.data());
    fprintf(stderr, "vexo_player: cannot run %s: %s\n", path.c_str(), strerror(errno));
    _exit(127);
}

// Waits until the backend announces `running` under the decode FIFO lock.
bool wait_running(session &s) {
    const uint64_t deadline = monotonic_ms64() + s.cfg.ready_timeout_ms;
    for (;;) {
        fifo_lock(&s.d->fifo);
        if (s.d->running == 0)
            fifo_wait_timeout(&s.d->fifo, 20);
        const bool running = s.d->running != 0;
        fifo_unlock(&s.d->fifo);
        if (running)
            return true;
        poll_output(s, false);
        if (backend_exited(s)) {
            report_backend_end(s, "before it was running");
            return false;
        }
        if (player_stop_requested)
            return false;
        if (monotonic_ms64() > deadline) {
            fprintf(stderr, "vexo_player: vexo_alsa did not report running within %u ms\n",
                    s.cfg.ready_timeout_ms);
            return false;
        }
    }
}

// Waits for the backend's next progress report: it writes played_timestamp in the first pass
// of every period, also while it plays silence.
bool wait_report(session &s, bool clear_first) {
    if (clear_first) {
        fifo_lock(&s.d->fifo);
        s.d->played_timestamp = 0;
        fifo_unlock(&s.d->fifo);
    }
    const uint64_t deadline = monotonic_ms64() + s.cfg.ready_timeout_ms;
    for (;;) {
        fifo_lock(&s.d->fifo);
        const int32_t ts = s.d->played_timestamp;
        fifo_unlock(&s.d->fifo);
        if (ts != 0)
            return true;
        if (backend_exited(s) || player_stop_requested)
            return false;
        if (monotonic_ms64() > deadline) {
            fprintf(stderr,
                    "vexo_player: vexo_alsa reported no progress within %u ms (is the device "
                    "stalled?)\n",
                    s.cfg.ready_timeout_ms);
            return false;
        }
        nap();
    }
}

// The output opens at 44,100 Hz. For a first track at another rate, ask for that rate and wait
// until the reopened device reports, so that no frame of the track plays at the wrong rate.
bool settle_first_rate(session &s) {
    if ((s.cfg.backend_flags & 0x1) == 0)
        return true;
    // Looping the capture through, the backend neither reads the decode FIFO nor reports
    // progress. It plays at 44,100 Hz until loopback is switched off, which also asks for the
    // rate of the track being played (timed_events), before a frame of the track is read.
    fifo_lock(&s.d->fifo);
    const bool loopback = (s.d->decode_state & DECODE_LOOPBACK) != 0;
    fifo_unlock(&s.d->fifo);
    if (loopback) {
        // The backend may still decline loopback (it needs 16-bit samples), or have no capture
        // device: then it plays the decode FIFO at 44,100 Hz. The first track therefore waits
        // for the evidence of a progress report (watch_first_rate).
        if (s.tracks[0].reader.rate != 44100)
            s.first_rate_state = session::first_rate::watching;
        return true;
    }
    if (!wait_report(s, false))
        return false;
    const uint32_t rate = s.tracks[0].reader.rate;
    if (rate == 44100)
        return true;
    fifo_lock(&s.d->fifo);
    s.d->set_sample_rate = rate;
    s.d->played_timestamp = 0;
    fifo_unlock(&s.d->fifo);
    // The first report after the request comes from the period whose end reopens the device;
    // the one after it from the reopened device.
    return wait_report(s, false) && wait_report(s, true);
}

// The first track's rate with loopback asked for from the start. Lock held. While the capture
// is looped through the backend reports no progress; a report therefore means that it plays
// the decode FIFO, at 44,100 Hz: the player asks for the track's rate and, as at any first
// rate, waits for the report of the period whose end reopens the device and then for one from
// the reopened device. Loopback switched off asks for the rate itself (timed_events); the same
// two reports follow. Until then no frame of the track is written.
void watch_first_rate(session &s) {
    using first_rate = session::first_rate;
    decode_record *d = s.d;
    switch (s.first_rate_state) {
        case first_rate::settled:
            return;
        case first_rate::watching:
            if (d->played_timestamp == 0)
                return;
            d->set_sample_rate = s.tracks[0].reader.rate;
            d->played_timestamp = 0;
            s.first_rate_state = first_rate::requested;
            return;
        case first_rate::requested:
            if (d->played_timestamp == 0)
                return;
            d->played_timestamp = 0;
            s.first_rate_state = first_rate::reopened;
            return;
        case first_rate::reopened:
            if (d->played_timestamp != 0)
                s.first_rate_state = first_rate::settled;
            return;
    }
}

// Decodes the next block, without the lock. A track whose source runs dry ends at the
// position written so far (its last block has been written by then).
void refill(session &s) {
    if (s.block_pos < s.block_frames || s.all_written)
        return;
    s.block_pos = s.block_frames = 0;
    while (s.cur < s.tracks.size()) {
        track_state &t = s.tracks[s.cur];
        size_t n = track_read(t.reader, s.block.data(), BLOCK_FRAMES);
        if (n > 0) {
            s.block_frames = n;
            s.block_track = s.cur;
            return;
        }
        t.end_abs = s.written_abs;
        t.complete = true;
        ++s.cur;
        if (s.cur == s.tracks.size())
            s.tail_left = static_cast<uint64_t>(s.cfg.tail_ms) * t.reader.rate / 1000;
    }
    if (s.tail_left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(s.tail_left, BLOCK_FRAMES));
        std::fill(s.block.begin(), s.block.begin() + 2 * static_cast<long>(n), 0);
        s.block_frames = n;
        s.block_track = s.tracks.size();  // the tail belongs to the last track
        s.tail_left -= n;
        return;
    }
    s.all_written = true;
}

// Copies what fits of the decoded block into the decode FIFO. Lock held.
size_t write_block(session &s) {
    fifo *f = &s.d->fifo;
    size_t wrote = 0;
    while (s.block_pos < s.block_frames) {
        uint32_t room = fifo_bytes_free(f) / DECODE_FRAME_BYTES;
        uint32_t until_wrap = fifo_bytes_until_wptr_wrap(f) / DECODE_FRAME_BYTES;
        size_t n = std::min<size_t>({s.block_frames - s.block_pos, room, until_wrap});
        if (n == 0)
            break;
        memcpy(s.r.decode_storage + f->wptr, &s.block[2 * s.block_pos], n * DECODE_FRAME_BYTES);
        fifo_wptr_incby(f, static_cast<uint32_t>(n * DECODE_FRAME_BYTES));
        s.block_pos += n;
        s.written_abs += n * DECODE_FRAME_BYTES;
        wrote += n;
    }
    return wrote;
}

uint64_t scaled_ms(const session &s, uint32_t audio_ms) {
    return static_cast<uint64_t>(audio_ms / s.cfg.speed);
}

// Writes the boundary of track idx when the record can take it. Lock held. Returns true
// when data of that track may now be written.
bool mark_boundary(session &s, size_t idx) {
    if (idx >= s.tracks.size())
        return true;
    if (idx == 0 && s.first_rate_state != session::first_rate::settled)
        return false;
    track_state &t = s.tracks[idx];
    decode_record *d = s.d;
    if (t.marked) {
        // The backend takes the boundary in some pass of a period and reopens at the new
        // rate only after that period, whose later passes would read any frame written now;
        // its first report after the boundary (a track start zeroes played_timestamp) comes
        // from the reopened device.
        if (t.holding && d->check_start_point == 0 && d->played_timestamp != 0)
            t.holding = false;
        return !t.holding;
    }
    if (d->check_start_point != 0)
        return false;  // the previous boundary is still pending
    if (t.reader.plan.hold) {
        if (fifo_bytes_used(&d->fifo) != 0)
            return false;
        const uint64_t now = monotonic_ms64();
        if (t.dry_since == 0)
            t.dry_since = now;
        if (now - t.dry_since < scaled_ms(s, t.reader.plan.hold_ms))
            return false;
    }
    bool drain = idx > 0 && !s.cfg.gapless && t.reader.rate != s.tracks[idx - 1].reader.rate;
    // At a rate change the previous track plays out first; the boundary then lies in an empty
    // FIFO, which the backend takes as passed at its next pass, and reopens at the new rate
    // before any frame of the new track is read.
    if (drain && fifo_bytes_used(&d->fifo) != 0)
        return false;
    // The track's first frame goes in with its boundary. A boundary alone at the write offset
    // of a FIFO with unread data lies outside the unread span, so the backend would take it as
    // passed at once, while the previous track still plays.
    if (fifo_bytes_free(&d->fifo) < DECODE_FRAME_BYTES)
        return false;
    d->start_point = d->fifo.wptr;
    d->track_sample_rate = t.reader.rate;
    d->track_copyright = t.reader.plan.copyright ? 1 : 0;
    d->check_start_point = 1;
    t.marked = true;
    t.holding = drain;
    t.start_abs = s.written_abs;
    return !drain;
}

void start_playback(session &s) {
    decode_record *d = s.d;
    const uint32_t rate = s.tracks[0].reader.rate;
    d->add_silence_ms = static_cast<int32_t>(s.cfg.add_silence_ms);
    uint64_t skip = s.cfg.skip_bytes;
    if (s.cfg.skip_ms != 0)
        skip = static_cast<uint64_t>(s.cfg.skip_ms) * rate / 1000 * DECODE_FRAME_BYTES;
    d->skip_ahead_bytes = static_cast<uint32_t>(std::min<uint64_t>(skip, 0xFFFFFFF8u));
    if (s.cfg.autostart) {
        d->output_threshold = s.cfg.output_threshold;
        if (s.cfg.start_at)
            // The record's clock is the same one truncated to 32 bits.
            d->start_at_ms = static_cast<uint32_t>(monotonic_ms64() + s.cfg.start_at_rel_ms);
        d->decode_state |= DECODE_AUTOSTART;
    } else {
        d->decode_state |= DECODE_RUNNING;
    }
    s.started = true;
    s.start_wall = monotonic_ms64();
}

// Frames before a track's end at which its fade must begin. The backend fades in whole
// seconds, in steps of a tenth, and reaches 0 one step after the request's length (10 s + 1
// steps); a request under a second, or a pending boundary of a track at another rate, gets a
// single step (full gain, then silence). Steps take effect between passes, so the fade begins
// one step earlier still: it then reaches silence before the track's end whatever the period.
uint64_t fade_lead(const session &s, size_t i) {
    const track_state &t = s.tracks[i];
    const uint64_t rate = t.reader.rate;
    const uint64_t step = rate / 10;
    const uint64_t seconds = static_cast<uint64_t>(t.reader.plan.fade_ms) / 1000;
    const bool other_rate_pending =
        s.cfg.gapless && i + 1 < s.tracks.size() && s.tracks[i + 1].reader.rate != t.reader.rate;
    if (seconds == 0 || other_rate_pending)
        return 2 * step;
    return (seconds * 10 + 2) * step;
}

// Arms the fade-out of the playing track so that it ends at the track's end. Lock held.
void arm_fades(session &s) {
    decode_record *d = s.d;
    for (size_t i = 0; i < s.tracks.size(); ++i) {
        track_state &t = s.tracks[i];
        if (t.reader.plan.fade_ms == 0 || t.fade_armed || !t.complete)
            continue;
        // Only while it is the track being played: its own start clears any transition.
        if (d->num_tracks_started != static_cast<int32_t>(i + 1))
            continue;
        t.fade_armed = true;
        const uint64_t consumed = s.written_abs - fifo_bytes_used(&d->fifo);
        if (t.end_abs <= consumed)
            continue;
        const uint64_t left = (t.end_abs - consumed) / DECODE_FRAME_BYTES;
        const uint64_t lead = fade_lead(s, i);
        d->transition_period = static_cast<uint32_t>(static_cast<uint64_t>(t.reader.plan.fade_ms) *
                                                     t.reader.rate / 1000);
        d->transition_sample_rate = t.reader.rate;
        d->samples_until_fade = static_cast<uint32_t>(left > lead ? left - lead : 0);
    }
}

// Loopback switches at their times. Lock held. Loopback runs the output at 44,100 Hz and
// leaves it there, so switching it off asks again for the rate of the track being played.
void timed_events(session &s, uint64_t elapsed) {
    for (size_t i = 0; i < s.cfg.loopbacks.size(); ++i) {
        if (s.loopback_done[i] || elapsed < scaled_ms(s, s.cfg.loopbacks[i].at_ms))
            continue;
        s.loopback_done[i] = true;
        if (s.cfg.loopbacks[i].on) {
            s.d->decode_state |= DECODE_LOOPBACK;
        } else {
            s.d->decode_state &= ~DECODE_LOOPBACK;
            if (s.cfg.backend_flags & 0x1) {
                const int32_t started = s.d->num_tracks_started;
                const size_t idx = started > 0 ? static_cast<size_t>(started - 1) : 0;
                s.d->set_sample_rate = s.tracks[std::min(idx, s.tracks.size() - 1)].reader.rate;
                if (s.first_rate_state == session::first_rate::watching) {
                    s.d->played_timestamp = 0;
                    s.first_rate_state = session::first_rate::requested;
                }
            }
        }
    }
}

// "start:on|off" loopback switches, written before the backend starts: its first open then
// sees them.
void initial_events(session &s) {
    for (size_t i = 0; i < s.cfg.loopbacks.size(); ++i) {
        if (!s.cfg.loopbacks[i].at_start)
            continue;
        s.loopback_done[i] = true;
        if (s.cfg.loopbacks[i].on)
            s.d->decode_state |= DECODE_LOOPBACK;
        else
            s.d->decode_state &= ~DECODE_LOOPBACK;
    }
}

// The backend has taken every effect sample queued so far.
bool effect_fifo_empty(session &s) {
    fifo *f = &s.d->effect_fifo;
    fifo_lock(f);
    const bool empty = fifo_bytes_used(f) < 2;
    fifo_unlock(f);
    return empty;
}

// Without flag 0x1 the backend never reads the decode FIFO. Its output is silence with the
// effects mixed in, and it is over once the playlist's length of audio time has passed and
// every effect has been taken from the effect FIFO.
bool effects_only_done(session &s, uint64_t elapsed, uint64_t playlist_ms) {
    if ((s.cfg.backend_flags & 0x1) != 0 || !s.started ||
        elapsed < static_cast<uint64_t>(static_cast<double>(playlist_ms) / s.cfg.speed))
        return false;
    for (const auto &e : s.effects)
        if (e.written < e.samples.size())
            return false;
    return effect_fifo_empty(s);
}

// Effect samples go into the effect FIFO under its own lock, one effect after the other.
bool feed_effects(session &s, uint64_t elapsed) {
    bool wrote = false;
    for (auto &e : s.effects) {
        if (!e.started) {
            if (elapsed < scaled_ms(s, e.event.at_ms))
                break;
            // The backend mixes whatever the effect FIFO holds with the one effect_gain, so an
            // effect with another gain waits until the effects before it have been taken.
            if (s.d->effect_gain != e.event.gain && !effect_fifo_empty(s))
                break;
            e.started = true;
            s.d->effect_gain = e.event.gain;
        }
        fifo *f = &s.d->effect_fifo;
        fifo_lock(f);
        while (e.written < e.samples.size()) {
            size_t n = std::min<size_t>({e.samples.size() - e.written, fifo_bytes_free(f) / 2,
                                         fifo_bytes_until_wptr_wrap(f) / 2});
            if (n == 0)
                break;
            memcpy(s.r.effect_storage + f->wptr, &e.samples[e.written], n * 2);
            fifo_wptr_incby(f, static_cast<uint32_t>(n * 2));
            e.written += n;
            wrote = true;
        }
        fifo_unlock(f);
        if (e.written < e.samples.size())
            break;
    }
    return wrote;
}

void show_progress(session &s, bool force) {
    if (!s.progress)
        return;
    uint64_t now = monotonic_ms64();
    // A bar redrawn in place ten times a second; a log gets a line a second.
    if (!force && now - s.last_progress < (s.terminal ? 100u : 1000u))
        return;
    s.last_progress = now;
    std::string out;
    if (s.terminal && terminal_resized) {
        terminal_resized = 0;
        s.columns = terminal_columns(s.columns);
        if (s.line_open)
            out = progress_after_resize(s.line_cells, s.columns);
    }
    size_t idx = s.tracks_started > 0 ? static_cast<size_t>(s.tracks_started - 1) : 0;
    idx = std::min(idx, s.tracks.size() - 1);
    progress_view v;
    v.track = idx + 1;
    v.tracks = s.tracks.size();
    v.played_frames = s.played_samples;
    v.total_frames = s.tracks[idx].reader.total_frames;
    v.rate = s.tracks[idx].reader.rate;
    v.fifo_used_bytes = s.fifo_used;
    v.fifo_bytes = DECODE_FIFO_BYTES;
    v.playing = (s.state_bits & DECODE_RUNNING) != 0;
    v.underrun = s.underrun_now;
    const std::string line = progress_line(v, s.terminal, s.columns);
    if (s.terminal) {
        // Less the carriage return and the clearing sequence.
        s.line_cells = static_cast<unsigned>(line.size() - 4);
        s.line_open = true;
    }
    out += line;
    fputs(out.c_str(), stdout);
    fflush(stdout);
}

// Ends the terminal's bar before other text: drawn once more (over the "^C" of an
// interruption) and closed with its newline.
void end_progress(session &s) {
    if (!s.line_open)
        return;
    show_progress(s, true);
    fputs("\n", stdout);
    fflush(stdout);
    s.line_open = false;
}

void summary(session &s, const char *how) {
    end_progress(s);
    uint64_t frames = s.written_abs / DECODE_FRAME_BYTES;
    printf("vexo_player: %s\n", how);
    printf(
        "summary: tracks=%zu frames_written=%llu underruns_seen=%u played_samples=%u "
        "num_tracks_started=%d\n",
        s.tracks.size(), static_cast<unsigned long long>(frames), s.underruns_seen,
        s.played_samples, s.tracks_started);
    if (s.cfg.lock_stats)
        printf("lock_stats: holds=%llu max_us=%.1f over_100us=%llu over_1ms=%llu\n",
               static_cast<unsigned long long>(s.holds), static_cast<double>(s.hold_max_ns) / 1e3,
               static_cast<unsigned long long>(s.holds_over_100us),
               static_cast<unsigned long long>(s.holds_over_1ms));
    fflush(stdout);
}

// Reads the backend's progress fields. Lock held.
void observe(session &s) {
    // A track start zeroes played_timestamp: played_samples is stale until the next report.
    if (s.d->played_timestamp != 0 || s.d->num_tracks_started != s.tracks_started)
        s.played_samples = s.d->played_timestamp != 0 ? s.d->played_samples : 0;
    s.tracks_started = s.d->num_tracks_started;
    s.state_bits = s.d->decode_state;
    s.fifo_used = fifo_bytes_used(&s.d->fifo);
    bool under = (s.state_bits & DECODE_UNDERRUN) != 0;
    if (under && !s.underrun_now)
        ++s.underruns_seen;
    s.underrun_now = under;
}

void silence_output(session &s) {
    fifo_lock(&s.d->fifo);
    s.d->decode_state &= ~(DECODE_RUNNING | DECODE_AUTOSTART);
    fifo_unlock(&s.d->fifo);
}

// Milliseconds of audio the playlist holds (its holds not counted).
uint64_t playlist_ms(const session &s) {
    uint64_t total_ms = 0;
    for (const auto &t : s.tracks)
        total_ms += t.reader.total_frames * 1000 / t.reader.rate;
    return total_ms;
}

// Wall milliseconds from the start within which the audio must have played out: the playlist
// with its holds, the added silence, the tail and the start offset at the device's speed, and
// ten seconds to spare, unless --drain-timeout gives it.
uint64_t play_out_deadline_ms(const session &s, uint64_t total_ms) {
    if (s.cfg.drain_timeout_ms != 0)
        return s.cfg.drain_timeout_ms;
    uint64_t hold_ms = 0;
    for (const auto &t : s.tracks)
        if (t.reader.plan.hold)
            hold_ms += t.reader.plan.hold_ms;
    return static_cast<uint64_t>(static_cast<double>(total_ms + hold_ms + s.cfg.add_silence_ms +
                                                     s.cfg.tail_ms + s.cfg.start_at_rel_ms) /
                                 s.cfg.speed) +
           10000;
}

// The ends that feeding does not choose: an interruption, a backend that has gone. Returns
// the exit status, or -1 to go on.
int feeding_cut_short(session &s) {
    if (player_stop_requested) {
        silence_output(s);
        summary(s, "interrupted");
        return 130;
    }
    if (backend_exited(s)) {
        end_progress(s);
        report_backend_end(s, "during playback");
        summary(s, "the backend stopped");
        return 1;
    }
    return -1;
}

// The time limits of a started playback: --crash-after ends the process, a playback that has
// not played out by its deadline is silenced and fails. Returns the exit status, or -1 to go
// on.
int past_deadline(session &s, uint64_t elapsed, uint64_t deadline_ms) {
    if (!s.started)
        return -1;
    if (s.cfg.crash_after_ms >= 0 && elapsed >= static_cast<uint64_t>(s.cfg.crash_after_ms)) {
        printf("vexo_player: --crash-after: the feeding process dies now\n");
        fflush(stdout);
        _exit(99);
    }
    if (elapsed > deadline_ms) {
        silence_output(s);
        end_progress(s);
        fprintf(stderr, "vexo_player: the audio did not play out within %llu ms\n",
                static_cast<unsigned long long>(deadline_ms));
        summary(s, "timed out");
        return 1;
    }
    return -1;
}

// Whether the playlist has played out. Lock held.
bool played_out(const session &s) {
    const track_state &last = s.tracks.back();
    // The last track has started and the backend has reported on it since: a track start
    // zeroes played_timestamp until the next report.
    const bool all_started = s.all_written && last.complete && s.d->check_start_point == 0 &&
                             s.tracks_started >= static_cast<int32_t>(s.tracks.size()) &&
                             s.d->played_timestamp != 0;
    // Played out: the last track's frames have been heard, or (with a tail shorter than the
    // device's buffer) the backend has taken everything and only its device buffer is left to
    // play.
    return all_started && (static_cast<uint64_t>(s.played_samples) >=
                               (last.end_abs - last.start_abs) / DECODE_FRAME_BYTES ||
                           fifo_bytes_used(&s.d->fifo) == 0);
}

int feed(session &s) {
    const uint64_t total_ms = playlist_ms(s);
    const uint64_t deadline_ms = play_out_deadline_ms(s, total_ms);
    const uint32_t first_rate = s.tracks[0].reader.rate;
    const uint64_t prefill = static_cast<uint64_t>(s.cfg.prefill_ms) * first_rate / 1000;

    for (;;) {
        poll_output(s, false);
        if (const int rc = feeding_cut_short(s); rc >= 0)
            return rc;
        const uint64_t now = monotonic_ms64();
        const uint64_t elapsed = s.started ? now - s.start_wall : 0;
        if (const int rc = past_deadline(s, elapsed, deadline_ms); rc >= 0)
            return rc;

        refill(s);  // decoding happens without the lock
        bool progressed = false;
        bool done = false;

        fifo_lock(&s.d->fifo);
        const uint64_t held_from = s.cfg.lock_stats ? monotonic_ns() : 0;
        observe(s);
        watch_first_rate(s);
        size_t wrote = 0;
        const bool have_block = s.block_pos < s.block_frames;
        if (have_block && mark_boundary(s, s.block_track))
            wrote = write_block(s);
        progressed = wrote > 0;
        if (!s.started && (s.written_abs / DECODE_FRAME_BYTES >= prefill ||
                           (have_block && wrote == 0) || s.all_written))
            start_playback(s);
        if (s.started) {
            arm_fades(s);
            timed_events(s, elapsed);
            if (played_out(s)) {
                // Stop reading the FIFO so that its tail of silence ends without an underrun.
                s.d->decode_state &= ~(DECODE_RUNNING | DECODE_AUTOSTART);
                done = true;
            }
        }
        if (s.cfg.lock_stats)
            count_hold(s, monotonic_ns() - held_from);
        fifo_unlock(&s.d->fifo);

        if (s.started && feed_effects(s, elapsed))
            progressed = true;
        if (effects_only_done(s, elapsed, total_ms))
            done = true;
        show_progress(s, done);
        if (done) {
            summary(s, "played out");
            return 0;
        }
        if (!progressed)
            nap();
    }
}

}  // namespace

std::string describe_wait_status(int status) {
    char text[96];
    if (WIFEXITED(status))
        snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(text, sizeof text, "was killed by signal %d (%s)", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    else
        snprintf(text, sizeof text, "ended with wait status 0x%x", status);
    return text;
}

// While the bar is drawn on a terminal, the terminal does not echo control characters, and
// does not discard its pending output on an interruption. The kernel sends a Ctrl-C's signal
// before it echoes the "^C", so a bar redrawn at once on the signal could otherwise still get
// the echo after it, on its row; and it sends the signal before it discards what the terminal
// has not read yet, which could take the bar's last redraw and its newline with it and leave
// the summary on the bar's row. Restored when the session ends, however it ends.
class bar_terminal_modes {
  public:
    bar_terminal_modes() {
        if (!isatty(0) || tcgetattr(0, &saved_) != 0)
            return;
        termios t = saved_;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
        t.c_lflag |= NOFLSH;
        active_ = tcsetattr(0, TCSANOW, &t) == 0;
    }
    ~bar_terminal_modes() {
        if (active_)
            tcsetattr(0, TCSANOW, &saved_);
    }
    bar_terminal_modes(const bar_terminal_modes &) = delete;
    bar_terminal_modes &operator=(const bar_terminal_modes &) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

int session_run(const player_config &cfg, const std::string &backend_path,
                const vexo::region &region) {
    session s(cfg, region);
    s.block.resize(2 * BLOCK_FRAMES);
    s.tracks.resize(cfg.tracks.size());
    for (size_t i = 0; i < cfg.tracks.size(); ++i) {
        std::string err;
        if (!track_open(cfg.tracks[i], s.tracks[i].reader, err)) {
            fprintf(stderr, "vexo_player: %s\n", err.c_str());
            return 1;
        }
        if (s.tracks[i].reader.total_frames == 0) {
            fprintf(stderr, "vexo_player: track %zu has no audio\n", i + 1);
            return 1;
        }
        if (!cfg.wav_prefix.empty()) {
            std::string path = cfg.wav_prefix + std::to_string(i) + ".wav";
            if (!track_dump_to(s.tracks[i].reader, path, err)) {
                fprintf(stderr, "vexo_player: %s\n", err.c_str());
                return 1;
            }
        }
    }
    for (const auto &e : cfg.effects) {
        pending_effect p;
        p.event = e;
        std::string err;
        if (!effect_load(e.source, p.samples, err)) {
            fprintf(stderr, "vexo_player: %s\n", err.c_str());
            return 1;
        }
        s.effects.push_back(std::move(p));
    }
    std::stable_sort(s.effects.begin(), s.effects.end(),
                     [](const pending_effect &a, const pending_effect &b) {
                         return a.event.at_ms < b.event.at_ms;
                     });
    s.loopback_done.assign(cfg.loopbacks.size(), false);
    initial_events(s);
    s.progress = cfg.progress < 0 ? isatty(1) != 0 : cfg.progress != 0;
    s.terminal = isatty(1) != 0;
    std::optional<bar_terminal_modes> quiet_controls;
    if (s.terminal && s.progress)
        quiet_controls.emplace();
    if (s.terminal) {
        s.columns = terminal_columns(s.columns);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_resize;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &sa, nullptr);
    }

    if (!backend_output_open(s.output, cfg.backend_log)) {
        fprintf(stderr, "vexo_player: cannot write %s: %s\n",
                cfg.backend_log.empty() ? "the backend's output" : cfg.backend_log.c_str(),
                strerror(errno));
        return 1;
    }
    // Asked for its messages, with nowhere else for them to go: they are shown as they come.
    s.output.forward =
        cfg.backend_log.empty() &&
        std::find(cfg.backend_args.begin(), cfg.backend_args.end(), "-v") != cfg.backend_args.end();
    s.backend = start_backend(cfg, backend_path, s.output.fd);
    if (s.backend < 0) {
        fprintf(stderr, "vexo_player: fork: %s\n", strerror(errno));
        return 1;
    }
    s.d->player_words[PLAYER_WORD_BACKEND_PID] = static_cast<uint32_t>(s.backend);
    if (cfg.verbose) {
        printf("vexo_player: started %s (pid %d)\n", backend_path.c_str(), s.backend);
        fflush(stdout);
    }

    int rc = 1;
    bool fed = false;
    if (wait_running(s)) {
        if (cfg.verbose) {
            printf("vexo_player: vexo_alsa is running; the device's highest rate is %u Hz\n",
                   s.d->max_rate);
            fflush(stdout);
        }
        for (size_t i = 0; i < s.tracks.size(); ++i)
            if (s.d->max_rate != 0 && s.tracks[i].reader.rate > s.d->max_rate)
                fprintf(stderr, "vexo_player: track %zu runs at %u Hz, above the device's %u Hz\n",
                        i + 1, s.tracks[i].reader.rate, s.d->max_rate);
        if (settle_first_rate(s)) {
            rc = feed(s);
            fed = true;
        } else if (!player_stop_requested && backend_exited(s)) {
            report_backend_end(s, "before it played");
        }
    }
    // Feeding ends with its own summary; every other end after the backend's start has it here.
    if (!fed) {
        if (player_stop_requested)
            rc = 130;
        summary(s, rc == 130 ? "interrupted" : "playback did not begin");
    }
    for (auto &t : s.tracks)
        track_close(t.reader);
    return rc;
}
