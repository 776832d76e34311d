#include "sample_convert.h"

#include <string.h>

#include "audio/decode/decode_priv.h"
#include "audio/decode/sample_bytes.h"

namespace {

// The FIFO holds the player's own 32-bit integers, in the host's byte order.
inline int32_t load_sample(const uint8_t *p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

void convert_s16_le(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                    uint8_t *out) {
    for (uint32_t i = 0; i < frames; ++i, in += 8, out += 4) {
        const int32_t l = fixed_mul(lgain, load_sample(in));
        const int32_t r = fixed_mul(rgain, load_sample(in + 4));
        sample_store_le<2>(out, static_cast<uint32_t>(l >> 16));
        sample_store_le<2>(out + 2, static_cast<uint32_t>(r >> 16));
    }
}

void convert_s24_le(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                    uint8_t *out) {
    for (uint32_t i = 0; i < frames; ++i, in += 8, out += 8) {
        const int32_t l = fixed_mul(lgain, load_sample(in));
        const int32_t r = fixed_mul(rgain, load_sample(in + 4));
        sample_store_le<4>(out, static_cast<uint32_t>(l >> 8));
        sample_store_le<4>(out + 4, static_cast<uint32_t>(r >> 8));
    }
}

void convert_s24_3le(const uint8_t *in, uint32_t frames, int32_t lgain, int32_t rgain,
                     uint8_t *out) {
    for (uint32_t i = 0; i < frames; ++i, in += 8, out += 6) {
        const int32_t l = fixed_mul(lgain, load_sample(in));
        const int32_t r = fixed_mul(rgain, load_sample(in + 4));
        sample_store_le<3>(out, static_cast<uint32_t>(l) >> 8);
        sample_store_le<3>(out + 3, static_cast<uint32_t>(r) >> 8);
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
        case sample_layout::none:
            return;
    }
}
