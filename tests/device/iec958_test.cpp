// SPDX-License-Identifier: MIT
// The copyright bit written to the simulated card's "IEC958 Playback Default" control.

#include <alsa/asoundlib.h>
#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "backend.h"
#include "iec958.h"
#include "simcard/testlib.h"
#include "support/messages.h"
#include "support/text.h"

namespace {

using test_support::count_of;

// Drives decode_alsa_copyright against the control of a simulated card. SetUp finds the element
// through an hctl handle and stores it in st, the only link the tested function gets. The tests
// then set the control's bytes through card, make the call, and read the bytes back through card
// rather than through ALSA.
class Copyright : public ::testing::Test {
  protected:
    void SetUp() override {
        simcard::use_in_process();
        const std::string name = card.device();
        ASSERT_EQ(snd_hctl_open(&hctl, name.c_str(), 0), 0);
        // The lookup below searches only elements that are already loaded, so the load has to come
        // first.
        ASSERT_EQ(snd_hctl_load(hctl), 0);
        snd_ctl_elem_id_t *id;
        snd_ctl_elem_id_alloca(&id);
        snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_id_set_name(id, "IEC958 Playback Default");
        st.iec958_elem = snd_hctl_find_elem(hctl, id);
        ASSERT_NE(st.iec958_elem, nullptr);
    }

    void TearDown() override {
        // TearDown runs even after a failed assertion in SetUp, when hctl may still be null.
        if (hctl != nullptr)
            snd_hctl_close(hctl);
        // verbose is a global, so a level left set here would leak into later tests.
        verbose = 0;
    }

    // A block with every byte distinct, byte 0 of the channel status set to `status0`.
    static snd_aes_iec958_t block(unsigned char status0) {
        snd_aes_iec958_t v{};
        for (size_t i = 0; i < sizeof v.status; ++i)
            v.status[i] = static_cast<unsigned char>(0x30 + i);
        // 7 is odd, so the products repeat modulo 256 only after 256 steps, more than the subcode
        // has bytes; i = 37 gives 259, stored as 3.
        for (size_t i = 0; i < sizeof v.subcode; ++i)
            v.subcode[i] = static_cast<unsigned char>(i * 7);
        for (size_t i = 0; i < sizeof v.dig_subframe; ++i)
            v.dig_subframe[i] = static_cast<unsigned char>(0xA0 + i);
        v.status[0] = status0;
        return v;
    }

    static void expect_same_except_status0(const snd_aes_iec958_t &a, const snd_aes_iec958_t &b) {
        EXPECT_EQ(memcmp(a.status + 1, b.status + 1, sizeof a.status - 1), 0);
        EXPECT_EQ(memcmp(a.subcode, b.subcode, sizeof a.subcode), 0);
        EXPECT_EQ(memcmp(a.dig_subframe, b.dig_subframe, sizeof a.dig_subframe), 0);
    }

    // Returns what the call prints to stdout. Set verbose beforehand when messages are expected.
    std::string logged(int copyright) {
        testing::internal::CaptureStdout();
        decode_alsa_copyright(&st, copyright);
        return testing::internal::GetCapturedStdout();
    }

    simcard::card card;
    snd_hctl_t *hctl = nullptr;
    output_device st{};
};

TEST_F(Copyright, WritesStatusByteAndKeepsTheRest) {
    const struct {
        unsigned char old;
        int copyright;
        unsigned char want;
    } cases[] = {
        {0x04, 1, 0x00}, {0x00, 0, 0x04}, {0x0C, 1, 0x00},
        {0x0C, 0, 0x04}, {0xFF, 1, 0xC3}, {0xFF, 0, 0xC7},
    };
    for (const auto &c : cases) {
        const snd_aes_iec958_t before = block(c.old);
        card.write_iec958(before);
        decode_alsa_copyright(&st, c.copyright);
        const snd_aes_iec958_t after = card.read_iec958();
        EXPECT_EQ(after.status[0], c.want) << std::hex << int{c.old} << " " << c.copyright;
        expect_same_except_status0(before, after);
    }
}

TEST_F(Copyright, VerboseLineShowsFirstFourBytes) {
    snd_aes_iec958_t v = block(0xC3);
    v.status[1] = 0x82;
    v.status[2] = 0x00;
    v.status[3] = 0x02;
    card.write_iec958(v);
    verbose = 1;
    const std::string log = logged(0);
    EXPECT_NE(log.find(std::string(" DEBUG  ") + test_support::message_where(msg::iec958_status) +
                       " iec958 status: c7 82 00 02\n"),
              std::string::npos)
        << log;
}

TEST_F(Copyright, ReadFailureWritesNothing) {
    const snd_aes_iec958_t before = block(0x04);
    card.write_iec958(before);
    card.trigger("iec958-read-error");
    verbose = 1;
    const std::string log = logged(1);
    card.clear_trigger("iec958-read-error");
    const snd_aes_iec958_t after = card.read_iec958();
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
    EXPECT_NE(log.find(std::string(std::string(" ERROR  ") +
                                   test_support::message_where(msg::iec958_read) +
                                   " snd_hctl_elem_read error: ") +
                       snd_strerror(-EIO) + "\n"),
              std::string::npos)
        << log;
    // The read error is the function's sole message: no status line or write error follows it.
    EXPECT_EQ(count_of(log, "decode_alsa_copyright:"), 1u) << log;
    // Comparing bytes alone would miss a write that put back the same values; the event list shows
    // that none was made.
    EXPECT_TRUE(card.events("iec958").empty());
}

TEST_F(Copyright, WriteFailureIsLogged) {
    card.write_iec958(block(0x04));
    card.trigger("iec958-write-error");
    verbose = 1;
    const std::string log = logged(1);
    card.clear_trigger("iec958-write-error");
    EXPECT_NE(log.find(std::string(std::string(" ERROR  ") +
                                   test_support::message_where(msg::iec958_write) +
                                   " snd_hctl_elem_write error: ") +
                       snd_strerror(-EIO) + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(card.iec958_status0(), 0x04);
}

TEST_F(Copyright, NoControlNothingHappens) {
    card.write_iec958(block(0x04));
    // The card still has its control, so an unwanted write would show in its status byte.
    st.iec958_elem = nullptr;
    verbose = 1;
    EXPECT_EQ(logged(1), "");
    EXPECT_EQ(card.iec958_status0(), 0x04);
}

}  // namespace
