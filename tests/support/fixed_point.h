// SPDX-License-Identifier: MIT
// The 16.16 product that gains, fades and effect mixing use, restated for the tests apart from
// the code under test: floor(a * b / 65536 + 1/2) worked out with a floor division and a
// remainder test rather than a shift, keeping the low 32 bits.
#pragma once

#include <stdint.h>

namespace test_support {

constexpr int32_t reference_mul16(int32_t a, int32_t b) {
    const int64_t p = static_cast<int64_t>(a) * b;
    int64_t q = p / 65536;
    int64_t r = p % 65536;
    if (r < 0) {
        q -= 1;
        r += 65536;
    }
    if (r >= 32768)
        q += 1;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(q)));
}

static_assert(reference_mul16(3, 0x8000) == 2);
static_assert(reference_mul16(-3, 0x8000) == -1);
static_assert(reference_mul16(-1, 0x8000) == 0);

}  // namespace test_support
