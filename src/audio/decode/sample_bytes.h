// SPDX-License-Identifier: MIT
#pragma once
// Little-endian loads and stores of the low N bytes of a 32-bit value at any address: the
// byte order of every output format, whatever the host. On a
// little-endian host the 2- and 4-byte forms are plain unaligned accesses, which compilers
// otherwise fail to merge from single bytes.

#include <stdint.h>
#include <string.h>

#include <bit>

template <int N>
inline uint32_t sample_load_le(const uint8_t *p) {
    static_assert(N >= 1 && N <= 4);
    if constexpr (std::endian::native == std::endian::little && (N == 2 || N == 4)) {
        if constexpr (N == 2) {
            uint16_t w;
            memcpy(&w, p, 2);
            return w;
        } else {
            uint32_t w;
            memcpy(&w, p, 4);
            return w;
        }
    } else {
        uint32_t v = 0;
        for (int b = 0; b < N; ++b)
            v |= static_cast<uint32_t>(p[b]) << (8 * b);
        return v;
    }
}

template <int N>
inline void sample_store_le(uint8_t *p, uint32_t v) {
    static_assert(N >= 1 && N <= 4);
    if constexpr (std::endian::native == std::endian::little && (N == 2 || N == 4)) {
        if constexpr (N == 2) {
            const uint16_t w = static_cast<uint16_t>(v);
            memcpy(p, &w, 2);
        } else {
            memcpy(p, &v, 4);
        }
    } else {
        for (int b = 0; b < N; ++b)
            p[b] = static_cast<uint8_t>(v >> (8 * b));
    }
}
