// Throughput of the sample conversion kernels and of a whole playback fill, in frames per
// second (items_per_second). For scale: a 48 kHz stream needs 48,000 frames per second, so the
// margin is the printed figure divided by that.

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/decode/audio_helper.h"
#include "backend.h"
#include "playback_fill.h"
#include "sample_convert.h"

namespace {

std::vector<uint8_t> noise_frames(uint32_t frames) {
    std::vector<uint8_t> in(static_cast<size_t>(frames) * 8);
    uint32_t x = 12345;
    for (size_t i = 0; i < in.size(); i += 4) {
        x = x * 1664525u + 1013904223u;
        memcpy(&in[i], &x, 4);
    }
    return in;
}

void convert(benchmark::State &s, sample_layout layout) {
    const uint32_t frames = static_cast<uint32_t>(s.range(0));
    const std::vector<uint8_t> in = noise_frames(frames);
    std::vector<uint8_t> out(static_cast<size_t>(frames) * sample_layout_frame_bytes(layout));
    for (auto _ : s) {
        convert_frames(layout, in.data(), frames, 0xC000, 0x9000, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    s.SetItemsProcessed(static_cast<int64_t>(s.iterations()) * frames);
}

void BM_convert_s16_le(benchmark::State &s) {
    convert(s, sample_layout::s16_le);
}
void BM_convert_s24_le(benchmark::State &s) {
    convert(s, sample_layout::s24_le);
}
void BM_convert_s24_3le(benchmark::State &s) {
    convert(s, sample_layout::s24_3le);
}

BENCHMARK(BM_convert_s16_le)->Arg(1024)->Arg(4096);
BENCHMARK(BM_convert_s24_le)->Arg(1024)->Arg(4096);
BENCHMARK(BM_convert_s24_3le)->Arg(1024)->Arg(4096);

uint32_t fixed_clock() {
    return 1000;
}

// One period filled from a FIFO that the benchmark keeps topped up, with a fade in its
// silent stage so that apply_transition_gain runs on every chunk: the time the decode FIFO
// lock is held per period, minus the device calls.
void BM_playback_fill_period(benchmark::State &s) {
    const uint32_t frames = static_cast<uint32_t>(s.range(0));
    std::unique_ptr<uint8_t[]> region(new uint8_t[DECODE_REGION_BYTES]());
    decode_init_buffers(region.get(), 0);
    decode_record *d = decode_audio;
    fifo_lock(&d->fifo);
    d->decode_state = DECODE_RUNNING;
    d->lgain = d->rgain = 0xC000;
    decode_alsa_state st{};
    bool fault = false;
    playback_fill_env env{};
    env.frame_bytes = 4;
    env.rate = 48000;
    env.period_size = frames;
    env.period_count = 3;
    env.format = SND_PCM_FORMAT_S16_LE;
    env.now_ms = fixed_clock;
    env.st = &st;
    env.fifo_fault_reported = &fault;
    std::vector<uint8_t> out(static_cast<size_t>(frames) * 4);
    for (auto _ : s) {
        if (fifo_bytes_used(&d->fifo) < frames * 8) {
            s.PauseTiming();
            d->fifo.wptr = (d->fifo.rptr + DECODE_FIFO_BYTES - 8) % DECODE_FIFO_BYTES;
            s.ResumeTiming();
        }
        playback_fill(d, decode_fifo_buf, out.data(), frames, frames, env);
        benchmark::DoNotOptimize(out.data());
    }
    fifo_unlock(&d->fifo);
    s.SetItemsProcessed(static_cast<int64_t>(s.iterations()) * frames);
}

BENCHMARK(BM_playback_fill_period)->Arg(1024)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
