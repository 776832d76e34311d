// SPDX-License-Identifier: MIT
// Text helpers of every suite: whole files read into a string, and needles counted in logs.
#pragma once

#include <stddef.h>

#include <string>

namespace test_support {

// The whole file; empty when it cannot be read.
std::string read_text(const std::string &path);

// How many times needle stands in text, counting from the end of each match; 0 for an empty
// needle.
size_t count_of(const std::string &text, const std::string &needle);

}  // namespace test_support
