#pragma once
// Fills one pass of an output period from the decode FIFO. Called with the decode FIFO lock
// held. `remaining` counts the period's frames still to produce, this pass included; `status`
// is what the wait cycle last read with snd_pcm_status.

#include <stdint.h>

#include <alsa/asoundlib.h>

void playback_callback(uint8_t *out, uint32_t frames, uint32_t remaining,
                       snd_pcm_status_t *status);
