// SPDX-License-Identifier: MIT
// The simulated card's IEC958 control through alsa-lib's high-level control interface, opened
// by the same device name as the PCM.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/device_support.h"

namespace {

// Drives the simulated card's IEC958 mixer element as a mixer client would: open a control handle
// by the card's device name, load its elements, look the element up by interface and name, then
// read or write its value. Results are checked from both sides, in alsa-lib's return codes and in
// the value and event log the card keeps. Element pointers belong to the loaded handle, so the
// handle must stay open while they are used. Faults are switched on and off around calls on one
// handle to show that it recovers.
constexpr const char *iec958_name = "IEC958 Playback Default";

class hctl {
  public:
    // Closing also frees the loaded elements, so a pointer from find() must not outlive this
    // object.
    ~hctl() {
        if (h_)
            snd_hctl_close(h_);
    }
    // Returns a negative error or the result of the load. Without the load the handle knows no
    // elements and find() would return null. If only the load fails, h_ stays set and the
    // destructor still closes it.
    int open(const std::string &name) {
        int err = snd_hctl_open(&h_, name.c_str(), 0);
        if (err < 0) {
            // Keeps the destructor from closing a handle that was never opened.
            h_ = nullptr;
            return err;
        }
        return snd_hctl_load(h_);
    }
    // Returns null when the card has no such element. The id starts zeroed, so device, subdevice
    // and index are all matched as 0.
    snd_hctl_elem_t *find() const {
        snd_ctl_elem_id_t *id = nullptr;
        snd_ctl_elem_id_alloca(&id);
        snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_id_set_name(id, iec958_name);
        return snd_hctl_find_elem(h_, id);
    }

  private:
    snd_hctl_t *h_ = nullptr;
};

TEST(SimcardControl, ReadsWhatTheFileHoldsAndWritesItBack) {
    simcard::card card;
    snd_aes_iec958_t initial{};
    // Distinct bytes expose a shifted or shortened copy: 0x11, 0x22, 0x33 and so on; at i = 15 the
    // product 0x110 is cut to 0x10.
    for (size_t i = 0; i < sizeof initial.status; ++i)
        initial.status[i] = static_cast<unsigned char>(0x11 * (i + 1));
    for (size_t i = 0; i < sizeof initial.subcode; ++i)
        initial.subcode[i] = static_cast<unsigned char>(i * 7 + 3);
    initial.dig_subframe[2] = 0x5A;
    card.write_iec958(initial);

    hctl h;
    ASSERT_EQ(h.open(card.device()), 0);
    snd_hctl_elem_t *elem = h.find();
    ASSERT_NE(elem, nullptr);
    snd_ctl_elem_info_t *info = nullptr;
    snd_ctl_elem_info_alloca(&info);
    ASSERT_EQ(snd_hctl_elem_info(elem, info), 0);
    EXPECT_EQ(snd_ctl_elem_info_get_type(info), SND_CTL_ELEM_TYPE_IEC958);
    EXPECT_TRUE(snd_ctl_elem_info_is_readable(info));
    EXPECT_TRUE(snd_ctl_elem_info_is_writable(info));

    snd_ctl_elem_value_t *value = nullptr;
    snd_ctl_elem_value_alloca(&value);
    ASSERT_EQ(snd_hctl_elem_read(elem, value), 0);
    snd_aes_iec958_t got{};
    snd_ctl_elem_value_get_iec958(value, &got);
    // Compared field by field, which leaves the structure's padding out.
    EXPECT_EQ(memcmp(got.status, initial.status, sizeof got.status), 0);
    EXPECT_EQ(memcmp(got.subcode, initial.subcode, sizeof got.subcode), 0);
    EXPECT_EQ(memcmp(got.dig_subframe, initial.dig_subframe, sizeof got.dig_subframe), 0);

    // Changes the first and last status bytes, so a store that drops the tail of the array would
    // show.
    got.status[0] = 0xC3;
    got.status[23] = 0x01;
    snd_ctl_elem_value_set_iec958(value, &got);
    // A write tells whether it changed the value, as a kernel control's does.
    EXPECT_EQ(snd_hctl_elem_write(elem, value), 1);
    EXPECT_EQ(snd_hctl_elem_write(elem, value), 0);
    auto written = card.events("iec958");
    // The write that changed nothing is logged too.
    ASSERT_EQ(written.size(), 2u);
    // The event shows the first four status bytes in hex: the new c3, then the untouched 22, 33
    // and 44.
    EXPECT_EQ(written[0].str("status"), "c3223344");
    snd_aes_iec958_t stored = card.read_iec958();
    EXPECT_EQ(stored.status[0], 0xC3);
    EXPECT_EQ(stored.status[23], 0x01);
    EXPECT_EQ(memcmp(stored.status + 1, initial.status + 1, 22), 0);
    EXPECT_EQ(memcmp(stored.subcode, initial.subcode, sizeof stored.subcode), 0);
    EXPECT_EQ(stored.dig_subframe[2], 0x5A);
}

TEST(SimcardControl, DefaultValueIsConsumerAudioWithoutCopyright) {
    simcard::card card;
    hctl h;
    ASSERT_EQ(h.open(card.device()), 0);
    snd_hctl_elem_t *elem = h.find();
    ASSERT_NE(elem, nullptr);
    snd_ctl_elem_value_t *value = nullptr;
    snd_ctl_elem_value_alloca(&value);
    ASSERT_EQ(snd_hctl_elem_read(elem, value), 0);
    snd_aes_iec958_t got{};
    snd_ctl_elem_value_get_iec958(value, &got);
    EXPECT_EQ(got.status[0], 0x04);
    for (size_t i = 1; i < sizeof got.status; ++i)
        EXPECT_EQ(got.status[i], 0) << i;
}

TEST(SimcardControl, CardWithoutTheElement) {
    simcard::card card("iec958=0");
    hctl h;
    // A missing element is no open error: open and load succeed, and only the lookup comes back
    // empty.
    ASSERT_EQ(h.open(card.device()), 0);
    EXPECT_EQ(h.find(), nullptr);
}

TEST(SimcardControl, RefusedControlOpenLeavesThePcmUsable) {
    for (const char *how : {"settings", "trigger"}) {
        SCOPED_TRACE(how);
        simcard::card card(std::string(how) == "settings" ? "ctl_open_error=ENODEV" : "");
        if (std::string(how) == "trigger")
            card.trigger("refuse-ctl-open");
        hctl h;
        EXPECT_LT(h.open(card.device()), 0);
        devtest::pcm p;
        EXPECT_EQ(p.open(card.device()), 0);
    }
}

TEST(SimcardControl, ReadAndWriteErrorsOnCue) {
    simcard::card card;
    hctl h;
    ASSERT_EQ(h.open(card.device()), 0);
    snd_hctl_elem_t *elem = h.find();
    ASSERT_NE(elem, nullptr);
    snd_ctl_elem_value_t *value = nullptr;
    snd_ctl_elem_value_alloca(&value);

    card.trigger("iec958-read-error");
    EXPECT_EQ(snd_hctl_elem_read(elem, value), -EIO);
    card.clear_trigger("iec958-read-error");
    ASSERT_EQ(snd_hctl_elem_read(elem, value), 0);

    card.trigger("iec958-write-error");
    snd_aes_iec958_t v{};
    v.status[0] = 0x00;
    snd_ctl_elem_value_set_iec958(value, &v);
    EXPECT_EQ(snd_hctl_elem_write(elem, value), -EIO);
    // No value was stored before, so this is still the card's default first byte.
    EXPECT_EQ(card.iec958_status0(), 0x04);  // unchanged
    card.clear_trigger("iec958-write-error");
    // Sends the same value again, now that the fault is gone; the stored byte then shows that it
    // arrived.
    EXPECT_GE(snd_hctl_elem_write(elem, value), 0);
    EXPECT_EQ(card.iec958_status0(), 0x00);

    // An unplugged card's control is gone with it until the card is plugged back.
    card.trigger("unplugged");
    EXPECT_EQ(snd_hctl_elem_read(elem, value), -ENODEV);
    EXPECT_EQ(snd_hctl_elem_write(elem, value), -ENODEV);
    card.clear_trigger("unplugged");
    // The handle and element from before the unplugging work again without a reopen, unlike a PCM
    // stream, which stays disconnected.
    EXPECT_EQ(snd_hctl_elem_read(elem, value), 0);
}

TEST(SimcardControl, PlainNullDeviceHasNoControl) {
    // The configuration defines "null" for tests that need a PCM without a card behind it.
    devtest::pcm p;
    EXPECT_EQ(p.open("null"), 0);
    snd_hctl_t *h = nullptr;
    EXPECT_LT(snd_hctl_open(&h, "null", 0), 0);
}

}  // namespace
