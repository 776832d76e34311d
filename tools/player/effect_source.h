// SPDX-License-Identifier: MIT
#pragma once
// Sound effects for the effect FIFO: mono signed 16-bit samples at 44,100 Hz.

#include <stdint.h>

#include <string>
#include <vector>

// Loads source: a file (mixed down to mono, resampled to 44,100 Hz when it has another rate)
// or "beep:FREQ:LEN_MS[:AMP]". On failure fills err and returns false.
bool effect_load(const std::string &source, std::vector<int16_t> &samples, std::string &err);
