// SPDX-License-Identifier: MIT
#include "effects_mix.h"

#include <algorithm>

#include "decode_priv.h"
#include "sample_kernels.h"

int32_t effects_scale(int32_t gain, int16_t sample) {
    return fixed_mul(gain, static_cast<int32_t>(sample) * 256);
}

// The arithmetic shift rounds down: at gain 0x8000 (one half), sample 3 gives 384 and then 1,
// while -3 gives -384 and then -2.
int16_t effects_scale16(int32_t gain, int16_t sample) {
    return static_cast<int16_t>(effects_scale(gain, sample) >> 8);
}

// The product needs 64 bits: at gain 2.0, sample 16384 scales to 8,388,608, and times 256 that is
// 2^31, one past INT32_MAX, so it clamps.
int32_t effects_scale32(int32_t gain, int16_t sample) {
    const int64_t v = static_cast<int64_t>(effects_scale(gain, sample)) * 256;
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int32_t effects_add32(int32_t a, int32_t b) {
    const int64_t sum = static_cast<int64_t>(a) + b;
    return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

void effects_mix(uint8_t *frames, std::span<const int16_t> samples, int32_t gain,
                 sample_layout layout) {
    const sample_mix_kernel mix = sample_kernels(layout).mix;
    if (mix != nullptr)
        mix(frames, samples.data(), static_cast<uint32_t>(samples.size()), gain);
}
