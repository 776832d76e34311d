// SPDX-License-Identifier: MIT
#include "backend.h"

decode_alsa_state state;
int verbose;
snd_output_t *alsa_output;
track_resampler playback_resampler;
