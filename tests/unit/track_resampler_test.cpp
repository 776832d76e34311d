// SPDX-License-Identifier: MIT
// The decode stream's rate converter: taken in passes of any size it gives what speexdsp gives
// for the whole stream in one call, bit for bit; its conversions between 32-bit samples and
// floats; how clean and how true in pitch a 1 kHz tone comes out.

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include "audio/decode/track_resampler.h"

namespace {

// A test signal with something in every band: two tones and a little deterministic noise,
// as 32-bit stereo frames (the right channel a different mix).
std::vector<int32_t> music(size_t frames, uint32_t rate) {
    std::vector<int32_t> v(2 * frames);
    uint32_t seed = 12345;
    for (size_t i = 0; i < frames; ++i) {
        seed = seed * 1103515245u + 12345u;
        const double noise = static_cast<double>(static_cast<int32_t>(seed)) / 2147483648.0;
        const double t = static_cast<double>(i) / rate;
        const double l =
            0.5 * sin(2 * M_PI * 440 * t) + 0.2 * sin(2 * M_PI * 9000 * t) + 0.01 * noise;
        const double r = 0.6 * sin(2 * M_PI * 1000 * t) - 0.01 * noise;
        v[2 * i] = static_cast<int32_t>(l * 2147483647.0);
        v[2 * i + 1] = static_cast<int32_t>(r * 2147483647.0);
    }
    return v;
}

// speexdsp on the whole input in one call, restated here: a fresh two-channel resampler at the
// backend's quality, samples / 2^31 in, times 2^31 rounded out.
std::vector<int32_t> speex_whole(uint32_t in_rate, uint32_t out_rate,
                                 const std::vector<int32_t> &in) {
    int err = 0;
    SpeexResamplerState *st =
        speex_resampler_init(2, in_rate, out_rate, TRACK_RESAMPLER_QUALITY, &err);
    EXPECT_NE(st, nullptr);
    if (st == nullptr)
        return {};
    std::vector<float> fin(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        fin[i] = static_cast<float>(in[i]) / 2147483648.0f;
    const size_t frames = in.size() / 2;
    std::vector<float> fout(2 * (frames * out_rate / in_rate + 16));
    spx_uint32_t in_len = static_cast<spx_uint32_t>(frames);
    spx_uint32_t out_len = static_cast<spx_uint32_t>(fout.size() / 2);
    speex_resampler_process_interleaved_float(st, fin.data(), &in_len, fout.data(), &out_len);
    speex_resampler_destroy(st);
    EXPECT_EQ(in_len, frames);
    std::vector<int32_t> out(2 * out_len);
    for (size_t i = 0; i < out.size(); ++i) {
        const double v = nearbyint(static_cast<double>(fout[i]) * 2147483648.0);
        out[i] = static_cast<int32_t>(std::min(std::max(v, -2147483648.0), 2147483647.0));
    }
    return out;
}

// The stream through `r` as the fill drives it: for each pass, the input it asks for, then
// the output. Input past the end of `in` is silence, as an underrun plays.
std::vector<int32_t> in_passes(track_resampler &r, const std::vector<int32_t> &in,
                               const std::vector<uint32_t> &pass_sizes, size_t out_frames) {
    std::vector<int32_t> out;
    size_t taken = 0;
    size_t k = 0;
    while (out.size() < 2 * out_frames) {
        const uint32_t frames = pass_sizes[k++ % pass_sizes.size()];
        uint32_t made = 0;
        while (made < frames) {
            const uint32_t want = track_resampler_input_wanted(r, frames - made);
            float *at = track_resampler_input(r);
            for (uint32_t i = 0; i < want; ++i, ++taken) {
                int32_t frame[2] = {0, 0};
                if (2 * taken < in.size())
                    memcpy(frame, &in[2 * taken], 8);
                track_frames_to_float(reinterpret_cast<const uint8_t *>(frame), 1, 0x10000, 0x10000,
                                      at + 2 * i);
            }
            track_resampler_added(r, want);
            const uint32_t got = track_resampler_run(r, frames - made);
            EXPECT_GT(got, 0u) << "no output although the input asked for was given";
            if (got == 0)
                return out;
            const int32_t *w = track_resampler_output(r);
            out.insert(out.end(), w, w + 2 * got);
            made += got;
        }
    }
    out.resize(2 * out_frames);
    return out;
}

struct rates_case {
    uint32_t in, out;
};

class TrackResamplerRates : public ::testing::TestWithParam<rates_case> {};

// Any pass sizes, the device's period or the odd passes of a ring's end: the same frames as
// the whole stream in one call. This is what lets a test compute the expected stream of a run
// without knowing its passes.
TEST_P(TrackResamplerRates, PassesOfAnySizeGiveTheWholeStreamsFrames) {
    const rates_case c = GetParam();
    const auto in = music(20000, c.in);
    auto padded = in;
    padded.resize(padded.size() + 2 * 4096, 0);
    const auto whole = speex_whole(c.in, c.out, padded);
    const size_t n = static_cast<size_t>(20000ull * c.out / c.in);
    ASSERT_GE(whole.size(), 2 * n);

    for (const auto &sizes :
         std::vector<std::vector<uint32_t>>{{1024}, {940, 84}, {1, 7, 253, 1500, 2}, {4096}}) {
        track_resampler r;
        ASSERT_EQ(track_resampler_open(r, c.in, c.out, 4096), 0);
        const auto got = in_passes(r, in, sizes, n);
        track_resampler_close(r);
        ASSERT_EQ(got.size(), 2 * n);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], whole[i]) << "sample " << i << ", passes of " << sizes[0] << "...";
    }

    // The helper that tests and tools call for the expected stream gives the same.
    std::vector<int32_t> helper(whole.size() + 64);
    const long made =
        track_resample_whole(c.in, c.out, padded.data(), static_cast<uint32_t>(padded.size() / 2),
                             helper.data(), static_cast<uint32_t>(helper.size() / 2));
    ASSERT_EQ(made, static_cast<long>(whole.size() / 2));
    helper.resize(whole.size());
    EXPECT_EQ(helper, whole);
}

INSTANTIATE_TEST_SUITE_P(Rates, TrackResamplerRates,
                         ::testing::Values(rates_case{44100, 48000}, rates_case{48000, 44100},
                                           rates_case{44100, 96000}, rates_case{22050, 48000}),
                         [](const auto &info) {
                             return std::to_string(info.param.in) + "To" +
                                    std::to_string(info.param.out);
                         });

// A reset forgets the stream: what follows converts as a fresh stream does.
TEST(TrackResampler, ResetStartsAFreshStream) {
    const auto in = music(5000, 44100);
    track_resampler r;
    ASSERT_EQ(track_resampler_open(r, 44100, 48000, 1024), 0);
    const auto first = in_passes(r, in, {1024}, 3000);
    track_resampler_reset(r);
    EXPECT_EQ(r.pending, 0u);
    const auto again = in_passes(r, in, {333}, 3000);
    track_resampler_close(r);
    EXPECT_EQ(first, again);
}

TEST(TrackResampler, HeldFramesArePendingInputAndTheFilterLatency) {
    track_resampler r;
    ASSERT_EQ(track_resampler_open(r, 44100, 48000, 1024), 0);
    const uint32_t latency = track_resampler_held_frames(r);
    EXPECT_GT(latency, 8u);
    EXPECT_LT(latency, 200u);
    const uint32_t want = track_resampler_input_wanted(r, 1024);
    EXPECT_EQ(want, (1024u * 44100 + 47999) / 48000 + TRACK_RESAMPLER_MARGIN);
    memset(track_resampler_input(r), 0, want * 8);
    track_resampler_added(r, want);
    EXPECT_EQ(track_resampler_held_frames(r), latency + want);
    const uint32_t got = track_resampler_run(r, 1024);
    EXPECT_EQ(got, 1024u);
    EXPECT_EQ(track_resampler_held_frames(r), latency + r.pending);
    EXPECT_LE(r.pending, TRACK_RESAMPLER_MARGIN + 2);
    track_resampler_close(r);
    EXPECT_FALSE(track_resampler_active(r));
    EXPECT_EQ(track_resampler_held_frames(r), 0u);
}

TEST(TrackResampler, SamplesToFloatsWithTheGainsAndBack) {
    // Left and right of three frames; gains 0.5 on the left, -1 on the right.
    const int32_t frames[6] = {INT32_MIN, INT32_MAX, 0x40000000, -0x40000000, 3, 1 << 20};
    float f[6];
    track_frames_to_float(reinterpret_cast<const uint8_t *>(frames), 3, 0x8000, -0x10000, f);
    EXPECT_EQ(f[0], -0.5f);
    EXPECT_EQ(f[1], -1.0f);  // -INT32_MAX, rounded to a float
    EXPECT_EQ(f[2], 0.25f);
    EXPECT_EQ(f[3], 0.5f);
    EXPECT_EQ(f[4], 2.0f / 2147483648.0f);  // fixed_mul(3, 0x8000) = 2, to the larger
    EXPECT_EQ(f[5], -static_cast<float>(1 << 20) / 2147483648.0f);

    const float in[9] = {
        1.0f, -1.0f, 2.0f, -3.0f, 0.5f, 0.0f, NAN, 1.5f / 2147483648.0f, 2.5f / 2147483648.0f};
    int32_t w[9];
    track_float_to_words(in, 9, w);
    EXPECT_EQ(w[0], INT32_MAX);  // full scale clamps
    EXPECT_EQ(w[1], INT32_MIN);
    EXPECT_EQ(w[2], INT32_MAX);
    EXPECT_EQ(w[3], INT32_MIN);
    EXPECT_EQ(w[4], 0x40000000);
    EXPECT_EQ(w[5], 0);
    EXPECT_EQ(w[6], 0);  // NaN plays as silence
    EXPECT_EQ(w[7], 2);  // ties to even
    EXPECT_EQ(w[8], 2);
}

// THD+N of a 1 kHz tone at -1 dBFS, 44,100 Hz to 48,000 Hz: the least-squares fit of a 1 kHz
// sine (and offset) to the output, and what is left beside it, relative to the tone. A tone
// out of pitch would leave nearly all of itself in the residue.
double thd_n_db(const std::vector<int32_t> &out, size_t from, size_t n, uint32_t rate) {
    double s2 = 0, c2 = 0, sc = 0, ys = 0, yc = 0;
    std::vector<double> y(n), s(n), c(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(from + i) / rate;
        s[i] = sin(2 * M_PI * 1000 * t);
        c[i] = cos(2 * M_PI * 1000 * t);
        y[i] = out[2 * (from + i)] / 2147483648.0;
        s2 += s[i] * s[i];
        c2 += c[i] * c[i];
        sc += s[i] * c[i];
        ys += y[i] * s[i];
        yc += y[i] * c[i];
    }
    const double det = s2 * c2 - sc * sc;
    const double a = (ys * c2 - yc * sc) / det;
    const double b = (yc * s2 - ys * sc) / det;
    double signal = 0, residue = 0;
    for (size_t i = 0; i < n; ++i) {
        const double fit = a * s[i] + b * c[i];
        signal += fit * fit;
        residue += (y[i] - fit) * (y[i] - fit);
    }
    return 10 * log10(residue / signal);
}

TEST(TrackResampler, AOneKilohertzToneComesOutCleanAndInTune) {
    const size_t frames = 44100;
    std::vector<int32_t> in(2 * frames);
    const double amp = pow(10.0, -1.0 / 20);
    for (size_t i = 0; i < frames; ++i)
        in[2 * i] = in[2 * i + 1] = static_cast<int32_t>(
            nearbyint(amp * 2147483647.0 * sin(2 * M_PI * 1000 * i / 44100.0)));
    std::vector<int32_t> out(2 * 50000);
    const long made = track_resample_whole(44100, 48000, in.data(), frames, out.data(), 50000);
    ASSERT_GT(made, 47000);
    // Half a second from 0.1 s on, away from the stream's start and end.
    const double db = thd_n_db(out, 4800, 24000, 48000);
    printf("THD+N of a 1 kHz tone at -1 dBFS, 44100 to 48000 Hz, quality %d: %.1f dB\n",
           TRACK_RESAMPLER_QUALITY, db);
    EXPECT_LT(db, -100.0);
}

}  // namespace
