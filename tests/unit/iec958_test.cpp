// SPDX-License-Identifier: MIT
// The channel-status byte 0 rule applied at every track start.

#include <stdint.h>

#include <gtest/gtest.h>

#include "iec958.h"

namespace {

TEST(Iec958StatusByte, ListedValues) {
    struct Case {
        uint8_t old;
        int copyright;
        uint8_t want;
    };
    const Case cases[] = {
        {0x04, 1, 0x00}, {0x00, 0, 0x04}, {0x0C, 1, 0x00}, {0x0C, 0, 0x04},  {0xFF, 1, 0xC3},
        {0xFF, 0, 0xC7}, {0x38, 0, 0x04}, {0xC3, 1, 0xC3}, {0x00, -1, 0x00},  // any nonzero flag
                                                                              // asserts copyright
    };
    for (const Case &c : cases) {
        EXPECT_EQ(iec958_status_byte0(c.old, c.copyright), c.want)
            << "old " << std::hex << int{c.old} << " copyright " << c.copyright;
    }
}

TEST(Iec958StatusByte, EveryByteKeepsModeBitsAndClearsEmphasis) {
    for (int old = 0; old < 256; ++old) {
        for (int copyright : {0, 1}) {
            const uint8_t got = iec958_status_byte0(static_cast<uint8_t>(old), copyright);
            // Professional, non-audio and mode bits pass through.
            EXPECT_EQ(got & 0xC3, old & 0xC3) << old;
            // No pre-emphasis.
            EXPECT_EQ(got & 0x38, 0) << old;
            // Bit 2 set means no copyright asserted.
            EXPECT_EQ((got & 0x04) != 0, copyright == 0) << old;
        }
    }
}

}  // namespace
