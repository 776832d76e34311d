// SPDX-License-Identifier: MIT
#pragma once
// The monotonic clock in milliseconds: the time base of the record's time fields
// (played_timestamp, start_at_ms), as include/vexo_alsa/region.h defines it for the player
// and the backend alike. monotonic_ms64 gives the full count, monotonic_ms the 32 bits the
// record's fields hold.

#include <vexo_alsa/region.h>

using vexo::monotonic_ms;
using vexo::monotonic_ms64;
