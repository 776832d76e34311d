#pragma once
// The output loop: opens the devices, waits for room, produces one period at a time and
// hands it to the device; returns -1 when a device open fails or the player is gone.

int audio_thread_execute();
