// SPDX-License-Identifier: MIT
#include "clock.h"

#include <time.h>

uint64_t monotonic_ms64() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so a 32-bit tv_sec cannot overflow.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint32_t monotonic_ms() {
    // Keeps the low 32 bits, wrapping to 0 about every 49.7 days.
    return static_cast<uint32_t>(monotonic_ms64());
}
