// SPDX-License-Identifier: MIT
// The decode stream's rate converter at each speexdsp quality: what one device period costs
// and how clean a tone comes out.
//
// For a 44,100 Hz track on a 48,000 Hz device (S16_LE, 1,024-frame periods, gains 0.75), each
// row times the converting fill (playback_fill_resampled) beside the plain fill of the same
// period at matching rates (playback_fill), alternating the two in every round; it prints the
// median time per period of each, their ratio, and the converting fill's share of the
// period's 21.3 ms. The last column is the THD+N of a 1 kHz tone at -1 dBFS through the
// converter (the least-squares fit of the tone taken away, what is left relative to the tone,
// over half a second away from the stream's ends), on the 32-bit samples before the device's
// format. The row marked * is the quality the backend uses.
//
//     build/release/bench/vexo_bench_resample [ROUNDS]

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "audio/decode/audio_helper.h"
#include "audio/decode/track_resampler.h"
#include "backend.h"
#include "playback_fill.h"

namespace {

constexpr uint32_t PERIOD = 1024;
constexpr uint32_t TRACK_RATE = 44100;
constexpr uint32_t DEVICE_RATE = 48000;

uint32_t fixed_clock() {
    return 1000;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double now_us() {
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

// Keeps the FIFO full but for a frame and the fill running, as a player does.
void keep_full(decode_record *d) {
    d->fifo.wptr = (d->fifo.rptr + DECODE_FIFO_BYTES - 8) % DECODE_FIFO_BYTES;
    d->decode_state = DECODE_RUNNING;
}

struct timing {
    double plain_us, converting_us;
};

timing time_fills(const region_view &region, int quality, int rounds) {
    decode_record *d = region.record;
    uint32_t x = 1;
    for (uint32_t i = 0; i < DECODE_FIFO_BYTES; i += 4) {
        x = x * 1664525u + 1013904223u;
        memcpy(region.decode_storage + i, &x, 4);
    }
    fifo_lock(&d->fifo);
    d->lgain = d->rgain = 0xC000;
    d->track_sample_rate = TRACK_RATE;
    playback_fill_env env{};
    env.frame_bytes = 4;
    env.period_size = PERIOD;
    env.period_count = 4;
    env.layout = sample_layout::s16_le;
    env.now_ms = fixed_clock;
    playback_fill_memory memory;
    track_resampler r;
    if (track_resampler_open(r, TRACK_RATE, DEVICE_RATE, PERIOD, quality) != 0) {
        fprintf(stderr, "no resampler at quality %d\n", quality);
        exit(1);
    }
    std::vector<uint8_t> out(PERIOD * 4);
    std::vector<double> plain, converting;
    constexpr int BATCH = 16;
    for (int k = 0; k < rounds; ++k) {
        env.rate = TRACK_RATE;
        double t0 = now_us();
        for (int b = 0; b < BATCH; ++b) {
            keep_full(d);
            playback_fill(d, region.decode_storage, out.data(), PERIOD, PERIOD, env, memory);
        }
        double t1 = now_us();
        plain.push_back((t1 - t0) / BATCH);
        env.rate = DEVICE_RATE;
        t0 = now_us();
        for (int b = 0; b < BATCH; ++b) {
            keep_full(d);
            playback_fill_resampled(d, region.decode_storage, out.data(), PERIOD, PERIOD, env,
                                    TRACK_RATE, r, memory);
        }
        t1 = now_us();
        converting.push_back((t1 - t0) / BATCH);
    }
    track_resampler_close(r);
    fifo_unlock(&d->fifo);
    return {median(plain), median(converting)};
}

double tone_thd_n_db(int quality) {
    const uint32_t frames = TRACK_RATE;
    const double amp = pow(10.0, -1.0 / 20);
    track_resampler r;
    track_resampler_open(r, TRACK_RATE, DEVICE_RATE, PERIOD, quality);
    std::vector<int32_t> out;
    uint32_t fed = 0;
    while (out.size() < 2 * static_cast<size_t>(DEVICE_RATE) * 3 / 4) {
        const uint32_t want = track_resampler_input_wanted(r, PERIOD);
        float *in = track_resampler_input(r);
        for (uint32_t i = 0; i < want; ++i, ++fed) {
            const double v = fed < frames ? amp * sin(2 * M_PI * 1000.0 * fed / TRACK_RATE) : 0;
            in[2 * i] = in[2 * i + 1] = static_cast<float>(v);
        }
        track_resampler_added(r, want);
        const uint32_t got = track_resampler_run(r, PERIOD);
        const int32_t *w = track_resampler_output(r);
        out.insert(out.end(), w, w + 2 * got);
    }
    track_resampler_close(r);
    const size_t from = DEVICE_RATE / 10, n = DEVICE_RATE / 2;
    double s2 = 0, c2 = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(from + i) / DEVICE_RATE;
        const double s = sin(2 * M_PI * 1000 * t), c = cos(2 * M_PI * 1000 * t);
        const double y = out[2 * (from + i)] / 2147483648.0;
        s2 += s * s;
        c2 += c * c;
        sc += s * c;
        ys += y * s;
        yc += y * c;
    }
    const double det = s2 * c2 - sc * sc;
    const double a = (ys * c2 - yc * sc) / det, b = (yc * s2 - ys * sc) / det;
    double signal = 0, residue = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(from + i) / DEVICE_RATE;
        const double fit = a * sin(2 * M_PI * 1000 * t) + b * cos(2 * M_PI * 1000 * t);
        const double y = out[2 * (from + i)] / 2147483648.0;
        signal += fit * fit;
        residue += (y - fit) * (y - fit);
    }
    return 10 * log10(residue / signal);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 200;
    static std::vector<uint8_t> region(REGION_BYTES);
    decode_init_buffers(region.data(), 0);
    const double period_us = 1e6 * PERIOD / DEVICE_RATE;
    printf("44100 Hz track on a 48000 Hz device, S16_LE, %u-frame periods (%.1f ms), %d rounds\n",
           PERIOD, period_us / 1000, rounds);
    printf("quality  plain fill us  converting fill us  x plain  %% of period  1 kHz THD+N dB\n");
    for (int q = 0; q <= 10; ++q) {
        const timing t = time_fills(decode_region_view(region.data()), q, rounds);
        printf("%c %2d    %13.1f  %18.1f  %7.1f  %11.2f  %14.1f\n",
               q == TRACK_RESAMPLER_QUALITY ? '*' : ' ', q, t.plain_us, t.converting_us,
               t.converting_us / t.plain_us, 100 * t.converting_us / period_us, tone_thd_n_db(q));
    }
    return 0;
}
