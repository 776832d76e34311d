// SPDX-License-Identifier: MIT
#include "soak_scenario.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <random>

namespace soak {

namespace {

// A 16.16 gain as the player's option takes it.
std::string gain_arg(int32_t g) {
    // The cast gives %x the unsigned value it expects; eight hex digits at most fit the buffer
    // easily.
    char buf[32];
    snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(g));
    return buf;
}

}  // namespace

const char *fault_name(fault f) {
    switch (f) {
        case fault::none:
            return "none";
        case fault::xrun:
            return "xrun";
        case fault::suspend:
            return "suspend";
        case fault::short_write:
            return "short";
        case fault::stall:
            return "stall";
        case fault::pollerr:
            return "pollerr";
        case fault::disconnect:
            return "disconnect";
        case fault::unplug:
            return "unplug";
        case fault::refuse_start:
            return "refuse-start";
    }
    return "?";
}

const char *format_name(e2e::fmt f) {
    switch (f) {
        case e2e::fmt::s16:
            return "S16_LE";
        case e2e::fmt::s24:
            return "S24_LE";
        case e2e::fmt::s24_3:
            return "S24_3LE";
        case e2e::fmt::s32:
            return "S32_LE";
    }
    return "?";
}

bool scenario::has_fault(fault f) const {
    for (const card_fault &c : faults)
        if (c.kind == f)
            return true;
    return false;
}

std::vector<int16_t> effect_samples() {
    std::vector<int16_t> s(3000);
    for (size_t j = 0; j < s.size(); ++j) {
        // Magnitudes run from 2000 to 19999, so both signs fit in int16_t. Samples 0, 1 and 2 are
        // 2000, -9919 and 17838.
        const int v = 2000 + static_cast<int>((j * 7919) % 18000);
        s[j] = static_cast<int16_t>(j % 2 == 0 ? v : -v);
    }
    return s;
}

scenario generate(uint64_t seed, uint64_t index) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + index * 0xBF58476D1CE4E5B9ull + 1);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto chance = [&](uint32_t percent) { return pick(100) < percent; };

    scenario s;
    s.seed = seed;
    s.index = index;
    const e2e::fmt formats[] = {e2e::fmt::s16, e2e::fmt::s24, e2e::fmt::s24_3, e2e::fmt::s32};
    // Loopback needs 16-bit output; with it and the effect the stream is compared frame by
    // frame, and so it is in every format unless the backend resamples (then the whole
    // recording is compared with the conversion of the whole stream, which the effect and
    // loopback, mixed in at times of the run's own, are not part of).
    s.loopback = chance(20);
    s.effect = !s.loopback && chance(30);
    s.format = s.loopback ? e2e::fmt::s16 : formats[pick(4)];
    // The card's capture takes read/write access only.
    s.access = chance(50) ? (s.loopback ? "mmap,rw" : "mmap") : "rw";
    const int32_t gains[] = {0x10000, 0x10000, 0x8000, 0xE000, 0x18000, 0x3333};
    s.lgain = gains[pick(6)];
    s.rgain = chance(70) ? s.lgain : gains[pick(6)];
    // A card with one rate, which the tracks lack: the backend converts them to it.
    const bool resampled = !s.loopback && !s.effect && chance(15);

    // The effect is mixed exactly only without resampling: its scenarios stay at 44,100 Hz.
    const uint32_t count = 1 + pick(3);
    uint32_t start = pick(60000);
    const uint32_t resampled_rate = chance(50) ? 44100 : 48000;
    if (resampled)
        s.card_rate = resampled_rate == 44100 ? 48000 : 44100;
    for (uint32_t k = 0; k < count; ++k) {
        track t;
        t.rate = resampled ? resampled_rate : s.effect || chance(50) ? 44100 : 48000;
        t.frames = t.rate / 2 + pick(t.rate * 3);
        t.start = start;
        start = (start + t.frames + 7919) % 4000000;
        if (!resampled && chance(25))
            t.fade_ms = chance(50) ? 1000 : 500;
        s.tracks.push_back(t);
    }
    if (!resampled && chance(20))
        s.silence_ms = 10 + pick(400);
    if (!resampled && chance(20))
        s.skip_frames = 1 + pick(s.tracks[0].frames / 4);
    if (!resampled && chance(20)) {
        s.autostart = 1 + pick(5);
        if (chance(50))
            s.start_at_ms = 1 + pick(2000);
    }
    const uint32_t total_ms = static_cast<uint32_t>(s.audio_seconds() * 1000);
    // The music heard: the skip taken off.
    const uint32_t skipped_ms =
        static_cast<uint32_t>(uint64_t{s.skip_frames} * 1000 / s.tracks[0].rate);
    const uint32_t heard_ms = total_ms > skipped_ms ? total_ms - skipped_ms : 0;
    if (s.effect) {
        // Within the music heard: the player leaves once the music has played out, and an
        // effect timed after that may come too late to be played.
        s.effect_ms = pick(heard_ms > 400 ? heard_ms - 400 : 1);
        s.effect_gain = chance(50) ? 0x10000 : 0x8000;
    }
    if (s.loopback) {
        s.loopback_on_ms = 100 + pick(total_ms / 2);
        s.loopback_off_ms = s.loopback_on_ms + 200 + pick(1000);
        s.capture_gain = chance(50) ? 0x10000 : 0xC000;
    }

    // The backend's ring: 100 ms in 4 periods, or drawn from 5 ms to 500 ms (evenly in its
    // logarithm) in 2 to 16 periods. The card's clock runs fast enough to be quick and slow
    // enough to leave 10 ms of wall time per ring (at least real time).
    if (chance(35)) {
        s.buffer_us = static_cast<uint32_t>(5000 * pow(100.0, pick(1001) / 1000.0));
        s.periods = 2 + pick(15);
    }
    s.speed = std::clamp(s.buffer_us / 10000.0, 1.0, 10.0);
    // The backend starts by itself only once the FIFO holds more than a pass times the period
    // count and three, and more than the autostart's tenths of a second. Until it has started,
    // the FIFO holds no more than the first track: the player writes the next track's frames
    // with its boundary, and waits to mark that boundary until the backend has taken the
    // first one, which it does only once it plays. A first track that cannot pass both
    // thresholds (a short track and long periods) would never start; such a draw plays
    // without the autostart. The period is taken a frame longer than the ring's share, and
    // the count one period higher, for what the device may grant.
    if (s.autostart != 0) {
        const track &first = s.tracks[0];
        const uint64_t period = uint64_t{s.buffer_us} * first.rate / 1000000 / s.periods + 1;
        const bool reachable = first.frames > period * (s.periods + 4) &&
                               first.frames > uint64_t{s.autostart} * first.rate / 10 + period;
        if (!reachable)
            s.autostart = s.start_at_ms = 0;
    }
    // Loopback's switches reopen the devices once the ring has drained: a window shorter than
    // a ring could end before the capture opens. It lasts a ring longer than drawn.
    if (s.loopback)
        s.loopback_off_ms += s.buffer_us / 1000;

    // Faults: none, one, or two of different kinds. Resampled scenarios, compared whole,
    // take only those that lose nothing.
    const uint32_t nfaults = chance(50) ? 0 : chance(70) ? 1 : 2;
    const fault all[] = {fault::xrun,   fault::suspend,     fault::short_write,
                         fault::stall,  fault::pollerr,     fault::disconnect,
                         fault::unplug, fault::refuse_start};
    const fault whole[] = {fault::short_write, fault::refuse_start};
    uint32_t at = 0;
    for (uint32_t k = 0; k < nfaults; ++k) {
        card_fault f;
        do {
            f.kind = resampled ? whole[pick(2)] : all[pick(8)];
        } while (s.has_fault(f.kind));
        at += 2000 + pick(s.tracks[0].frames);
        f.at = at;
        switch (f.kind) {
            case fault::stall:
                f.ms = 20 + pick(300);
                break;
            case fault::unplug:
                f.ms = 50 + pick(400);
                // Long enough to meet the backend's next open (a second after the loss), or two.
                if (chance(30))
                    f.refuse_open_ms = 600 + pick(1200);
                break;
            case fault::refuse_start:
                // From the start (the first starts refused), or from the fault before it,
                // whose recovery starts the stream again.
                f.at = k == 0 ? 0 : s.faults[k - 1].at;
                f.ms = 20 + pick(300);
                break;
            default:
                break;
        }
        s.faults.push_back(f);
    }
    // Test noise on the left samples of every frame written: taken off again by the check,
    // which needs every frame made to be recorded (no fault that drops a pass) and no sum
    // clamped after the noise was added (no effect).
    bool lossless = true;
    for (const card_fault &f : s.faults)
        lossless = lossless && !f.lossy();
    s.noise = !s.effect && !resampled && lossless && chance(20);
    // The card's random answers in a quarter of the scenarios, drawn apart from the rest so
    // that every other choice of a scenario stays what it was.
    std::mt19937_64 answers(seed * 0xD1B54A32D192ED03ull + index * 0x8CB92BA72F3D8DD7ull + 7);
    if (answers() % 4 == 0) {
        s.answers_seed = 1 + answers() % 1000000;
        // The jumps of the card's pointer play the ring out faster than the clock (by a few
        // percent in all, by up to half where they come close together), and the player,
        // whose times are its own clock's, leaves once the music is heard. Its timed events
        // come within the first three quarters of the music heard (the skip taken off), so
        // that they are not left for after it has gone.
        const auto within = [&](uint32_t ms) {
            return static_cast<uint32_t>(total_ms > 0 ? uint64_t{ms} * heard_ms * 3 / 4 / total_ms
                                                      : 0);
        };
        s.effect_ms = within(s.effect_ms);
        if (s.loopback) {
            const uint32_t window = s.loopback_off_ms - s.loopback_on_ms;
            s.loopback_on_ms = within(s.loopback_on_ms);
            s.loopback_off_ms = s.loopback_on_ms + window;
        }
    }
    return s;
}

double scenario::audio_seconds() const {
    double t = 0;
    for (const track &k : tracks)
        t += static_cast<double>(k.frames) / k.rate;
    return t;
}

std::string scenario::describe() const {
    char ring[64];
    snprintf(ring, sizeof ring, " ring %u us/%u", buffer_us, periods);
    std::string d = "seed " + std::to_string(seed) + " scenario " + std::to_string(index) + ": " +
                    format_name(format) + " " + access + ring + " gains " + gain_arg(lgain) + "/" +
                    gain_arg(rgain) + " tracks";
    for (const track &k : tracks) {
        d += " " + std::to_string(k.frames) + "f@" + std::to_string(k.rate);
        if (k.fade_ms != 0)
            d += "+fade" + std::to_string(k.fade_ms);
    }
    if (silence_ms != 0)
        d += " silence " + std::to_string(silence_ms) + "ms";
    if (skip_frames != 0)
        d += " skip " + std::to_string(skip_frames) + "f";
    if (autostart != 0)
        d += " autostart " + std::to_string(autostart) + " start-at " + std::to_string(start_at_ms);
    if (effect)
        d += " effect at " + std::to_string(effect_ms) + "ms gain " + gain_arg(effect_gain);
    if (loopback)
        d += " loopback " + std::to_string(loopback_on_ms) + ".." +
             std::to_string(loopback_off_ms) + "ms gain " + gain_arg(capture_gain);
    if (resampled())
        d += " card at " + std::to_string(card_rate) + " only";
    if (noise)
        d += " noise";
    for (const card_fault &f : faults) {
        d += std::string(" fault ") + fault_name(f.kind) + " at " + std::to_string(f.at);
        if (f.ms != 0)
            d += " for " + std::to_string(f.ms) + "ms";
        if (f.refuse_open_ms != 0)
            d += " then opens refused for " + std::to_string(f.refuse_open_ms) + "ms";
    }
    if (answers_seed != 0)
        d += " answers " + std::to_string(answers_seed);
    if (speed != 10) {
        char sp[32];
        snprintf(sp, sizeof sp, " speed %.2f", speed);
        d += sp;
    }
    return d;
}

std::vector<std::string> scenario::player_args(const std::string &effect_path) const {
    char sp[32];
    snprintf(sp, sizeof sp, "%.3f", speed);
    // The player's times scaled to the card's clock; a tail of 0.6 s of wall time.
    std::vector<std::string> a = {"--speed", sp,
                                  "--tail",  std::to_string(static_cast<uint32_t>(600 * speed)),
                                  "--lgain", gain_arg(lgain),
                                  "--rgain", gain_arg(rgain)};
    if (silence_ms != 0)
        a.insert(a.end(), {"--silence-ms", std::to_string(silence_ms)});
    if (skip_frames != 0)
        a.insert(a.end(), {"--skip", std::to_string(skip_frames * 8)});
    if (autostart != 0) {
        a.insert(a.end(), {"--autostart", std::to_string(autostart)});
        if (start_at_ms != 0)
            a.insert(a.end(), {"--start-at", std::to_string(start_at_ms)});
    }
    if (effect)
        a.insert(a.end(), {"--effect", std::to_string(effect_ms) + ":" + effect_path + ":" +
                                           gain_arg(effect_gain)});
    if (loopback) {
        a.insert(a.end(), {"--capture-gain", gain_arg(capture_gain), "--loopback",
                           std::to_string(loopback_on_ms) + ":on", "--loopback",
                           std::to_string(loopback_off_ms) + ":off"});
    }
    for (const track &k : tracks) {
        a.insert(a.end(), {"--ramp", e2e::ramp_arg(k.frames, k.rate, k.start)});
        if (k.fade_ms != 0)
            a.insert(a.end(), {"--fade", std::to_string(k.fade_ms)});
    }
    return a;
}

std::string scenario::card_settings() const {
    char sp[32];
    snprintf(sp, sizeof sp, "%.3f", speed);
    std::string s = std::string("formats=") + format_name(format) + "\naccess=" + access +
                    "\nrates=" + (resampled() ? std::to_string(card_rate) : "44100,48000") +
                    "\nspeed=" + sp + "\n";
    if (answers_seed != 0)
        s += "answers_seed=" + std::to_string(answers_seed) + "\n";
    for (const card_fault &f : faults) {
        if (!f.positional())
            continue;
        s += std::string(fault_name(f.kind)) + "_at=" + std::to_string(f.at) + "\n";
        if (f.kind == fault::stall)
            s += "stall_ms=" + std::to_string(f.ms) + "\n";
    }
    return s;
}

std::vector<std::string> scenario::backend_args() const {
    const char *size = format == e2e::fmt::s32 ? "32" : format == e2e::fmt::s16 ? "" : "24";
    std::vector<std::string> a = {"-b", std::to_string(buffer_us),
                                  "-p", std::to_string(periods),
                                  "-f", effect ? "3" : noise ? "5" : "1"};
    if (*size != 0)
        a.insert(a.end(), {"-s", size});
    return a;
}

}  // namespace soak
