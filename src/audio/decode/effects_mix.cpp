#include "effects_mix.h"

#include <string.h>

#include "decode_priv.h"
#include "sample_bytes.h"

int32_t effects_scale(int32_t gain, int16_t sample) {
    return fixed_mul(gain, static_cast<int32_t>(sample) * 256);
}

int16_t effects_scale16(int32_t gain, int16_t sample) {
    return static_cast<int16_t>(effects_scale(gain, sample) >> 8);
}

namespace {

int16_t clamp16(int32_t v) {
    if (v > INT16_MAX)
        return INT16_MAX;
    if (v < INT16_MIN)
        return INT16_MIN;
    return static_cast<int16_t>(v);
}

// Frames may sit at any address (a mapped device area), so samples are moved with memcpy,
// which compiles to plain loads and stores where alignment allows.
void mix_s16(uint8_t *out, std::span<const int16_t> samples, int32_t gain) {
    for (const int16_t s : samples) {
        const int32_t w = effects_scale16(gain, s);
        int16_t lr[2];
        memcpy(lr, out, sizeof lr);
        lr[0] = clamp16(lr[0] + w);
        lr[1] = clamp16(lr[1] + w);
        memcpy(out, lr, sizeof lr);
        out += 4;
    }
}

void mix_s24(uint8_t *out, std::span<const int16_t> samples, int32_t gain) {
    for (const int16_t s : samples) {
        // Unsigned arithmetic: the words wrap as two's complement, without clamping.
        const uint32_t v = static_cast<uint32_t>(effects_scale(gain, s));
        uint32_t lr[2];
        memcpy(lr, out, sizeof lr);
        lr[0] += v;
        lr[1] += v;
        memcpy(out, lr, sizeof lr);
        out += 8;
    }
}

// The packed sample plus v, stored as the low 24 bits of the sum: what an S24_LE device plays
// from the 32-bit word that the s24_le layout produces. The bits above 23 cannot reach the low
// 24 bits of a sum, so the sample needs no sign extension first.
void add24(uint8_t *p, uint32_t v) {
    sample_store_le<3>(p, sample_load_le<3>(p) + v);
}

void mix_s24_3(uint8_t *out, std::span<const int16_t> samples, int32_t gain) {
    for (const int16_t s : samples) {
        const uint32_t v = static_cast<uint32_t>(effects_scale(gain, s));
        add24(out, v);
        add24(out + 3, v);
        out += 6;
    }
}

}  // namespace

void effects_mix(uint8_t *frames, std::span<const int16_t> samples, int32_t gain,
                 sample_layout layout) {
    switch (layout) {
        case sample_layout::s16_le:
            mix_s16(frames, samples, gain);
            break;
        case sample_layout::s24_le:
            mix_s24(frames, samples, gain);
            break;
        case sample_layout::s24_3le:
            mix_s24_3(frames, samples, gain);
            break;
        case sample_layout::none:
            break;
    }
}
