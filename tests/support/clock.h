// SPDX-License-Identifier: MIT
// Monotonic milliseconds, for the deadlines of the tests' waits.
#pragma once

#include <stdint.h>
#include <time.h>

namespace test_support {

inline uint64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace test_support
