#pragma once
// Capture loopback: reads frames from the capture PCM into state.capture_buf and applies the
// capture gains.

#include <stdint.h>

// Leaves `frames` frames of gained capture audio at the start of state.capture_buf.
void capture_read(uint32_t frames);
