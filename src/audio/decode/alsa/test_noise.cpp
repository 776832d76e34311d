// SPDX-License-Identifier: MIT
#include "test_noise.h"

#include <stdlib.h>
#include <string.h>

#include "audio/decode/sample_bytes.h"

namespace {

// glibc's default random state is the additive generator of degree 31 (128 bytes of state)
// seeded with 1; initstate_r of the same size and seed reproduces it.
constexpr size_t NOISE_STATE_BYTES = 128;
constexpr unsigned NOISE_SEED = 1;
char noise_state[NOISE_STATE_BYTES];
random_data noise_random;
bool noise_seeded = false;

int32_t noise_units(int (*rng)()) {
    return (rng() % 256) - 127;
}

// Adds to the left sample of every frame, N bytes wide, frames `stride` bytes apart; unsigned
// arithmetic gives the wrap-around, the store keeps only the sample's bytes.
template <int N>
void add_left(uint8_t *out, uint32_t frames, uint32_t stride, int32_t step, int (*rng)()) {
    for (uint32_t i = 0; i < frames; ++i) {
        uint8_t *p = out + static_cast<size_t>(i) * stride;
        const uint32_t delta = static_cast<uint32_t>(noise_units(rng) * step);
        sample_store_le<N>(p, sample_load_le<N>(p) + delta);
    }
}

}  // namespace

void add_test_noise(uint8_t *out, uint32_t frames, sample_layout layout, int (*rng)()) {
    const uint32_t stride = sample_layout_frame_bytes(layout);
    switch (layout) {
        case sample_layout::s24_le:
            add_left<4>(out, frames, stride, TEST_NOISE_STEP_S24, rng);
            break;
        case sample_layout::s16_le:
            add_left<2>(out, frames, stride, TEST_NOISE_STEP_S16, rng);
            break;
        case sample_layout::s24_3le:
            add_left<3>(out, frames, stride, TEST_NOISE_STEP_S24, rng);
            break;
        case sample_layout::s32_le:
            add_left<4>(out, frames, stride, TEST_NOISE_STEP_S32, rng);
            break;
        case sample_layout::none:
            break;
    }
}

void test_noise_seed() {
    // initstate_r reads the old state pointer: it must start out null.
    memset(&noise_random, 0, sizeof noise_random);
    initstate_r(NOISE_SEED, noise_state, sizeof noise_state, &noise_random);
    noise_seeded = true;
}

int test_noise_rand() {
    if (!noise_seeded)
        return 0;
    int32_t r = 0;
    random_r(&noise_random, &r);
    return static_cast<int>(r);
}
