// SPDX-License-Identifier: MIT
#include "track_source.h"

#include <math.h>
#include <string.h>

namespace {

// Delivers audio as interleaved 32-bit stereo, either generated or read through libsndfile.
// track_open fills the reader, track_dump_to may then attach a copy, track_read is called until it
// gives 0, and track_close releases both handles. A null file handle is what sends a read to the
// generator. The ramp repeats its 16-bit counter in both halves of a sample: 0x1234 becomes
// 0x12341234.
int32_t ramp_left(uint32_t n) {
    return static_cast<int32_t>((n & 0xFFFFu) * 0x10001u);
}

// Computes each sample from its absolute frame number, so the signal does not depend on how reads
// are cut into blocks. The position is left for track_read to advance.
size_t generate(track_reader &r, int32_t *out, size_t frames) {
    const track_plan &s = r.plan;
    uint64_t left = r.total_frames - r.position;
    if (frames > left)
        frames = static_cast<size_t>(left);
    for (size_t i = 0; i < frames; ++i) {
        uint64_t k = r.position + i;
        int32_t l = 0, rr = 0;
        switch (s.kind) {
            case track_kind::ramp:
                l = ramp_left(static_cast<uint32_t>(s.ramp_start + k));
                rr = ~l;
                break;
            case track_kind::tone: {
                double phase = 2.0 * M_PI * s.frequency * static_cast<double>(k) / s.rate;
                l = rr = static_cast<int32_t>(lround(s.amplitude * 2147483647.0 * sin(phase)));
                break;
            }
            default:
                break;
        }
        out[2 * i] = l;
        out[2 * i + 1] = rr;
    }
    return frames;
}

}  // namespace

// Expects a fresh or closed reader: a generated track leaves the file handle as it is, and
// track_read would go on reading a file still open there.
bool track_open(const track_plan &plan, track_reader &r, std::string &err) {
    r.plan = plan;
    r.position = 0;
    if (plan.kind != track_kind::file) {
        r.rate = plan.rate;
        r.channels = 2;
        r.total_frames = plan.frames;
        return true;
    }
    SF_INFO info;
    // libsndfile wants the format field zero when opening for reading.
    memset(&info, 0, sizeof info);
    r.file = sf_open(plan.path.c_str(), SFM_READ, &info);
    if (r.file == nullptr) {
        err = "cannot read " + plan.path + ": " + sf_strerror(nullptr);
        return false;
    }
    if (info.channels < 1 || info.samplerate <= 0) {
        err = plan.path + ": no audio channels";
        sf_close(r.file);
        r.file = nullptr;
        return false;
    }
    r.channels = info.channels;
    r.rate = static_cast<uint32_t>(info.samplerate);
    // An unknown length becomes 0, which does not cut a file short: only generated tracks are
    // limited by this count.
    r.total_frames = info.frames > 0 ? static_cast<uint64_t>(info.frames) : 0;
    return true;
}

// Call it after track_open, which sets the rate used here.
bool track_dump_to(track_reader &r, const std::string &path, std::string &err) {
    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.samplerate = static_cast<int>(r.rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    r.dump = sf_open(path.c_str(), SFM_WRITE, &info);
    if (r.dump == nullptr) {
        err = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    return true;
}

size_t track_read(track_reader &r, int32_t *out, size_t frames) {
    size_t got;
    if (r.file == nullptr) {
        got = generate(r, out, frames);
    } else if (r.channels == 2) {
        // Full-scale 32-bit integers straight from libsndfile.
        got = static_cast<size_t>(sf_readf_int(r.file, out, static_cast<sf_count_t>(frames)));
    } else {
        r.scratch.resize(frames * static_cast<size_t>(r.channels));
        got = static_cast<size_t>(
            sf_readf_int(r.file, r.scratch.data(), static_cast<sf_count_t>(frames)));
        // Mono goes to both channels; with more channels the first two are played.
        for (size_t i = 0; i < got; ++i) {
            // With 6 channels, frame 2 starts at sample 12.
            const int *f = &r.scratch[i * static_cast<size_t>(r.channels)];
            out[2 * i] = f[0];
            out[2 * i + 1] = r.channels == 1 ? f[0] : f[1];
        }
    }
    if (r.dump != nullptr && got > 0)
        sf_writef_int(r.dump, out, static_cast<sf_count_t>(got));
    // Advances only after generate has used the old position.
    r.position += got;
    return got;
}

void track_close(track_reader &r) {
    if (r.file != nullptr)
        sf_close(r.file);
    if (r.dump != nullptr)
        sf_close(r.dump);
    r.file = nullptr;
    r.dump = nullptr;
}
