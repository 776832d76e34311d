// SPDX-License-Identifier: MIT
// vexo_soak: plays random scenarios (soak_scenario.h) one after the other through the real
// player and backend into the simulated card, for a given time, and checks each:
//
// - The recording, frame by frame, against the frames the tracks must become (the counting
//   signal converted with the gains, as the end-to-end tests compute it): every frame that is
//   not silence must be the next expected frame, or, where the scenario makes that so, the
//   expected frame at one of the fade's staircase gains (never rising; the frames heard must
//   fit one staircase of tenth-of-a-second steps from one start), with the next effect
//   sample added (over the music or over silence), or the next frame of the card's capture
//   signal at the capture gain while loopback is on. Without a fault no expected frame may be
//   missing (besides the skipped ones, exactly), the effect plays whole and the track ends are
//   heard. A fault the scenario ordered, once the card's event log shows that it fired, may
//   drop audio (an xrun, a disconnect or an unplug loses what the ring held and a pass; an
//   xrun nobody ordered is a finding; a short transfer and refused starts lose nothing): there
//   the recording must still be made of exact stretches of the expected frames, in order,
//   with at most a second of audio missing (or two rings per fault that fired, where that is
//   more), and the end heard. With test noise the noise is taken off first (every frame the
//   backend made carries its next value). Where the backend resamples (the card lacks the
//   tracks' rate) the recording, without its leading and trailing silence, must be the
//   conversion of the whole stream in one call, bit for bit, as the resampling end-to-end
//   tests compute it. The card's random answers (a share of the scenarios) lose nothing: the
//   recording holds every frame written, whatever the pointer, the grants, the short counts
//   and the jumps of the pointer did (the backend's move up after a jump past its frames
//   leaves no gap in what it writes). Each passing recording is then
//   changed (one frame's bits, and without a fault 200 frames cut out) and checked again,
//   which must fail: the check shows that it sees such faults. Judged as a run with a fault,
//   with the 10,000 frames before the effect's first sample cut out, it must pass: the check
//   finds its way again after a loss longer than its near search, at a frame with the effect
//   mixed in.
// - The backend's resident memory (sampled from /proc while it runs) stays flat after its
//   start.
// - Every line of the backend's log is one the scenario can cause: fault messages only after an
//   ordered fault fired, the move-up message where the card ran empty, a capture overrun's
//   message where the card's capture pointer jumped past its ring, the fill's underrun
//   message only where a track has been taken whole, the resampling message only where the
//   card lacks the rate.
// - The faults that are not positions in the card's settings (a disconnect once, the card
//   unplugged, refusing opens or starts for a while) are set off here, by trigger files, once
//   the card has recorded the scenario's number of frames.
//
// Where the card's capture position starts is not known to the check: loopback's first
// captured frame is looked for in the capture signal, the frames after it must follow it.
//
// Usage: vexo_soak [--seed S] [--seconds N] [--first I] [--count K] [--keep] | --test-check
//        vexo_soak --seed S --first I --recheck CARD_DIR
// Prints a line per scenario and a summary; exits 1 at the first scenario that fails (its
// seed and index replay it with --first I --count 1), 2 on a usage error. --test-check runs
// the check alone on recordings made here (test_the_check) and exits 1 if it fails; --recheck
// checks the recording of a card that --keep kept again, as scenario I.

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "audio/decode/track_resampler.h"
#include "soak_scenario.h"
#include "support/clock.h"
#include "support/messages.h"
#include "support/scenario.h"

using namespace e2e;

namespace {

// ---- The backend's memory ----------------------------------------------------------------

// The parent of process `pid`, or -1.
pid_t parent_of(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    char state;
    int ppid;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        return -1;
    return ppid;
}

bool descends_from_us(pid_t pid) {
    const pid_t self = getpid();
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
        pid = parent_of(pid);
        if (pid == self)
            return true;
    }
    return false;
}

// Resident kilobytes of our backends, by process id.
std::map<pid_t, long> backend_rss() {
    std::map<pid_t, long> out;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return out;
    while (dirent *e = readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0)
            continue;
        const std::string base = "/proc/" + std::to_string(pid);
        const std::string cmd = read_text(base + "/cmdline");
        if (cmd.find("vexo_alsa") == std::string::npos ||
            cmd.find("vexo_player") != std::string::npos)
            continue;
        if (!descends_from_us(pid))
            continue;
        const std::string status = read_text(base + "/status");
        const size_t at = status.find("VmRSS:");
        if (at != std::string::npos)
            out[pid] = atol(status.c_str() + at + 6);
    }
    closedir(dir);
    return out;
}

// Samples the backends' memory every 50 ms while a scenario runs.
class rss_sampler {
  public:
    rss_sampler() : thread_([this] { run(); }) {}
    ~rss_sampler() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // The samples, by backend, in order.
    std::map<pid_t, std::vector<long>> samples() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return samples_;
    }

  private:
    void run() {
        while (!stop_) {
            for (const auto &[pid, kb] : backend_rss())
                samples_[pid].push_back(kb);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::atomic<bool> stop_{false};
    std::map<pid_t, std::vector<long>> samples_;
    std::thread thread_;
};

// ---- The expected frames -------------------------------------------------------------------

// The fade's possible gains (16.16, highest first): its staircases for every interval the
// backend may work out for a fade of `fade_ms` (whole seconds shortened by tenths, or the
// single step of the fallback).
std::vector<int32_t> fade_gains(uint32_t fade_ms) {
    std::vector<int64_t> intervals = {1};
    const int64_t seconds = fade_ms / 1000;
    for (int64_t k = 0; k < 10 * seconds; ++k)
        intervals.push_back(seconds * 65536 - k * 6553);
    std::set<int32_t> gains = {0};
    for (int64_t interval : intervals) {
        const int64_t t = (interval * 0xA0000 + 0x8000) >> 16;
        const int64_t step = 4294967296LL / t;
        for (int64_t g = 65536; g > 0; g -= step)
            gains.insert(static_cast<int32_t>(g));
    }
    return std::vector<int32_t>(gains.rbegin(), gains.rend());
}

// The intervals (16.16 seconds) the backend may work out for a fade of `fade_ms`: the whole
// seconds shortened by tenths, or the fallback of 1.
std::vector<int64_t> fade_intervals(uint32_t fade_ms) {
    std::vector<int64_t> intervals = {1};
    const int64_t seconds = fade_ms / 1000;
    for (int64_t k = 0; k < 10 * seconds; ++k)
        intervals.push_back(seconds * 65536 - k * 6553);
    return intervals;
}

// A track plays at its own gains from its first frame: the fade of the track before it ends
// there.
struct slot {
    frame32 in;
    uint32_t track;
    bool own_fade;  // may play at its own track's fade gains (the end of a faded track)
};

class expected_stream {
  public:
    explicit expected_stream(const soak::scenario &s) : s_(s), fb_(frame_bytes(s.format)) {
        for (uint32_t k = 0; k < s.tracks.size(); ++k) {
            const soak::track &t = s.tracks[k];
            const auto frames = ramp(t.start, t.frames);
            starts_.push_back(slots_.size());
            // The fade starts up to (10 s + 3) tenths and a period before the track's end.
            const uint32_t window =
                t.fade_ms == 0 ? 0 : (10 * (t.fade_ms / 1000) + 3) * t.rate / 10 + 4096;
            for (uint32_t i = 0; i < t.frames; ++i)
                slots_.push_back({frames[i], k, t.fade_ms != 0 && i + window >= t.frames});
            gains_.push_back(t.fade_ms != 0 ? fade_gains(t.fade_ms) : std::vector<int32_t>{});
        }
        for (size_t i = 0; i < slots_.size(); ++i) {
            plain_.push_back(bytes(i, 0x10000));
            index_[key(plain_.back().data())].push_back(i);
            for (size_t ch = 0; ch < 2; ++ch)
                channel_index_[ch][channel_key(plain_.back().data(), ch)].push_back(i);
        }
    }

    size_t size() const { return slots_.size(); }
    // The first slot of track k, or size() past the last track.
    size_t track_start(uint32_t k) const { return k < starts_.size() ? starts_[k] : size(); }
    size_t frame_size() const { return fb_; }
    const slot &at(size_t i) const { return slots_[i]; }

    // Slot i's device frame at fade gain g (0x10000: no fade).
    std::vector<uint8_t> bytes(size_t i, int32_t g) const {
        std::vector<uint8_t> out;
        out.reserve(8);
        const int32_t lg = g == 0x10000 ? s_.lgain : reference_mul16(s_.lgain, g);
        const int32_t rg = g == 0x10000 ? s_.rgain : reference_mul16(s_.rgain, g);
        put_frame(out, s_.format, reference_mul16(lg, slots_[i].in.l),
                  reference_mul16(rg, slots_[i].in.r));
        return out;
    }
    // The first slot from `from` on whose plain frame is f, or size().
    size_t find_plain(const uint8_t *f, size_t from) const {
        const auto it = index_.find(key(f));
        if (it == index_.end())
            return slots_.size();
        const auto at = std::lower_bound(it->second.begin(), it->second.end(), from);
        return at == it->second.end() ? slots_.size() : *at;
    }
    const std::vector<uint8_t> &plain(size_t i) const { return plain_[i]; }
    // The slots from `from` on whose plain frame has channel ch's sample of frame f, in order
    // (at most `most` of them).
    std::vector<size_t> with_sample(const uint8_t *f, size_t ch, size_t from, size_t most) const {
        const auto it = channel_index_[ch].find(channel_key(f, ch));
        if (it == channel_index_[ch].end())
            return {};
        auto at = std::lower_bound(it->second.begin(), it->second.end(), from);
        std::vector<size_t> out;
        for (; at != it->second.end() && out.size() < most; ++at)
            out.push_back(*at);
        return out;
    }
    // The fade gains of slot i's own track (highest first, empty where the slot cannot play
    // at them).
    const std::vector<int32_t> &own_gains(size_t i) const {
        static const std::vector<int32_t> none;
        return slots_[i].own_fade ? gains_[slots_[i].track] : none;
    }
    // The slots from `from` on, in the fade windows of track k and the one after it, that frame
    // f is at one of their track's fade gains: (slot, gain). The left sample, divided by the
    // gain, tells the counting signal's value within a few steps (the device format's
    // precision over the gain's); those slots are compared whole.
    std::vector<std::pair<size_t, int32_t>> find_faded(const uint8_t *f, size_t from,
                                                       uint32_t k) const {
        std::vector<std::pair<size_t, int32_t>> out;
        int64_t sample = 0, quantum = 1;
        switch (s_.format) {
            case fmt::s16:
                sample = int64_t{static_cast<int16_t>(f[0] | f[1] << 8)} * 65536;
                quantum = 65536;
                break;
            case fmt::s24:
            case fmt::s24_3:
                sample = int64_t{static_cast<int32_t>(
                    static_cast<uint32_t>(f[0] | f[1] << 8 | f[2] << 16) << 8)};
                quantum = 256;
                break;
            case fmt::s32:
                sample = static_cast<int32_t>(f[0] | f[1] << 8 | f[2] << 16 |
                                              static_cast<uint32_t>(f[3]) << 24);
                break;
        }
        for (uint32_t t = k; t < starts_.size() && t <= k + 1; ++t) {
            const soak::track &tr = s_.tracks[t];
            if (tr.fade_ms == 0)
                continue;
            const size_t first = starts_[t];
            const size_t end = first + tr.frames;
            for (int32_t g : gains_[t]) {
                const int32_t lg = reference_mul16(s_.lgain, g);
                if (lg <= 0)
                    continue;
                const int64_t spread = quantum * 65536 / lg / 65537 + 2;
                if (spread > 300)
                    continue;  // too faint to tell
                const double in = (static_cast<double>(sample) + quantum / 2.0) * 65536.0 / lg;
                const auto u = static_cast<uint32_t>(static_cast<int64_t>(in));
                const auto r = static_cast<int64_t>(u / 65537.0 + 0.5);
                for (int64_t d = -spread; d <= spread; ++d) {
                    const int64_t value = ((r + d) % 65536 + 65536) % 65536;
                    size_t o = static_cast<size_t>((value - tr.start % 65536 + 65536) % 65536);
                    for (; first + o < end; o += 65536) {
                        const size_t i = first + o;
                        if (i < from || !slots_[i].own_fade)
                            continue;
                        if (memcmp(bytes(i, g).data(), f, fb_) == 0)
                            out.push_back({i, g});
                    }
                }
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Whether slot i may be heard as silence: it is zero at its plain gain or may fade to 0.
    bool may_be_silent(size_t i) const {
        return slots_[i].own_fade || zero_frame(plain_[i].data(), fb_);
    }

  private:
    uint64_t key(const uint8_t *f) const {
        uint64_t k = 0;
        memcpy(&k, f, fb_);
        return k;
    }
    uint32_t channel_key(const uint8_t *f, size_t ch) const {
        uint32_t k = 0;
        memcpy(&k, f + ch * fb_ / 2, fb_ / 2);
        return k;
    }

    const soak::scenario &s_;
    size_t fb_;
    std::unordered_map<uint64_t, std::vector<size_t>> index_;
    std::unordered_map<uint32_t, std::vector<size_t>> channel_index_[2];
    std::vector<slot> slots_;
    std::vector<size_t> starts_;
    std::vector<std::vector<int32_t>> gains_;
    std::vector<std::vector<uint8_t>> plain_;
};

struct verdict {
    std::vector<std::string> findings;
    size_t matched = 0, lost = 0, effect_played = 0, captured = 0, capture_jumps = 0;
    size_t faded = 0, effect_over_silence = 0;
    // Recorded frames matched to expected frames that cannot pass for silence, in order.
    std::vector<size_t> firm;
    // The recorded frame that carries the effect's first sample over the music, or SIZE_MAX.
    size_t first_effect = SIZE_MAX;
    // Frames heard where a track's fade may be, without the effect: (slot, recorded frame).
    std::vector<std::pair<size_t, size_t>> fade_window;
};

// What a frame was before the effect value `v` was mixed into it: the mixing undone, which
// holds unless the sum was clamped (a caller compares the result mixed again with the frame).
std::vector<uint8_t> unmix_effect(const uint8_t *f, fmt format, int32_t v) {
    const size_t fb = frame_bytes(format);
    std::vector<uint8_t> out(f, f + fb);
    for (size_t ch = 0; ch < 2; ++ch) {
        switch (format) {
            case fmt::s16: {
                uint8_t *p = out.data() + 2 * ch;
                const int32_t cur = static_cast<int16_t>(p[0] | p[1] << 8);
                const auto was = static_cast<uint32_t>(cur - static_cast<int16_t>(v >> 8));
                p[0] = static_cast<uint8_t>(was);
                p[1] = static_cast<uint8_t>(was >> 8);
                break;
            }
            case fmt::s24: {
                uint8_t *p = out.data() + 4 * ch;
                uint32_t w = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
                w -= static_cast<uint32_t>(v);
                for (int i = 0; i < 4; ++i)
                    p[i] = static_cast<uint8_t>(w >> (8 * i));
                break;
            }
            case fmt::s24_3: {
                uint8_t *p = out.data() + 3 * ch;
                uint32_t u = p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16;
                u -= static_cast<uint32_t>(v);
                for (int i = 0; i < 3; ++i)
                    p[i] = static_cast<uint8_t>(u >> (8 * i));
                break;
            }
            case fmt::s32: {
                uint8_t *p = out.data() + 4 * ch;
                const uint32_t w =
                    p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
                const int64_t e = std::clamp<int64_t>(int64_t{v} * 256, INT32_MIN, INT32_MAX);
                const auto was = static_cast<uint32_t>(static_cast<int32_t>(w) - e);
                for (int i = 0; i < 4; ++i)
                    p[i] = static_cast<uint8_t>(was >> (8 * i));
                break;
            }
        }
    }
    return out;
}

// Where each faded track's fade starts and how long its steps last: every frame heard in its
// window (one in four) must fit one staircase, of one of the intervals the backend may
// work out, whose steps of a tenth of a second (in the track's frames, give or take a step
// for the chunks that take them) begin at one slot F: a frame at the staircase's m-th gain
// below 1.0 lies m to m + 1 steps after F, a frame at 1.0 less than a step after it, and,
// where the track is longer than the player's lead for the fade, the gain reaches 0 by the
// track's end.
void check_fade_timing(const soak::scenario &s, const expected_stream &exp,
                       const std::vector<uint8_t> &rec, verdict &v) {
    const size_t fb = exp.frame_size();
    for (uint32_t k = 0; k < s.tracks.size(); ++k) {
        const soak::track &t = s.tracks[k];
        if (t.fade_ms == 0)
            continue;
        const int64_t first = static_cast<int64_t>(exp.track_start(k));
        const int64_t end = first + t.frames;
        // One frame in four is enough to pin the staircase down, at a quarter of the cost.
        std::vector<std::pair<size_t, size_t>> heard;
        for (size_t q = 0; q < v.fade_window.size(); q += 4)
            if (exp.at(v.fade_window[q].first).track == k)
                heard.push_back(v.fade_window[q]);
        const int64_t step_frames = t.rate / 10;
        const int64_t slack = step_frames;
        bool fits_one = heard.empty();
        for (int64_t interval : fade_intervals(t.fade_ms)) {
            const int64_t tenths = (interval * 0xA0000 + 0x8000) >> 16;
            const int64_t step = 4294967296LL / tenths;
            std::vector<int32_t> gains;  // gains[m]: after m steps
            for (int64_t g = 65536; g > 0; g -= step)
                gains.push_back(static_cast<int32_t>(g));
            const int64_t levels = static_cast<int64_t>(gains.size());
            // The fade ends by the track's end where the track is longer than the fade's lead.
            const bool ends_within = t.frames >= (10 * (t.fade_ms / 1000) + 3) * step_frames;
            int64_t lo = first, hi = ends_within ? end - levels * step_frames + slack : end;
            for (size_t q = 0; q < heard.size() && lo <= hi; ++q) {
                const auto [i, n] = heard[q];
                const uint8_t *f = rec.data() + n * fb;
                const int64_t at = static_cast<int64_t>(i);
                int64_t flo = INT64_MAX, fhi = INT64_MIN;
                for (int64_t m = 0; m < levels; ++m) {
                    if (memcmp(f, exp.bytes(i, gains[m]).data(), fb) != 0)
                        continue;
                    flo = std::min(flo, at - (m + 1) * step_frames - slack);
                    fhi = std::max(fhi, m == 0 ? INT64_MAX : at - m * step_frames + slack);
                }
                if (flo > fhi) {
                    lo = hi + 1;  // a gain of no step of this staircase
                    break;
                }
                lo = std::max(lo, flo);
                hi = std::min(hi, fhi);
            }
            if (lo <= hi) {
                fits_one = true;
                break;
            }
        }
        if (!fits_one)
            v.findings.push_back(
                "track " + std::to_string(k) + "'s fade (" + std::to_string(heard.size()) +
                " frames heard in its window) fits no staircase of " + std::to_string(step_frames) +
                "-frame steps from one start that ends by the track's end");
    }
}

// Matches the recording against the expected stream, as the comment at the top says.
// `losses`: how many times an ordered fault fired that may lose audio (with `lossy`).
// Whether a run of `s` that lost nothing must have played captured frames. Loopback plays once
// its switch has reopened the devices, after the ring drained, so the window must outlast
// that. The player switches loopback at times of its own clock (wall time since it began,
// scaled by the speed), not at frames played: while the card refuses starts the backend makes
// no pass and reads no switch, and the player's clock runs on, speed times the refusal's
// wall time. A window that closes meanwhile is never seen; the refusals are taken off its
// length.
bool loopback_must_capture(const soak::scenario &s) {
    if (!s.loopback)
        return false;
    double held_ms = 0;
    for (const soak::card_fault &f : s.faults)
        if (f.kind == soak::fault::refuse_start)
            held_ms += f.ms * s.speed;
    const double window_ms = static_cast<double>(s.loopback_off_ms) - s.loopback_on_ms;
    return window_ms - held_ms >= 200 + s.buffer_us / 1000;
}

verdict check_recording(const soak::scenario &s, const std::vector<uint8_t> &rec, bool lossy,
                        size_t losses = 1) {
    verdict v;
    const expected_stream exp(s);
    const size_t fb = exp.frame_size();
    const std::vector<int16_t> effect = soak::effect_samples();
    std::vector<uint8_t> capture;
    if (s.loopback)
        capture = gained_capture(0, 44100 * 4, s.capture_gain, s.capture_gain);
    const size_t capture_frames = capture.size() / 4;

    size_t pos = 0;             // next expected slot
    size_t eff = 0;             // next effect sample
    size_t cap = SIZE_MAX;      // next capture frame while in a capture stretch
    int32_t fade_at = 0x10000;  // the fade gain reached (never rises within a track)
    uint32_t fade_track = UINT32_MAX;
    size_t skip_left = s.skip_frames;  // frames the skip has yet to take
    size_t unexplained = 0;
    std::string first_unexplained;

    auto same = [&](const uint8_t *a, const std::vector<uint8_t> &b) {
        return memcmp(a, b.data(), fb) == 0;
    };
    auto with_effect = [&](std::vector<uint8_t> b, size_t j) {
        add_effect(b.data(), s.format, effect_value(s.effect_gain, effect[j]));
        return b;
    };
    // The gain at which frame f is slot i, a fade gain not above the one reached (0x10000:
    // the slot's plain gains), with effect sample j added (j == SIZE_MAX: none); -1 if none.
    auto slot_gain = [&](const uint8_t *f, size_t i, size_t j, bool plain_only) -> int32_t {
        auto fits = [&](const std::vector<uint8_t> &b) {
            return same(f, j == SIZE_MAX ? b : with_effect(b, j));
        };
        // Within a track's own fade the gain never rises.
        const uint32_t k = exp.at(i).track;
        const int32_t reached = exp.at(i).own_fade && fade_track == k ? fade_at : 0x10000;
        if (reached == 0x10000 && fits(exp.plain(i)))
            return 0x10000;
        // Away from the expected position only a fade under way continues (a frame of little
        // amplitude could pass for many a slot at some low gain).
        if (plain_only && !(exp.at(i).own_fade && fade_track == k))
            return -1;
        for (int32_t g : exp.own_gains(i))
            if (g <= reached && fits(exp.bytes(i, g)))
                return g;
        return -1;
    };
    // Recorded frame n taken for slot i at gain g: at a fade's gain (`fade`) it sets the gain
    // reached, at its plain gains it leaves the fade as it is; `window`: a frame heard in the
    // track's fade window.
    auto took_gain = [&](size_t n, size_t i, int32_t g, bool fade, bool window) {
        if (window)
            v.fade_window.push_back({i, n});
        if (fade) {
            fade_at = g;
            fade_track = exp.at(i).track;
            ++v.faded;
        }
    };
    // Whether frame f is slot i, at a fade gain not above the one reached, with effect
    // sample j added (j == SIZE_MAX: none); sets the gain reached.
    auto is_slot = [&](const uint8_t *f, size_t i, size_t j, bool plain_only = false) {
        const int32_t g = slot_gain(f, i, j, plain_only);
        if (g < 0)
            return false;
        took_gain(static_cast<size_t>(f - rec.data()) / fb, i, g, g != 0x10000,
                  j == SIZE_MAX && exp.at(i).own_fade);
        return true;
    };
    // Whether the recording goes on from slot i at gain g, effect sample j added (SIZE_MAX:
    // none), after recorded frame n: each of the next `going_on` frames is the next slot at
    // that gain or a lower one of its track's fade, the effect's next sample added while it
    // plays (or from sample `eff` on where it has yet to start). A 16-bit frame at a fade gain
    // is also the frame of other slots at other gains (one twice as loud at half the gain):
    // one frame cannot tell them apart, the frames after it can. The comparison ends early
    // at the recording's end and at the track's.
    constexpr size_t going_on = 32;
    const size_t frames = rec.size() / fb;
    auto goes_on = [&](size_t n, size_t i, int32_t g, size_t j) {
        int32_t gain = g;
        size_t e = j == SIZE_MAX ? SIZE_MAX : j + 1;
        for (size_t q = 1; q <= going_on; ++q) {
            const size_t slot = i + q;
            if (n + q >= frames || slot >= exp.size() || exp.at(slot).track != exp.at(i).track)
                return true;
            const uint8_t *f = rec.data() + (n + q) * fb;
            bool fits = false;
            auto fits_at = [&](int32_t at, const std::vector<uint8_t> &b) {
                if (e == SIZE_MAX && same(f, b)) {
                    fits = true;
                } else if (e == SIZE_MAX && s.effect && eff < effect.size() &&
                           same(f, with_effect(b, eff))) {
                    fits = true;
                    e = eff + 1;
                } else if (e != SIZE_MAX && same(f, e < effect.size() ? with_effect(b, e) : b)) {
                    fits = true;
                    ++e;
                }
                if (fits)
                    gain = at;
            };
            if (gain == 0x10000)
                fits_at(0x10000, exp.plain(slot));
            for (int32_t at : exp.own_gains(slot))
                if (!fits && at <= gain && at != 0x10000)
                    fits_at(at, exp.bytes(slot, at));
            if (!fits)
                return false;
        }
        return true;
    };

    for (size_t n = 0; n < frames; ++n) {
        const uint8_t *f = rec.data() + n * fb;
        if (zero_frame(f, fb))
            continue;
        // The next capture frame, while loopback plays.
        if (cap != SIZE_MAX && cap < capture_frames &&
            memcmp(f, capture.data() + cap * 4, 4) == 0) {
            ++cap;
            ++v.captured;
            continue;
        }
        // The next expected frame, with the next effect sample or without.
        const bool effect_left = s.effect && eff < effect.size();
        if (pos < exp.size() && is_slot(f, pos, SIZE_MAX)) {
            if (!exp.may_be_silent(pos))
                v.firm.push_back(n);
            ++pos;
            ++v.matched;
            cap = SIZE_MAX;
            continue;
        }
        // The effect over silence before the effect over the next frame: that frame faded to 0
        // (a track's fade may be taken to be there from its first frame) would pass for
        // silence too, and be counted as played.
        if (effect_left) {
            std::vector<uint8_t> zero(fb, 0);
            if (same(f, with_effect(zero, eff))) {
                ++eff;
                ++v.effect_played;
                ++v.effect_over_silence;
                continue;
            }
        }
        if (effect_left && pos < exp.size() && is_slot(f, pos, eff)) {
            if (eff == 0)
                v.first_effect = n;
            ++pos;
            ++eff;
            ++v.matched;
            ++v.effect_played;
            continue;
        }
        // A jump: forward in the expected frames (over silent ones only, unless audio may be
        // lost or this is the skip at the start), or into the capture signal.
        bool found = false;
        // Expected frames [a, b) that cannot pass for silence.
        auto observable = [&](size_t a, size_t b) {
            size_t n = 0;
            for (size_t m = a; m < b; ++m)
                n += !exp.may_be_silent(m);
            return n;
        };
        // A jump to slot i: the skip (taken from what is buffered, so it may come in several
        // parts) accounts for the first frames jumped over; the rest must be silent, or are
        // lost.
        auto take = [&](size_t i, size_t j) {
            const size_t skipped = std::min(i - pos, skip_left);
            skip_left -= skipped;
            v.lost += observable(pos + skipped, i);
            pos = i + 1;
            ++v.matched;
            if (j != SIZE_MAX) {
                if (eff == 0)
                    v.first_effect = n;
                ++eff;
                ++v.effect_played;
            }
            found = true;
        };
        auto may_jump = [&](size_t i) {
            return lossy || observable(pos + std::min(i - pos, skip_left), i) == 0;
        };
        // A slot found away from the expected position (effect sample j, gain g, `fade` and
        // `window` as took_gain takes them) is taken where the recording goes on from it; the
        // first one found is kept in case none does, and taken once every search has been made.
        struct candidate {
            size_t i = SIZE_MAX, j = SIZE_MAX;
            int32_t g = 0x10000;
            bool fade = false, window = false;
        } first;
        auto offer = [&](size_t i, size_t j, int32_t g, bool fade, bool window) {
            if (goes_on(n, i, g, j)) {
                took_gain(n, i, g, fade, window);
                take(i, j);
            } else if (first.i == SIZE_MAX) {
                first = {i, j, g, fade, window};
            }
        };
        // Near the expected position: plain frames, with the effect or without (a fade's gains
        // only where play goes on: a frame of little amplitude could pass for many a slot at a
        // low gain).
        const size_t near = std::min(exp.size(), pos + 8192);
        for (size_t i = pos + 1; i < near && !found; ++i) {
            if (!may_jump(i))
                break;
            for (size_t j : {SIZE_MAX, effect_left ? eff : SIZE_MAX}) {
                const int32_t g = slot_gain(f, i, j, true);
                if (g >= 0) {
                    offer(i, j, g, g != 0x10000, j == SIZE_MAX && exp.at(i).own_fade);
                    break;
                }
            }
        }
        // Farther: the plain frames, with the effect or without, where audio may be lost, or
        // across a long stretch that may be silent (a fade's end), or the skip.
        if (!found) {
            const size_t i = exp.find_plain(f, near);
            if (i < exp.size() && may_jump(i))
                offer(i, SIZE_MAX, 0x10000, false, false);
        }
        // The next track's first frames taken for the faded end of the track before it (at
        // some gains two frames of the counting signal are the same): when this frame is the
        // next track's, and the frames just before it are that track's first ones, they were.
        // The slots they were taken for may all be silent, so nothing is lost.
        if (!found && first.i == SIZE_MAX && pos < exp.size()) {
            const size_t t1 = exp.track_start(exp.at(pos).track + 1);
            const size_t i = exp.find_plain(f, t1);
            const size_t m = i < exp.size() ? i - t1 : SIZE_MAX;
            bool earlier = m <= std::min<size_t>({n, pos, 8192}) &&
                           exp.at(i).track == exp.at(pos).track + 1 && observable(pos - m, t1) == 0;
            for (size_t q = 0; earlier && q < m; ++q)
                earlier = same(rec.data() + (n - m + q) * fb, exp.plain(t1 + q));
            if (earlier) {
                pos = i + 1;
                ++v.matched;
                found = true;
            }
        }
        if (!found && effect_left) {
            const int32_t value = effect_value(s.effect_gain, effect[eff]);
            const std::vector<uint8_t> unmixed = unmix_effect(f, s.format, value);
            const size_t i = exp.find_plain(unmixed.data(), near);
            if (i < exp.size() && may_jump(i) && same(f, with_effect(exp.plain(i), eff)))
                offer(i, eff, 0x10000, false, false);
            // A sample that the mixing clamped (16-bit output) cannot be undone: the other
            // channel's finds the slot.
            for (size_t ch = 0; ch < 2 && !found; ++ch) {
                for (size_t c : exp.with_sample(unmixed.data(), ch, near, 256)) {
                    if (found)
                        break;
                    if (may_jump(c) && same(f, with_effect(exp.plain(c), eff)))
                        offer(c, eff, 0x10000, false, false);
                }
            }
        }
        // Where audio may be lost: a frame of a fade under way farther on (the loss may end in
        // a fade, the effect mixed in or not), found by its value at each of the fade's gains.
        // The loss may also end in a fade that began while it lasted, within the near search,
        // which takes a fade's gains only where one was under way: a slot there is taken only
        // where the recording goes on from it.
        if (!found && lossy && pos < exp.size()) {
            auto offer_faded = [&](size_t i, size_t j, int32_t g, bool window) {
                if (i >= near || goes_on(n, i, g, j))
                    offer(i, j, g, true, window);
            };
            for (const auto &[i, g] : exp.find_faded(f, pos + 1, exp.at(pos).track)) {
                if (found)
                    break;
                if (may_jump(i))
                    offer_faded(i, SIZE_MAX, g, true);
            }
            if (!found && effect_left) {
                const int32_t value = effect_value(s.effect_gain, effect[eff]);
                const std::vector<uint8_t> unmixed = unmix_effect(f, s.format, value);
                for (const auto &[i, g] :
                     exp.find_faded(unmixed.data(), pos + 1, exp.at(pos).track)) {
                    if (found)
                        break;
                    if (may_jump(i) && same(f, with_effect(exp.bytes(i, g), eff)))
                        offer_faded(i, eff, g, false);
                }
            }
        }
        if (!found && first.i != SIZE_MAX) {
            took_gain(n, first.i, first.g, first.fade, first.window);
            take(first.i, first.j);
        }
        if (found) {
            cap = SIZE_MAX;
            continue;
        }
        if (s.loopback) {
            for (size_t q = 0; q < capture_frames; ++q) {
                if (memcmp(f, capture.data() + q * 4, 4) == 0) {
                    cap = q + 1;
                    ++v.captured;
                    ++v.capture_jumps;
                    found = true;
                    break;
                }
            }
            if (found)
                continue;
        }
        // An effect sample lost with the audio it was mixed into.
        if (lossy && effect_left) {
            for (size_t j = eff + 1; j < effect.size() && !found; ++j) {
                std::vector<uint8_t> zero(fb, 0);
                if ((pos < exp.size() && is_slot(f, pos, j)) || same(f, with_effect(zero, j))) {
                    eff = j + 1;
                    ++v.effect_played;
                    found = true;
                }
            }
            if (found)
                continue;
        }
        // Beyond a hundred, the recording says no more: the check ends there.
        if (++unexplained > 100)
            break;
        if (unexplained == 1) {
            auto hex = [&](const uint8_t *b) {
                std::string h;
                char buf[4];
                for (size_t i = 0; i < fb; ++i) {
                    snprintf(buf, sizeof buf, "%02x", b[i]);
                    h += buf;
                }
                return h;
            };
            first_unexplained =
                "recorded frame " + std::to_string(n) + " " + hex(f) + " (expected frame " +
                std::to_string(pos) +
                " next: " + (pos < exp.size() ? hex(exp.plain(pos).data()) : "none") +
                ", effect sample " + std::to_string(eff) + ") is none of the expected frames";
        }
    }

    check_fade_timing(s, exp, rec, v);
    if (unexplained != 0)
        v.findings.push_back(first_unexplained + "; " + std::to_string(unexplained) +
                             " such frames (counted up to 101)");
    // The end of the last track is heard: its last frame that cannot be silent.
    size_t last = exp.size();
    while (last > 0 && exp.may_be_silent(last - 1))
        --last;
    if (pos < last)
        v.findings.push_back("playback ended at expected frame " + std::to_string(pos) + " of " +
                             std::to_string(last));
    // A fault may lose what the ring held and a pass refused (at most a ring more): a second
    // of audio in all, or more where faults struck a large ring often.
    const size_t per_loss = static_cast<size_t>(2 * uint64_t{s.buffer_us} * 48000 / 1000000);
    const size_t allowance = lossy ? std::max<size_t>(48000, losses * per_loss) : 0;
    if (v.lost > allowance)
        v.findings.push_back(std::to_string(v.lost) + " expected frames missing (allowed " +
                             std::to_string(allowance) + ")");
    if (!lossy && skip_left != 0)
        v.findings.push_back(std::to_string(s.skip_frames - skip_left) + " frames skipped of " +
                             std::to_string(s.skip_frames));
    if (!lossy && s.effect && eff != effect.size())
        v.findings.push_back("effect played " + std::to_string(eff) + " of " +
                             std::to_string(effect.size()) + " samples");
    if (!lossy && loopback_must_capture(s) && v.captured == 0)
        v.findings.push_back("loopback played no captured frame");
    return v;
}

// The check itself must see faults: one frame of the recording changed, and (without a
// fault) a stretch of it cut out, must each make it fail; and it must find its way again after
// a stretch of audio lost: judged as a run with a fault, the recording without the 10,000
// frames before the effect's first sample (farther than the near search looks) passes. `v` is
// the verdict on `rec` as it stands; nothing is asked of a recording that failed.
std::vector<std::string> check_the_check(const soak::scenario &s, const std::vector<uint8_t> &rec,
                                         bool lossy, const verdict &v, size_t losses = 1) {
    std::vector<std::string> findings;
    if (!v.findings.empty())
        return findings;
    const size_t fb = frame_bytes(s.format);
    if (v.firm.size() > 1000) {
        const size_t mid = v.firm.size() / 2;
        const size_t at = v.firm[mid];
        std::vector<uint8_t> bad = rec;
        bad[at * fb + fb - 1] ^= 0x40;
        if (check_recording(s, bad, lossy, losses).findings.empty())
            findings.push_back("the check missed a changed frame at " + std::to_string(at));
        // 200 frames in a row that must be heard.
        size_t cut = SIZE_MAX;
        for (size_t i = mid; i + 200 < v.firm.size() && cut == SIZE_MAX; ++i)
            if (v.firm[i + 200] - v.firm[i] == 200)
                cut = v.firm[i];
        if (!lossy && cut != SIZE_MAX) {
            bad = rec;
            bad.erase(bad.begin() + static_cast<long>(cut * fb),
                      bad.begin() + static_cast<long>((cut + 200) * fb));
            if (check_recording(s, bad, lossy, losses).findings.empty())
                findings.push_back("the check missed 200 frames cut out at " + std::to_string(cut));
        }
    }
    constexpr size_t lost_stretch = 10000;
    if (v.first_effect != SIZE_MAX && v.first_effect >= lost_stretch) {
        std::vector<uint8_t> gap = rec;
        gap.erase(gap.begin() + static_cast<long>((v.first_effect - lost_stretch) * fb),
                  gap.begin() + static_cast<long>(v.first_effect * fb));
        const verdict again = check_recording(s, gap, true, losses);
        for (const auto &f : again.findings)
            findings.push_back("the check lost its way after " + std::to_string(lost_stretch) +
                               " frames cut out at " +
                               std::to_string(v.first_effect - lost_stretch) + ": " + f);
    }
    return findings;
}

// ---- The check's own test -------------------------------------------------------------------

// The recording a faultless run of `s` leaves (a scenario without a skip or loopback), made
// here: a lead of silence, then every expected frame at its plain gains, each track k faded
// from slot fade_from[k] on where it is given, the effect mixed in over the frames from slot
// `effect_slot` on. Where the effect lands depends on the timing of the run, and with it
// whether the 16-bit mixing clamps its first frame.
std::vector<uint8_t> made_recording(const soak::scenario &s, size_t effect_slot,
                                    const std::vector<size_t> &fade_from = {}) {
    const expected_stream exp(s);
    const size_t fb = exp.frame_size();
    const std::vector<int16_t> effect = soak::effect_samples();
    std::vector<uint8_t> rec(2000 * fb, 0);
    for (size_t i = 0; i < exp.size(); ++i) {
        // From the track's fade_from on, the fade of whole seconds' steps: a tenth of a second
        // each.
        const uint32_t k = exp.at(i).track;
        const size_t from = k < fade_from.size() ? fade_from[k] : SIZE_MAX;
        int32_t g = 0x10000;
        if (i >= from) {
            const soak::track &t = s.tracks[k];
            const int64_t step = 4294967296LL / (10 * (t.fade_ms / 1000) * 65536);
            g = static_cast<int32_t>(std::max<int64_t>(
                0, 65536 - static_cast<int64_t>((i - from) / (t.rate / 10)) * step));
        }
        std::vector<uint8_t> f = exp.bytes(i, g);
        if (i >= effect_slot && i - effect_slot < effect.size())
            add_effect(f.data(), s.format, effect_value(s.effect_gain, effect[i - effect_slot]));
        rec.insert(rec.end(), f.begin(), f.end());
    }
    return rec;
}

// The check of a made recording and the check's own test of it: the findings.
std::vector<std::string> judge_made(const soak::scenario &s, const std::vector<uint8_t> &rec) {
    const verdict v = check_recording(s, rec, false);
    std::vector<std::string> findings = v.findings;
    if (v.first_effect == SIZE_MAX)
        findings.push_back("the effect's first frame over the music was not seen");
    for (const auto &f : check_the_check(s, rec, false, v))
        findings.push_back(f);
    return findings;
}

// The check of recordings made here, without a backend: scenarios of the soak whose effect's
// first frame is clamped by the 16-bit mixing in one channel or the other, or falls in a fade
// under way, must pass, and so must the check's own test of them. Prints a line per case; the count
// of failed cases is returned.
int test_the_check() {
    // Scenarios in which the soak found the check lost after its cut (at gains 1.0 and 1.5:
    // seed 13 scenario 14 and seed 41 scenario 319 of the soak's earlier draw).
    auto made = [](int32_t gain, const char *access, std::vector<soak::track> tracks,
                   uint32_t silence_ms, uint32_t effect_ms) {
        soak::scenario s;
        s.access = access;
        s.lgain = s.rgain = gain;
        s.tracks = std::move(tracks);
        s.silence_ms = silence_ms;
        s.effect = true;
        s.effect_ms = effect_ms;
        return s;
    };
    const soak::scenario cases[] = {
        made(0x10000, "mmap",
             {{44100, 102566, 42730, 0}, {44100, 45280, 153215, 0}, {44100, 147185, 206414, 500}},
             188, 4165),
        made(0x18000, "rw", {{44100, 24392, 9440, 0}, {44100, 96751, 41751, 0}}, 0, 434)};
    int failed = 0;
    for (const soak::scenario &s : cases) {
        const expected_stream exp(s);
        const int32_t first = effect_value(s.effect_gain, soak::effect_samples()[0]);
        // The effect's first slot: the first from 12,000 on whose frame the mixing clamps
        // on the left, and on the right (unclamped ones the soak's runs meet all the time).
        size_t slots[2] = {SIZE_MAX, SIZE_MAX};
        for (size_t i = 12000; i + 3000 < exp.size(); ++i) {
            std::vector<uint8_t> f = exp.plain(i);
            const size_t clamped = add_effect(f.data(), s.format, first);
            const auto left = static_cast<int16_t>(f[0] | f[1] << 8);
            const size_t kind = left == INT16_MAX ? 0 : 1;
            if (clamped == 1 && slots[kind] == SIZE_MAX)
                slots[kind] = i;
        }
        for (size_t k = 0; k < 2; ++k) {
            const char *kind = k == 0 ? "left clamped" : "right clamped";
            if (slots[k] == SIZE_MAX) {
                printf("FAIL %s: no slot with its effect frame %s\n", s.describe().c_str(), kind);
                ++failed;
                continue;
            }
            const std::vector<std::string> findings = judge_made(s, made_recording(s, slots[k]));
            printf("%s %s, effect from slot %zu (%s)\n", findings.empty() ? "ok  " : "FAIL",
                   s.describe().c_str(), slots[k], kind);
            for (const auto &f : findings)
                printf("  finding: %s\n", f.c_str());
            failed += !findings.empty();
        }
    }
    // The effect's first frame over a fade under way, where the check lost its way after the
    // cut (its far search took plain frames only): seed 22 scenario 16 (S32_LE, a faint gain)
    // and, from the soak's earlier draw, seed 1 scenario 178 (S24_3LE at gain 1.5, whose
    // samples near full scale wrap, the fade under way over most of a track shorter than the
    // fade's lead and the cut ending two steps into it). The check finds the slot after the
    // cut at the fade's gain. And seed 7 scenario 152 of the draw before the card's random
    // answers (S16_LE, two tracks that each fade, the effect at half gain over track 0's fade
    // at half gain, the cut taking it three steps down): the first frame after the cut, a
    // 16-bit frame at a gain of 0.5, is also the frame of a slot within the near search at a
    // gain of 0.2; taken for it, the check walked through the fade at the wrong gain into
    // track 1 and lost its way. It takes the slot that the frames after it go on from. So
    // beyond the near search: seed 8 scenario 39 (S24_3LE at gain 0.2, its last track alone
    // here), where the first frame after the cut, four steps into the fade with the effect
    // mixed in, is with the effect taken off also the plain frame of a slot 6,503 farther on,
    // which the far search took; the frame after it went on from the faded slot only.
    struct faded_case {
        soak::scenario s;
        std::vector<size_t> fade_from;  // by track
        size_t effect_slot;
    };
    auto faded = [&](fmt format, int32_t gain, const char *access, std::vector<soak::track> t,
                     uint32_t effect_ms, int32_t effect_gain, std::vector<size_t> fade_from,
                     size_t effect_slot) {
        faded_case c{made(gain, access, std::move(t), 0, effect_ms), std::move(fade_from),
                     effect_slot};
        c.s.format = format;
        c.s.effect_gain = effect_gain;
        return c;
    };
    const faded_case faded_cases[] = {
        faded(fmt::s32, 0x3333, "mmap", {{44100, 130550, 17, 1000}}, 1918, 0x10000,
              {130550 - 10 * 4410 - 2000}, 130550 - 10 * 4410 - 2000 + 3 * 4410 + 100),
        faded(fmt::s24_3, 0x18000, "rw", {{44100, 64984, 10385, 1000}}, 709, 0x8000, {16530},
              31958),
        faded(fmt::s16, 0x10000, "rw", {{44100, 134270, 21620, 1000}, {44100, 51894, 163809, 1000}},
              2367, 0x8000, {81328, 134270 + 710}, 104148),
        faded(fmt::s24_3, 0x3333, "mmap", {{44100, 135486, 207170, 1000}}, 2364, 0x10000, {82327},
              104249),
        faded(fmt::s24, 0x10000, "rw", {{44100, 35157, 5000, 1000}, {44100, 95207, 40157, 0}}, 162,
              0x10000, {0}, 8100)};
    for (const faded_case &c : faded_cases) {
        const std::vector<std::string> findings =
            judge_made(c.s, made_recording(c.s, c.effect_slot, c.fade_from));
        printf("%s %s, effect from slot %zu in the fade from %zu\n",
               findings.empty() ? "ok  " : "FAIL", c.s.describe().c_str(), c.effect_slot,
               c.fade_from[0]);
        for (const auto &f : findings)
            printf("  finding: %s\n", f.c_str());
        failed += !findings.empty();
    }
    // Loopback switched on and off while starts were refused (seed 4 scenario 55: the whole
    // window passed on the player's clock before the card took its first start, and the run
    // rightly played no captured frame). Without the refusal, or with a window that outlasts
    // it by a reopen, captured frames must be heard.
    {
        const soak::scenario drawn = soak::generate(4, 55);
        soak::scenario unrefused = drawn;
        unrefused.faults.clear();
        soak::scenario outlasting = drawn;
        for (const soak::card_fault &f : drawn.faults)
            outlasting.loopback_off_ms += static_cast<uint32_t>(f.ms * drawn.speed);
        const struct {
            const char *what;
            const soak::scenario &s;
            bool must_capture;
        } windows[] = {{"window within the refused starts", drawn, false},
                       {"the same window, starts not refused", unrefused, true},
                       {"the window outlasting the refused starts", outlasting, true}};
        for (const auto &w : windows) {
            const bool ok = w.s.loopback && loopback_must_capture(w.s) == w.must_capture;
            printf("%s %s: %s\n", ok ? "ok  " : "FAIL", w.what, w.s.describe().c_str());
            failed += !ok;
        }
    }
    printf("soak: the check's own test: %s\n", failed == 0 ? "PASS" : "FAIL");
    return failed;
}

// ---- The backend's log -------------------------------------------------------------------

// The "function:line" of the messages a scenario may cause. Faults and loopback add theirs.
// The start, the track starts and their digital-output status, a skip, a fade, the end (the
// fill's underrun message is judged by underrun_explained); on a card without
// mmap access the probe of it, on one without S24_LE the fallback to S24_3LE, and the
// format the device took.
const std::set<std::string> &ordinary_messages() {
    static const std::set<std::string> m = {test_support::message_where(msg::banner),
                                            test_support::message_where(msg::test_max_rate),
                                            test_support::message_where(msg::loop_entered),
                                            test_support::message_where(msg::track_started),
                                            test_support::message_where(msg::iec958_status),
                                            test_support::message_where(msg::skipping),
                                            test_support::message_where(msg::fade_started),
                                            test_support::message_where(msg::parent_dead),
                                            test_support::message_where(msg::loop_exited),
                                            test_support::message_where(msg::open_access),
                                            test_support::message_where(msg::open_s24_fallback),
                                            test_support::message_where(msg::format_taken)};
    return m;
}
// A device fault and its recovery: xruns, suspends, failed waits, late passes moved up, failed
// transfers, refused starts, a drain that gives up in a stall, a capture that overran or
// delivered nothing, a playback or capture device lost and back.
const std::set<std::string> &fault_messages() {
    static const std::set<std::string> m = {test_support::message_where(msg::underrun),
                                            test_support::message_where(msg::xrun_recovery),
                                            test_support::message_where(msg::suspend_recovery),
                                            test_support::message_where(msg::xrun_avail),
                                            test_support::message_where(msg::avail_recovery),
                                            test_support::message_where(msg::late),
                                            test_support::message_where(msg::forward_recovery),
                                            test_support::message_where(msg::status_failed),
                                            test_support::message_where(msg::start_failed),
                                            test_support::message_where(msg::start_capture_failed),
                                            test_support::message_where(msg::xrun_wait),
                                            test_support::message_where(msg::wait_recovery),
                                            test_support::message_where(msg::xrun_mmap_begin),
                                            test_support::message_where(msg::mmap_begin_recovery),
                                            test_support::message_where(msg::nothing_granted),
                                            test_support::message_where(msg::xrun_commit),
                                            test_support::message_where(msg::commit_recovery),
                                            test_support::message_where(msg::xrun_writei),
                                            test_support::message_where(msg::writei_recovery),
                                            test_support::message_where(msg::device_lost),
                                            test_support::message_where(msg::device_back),
                                            test_support::message_where(msg::capture_lost),
                                            test_support::message_where(msg::capture_back),
                                            test_support::message_where(msg::overrun),
                                            test_support::message_where(msg::nothing_captured),
                                            test_support::message_where(msg::close_drain)};
    return m;
}

// What the card's event log says of its faults.
struct card_faults {
    bool ordered_fired = false;  // a fault the scenario ordered fired
    size_t lossy_fired = 0;      // times an ordered fault that may lose audio fired
    size_t unordered_xruns = 0;  // playback xruns beyond those the scenario ordered
    bool underran = false;       // the card ran empty by itself (the backend was late)
    // Capture overruns that a jump of the capture pointer (the card's random answers) caused:
    // the card logs the jump and the overrun together.
    size_t jump_overruns = 0;
};

card_faults card_faults_of(const soak::scenario &s, const simcard::card &card) {
    card_faults cf;
    const size_t xruns = card.events("xrun", "playback").size();
    // An ordered xrun fires at most once per open of the playback stream.
    const size_t opens = card.events("open", "playback").size();
    const size_t ordered_xruns = s.has_fault(soak::fault::xrun) ? std::min(xruns, opens) : 0;
    cf.unordered_xruns = xruns - ordered_xruns;
    for (const soak::card_fault &f : s.faults) {
        // The events that show the fault at work: an unplugged card disconnects the open
        // stream and refuses opens, refused starts are logged as such.
        std::vector<const char *> names = {soak::fault_name(f.kind)};
        if (f.kind == soak::fault::unplug)
            names = {"disconnect", "open_refused"};
        else if (f.kind == soak::fault::refuse_start)
            names = {"start_refused"};
        size_t fired = 0;
        for (const char *n : names)
            fired += card.events(n, "playback").size();
        cf.ordered_fired = cf.ordered_fired || fired > 0;
        if (f.lossy())
            cf.lossy_fired += fired;
    }
    cf.underran = !card.events("underrun", "playback").empty();
    const auto events = card.events();
    const simcard::event *before = nullptr;  // the capture stream's event before
    for (const auto &e : events) {
        if (e.str("stream") != "capture")
            continue;
        cf.jump_overruns += e.name == "xrun" && before != nullptr && before->name == "jump";
        before = &e;
    }
    return cf;
}

// Whether the fill's underrun message ("... elapsed samples N") comes where the decoded audio
// may run out: when a track has been taken whole (at a rate change the player lets the old
// track play out, and the last one ends the stream), or after an ordered fault.
bool underrun_explained(const std::string &line, const soak::scenario &s, const card_faults &cf) {
    if (cf.ordered_fired)
        return true;
    // The frames of the track taken before the pass, and those the pass found.
    long long used = 0, requested = 0, elapsed = 0;
    const size_t at = line.find("Audio underrun: ");
    if (at == std::string::npos ||
        sscanf(line.c_str() + at,
               "Audio underrun: used %lld frames, requested %lld frames. elapsed samples %lld",
               &used, &requested, &elapsed) != 3)
        return false;
    for (const soak::track &t : s.tracks)
        if (elapsed + used == static_cast<long long>(t.frames))
            return true;
    return false;
}

// The log's lines that the scenario cannot explain.
std::vector<std::string> unexpected_log_lines(const std::string &log, const soak::scenario &s,
                                              const card_faults &cf) {
    std::vector<std::string> out;
    size_t jump_overruns = cf.jump_overruns;  // overrun messages they explain, left
    size_t begin = 0;
    while (begin < log.size()) {
        size_t end = log.find('\n', begin);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(begin, end - begin);
        begin = end + 1;
        // "YYYYMMDD HH:MM:SS.mmm LEVEL  function:line message"; ALSA's set-up dumps between.
        char date[16], time[16], level[16], where[128];
        if (sscanf(line.c_str(), "%15s %15s %15s %127s", date, time, level, where) == 4 &&
            strlen(date) == 8 && isdigit(static_cast<unsigned char>(date[0]))) {
            const std::string w = where;
            if (w == test_support::message_where(msg::fill_underrun)) {
                if (!underrun_explained(line, s, cf))
                    out.push_back(line);
                continue;
            }
            if (ordinary_messages().count(w) || (cf.ordered_fired && fault_messages().count(w)) ||
                (cf.underran && w == test_support::message_where(msg::late)) ||
                (s.resampled() && w == test_support::message_where(msg::resampling)))
                continue;
            if (w == test_support::message_where(msg::overrun) && jump_overruns > 0) {
                --jump_overruns;
                continue;
            }
            out.push_back(line);
            continue;
        }
        if (line.empty() || line.rfind("Simulated card ", 0) == 0 || line == "Its setup is:" ||
            (line.rfind("  ", 0) == 0 && line.find(" : ") != std::string::npos) ||
            line.rfind("  start_threshold", 0) == 0 || line.rfind("  stop_threshold", 0) == 0 ||
            line.rfind("  silence_threshold", 0) == 0)
            continue;
        out.push_back(line);
    }
    return out;
}

// ---- The faults the soak sets off itself -----------------------------------------------------

// Sets off the scenario's faults that are not positions in the card's settings, each once the
// card has recorded `at` frames (at once for 0): the open stream disconnected (once: the
// card's disconnect_at would disconnect every stream opened again, at the same position), the
// card unplugged for a while (and then, plugged back, refusing opens for a while, where the
// backend met the unplug), or refusing to start for a while. Every trigger is cleared by the
// end.
class fault_driver {
  public:
    fault_driver(const soak::scenario &s, const simcard::card &card) : s_(s), card_(card) {
        for (const soak::card_fault &f : s.faults)
            if (!f.positional())
                todo_.push_back(f);
        // Those due from the start are set before the backend opens the card.
        while (!todo_.empty() && todo_.front().at == 0) {
            set_off(todo_.front());
            todo_.erase(todo_.begin());
        }
        thread_ = std::thread([this] { run(); });
    }
    ~fault_driver() {
        stop_ = true;
        thread_.join();
        for (const char *t : {"disconnect", "unplugged", "refuse-open", "refuse-start"})
            card_.clear_trigger(t);
    }

  private:
    // Sleeps up to `ms`, less when stopped; false when stopped.
    bool pause(uint32_t ms) {
        const uint64_t end = test_support::monotonic_ms() + ms;
        while (!stop_ && test_support::monotonic_ms() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !stop_;
    }
    void set_off(const soak::card_fault &f) {
        if (f.kind == soak::fault::disconnect) {
            card_.trigger("disconnect");  // one-shot: the card removes it
            return;
        }
        const char *trigger = f.kind == soak::fault::unplug ? "unplugged" : "refuse-start";
        card_.trigger(trigger);
        lasting_.push_back({trigger, test_support::monotonic_ms() + f.ms, f.refuse_open_ms,
                            card_.events_text().size()});
    }
    // Whether the card's event log shows the playback stream lost or an open refused after
    // byte `from`.
    bool loss_logged_after(size_t from) const {
        const std::string events = card_.events_text();
        const std::string tail = from < events.size() ? events.substr(from) : "";
        return tail.find(" disconnect stream=playback") != std::string::npos ||
               tail.find(" open_refused stream=playback") != std::string::npos;
    }
    void run() {
        const size_t fb = frame_bytes(s_.format);
        while (!stop_) {
            const uint64_t now = test_support::monotonic_ms();
            std::vector<lasting> next;
            for (auto it = lasting_.begin(); it != lasting_.end();) {
                if (now >= it->until) {
                    // Opens refused once the card is back, where the backend met the unplug
                    // (and so opens the card again until it opens: a refused open at a rate
                    // change would end it, by design).
                    if (it->then_refuse_open_ms != 0 && loss_logged_after(it->events_from)) {
                        card_.trigger("refuse-open");
                        next.push_back({"refuse-open", now + it->then_refuse_open_ms, 0, 0});
                    }
                    card_.clear_trigger(it->trigger);
                    it = lasting_.erase(it);
                } else {
                    ++it;
                }
            }
            lasting_.insert(lasting_.end(), next.begin(), next.end());
            if (!todo_.empty()) {
                struct stat st;
                const off_t bytes =
                    stat(card_.path("recording.raw").c_str(), &st) == 0 ? st.st_size : 0;
                if (static_cast<uint64_t>(bytes) >= uint64_t{todo_.front().at} * fb) {
                    set_off(todo_.front());
                    todo_.erase(todo_.begin());
                }
            }
            pause(2);
        }
    }

    const soak::scenario &s_;
    const simcard::card &card_;
    std::vector<soak::card_fault> todo_;
    struct lasting {
        const char *trigger;
        uint64_t until;                // monotonic ms
        uint32_t then_refuse_open_ms;  // an unplug: opens refused for this long after it
        size_t events_from;            // the card's event log's size when it began
    };
    std::vector<lasting> lasting_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- Test noise and resampling -----------------------------------------------------------

// The recording with the backend's test noise taken off again: every frame written carries
// one value of the noise on its left sample, ((r % 256) - 127) times a step of the format,
// from the sequence of glibc's rand() in a process that never seeds it, added with the
// sample's wrap-around. Right only where every frame made was recorded, in order.
std::vector<uint8_t> without_noise(std::vector<uint8_t> rec, fmt format) {
    const size_t fb = frame_bytes(format);
    char state[128];
    random_data rd;
    memset(&rd, 0, sizeof rd);
    initstate_r(1, state, sizeof state, &rd);
    for (size_t at = 0; at + fb <= rec.size(); at += fb) {
        int32_t r = 0;
        random_r(&rd, &r);
        const int32_t units = (r % 256) - 127;
        uint8_t *p = rec.data() + at;
        switch (format) {
            case fmt::s16: {
                const auto v = static_cast<uint16_t>((p[0] | p[1] << 8) - units * 128);
                p[0] = static_cast<uint8_t>(v);
                p[1] = static_cast<uint8_t>(v >> 8);
                break;
            }
            case fmt::s24:
            case fmt::s32: {
                uint32_t w = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
                w -= static_cast<uint32_t>(units * (format == fmt::s24 ? 32768 : 32768 * 256));
                for (int i = 0; i < 4; ++i)
                    p[i] = static_cast<uint8_t>(w >> (8 * i));
                break;
            }
            case fmt::s24_3: {
                uint32_t u = p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16;
                u -= static_cast<uint32_t>(units * 32768);
                for (int i = 0; i < 3; ++i)
                    p[i] = static_cast<uint8_t>(u >> (8 * i));
                break;
            }
        }
    }
    return rec;
}

// A resampled scenario's check: the recording, without its leading and trailing silence, is
// the whole stream (the tracks one after the other, at their gains) converted to the card's
// rate in one call from a fresh resampler, as the backend promises, in the device's format,
// bit for bit.
std::vector<std::string> check_resampled(const soak::scenario &s, const std::vector<uint8_t> &rec) {
    std::vector<int32_t> in;
    for (const soak::track &t : s.tracks)
        for (const frame32 &f : ramp(t.start, t.frames)) {
            in.push_back(reference_mul16(s.lgain, f.l));
            in.push_back(reference_mul16(s.rgain, f.r));
        }
    in.resize(in.size() + 2 * 8192, 0);
    const uint32_t rate = s.tracks[0].rate;
    const size_t capacity = in.size() / 2 * s.card_rate / rate + 64;
    std::vector<int32_t> out(2 * capacity);
    const long made =
        track_resample_whole(rate, s.card_rate, in.data(), static_cast<uint32_t>(in.size() / 2),
                             out.data(), static_cast<uint32_t>(capacity));
    if (made <= 0)
        return {"no resampler for " + std::to_string(rate) + " to " + std::to_string(s.card_rate)};
    std::vector<frame32> frames;
    for (long i = 0; i < made; ++i)
        frames.push_back({out[2 * i], out[2 * i + 1]});
    const size_t fb = frame_bytes(s.format);
    const auto expected = trim_zero_frames(convert(frames, s.format, 0x10000, 0x10000), fb);
    const auto got = trim_zero_frames(rec, fb);
    std::vector<std::string> findings;
    if (got.size() != expected.size())
        findings.push_back("the resampled recording holds " + std::to_string(got.size() / fb) +
                           " frames, not " + std::to_string(expected.size() / fb));
    const long diff = first_difference(got, expected, fb);
    if (diff >= 0)
        findings.push_back("the resampled recording differs from the conversion at frame " +
                           std::to_string(diff));
    return findings;
}

// ---- The run -------------------------------------------------------------------------------

struct options {
    uint64_t seed = 1;
    double seconds = 120;
    uint64_t first = 0;
    uint64_t count = UINT64_MAX;
    bool keep = false;
    std::string recheck;  // a kept card directory whose recording is checked again
};

// The check, and its own test, of the recording that a kept card holds, for scenario `index`
// (judged as a run whose faults fired, if it has any that may lose audio): a failure looked
// at again without playing it again, whose timing would differ.
int recheck(const options &opt) {
    const soak::scenario s = soak::generate(opt.seed, opt.first);
    const std::string raw = read_text(opt.recheck + "/recording.raw");
    const std::vector<uint8_t> rec(raw.begin(), raw.end());
    bool lossy = false;
    for (const soak::card_fault &f : s.faults)
        lossy = lossy || f.lossy();
    const std::vector<uint8_t> recording = s.noise ? without_noise(rec, s.format) : rec;
    std::vector<std::string> findings;
    if (s.resampled()) {
        findings = check_resampled(s, recording);
    } else {
        const verdict v = check_recording(s, recording, lossy, s.faults.size());
        findings = v.findings;
        for (const auto &f : check_the_check(s, recording, lossy, v, s.faults.size()))
            findings.push_back(f);
    }
    printf("%s %s (recording of %s)\n", findings.empty() ? "ok  " : "FAIL", s.describe().c_str(),
           opt.recheck.c_str());
    for (const auto &f : findings)
        printf("  finding: %s\n", f.c_str());
    return findings.empty() ? 0 : 1;
}

int usage(const char *argv0) {
    fprintf(stderr,
            "usage: %s [--seed S] [--seconds N] [--first I] [--count K] [--keep]\n       %s "
            "--test-check\n",
            argv0, argv0);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--seed" && has)
            opt.seed = strtoull(argv[++i], nullptr, 0);
        else if (a == "--seconds" && has)
            opt.seconds = atof(argv[++i]);
        else if (a == "--first" && has)
            opt.first = strtoull(argv[++i], nullptr, 0);
        else if (a == "--count" && has)
            opt.count = strtoull(argv[++i], nullptr, 0);
        else if (a == "--keep")
            opt.keep = true;
        else if (a == "--test-check")
            return test_the_check() == 0 ? 0 : 1;
        else if (a == "--recheck" && has)
            opt.recheck = argv[++i];
        else
            return usage(argv[0]);
    }
    if (!opt.recheck.empty())
        return recheck(opt);

    const uint64_t began = test_support::monotonic_ms();
    double audio = 0;
    uint64_t played = 0, lossy_runs = 0;
    for (uint64_t index = opt.first; played < opt.count; ++index) {
        if (played > 0 && test_support::monotonic_ms() - began >= opt.seconds * 1000)
            break;
        const soak::scenario s = soak::generate(opt.seed, index);
        simcard::card card(s.card_settings());
        const std::string effect_path = card.path("effect.wav");
        write_mono16_wav(effect_path, soak::effect_samples());
        std::vector<std::string> backend = {"-v", "-d", card.device()};
        for (const std::string &a : s.backend_args())
            backend.push_back(a);
        if (s.needs_capture())
            backend.insert(backend.end(), {"-c", card.device()});

        fprintf(stderr, "soak: playing %s\n", s.describe().c_str());
        scenario_run run;
        std::map<pid_t, std::vector<long>> rss;
        {
            rss_sampler sampler;
            fault_driver faults(s, card);
            run = run_on_card(card, s.player_args(effect_path), backend);
            rss = sampler.samples();
        }
        std::vector<std::string> findings_before;
        // What the card did, from its event log: the fault the scenario ordered (it fires once
        // per open, at its position, when playback gets there), and what it did by itself. The
        // backend sets the stop threshold at the boundary, so the card never stops in an xrun
        // on its own: one nobody ordered is a finding. A card that ran empty because the
        // backend was late (an underrun event) loses nothing of the recording; the backend
        // may say that it moved up, nothing more. Only an ordered fault that fired may lose
        // audio and explain the backend's fault messages.
        const card_faults cf = card_faults_of(s, card);
        if (cf.unordered_xruns > 0)
            findings_before.push_back("the card stopped in " + std::to_string(cf.unordered_xruns) +
                                      " xrun(s) nobody ordered");
        const bool lossy = cf.lossy_fired > 0;
        lossy_runs += lossy;

        std::vector<std::string> findings = findings_before;
        if (run.result.exit_code() != 0)
            findings.push_back("the player ended with " + std::to_string(run.result.exit_code()) +
                               (run.result.timed_out ? " (timed out)" : ""));
        const std::vector<uint8_t> recording =
            s.noise ? without_noise(run.recording, s.format) : run.recording;
        verdict v;
        if (s.resampled()) {
            const size_t fb = frame_bytes(s.format);
            v.findings = check_resampled(s, recording);
            v.matched = trim_zero_frames(recording, fb).size() / fb;
            // And it sees a changed frame: the middle one heard, its last byte's bit 6.
            const size_t lead = leading_zero_frames(recording, fb);
            if (v.findings.empty() && v.matched > 0) {
                std::vector<uint8_t> bad = recording;
                bad[(lead + v.matched / 2) * fb + fb - 1] ^= 0x40;
                if (check_resampled(s, bad).empty())
                    v.findings.push_back("the check missed a changed frame at " +
                                         std::to_string(lead + v.matched / 2));
            }
        } else {
            v = check_recording(s, recording, lossy, cf.lossy_fired);
            const std::vector<std::string> own =
                check_the_check(s, recording, lossy, v, cf.lossy_fired);
            v.findings.insert(v.findings.end(), own.begin(), own.end());
        }
        findings.insert(findings.end(), v.findings.begin(), v.findings.end());
        for (const auto &line : unexpected_log_lines(run.log(), s, cf))
            findings.push_back("log: " + line);
        for (const auto &[pid, kb] : rss) {
            // From the first third of its life on, the backend's memory does not grow.
            if (kb.size() < 6)
                continue;
            const long settled = kb[kb.size() / 3];
            const long top =
                *std::max_element(kb.begin() + static_cast<long>(kb.size() / 3), kb.end());
            if (top > settled + 1024)
                findings.push_back("backend " + std::to_string(pid) + " grew from " +
                                   std::to_string(settled) + " kB to " + std::to_string(top) +
                                   " kB");
        }

        audio += s.audio_seconds();
        ++played;
        printf(
            "%s %s: %zu frames matched, %zu lost, %zu faded, effect %zu (%zu over silence), "
            "captured %zu%s\n",
            findings.empty() ? "ok  " : "FAIL", s.describe().c_str(), v.matched, v.lost, v.faded,
            v.effect_played, v.effect_over_silence, v.captured,
            cf.underran ? " (the backend was late: the card ran empty)" : "");
        fflush(stdout);
        if (!findings.empty()) {
            for (const auto &f : findings)
                printf("  finding: %s\n", f.c_str());
            printf("  replay: %s --seed %llu --first %llu --count 1 --keep\n", argv[0],
                   static_cast<unsigned long long>(opt.seed),
                   static_cast<unsigned long long>(index));
            if (opt.keep) {
                card.keep();
                printf("  card kept: %s\n", card.dir().c_str());
            }
            printf("%s\n", run.context().substr(0, 20000).c_str());
            printf("soak: FAIL after %llu scenarios\n", static_cast<unsigned long long>(played));
            return 1;
        }
    }
    const double wall = static_cast<double>(test_support::monotonic_ms() - began) / 1000.0;
    printf(
        "soak: PASS seed %llu: %llu scenarios (%llu with lost audio allowed), %.1f s of audio "
        "in %.1f s, 0 findings\n",
        static_cast<unsigned long long>(opt.seed), static_cast<unsigned long long>(played),
        static_cast<unsigned long long>(lossy_runs), audio, wall);
    return 0;
}
