#include "sample_convert.h"

#include <string.h>

#include <bit>

#include "audio/decode/decode_priv.h"

namespace {

inline int32_t load_sample(const uint8_t *p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Little-endian stores of the low bytes of v. On a little-endian host they are plain
// (unaligned) stores, which the compiler otherwise fails to merge from single bytes.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

inline void store_le16(uint8_t *p, uint32_t v) {
    if constexpr (kLittleEndian) {
        const uint16_t w = static_cast<uint16_t>(v);
        memcpy(p, &w, 2);
    } else {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
}

inline void store_le24(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
}

inline void store_le32(uint8_t *p, uint32_t v) {
    if constexpr (kLittleEndian) {
        memcpy(p, &v, 4);
    } else {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p[3] = static_cast<uint8_t>(v >> 24);
    }
}

}  // namespace

sample_layout sample_layout_for(snd_pcm_format_t format) {
    if (snd_pcm_format_width(format) == 24) {
        return format == SND_PCM_FORMAT_S24_LE ? sample_layout::s24_le : sample_layout::s24_3le;
    }
    return sample_layout::s16_le;
}

void convert_s16_le(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                    uint8_t *out) {
    for (uint32_t i = 0; i < frames; ++i, in += 8, out += 4) {
        const int32_t l = fixed_mul(lgain, load_sample(in));
        const int32_t r = fixed_mul(rgain, load_sample(in + 4));
        store_le16(out, static_cast<uint32_t>(l >> 16));
        store_le16(out + 2, static_cast<uint32_t>(r >> 16));
    }
}

void convert_s24_le(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                    uint8_t *out) {
    for (uint32_t i = 0; i < frames; ++i, in += 8, out += 8) {
        const int32_t l = fixed_mul(lgain, load_sample(in));
        const int32_t r = fixed_mul(rgain, load_sample(in + 4));
        store_le32(out, static_cast<uint32_t>(l >> 8));
        store_le32(out + 4, static_cast<uint32_t>(r >> 8));
    }
}

void convert_s24_3le(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                     uint8_t *out) {
    for (uint32_t i = 0; i < frames; ++i, in += 8, out += 6) {
        const int32_t l = fixed_mul(lgain, load_sample(in));
        const int32_t r = fixed_mul(rgain, load_sample(in + 4));
        store_le24(out, static_cast<uint32_t>(l) >> 8);
        store_le24(out + 3, static_cast<uint32_t>(r) >> 8);
    }
}

void convert_frames(sample_layout layout, const uint8_t *in, uint32_t frames, int32_t lgain,
                    int32_t rgain, uint8_t *out) {
    switch (layout) {
        case sample_layout::s16_le:
            convert_s16_le(in, frames, lgain, rgain, out);
            return;
        case sample_layout::s24_le:
            convert_s24_le(in, frames, lgain, rgain, out);
            return;
        case sample_layout::s24_3le:
            convert_s24_3le(in, frames, lgain, rgain, out);
            return;
    }
}
