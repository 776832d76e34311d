// SPDX-License-Identifier: MIT
#pragma once
// The output loop: opens the devices, waits for room, produces one period at a time and
// hands it to the device; a playback device that goes away is opened again until it is back.

#include <sys/time.h>

#include "backend.h"
#include "playback_fill.h"

// Everything the backend keeps, owned by main and handed to the loop.
struct backend {
    backend_config config;
    output_device device;
    capture_state capture;
    playback_fill_memory fill;  // the memory of the fill that plays the device
    region_view region;         // the player's region, as start-up attached it
};

// Runs the loop on `b`, whose configuration the command line has set. Returns -1 when a
// device open fails (other than while a lost device is being reopened) or the player is gone.
int audio_thread_execute(backend &b);

// Length of an underrun in milliseconds for its message: from the trigger time stamp of the
// last status read to `now`, seconds and microseconds subtracted separately (a negative
// microsecond difference borrows one second).
double underrun_length_ms(const timeval &now, const timeval &trigger);
