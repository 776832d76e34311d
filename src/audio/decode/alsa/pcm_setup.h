#pragma once
// Opening, configuring and closing the backend's ALSA devices.

#include "backend.h"

int pcm_test(decode_alsa_state *st);
int pcm_open(decode_alsa_state *st, int stream);
int pcm_close(decode_alsa_state *st, snd_pcm_t **slot, int stream);
int _pcm_open(decode_alsa_state *st, snd_pcm_t **slot, int stream, const char *device,
              snd_pcm_access_t access, unsigned rate);
int _pcm_swparams(snd_pcm_t **slot);
