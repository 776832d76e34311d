// SPDX-License-Identifier: MIT
// Throughput of the sample kernels, a whole playback fill (plain and during a fade) and the
// effects mix, each for every instruction set this processor runs (scalar, portable, sse2,
// avx2, avx512; neon on ARM: the kernels bound from the rows up to that set), measured two ways:
//   hot:  the same period of 1,024 frames again and again, in cache;
//   ring: 1,024-frame passes swept over the whole 3.5 MB decode storage (the effect storage
//         for the mix), as the output loop reads it, split at the storage end like a fill.
// Each benchmark times, beside its kernel and alternating with it in every iteration, a memcpy
// of the same input bytes from the same places (8 bytes a frame from the decode storage; for
// the mix, the period's frames and the effect samples it reads). The counter x_memcpy is the
// kernel's speed as a fraction of that copy's (1.0 = as fast as copying its input), and the
// table printed at the end lists it for every benchmark; the fills also time the conversion
// alone of the same frames beside them, and the table gives a fill's time as a multiple of
// that (x_conversion). Run with --benchmark_repetitions=5 on a busy machine: the table then shows
// medians.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/decode/audio_helper.h"
#include "audio/decode/effects_mix.h"
#include "audio/decode/sample_kernels.h"
#include "backend.h"
#include "playback_fill.h"
#include "sample_convert.h"

namespace {

constexpr uint32_t PASS_FRAMES = 1024;
constexpr uint32_t RING_FRAMES = DECODE_FIFO_BYTES / DECODE_FRAME_BYTES;
constexpr uint32_t RING_PASSES = (RING_FRAMES + PASS_FRAMES - 1) / PASS_FRAMES;  // one sweep
constexpr uint32_t HOT_PASSES = 64;
constexpr uint32_t EFFECT_SAMPLES = EFFECT_FIFO_BYTES / 2;

enum class sweep { hot, ring };

void fill_noise(uint8_t *p, size_t bytes) {
    uint32_t x = 12345;
    for (size_t i = 0; i + 4 <= bytes; i += 4) {
        x = x * 1664525u + 1013904223u;
        memcpy(p + i, &x, 4);
    }
}

// Memory at the alignment the backend meets: the region is attached at a page boundary (so
// the decode storage starts 304 bytes into a page), a device's mapped area starts on one too.
struct aligned_buffer {
    explicit aligned_buffer(size_t n)
        : bytes(static_cast<uint8_t *>(aligned_alloc(4096, (n + 4095) / 4096 * 4096))), size(n) {
        memset(bytes, 0, size);
    }
    ~aligned_buffer() { free(bytes); }
    aligned_buffer(const aligned_buffer &) = delete;
    aligned_buffer &operator=(const aligned_buffer &) = delete;
    uint8_t *data() const { return bytes; }
    uint8_t *bytes;
    size_t size;
};

// The decode region with noise in its storages, once for the whole run.
struct bench_region {
    bench_region() : bytes(REGION_BYTES) {
        decode_init_buffers(bytes.data(), 0);
        view = decode_region_view(bytes.data());
        fill_noise(view.decode_storage, DECODE_FIFO_BYTES);
        fill_noise(view.effect_storage, EFFECT_FIFO_BYTES);
    }
    aligned_buffer bytes;
    region_view view{};
};

bench_region &region() {
    static bench_region r;
    return r;
}

// Where pass `p` of a sweep starts, in frames of a ring of `ring_frames` (0 when hot).
uint32_t pass_start(sweep mode, uint32_t p, uint32_t ring_frames) {
    return mode == sweep::hot ? 0 : static_cast<uint32_t>(uint64_t{p} * PASS_FRAMES % ring_frames);
}

// Calls f(first, count, out_offset) for the one or two stretches of a pass starting at frame
// `first` that lie before and after the end of a ring of `ring_frames`.
template <class F>
void for_each_stretch_from(uint32_t first, uint32_t ring_frames, F f) {
    const uint32_t before_end = std::min(PASS_FRAMES, ring_frames - first);
    f(first, before_end, 0u);
    if (before_end < PASS_FRAMES)
        f(0u, PASS_FRAMES - before_end, before_end);
}

// The same for pass `p` of a sweep.
template <class F>
void for_each_stretch(sweep mode, uint32_t p, uint32_t ring_frames, F f) {
    for_each_stretch_from(pass_start(mode, p, ring_frames), ring_frames, f);
}

using clock_type = std::chrono::steady_clock;

// Runs `passes` passes of the baseline, then of the `reference` when there is one, then of
// the kernel in every iteration; the kernel's time is the benchmark's, the baseline's goes into
// x_memcpy and the reference's into x_conversion (the kernel's time over the reference's, both
// measured side by side).
void paired(benchmark::State &s, uint32_t passes, const std::function<void(uint32_t)> &baseline,
            const std::function<void(uint32_t)> &kernel,
            const std::function<void(uint32_t)> &reference = {}) {
    double baseline_s = 0, kernel_s = 0, reference_s = 0;
    for (auto _ : s) {
        const auto t0 = clock_type::now();
        for (uint32_t p = 0; p < passes; ++p)
            baseline(p);
        benchmark::ClobberMemory();
        const auto t1 = clock_type::now();
        if (reference) {
            for (uint32_t p = 0; p < passes; ++p)
                reference(p);
            benchmark::ClobberMemory();
        }
        const auto t2 = clock_type::now();
        for (uint32_t p = 0; p < passes; ++p)
            kernel(p);
        benchmark::ClobberMemory();
        const auto t3 = clock_type::now();
        const double k = std::chrono::duration<double>(t3 - t2).count();
        baseline_s += std::chrono::duration<double>(t1 - t0).count();
        reference_s += std::chrono::duration<double>(t2 - t1).count();
        kernel_s += k;
        s.SetIterationTime(k);
    }
    s.counters["x_memcpy"] = kernel_s > 0 ? baseline_s / kernel_s : 0;
    if (reference)
        s.counters["x_conversion"] = reference_s > 0 ? kernel_s / reference_s : 0;
    s.SetItemsProcessed(static_cast<int64_t>(s.iterations()) * passes * PASS_FRAMES);
}

// A copy of the decode frames pass `p` reads: 8 bytes a frame.
struct frame_copy {
    sweep mode;
    std::vector<uint8_t> dst = std::vector<uint8_t>(PASS_FRAMES * DECODE_FRAME_BYTES);
    void operator()(uint32_t p) {
        for_each_stretch(mode, p, RING_FRAMES, [&](uint32_t first, uint32_t n, uint32_t at) {
            memcpy(dst.data() + at * DECODE_FRAME_BYTES,
                   region().view.decode_storage + first * DECODE_FRAME_BYTES,
                   n * DECODE_FRAME_BYTES);
        });
        benchmark::DoNotOptimize(dst.data());
    }
};

uint32_t passes_of(sweep mode) {
    return mode == sweep::hot ? HOT_PASSES : RING_PASSES;
}

void convert_bench(benchmark::State &s, kernel_isa isa, sample_layout layout, sweep mode) {
    region();
    const sample_convert_kernel convert = sample_kernels_bind(layout, isa).convert;
    const uint32_t fb = sample_layout_frame_bytes(layout);
    aligned_buffer out(PASS_FRAMES * fb);
    frame_copy copy{mode};
    paired(s, passes_of(mode), std::ref(copy), [&](uint32_t p) {
        for_each_stretch(mode, p, RING_FRAMES, [&](uint32_t first, uint32_t n, uint32_t at) {
            convert(region().view.decode_storage + first * DECODE_FRAME_BYTES, n, 0xC000, 0x9000,
                    out.data() + at * fb);
        });
        benchmark::DoNotOptimize(out.data());
    });
}

uint32_t fixed_clock() {
    return 1000;
}

// One period filled by playback_fill, S16_LE, from a FIFO kept full: hot from the same
// stretch every time, or with the read offset moving through the ring as in playback. With
// `fading` a long fade-out is under way (the chunk gains stepping, never reaching 0).
void fill_bench(benchmark::State &s, kernel_isa isa, sweep mode, bool fading) {
    region();
    sample_kernels_use(isa);
    decode_record *d = region().view.record;
    fifo_lock(&d->fifo);
    d->decode_state = DECODE_RUNNING;
    d->lgain = d->rgain = 0xC000;
    d->track_sample_rate = d->transition_sample_rate = 48000;
    playback_fill_memory memory;
    playback_fill_env env{};
    env.frame_bytes = 4;
    env.rate = 48000;
    env.period_size = PASS_FRAMES;
    env.period_count = 3;
    env.layout = sample_layout::s16_le;
    env.now_ms = fixed_clock;
    aligned_buffer out(PASS_FRAMES * 4);
    d->fifo.rptr = 0;
    frame_copy copy{mode};
    // The conversion alone of the frames the fill's pass `p` reads (the fill moves the read
    // offset on by a pass each time; it stands where this iteration's fills start), with the
    // fill's gains, side by side with it.
    const sample_convert_kernel convert = sample_kernels_bind(sample_layout::s16_le, isa).convert;
    aligned_buffer converted(PASS_FRAMES * 4);
    const auto conversion = [&](uint32_t p) {
        const uint32_t first = mode == sweep::hot
                                   ? 0
                                   : static_cast<uint32_t>((d->fifo.rptr / DECODE_FRAME_BYTES +
                                                            uint64_t{p} * PASS_FRAMES) %
                                                           RING_FRAMES);
        for_each_stretch_from(first, RING_FRAMES, [&](uint32_t from, uint32_t n, uint32_t at) {
            convert(region().view.decode_storage + from * DECODE_FRAME_BYTES, n, 0xC000, 0xC000,
                    converted.data() + at * 4);
        });
        benchmark::DoNotOptimize(converted.data());
    };
    paired(
        s, passes_of(mode), std::ref(copy),
        [&](uint32_t p) {
            if (mode == sweep::hot)
                d->fifo.rptr = 0;
            // Full but for one frame, so that the fill never meets an underrun.
            d->fifo.wptr = (d->fifo.rptr + DECODE_FIFO_BYTES - 8) % DECODE_FIFO_BYTES;
            if (fading && (p == 0 || d->transition_gain <= FIXED_ONE / 2)) {
                d->transition_period = 48000 * 60;
                d->samples_until_fade = 0;
                d->transition_gain_step = 0;
            }
            playback_fill(d, region().view.decode_storage, out.data(), PASS_FRAMES, PASS_FRAMES,
                          env, memory);
            benchmark::DoNotOptimize(out.data());
        },
        conversion);
    d->transition_period = 0;
    d->transition_gain_step = 0;
    fifo_unlock(&d->fifo);
    sample_kernels_init();
}

// effects_mix of a pass of effect samples into a period of `layout`: the samples from the
// same place every time, or swept over the effect storage.
void mix_bench(benchmark::State &s, kernel_isa isa, sample_layout layout, sweep mode) {
    region();
    sample_kernels_use(isa);
    const uint32_t fb = sample_layout_frame_bytes(layout);
    aligned_buffer out(PASS_FRAMES * fb);
    fill_noise(out.data(), out.size);
    std::vector<uint8_t> frames_copy(out.size);
    std::vector<int16_t> samples_copy(PASS_FRAMES);
    const auto *samples = reinterpret_cast<const int16_t *>(region().view.effect_storage);
    const uint32_t passes = mode == sweep::hot ? HOT_PASSES : EFFECT_SAMPLES / PASS_FRAMES + 1;
    paired(
        s, passes,
        [&](uint32_t p) {
            memcpy(frames_copy.data(), out.data(), out.size);
            for_each_stretch(mode, p, EFFECT_SAMPLES, [&](uint32_t first, uint32_t n, uint32_t at) {
                memcpy(samples_copy.data() + at, samples + first, n * 2);
            });
            benchmark::DoNotOptimize(frames_copy.data());
            benchmark::DoNotOptimize(samples_copy.data());
        },
        [&](uint32_t p) {
            for_each_stretch(mode, p, EFFECT_SAMPLES, [&](uint32_t first, uint32_t n, uint32_t at) {
                effects_mix(out.data() + at * fb, std::span<const int16_t>(samples + first, n),
                            0x3000, layout);
            });
            benchmark::DoNotOptimize(out.data());
        });
    sample_kernels_init();
}

// The whole mixer, decode_mix_effects, on one 16-bit period from an effect FIFO kept full: at
// 44,100 Hz the samples are copied, at 48,000 Hz they go through the resampler.
void mixer_bench(benchmark::State &s, kernel_isa isa, uint32_t rate) {
    region();
    sample_kernels_use(isa);
    decode_record *d = region().view.record;
    d->effect_gain = 0xC000;
    // One mixer for every run, as a device keeps its own across reopens.
    static effects_mixer mixer;
    effects_resampler_init(mixer, rate);
    std::vector<uint8_t> out(PASS_FRAMES * 4);
    std::vector<uint8_t> frames_copy(out.size());
    std::vector<uint8_t> samples_copy(PASS_FRAMES * 2);
    paired(
        s, HOT_PASSES,
        [&](uint32_t) {
            memcpy(frames_copy.data(), out.data(), out.size());
            memcpy(samples_copy.data(), region().view.effect_storage, samples_copy.size());
            benchmark::DoNotOptimize(frames_copy.data());
            benchmark::DoNotOptimize(samples_copy.data());
        },
        [&](uint32_t) {
            fifo_lock(&d->effect_fifo);
            if (fifo_bytes_used(&d->effect_fifo) < PASS_FRAMES * 4)
                d->effect_fifo.wptr =
                    (d->effect_fifo.rptr + EFFECT_FIFO_BYTES - 2) % EFFECT_FIFO_BYTES;
            fifo_unlock(&d->effect_fifo);
            decode_mix_effects(mixer, region().view, out.data(), PASS_FRAMES, sample_layout::s16_le,
                               sample_kernels(sample_layout::s16_le), rate);
            benchmark::DoNotOptimize(out.data());
        });
    sample_kernels_init();
}

void register_all() {
    const sweep modes[] = {sweep::hot, sweep::ring};
    const sample_layout layouts[] = {sample_layout::s16_le, sample_layout::s24_le,
                                     sample_layout::s24_3le, sample_layout::s32_le};
    for (const kernel_isa t : sample_kernel_isas()) {
        const std::string v = kernel_isa_name(t);
        for (const sweep m : modes) {
            const std::string ms = m == sweep::hot ? "hot" : "ring";
            for (const sample_layout l : layouts) {
                benchmark::RegisterBenchmark(
                    ("convert/" + std::string(sample_layout_name(l)) + "/" + ms + "/" + v).c_str(),
                    convert_bench, t, l, m)
                    ->UseManualTime();
            }
            benchmark::RegisterBenchmark(("fill/S16_LE/" + ms + "/" + v).c_str(), fill_bench, t, m,
                                         false)
                ->UseManualTime();
            benchmark::RegisterBenchmark(("fade/S16_LE/" + ms + "/" + v).c_str(), fill_bench, t, m,
                                         true)
                ->UseManualTime();
            for (const sample_layout l :
                 {sample_layout::s16_le, sample_layout::s24_le, sample_layout::s32_le}) {
                benchmark::RegisterBenchmark(
                    ("mix/" + std::string(sample_layout_name(l)) + "/" + ms + "/" + v).c_str(),
                    mix_bench, t, l, m)
                    ->UseManualTime();
            }
        }
        benchmark::RegisterBenchmark(("mixer_44100/S16_LE/hot/" + v).c_str(), mixer_bench, t,
                                     44100u)
            ->UseManualTime();
        benchmark::RegisterBenchmark(("mixer_48000/S16_LE/hot/" + v).c_str(), mixer_bench, t,
                                     48000u)
            ->UseManualTime();
    }
}

// The console output, then a table of every benchmark's x_memcpy (the medians when the runs
// are repeated) and of each fill's x_conversion: its time over that of the conversion alone of
// the same frames, run beside it.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type != Run::RT_Iteration && !median)
                continue;
            if (r.run_type == Run::RT_Iteration && r.repetitions > 1)
                continue;
            const auto c = r.counters.find("x_memcpy");
            const auto v = r.counters.find("x_conversion");
            figures &f = table_[r.run_name.function_name];
            f.x_memcpy = c == r.counters.end() ? 0 : static_cast<double>(c->second);
            f.x_conversion = v == r.counters.end() ? 0 : static_cast<double>(v->second);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\n%-34s %10s %14s\n", "benchmark", "x memcpy", "x conversion");
        for (const auto &[name, f] : table_) {
            if (f.x_conversion > 0)
                printf("%-34s %10.3f %14.2f\n", name.c_str(), f.x_memcpy, f.x_conversion);
            else
                printf("%-34s %10.3f\n", name.c_str(), f.x_memcpy);
        }
    }

  private:
    struct figures {
        double x_memcpy = 0;
        double x_conversion = 0;
    };
    std::map<std::string, figures> table_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    register_all();
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
