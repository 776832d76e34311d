#pragma once
// Test noise: white noise on the left sample of every frame, used to check a device path
// without any decoded audio.

#include <stdint.h>

#include <alsa/asoundlib.h>

// The noise step per unit of the random value, per format, chosen so that every format gets
// the same fraction of full scale: up to about half of it on the left channel.
constexpr int32_t TEST_NOISE_STEP_S16 = 128;
constexpr int32_t TEST_NOISE_STEP_S24 = 32768;

// Adds one random step to the left sample of each of `frames` interleaved stereo frames at
// `out`: one rng() call per frame, in frame order, the sample increased by
// ((r % 256) - 127) times the format's step with wrap-around at the sample's width and no
// clamping. S24_LE: the 32-bit word at byte 8 * i (step 32,768). S16_LE: the 16-bit sample at
// byte 4 * i (step 128). S24_3LE: the packed 24-bit sample at byte 6 * i (step 32,768, low 24
// bits stored). Right samples are never touched and nothing beyond the frames is written. Any
// other format is left alone and rng is not called.
void add_test_noise(uint8_t *out, uint32_t frames, snd_pcm_format_t format, int (*rng)());
