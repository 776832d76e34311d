// SPDX-License-Identifier: MIT
#pragma once
// The monotonic clock in milliseconds: the time base of the record's time fields
// (played_timestamp, start_at_ms), shared by the player and the backend.

#include <stdint.h>

// Milliseconds of CLOCK_MONOTONIC.
uint64_t monotonic_ms64();

// The same, truncated to the 32 bits the record's fields hold.
uint32_t monotonic_ms();
