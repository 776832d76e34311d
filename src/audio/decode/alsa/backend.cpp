// SPDX-License-Identifier: MIT
#include "backend.h"

int verbose;
snd_output_t *alsa_output;
