#include "test_noise.h"

namespace {

int32_t noise_units(int (*rng)()) {
    return (rng() % 256) - 127;
}

// Samples are little-endian in every output format, whatever the host.
uint32_t load_le(const uint8_t *p, int bytes) {
    uint32_t v = 0;
    for (int b = 0; b < bytes; ++b)
        v |= static_cast<uint32_t>(p[b]) << (8 * b);
    return v;
}

void store_le(uint8_t *p, int bytes, uint32_t v) {
    for (int b = 0; b < bytes; ++b)
        p[b] = static_cast<uint8_t>(v >> (8 * b));
}

// Adds to the left sample of every frame, `sample_bytes` wide, frames `stride` bytes apart;
// unsigned arithmetic gives the wrap-around, store_le keeps only the sample's bytes.
void add_left(uint8_t *out, uint32_t frames, uint32_t stride, int sample_bytes, int32_t step,
              int (*rng)()) {
    for (uint32_t i = 0; i < frames; ++i) {
        uint8_t *p = out + static_cast<size_t>(i) * stride;
        const uint32_t delta = static_cast<uint32_t>(noise_units(rng) * step);
        store_le(p, sample_bytes, load_le(p, sample_bytes) + delta);
    }
}

}  // namespace

void add_test_noise(uint8_t *out, uint32_t frames, snd_pcm_format_t format, int (*rng)()) {
    switch (format) {
        case SND_PCM_FORMAT_S24_LE:
            add_left(out, frames, 8, 4, TEST_NOISE_STEP_S24, rng);
            break;
        case SND_PCM_FORMAT_S16_LE:
            add_left(out, frames, 4, 2, TEST_NOISE_STEP_S16, rng);
            break;
        case SND_PCM_FORMAT_S24_3LE:
            add_left(out, frames, 6, 3, TEST_NOISE_STEP_S24, rng);
            break;
        default:
            break;
    }
}
