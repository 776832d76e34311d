// SPDX-License-Identifier: MIT
#include "soak_scenario.h"

#include <stdio.h>

#include <random>

namespace soak {

namespace {

// A 16.16 gain as the player's option takes it.
std::string gain_arg(int32_t g) {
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
    }
    return "?";
}

std::vector<int16_t> effect_samples() {
    std::vector<int16_t> s(3000);
    for (size_t j = 0; j < s.size(); ++j) {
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
    const e2e::fmt formats[] = {e2e::fmt::s16, e2e::fmt::s24, e2e::fmt::s24_3};
    // Loopback and effects are exact only in 16-bit output (loopback needs it, and the
    // effect's clamping is checked there).
    s.loopback = chance(20);
    s.effect = !s.loopback && chance(30);
    s.format = s.loopback ? e2e::fmt::s16 : formats[pick(3)];
    // The card's capture takes read/write access only.
    s.access = chance(50) ? (s.loopback ? "mmap,rw" : "mmap") : "rw";
    const int32_t gains[] = {0x10000, 0x10000, 0x8000, 0xE000, 0x18000, 0x3333};
    s.lgain = gains[pick(6)];
    s.rgain = chance(70) ? s.lgain : gains[pick(6)];

    // The effect is mixed exactly only without resampling: its scenarios stay at 44,100 Hz.
    const uint32_t count = 1 + pick(3);
    uint32_t start = pick(60000);
    for (uint32_t k = 0; k < count; ++k) {
        track t;
        t.rate = s.effect || chance(50) ? 44100 : 48000;
        t.frames = t.rate / 2 + pick(t.rate * 3);
        t.start = start;
        start = (start + t.frames + 7919) % 4000000;
        if (chance(25))
            t.fade_ms = chance(50) ? 1000 : 500;
        s.tracks.push_back(t);
    }
    if (chance(20))
        s.silence_ms = 10 + pick(400);
    if (chance(20))
        s.skip_frames = 1 + pick(s.tracks[0].frames / 4);
    if (chance(20)) {
        s.autostart = 1 + pick(5);
        if (chance(50))
            s.start_at_ms = 1 + pick(2000);
    }
    const uint32_t total_ms = static_cast<uint32_t>(s.audio_seconds() * 1000);
    if (s.effect) {
        s.effect_ms = pick(total_ms > 400 ? total_ms - 400 : 1);
        s.effect_gain = chance(50) ? 0x10000 : 0x8000;
    }
    if (s.loopback) {
        s.loopback_on_ms = 100 + pick(total_ms / 2);
        s.loopback_off_ms = s.loopback_on_ms + 200 + pick(1000);
        s.capture_gain = chance(50) ? 0x10000 : 0xC000;
    }
    if (chance(50)) {
        const fault faults[] = {fault::xrun, fault::suspend, fault::short_write, fault::stall,
                                fault::pollerr};
        s.card_fault = faults[pick(5)];
        s.fault_at = 2000 + pick(s.tracks[0].frames);
        s.stall_ms = 20 + pick(300);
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
    const char *formats[] = {"S16_LE", "S24_LE", "S24_3LE"};
    std::string d = "seed " + std::to_string(seed) + " scenario " + std::to_string(index) + ": " +
                    formats[static_cast<int>(format)] + " " + access + " gains " + gain_arg(lgain) +
                    "/" + gain_arg(rgain) + " tracks";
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
    if (card_fault != fault::none) {
        d += std::string(" fault ") + fault_name(card_fault) + " at " + std::to_string(fault_at);
        if (card_fault == fault::stall)
            d += " for " + std::to_string(stall_ms) + "ms";
    }
    return d;
}

std::vector<std::string> scenario::player_args(const std::string &effect_path) const {
    std::vector<std::string> a = {"--lgain", gain_arg(lgain), "--rgain", gain_arg(rgain)};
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
    const char *formats[] = {"S16_LE", "S24_LE", "S24_3LE"};
    std::string s = std::string("formats=") + formats[static_cast<int>(format)] +
                    "\naccess=" + access + "\nrates=44100,48000\nspeed=10\n";
    switch (card_fault) {
        case fault::none:
            break;
        case fault::xrun:
            s += "xrun_at=" + std::to_string(fault_at) + "\n";
            break;
        case fault::suspend:
            s += "suspend_at=" + std::to_string(fault_at) + "\n";
            break;
        case fault::short_write:
            s += "short_at=" + std::to_string(fault_at) + "\n";
            break;
        case fault::stall:
            s += "stall_at=" + std::to_string(fault_at) + "\nstall_ms=" + std::to_string(stall_ms) +
                 "\n";
            break;
        case fault::pollerr:
            s += "pollerr_at=" + std::to_string(fault_at) + "\n";
            break;
    }
    return s;
}

}  // namespace soak
