// Throughput of the sample conversion kernels, a whole playback fill and the effects mixer, in
// frames per second (items_per_second). For scale: a 48 kHz stream needs 48,000 frames per
// second, so the margin is the printed figure divided by that. Each benchmark also runs beside
// a baseline, a plain copy of the same output bytes, and the table printed at the end gives
// every benchmark's time as a multiple of the copy of the same period length.

#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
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

// The baseline: copying one period of 16-bit output, the least any fill has to do.
void BM_baseline_copy(benchmark::State &s) {
    const uint32_t frames = static_cast<uint32_t>(s.range(0));
    const std::vector<uint8_t> in = noise_frames(frames);
    std::vector<uint8_t> out(static_cast<size_t>(frames) * 4);
    for (auto _ : s) {
        memcpy(out.data(), in.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    s.SetItemsProcessed(static_cast<int64_t>(s.iterations()) * frames);
}

BENCHMARK(BM_baseline_copy)->Arg(1024)->Arg(4096);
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
    playback_fill_memory memory;
    playback_fill_env env{};
    env.frame_bytes = 4;
    env.rate = 48000;
    env.period_size = frames;
    env.period_count = 3;
    env.layout = sample_layout::s16_le;
    env.now_ms = fixed_clock;
    std::vector<uint8_t> out(static_cast<size_t>(frames) * 4);
    for (auto _ : s) {
        if (fifo_bytes_used(&d->fifo) < frames * 8) {
            s.PauseTiming();
            d->fifo.wptr = (d->fifo.rptr + DECODE_FIFO_BYTES - 8) % DECODE_FIFO_BYTES;
            s.ResumeTiming();
        }
        playback_fill(d, decode_fifo_buf, out.data(), frames, frames, env, memory);
        benchmark::DoNotOptimize(out.data());
    }
    fifo_unlock(&d->fifo);
    s.SetItemsProcessed(static_cast<int64_t>(s.iterations()) * frames);
}

BENCHMARK(BM_playback_fill_period)->Arg(1024)->Arg(4096);

// One period of effects mixed into 16-bit output from an effect FIFO kept full: at 44,100 Hz
// the samples are copied, at 48,000 Hz they go through the resampler.
void effects_period(benchmark::State &s, uint32_t rate) {
    const uint32_t frames = static_cast<uint32_t>(s.range(0));
    std::unique_ptr<uint8_t[]> region(new uint8_t[DECODE_REGION_BYTES]());
    decode_init_buffers(region.get(), 0);
    decode_record *d = decode_audio;
    d->effect_gain = 0xC000;
    const std::vector<uint8_t> noise = noise_frames(EFFECT_FIFO_BYTES / 8);
    memcpy(effect_fifo_buf, noise.data(), EFFECT_FIFO_BYTES);
    effects_resampler_init(rate);
    std::vector<uint8_t> out(static_cast<size_t>(frames) * 4);
    for (auto _ : s) {
        fifo_lock(&d->effect_fifo);
        if (fifo_bytes_used(&d->effect_fifo) < frames * 4) {
            d->effect_fifo.wptr = (d->effect_fifo.rptr + EFFECT_FIFO_BYTES - 2) % EFFECT_FIFO_BYTES;
        }
        fifo_unlock(&d->effect_fifo);
        decode_mix_effects(out.data(), frames, 16, rate, 4);
        benchmark::DoNotOptimize(out.data());
    }
    s.SetItemsProcessed(static_cast<int64_t>(s.iterations()) * frames);
}

void BM_effects_44100(benchmark::State &s) {
    effects_period(s, 44100);
}
void BM_effects_48000(benchmark::State &s) {
    effects_period(s, 48000);
}

BENCHMARK(BM_effects_44100)->Arg(1024)->Arg(4096);
BENCHMARK(BM_effects_48000)->Arg(1024)->Arg(4096);

// The console output, then each benchmark's time per period as a multiple of the baseline
// copy of the same length, run in the same process.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration)
                times_.push_back({r.benchmark_name(), r.GetAdjustedCPUTime()});
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::map<std::string, double> baseline;
        for (const auto &[name, t] : times_)
            if (name.rfind("BM_baseline_copy/", 0) == 0)
                baseline[name.substr(name.find('/'))] = t;
        printf("\n%-32s %14s\n", "benchmark", "x baseline copy");
        for (const auto &[name, t] : times_) {
            const auto slash = name.find('/');
            const auto b = baseline.find(slash == std::string::npos ? "" : name.substr(slash));
            if (b != baseline.end() && b->second > 0)
                printf("%-32s %14.2f\n", name.c_str(), t / b->second);
        }
    }

  private:
    std::vector<std::pair<std::string, double>> times_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
