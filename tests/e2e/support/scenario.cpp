// SPDX-License-Identifier: MIT
#include "scenario.h"

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace e2e {

std::string card_settings(const std::string &formats, const std::string &access,
                          const std::string &extra) {
    std::string s = "formats=" + formats + "\naccess=" + access + "\nrates=44100,48000\nspeed=10\n";
    if (!extra.empty())
        s += extra + "\n";
    return s;
}

fmt format_from_label(const std::string &label) {
    if (label == "S24_LE")
        return fmt::s24;
    if (label == "S24_3LE")
        return fmt::s24_3;
    if (label == "S32_LE")
        return fmt::s32;
    return fmt::s16;
}

std::vector<uint8_t> scenario_run::segment_bytes(size_t n) const {
    if (n >= segments.size())
        return {};
    const auto &s = segments[n];
    return std::vector<uint8_t>(recording.begin() + static_cast<long>(s.offset),
                                recording.begin() + static_cast<long>(s.end));
}

std::string scenario_run::context() const {
    return "player stdout:\n" + result.out + "player stderr:\n" + result.err + "backend log:\n" +
           log() + "events:\n" + events;
}

std::vector<uint8_t> gained_capture(uint64_t first, size_t n, int32_t lgain, int32_t rgain) {
    const auto raw = simcard::capture_bytes(SND_PCM_FORMAT_S16_LE, first, n);
    std::vector<uint8_t> out;
    out.reserve(n * 4);
    for (size_t f = 0; f < n; ++f) {
        const int16_t l = static_cast<int16_t>(raw[f * 4] | raw[f * 4 + 1] << 8);
        const int16_t r = static_cast<int16_t>(raw[f * 4 + 2] | raw[f * 4 + 3] << 8);
        for (int32_t v : {reference_mul16(lgain, l), reference_mul16(rgain, r)}) {
            out.push_back(static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8));
        }
    }
    return out;
}

std::vector<std::string> backend_options(const simcard::card &card, bool s24,
                                         const std::string &flags) {
    return backend_options_sized(card, s24 ? "24" : "", flags);
}

std::vector<std::string> backend_options_sized(const simcard::card &card, const std::string &size,
                                               const std::string &flags) {
    std::vector<std::string> a = {"-v", "-d", card.device(), "-b", "100000",
                                  "-p", "4",  "-f",          flags};
    if (!size.empty()) {
        a.push_back("-s");
        a.push_back(size);
    }
    return a;
}

namespace {

std::string file_text(const std::string &path, bool *exists) {
    std::ifstream in(path, std::ios::binary);
    *exists = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the run asks the card for a fault at a frame position, in its settings or in the
// device options on the backend's command line.
bool positional_fault_asked(const simcard::card &card, const std::vector<std::string> &args) {
    bool exists = false;
    if (file_text(card.path("card.conf"), &exists).find("_at=") != std::string::npos)
        return true;
    for (const auto &a : args)
        if (a.find("_at=") != std::string::npos)
            return true;
    return false;
}

scenario_run run_once(const simcard::card &card, const std::vector<std::string> &player_args,
                      const std::vector<std::string> &backend_args) {
    scenario_run run;
    run_options opt;
    // The card runs ten times faster than real time; the player scales its own times alike.
    // A tail of 6 s (0.6 s of wall time) keeps a player that a loaded machine holds up from
    // letting the backend run dry at the end; a test's own --tail comes later and wins.
    opt.player_args = {"--speed", "10", "--tail", "6000"};
    opt.player_args.insert(opt.player_args.end(), player_args.begin(), player_args.end());
    opt.backend_args = backend_args;
    opt.env = {"ALSA_CONFIG_PATH=" + simcard::config_path()};
    opt.workdir = card.dir();
    run.result = run_player(opt);
    run.events = card.events_text();
    auto rec = card.recording();
    run.recording.assign(rec.begin(), rec.end());
    for (const auto &e : card.events("hw_params", "playback")) {
        opened_segment s;
        s.rate = static_cast<uint32_t>(e.num("rate"));
        s.format = format_from_label(e.str("format"));
        s.access = e.str("access");
        s.period = static_cast<size_t>(e.num("period_size"));
        s.buffer = static_cast<size_t>(e.num("buffer_size"));
        s.offset = static_cast<size_t>(e.num("offset"));
        run.segments.push_back(s);
    }
    for (size_t i = 0; i < run.segments.size(); ++i)
        run.segments[i].end =
            i + 1 < run.segments.size() ? run.segments[i + 1].offset : run.recording.size();
    return run;
}

}  // namespace

scenario_run run_on_card(const simcard::card &card, const std::vector<std::string> &player_args,
                         const std::vector<std::string> &backend_args) {
    // A machine too busy to keep the backend on time (the card's ring holds 10 ms of wall
    // time) can make the card stop in an xrun, and the passes lost then (their writes fail)
    // are missing from a recording that the test compares bit for bit. That happens where the
    // backend leaves ALSA's stop threshold alone (flags without 0x1); with decoded playback
    // the stream runs on through a late write and the card records every frame written, so a
    // mere under-run loses nothing. Xruns have tests of their own; a run that met one without
    // asking for a fault is run again from the same card state, a few times.
    const bool faults = positional_fault_asked(card, backend_args);
    bool had_control = false;
    const std::string control = file_text(card.path("iec958"), &had_control);
    scenario_run run;
    for (int attempt = 1;; ++attempt) {
        run = run_once(card, player_args, backend_args);
        if (faults || attempt == 3 || card.events("xrun", "playback").empty())
            return run;
        fprintf(stderr, "e2e: the card under-ran on a busy machine; running the scenario again\n");
        unlink(card.path("recording.raw").c_str());
        unlink(card.path("events.log").c_str());
        if (had_control) {
            std::ofstream(card.path("iec958"), std::ios::binary | std::ios::trunc) << control;
        } else {
            unlink(card.path("iec958").c_str());
        }
    }
}

std::vector<size_t> chunks_from(const scenario_run &run, size_t first) {
    std::vector<size_t> chunks;
    for (const auto &s : run.segments) {
        const size_t fb = frame_bytes(s.format);
        const size_t begin = s.offset / fb, end = s.end / fb;
        const bool mmap = s.access.find("MMAP") != std::string::npos;
        size_t at = begin, ring = 0;
        while (at < end && s.period > 0) {
            size_t rem = s.period;
            while (rem > 0 && at < end) {
                size_t n = rem;
                if (mmap && s.buffer > 0)
                    n = std::min(n, s.buffer - ring);
                n = std::min(n, end - at);
                if (at + n > first)
                    chunks.push_back(at >= first ? n : at + n - first);
                at += n;
                rem -= n;
                if (s.buffer > 0)
                    ring = (ring + n) % s.buffer;
            }
        }
    }
    return chunks;
}

}  // namespace e2e
