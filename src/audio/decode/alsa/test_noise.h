// SPDX-License-Identifier: MIT
#pragma once
// Test noise: white noise on the left sample of every frame, used to check a device path
// without any decoded audio.

#include <stdint.h>

#include "audio/decode/sample_layout.h"

// The noise step per unit of the random value, per format, chosen so that every format gets
// the same fraction of full scale: up to about half of it on the left channel.
constexpr int32_t TEST_NOISE_STEP_S16 = 128;
constexpr int32_t TEST_NOISE_STEP_S24 = 32768;
constexpr int32_t TEST_NOISE_STEP_S32 = TEST_NOISE_STEP_S24 * 256;

// Adds one random step to the left sample of each of `frames` interleaved stereo frames of
// `layout` at `out`: one rng() call per frame, in frame order, the sample increased by
// ((r % 256) - 127) times the layout's step with wrap-around at the sample's width and no
// clamping. s24_le: the 32-bit word that starts the frame (step 32,768). s16_le: the 16-bit
// sample (step 128). s24_3le: the packed 24-bit sample (step 32,768, low 24 bits stored).
// s32_le: the 32-bit word that starts the frame (step 8,388,608). Right samples are never touched
// and nothing beyond the frames is written. For sample_layout::none nothing is written and rng is
// not called.
void add_test_noise(uint8_t *out, uint32_t frames, sample_layout layout, int (*rng)());

// The noise's random numbers, from state of its own (random_r): the sequence that glibc's rand
// gives a process that never seeds it, without the lock that rand takes. test_noise_seed sets
// the state up (again) from the start of that sequence, outside the real-time loop;
// test_noise_rand then takes no lock, allocates nothing and makes no system call.
void test_noise_seed();
int test_noise_rand();
