// SPDX-License-Identifier: MIT
// The simulated card's faults on cue, as each looks to a client of the real alsa-lib.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/device_support.h"

namespace {

using devtest::configure;
using devtest::fill_ring;
using devtest::pcm;
using devtest::pcm_setup;

// Injects faults into playback streams and checks how they look from three sides: alsa-lib's
// return codes and stream state, the card's event log, and the bytes it recorded. A fault comes
// either from a trigger raised during the test or from a setting given when the card is built. The
// card acts on a trigger at a later alsa-lib call, so tests make one, often snd_pcm_avail_update,
// before they look at the state. running_stream supplies a card with a full, started ring, and its
// start() must come before write(); tests of the start itself use fill_ring with a start threshold
// out of reach.
struct running_stream {
    simcard::card card;
    pcm_setup s;
    // Declared after the card, so it is destroyed first and the stream closes while the card still
    // exists.
    pcm h;
    std::vector<unsigned char> data;

    // The given settings follow the speed on lines of their own; an empty string adds none.
    running_stream(const std::string &settings, snd_pcm_access_t access)
        : card("speed=2\n" + settings) {
        s.access = access;
        // Exactly one ring of pattern: 1024 frames times 4 periods is 4096 frames, or 16384 bytes
        // at 4 bytes a frame.
        data = devtest::pattern(s.period * s.periods * devtest::frame_bytes(s), 12);
    }
    // Opens, fills the ring and starts.
    void start() {
        // A failed ASSERT returns from start() only; the calling test carries on with whatever
        // state the stream then has.
        ASSERT_EQ(h.open(card.device()), 0);
        ASSERT_EQ(configure(h, s), 0);
        ASSERT_EQ(devtest::write_frames(h, s.access, data.data(), s.period * s.periods,
                                        devtest::frame_bytes(s)),
                  static_cast<long>(s.period * s.periods));
        // The write may already have started the stream, and starting a running stream is an
        // error, so only a prepared one is started here.
        if (snd_pcm_state(h) == SND_PCM_STATE_PREPARED) {
            ASSERT_EQ(snd_pcm_start(h), 0);
        }
    }
    // Returns the frames taken or a negative error. Every call sends from the beginning of data,
    // so successive writes repeat the same bytes, and frames must not exceed the 4096 that data
    // holds.
    long write(size_t frames) {
        return devtest::write_frames(h, s.access, data.data(), frames, devtest::frame_bytes(s));
    }
};

// Read/write and mmap transfers take different paths through alsa-lib, yet a fault has to look the
// same to both.
const snd_pcm_access_t both_access[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                        SND_PCM_ACCESS_MMAP_INTERLEAVED};

TEST(SimcardFaults, XrunTriggerRecoversByPrepare) {
    for (auto access : both_access) {
        SCOPED_TRACE(snd_pcm_access_name(access));
        running_stream r("", access);
        r.start();
        r.card.trigger("xrun");
        // This call makes the card look for the trigger, so it has to come before the checks on
        // the trigger and the state.
        EXPECT_EQ(snd_pcm_avail_update(r.h), -EPIPE);
        EXPECT_FALSE(r.card.trigger_pending("xrun"));  // consumed
        EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_XRUN);
        EXPECT_EQ(snd_pcm_wait(r.h, 100), -EPIPE);
        // For -EPIPE alsa-lib's recover prepares the stream, which leaves it prepared and not
        // running; the last argument silences its message.
        EXPECT_EQ(snd_pcm_recover(r.h, -EPIPE, 1), 0);
        EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_PREPARED);
        EXPECT_EQ(r.write(256), 256);
    }
}

TEST(SimcardFaults, SuspendThenResumeOrPrepare) {
    // A resumed stream goes on with the frames in its ring; one that could not resume is, as
    // after the prepare a kernel card's client falls back on, empty.
    struct {
        const char *settings;
        snd_pcm_state_t after;
        bool emptied;
    } const cases[] = {{"resume=1", SND_PCM_STATE_RUNNING, false},
                       {"resume=0", SND_PCM_STATE_PREPARED, true}};
    for (auto access : both_access) {
        for (auto c : cases) {
            SCOPED_TRACE(std::string(snd_pcm_access_name(access)) + " " + c.settings);
            running_stream r(c.settings, access);
            r.start();
            r.card.trigger("suspend");
            // The result is ignored: the call only lets the card notice the trigger.
            snd_pcm_avail_update(r.h);
            EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_SUSPENDED);
            EXPECT_EQ(snd_pcm_wait(r.h, 100), -ESTRPIPE);
            // snd_pcm_writei refuses a stream set up for mmap with a different error, so it is
            // tried on read/write access only.
            if (access == SND_PCM_ACCESS_RW_INTERLEAVED) {
                EXPECT_EQ(snd_pcm_writei(r.h, r.data.data(), 16), -ESTRPIPE);
            }
            snd_pcm_sframes_t delay = 0;
            EXPECT_EQ(snd_pcm_delay(r.h, &delay), -ESTRPIPE);
            // For -ESTRPIPE recover first tries to resume and falls back on a prepare; the card's
            // resume setting decides which of the two happens.
            EXPECT_EQ(snd_pcm_recover(r.h, -ESTRPIPE, 1), 0);
            EXPECT_EQ(snd_pcm_state(r.h), c.after);
            const auto buffer = static_cast<snd_pcm_sframes_t>(r.s.period * r.s.periods);
            const snd_pcm_sframes_t avail = snd_pcm_avail_update(r.h);
            if (c.emptied) {
                EXPECT_EQ(avail, buffer);
                EXPECT_EQ(snd_pcm_delay(r.h, &delay), 0);
                EXPECT_EQ(delay, 0);
            } else {
                // Little of the full ring has played, so less than 2048 frames are free; an
                // emptied ring would report all 4096.
                EXPECT_LT(avail, buffer / 2);
            }
            // A resumed ring may have little room, so it is enough that the stream takes frames
            // again.
            EXPECT_GT(r.write(128), 0);
            EXPECT_EQ(r.card.events("suspend").size(), 1u);
            EXPECT_EQ(r.card.events("resume").size(), c.after == SND_PCM_STATE_RUNNING ? 1u : 0u);
        }
    }
}

TEST(SimcardFaults, FaultPendingAtTheStartRefusesIt) {
    // A prepared stream that holds a ring of frames; the card notices the trigger when the
    // application starts it.
    struct {
        const char *trigger;
        int error;
        snd_pcm_state_t state;
    } const cases[] = {{"suspend", -ESTRPIPE, SND_PCM_STATE_SUSPENDED},
                       {"disconnect", -ENODEV, SND_PCM_STATE_DISCONNECTED}};
    for (auto c : cases) {
        SCOPED_TRACE(c.trigger);
        simcard::card card("speed=2");
        pcm_setup s;
        s.start_threshold = 1u << 30;  // start explicitly
        pcm h;
        std::vector<unsigned char> data;
        // An ASSERT that fails inside fill_ring leaves only that function; the wrapper makes it
        // end this test as well.
        ASSERT_NO_FATAL_FAILURE(fill_ring(card, s, h, 15, data));
        card.trigger(c.trigger);
        EXPECT_EQ(snd_pcm_start(h), c.error);
        EXPECT_EQ(snd_pcm_state(h), c.state);
        EXPECT_EQ(snd_pcm_wait(h, 100), c.error);
        EXPECT_EQ(card.events(c.trigger).size(), 1u);
        // The fault came first, so the card never logged a start.
        EXPECT_TRUE(card.events("start").empty());
    }
}

// While DIR/refuse-start exists every start fails with -EIO and the stream stays prepared, its
// ring untouched; once the file is gone the same stream starts and plays.
TEST(SimcardFaults, RefusedStartWhileTheTriggerLasts) {
    simcard::card card("speed=2");
    pcm_setup s;
    s.start_threshold = 1u << 30;  // start explicitly
    pcm h;
    std::vector<unsigned char> data;
    ASSERT_NO_FATAL_FAILURE(fill_ring(card, s, h, 16, data));
    card.trigger("refuse-start");
    // The second round shows that the refusal lasts beyond one start.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(snd_pcm_start(h), -EIO);
        EXPECT_EQ(snd_pcm_state(h), SND_PCM_STATE_PREPARED);
    }
    EXPECT_TRUE(card.trigger_pending("refuse-start"));  // lasting, not consumed
    EXPECT_EQ(card.events("start_refused", "playback").size(), 2u) << card.events_text();
    EXPECT_TRUE(card.events("start").empty());
    // Still no room: all 4096 frames are in the ring and none has played.
    EXPECT_EQ(snd_pcm_avail_update(h), 0);
    card.clear_trigger("refuse-start");
    ASSERT_EQ(snd_pcm_start(h), 0);
    EXPECT_EQ(snd_pcm_state(h), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(snd_pcm_wait(h, 1000), 1);
    EXPECT_GT(snd_pcm_avail_update(h), 0);
    // The two refused starts were logged under their own name, so only the accepted one counts
    // here.
    EXPECT_EQ(card.events("start", "playback").size(), 1u);
}

TEST(SimcardFaults, ShortTransferAcceptsHalf) {
    for (auto access : both_access) {
        SCOPED_TRACE(snd_pcm_access_name(access));
        running_stream r("", access);
        r.start();
        // After this wait at least a period, 1024 frames, is free. The 512 frames below would
        // therefore fit, and a count of 256 can only come from the trigger.
        ASSERT_EQ(snd_pcm_wait(r.h, 2000), 1);
        r.card.trigger("short");
        EXPECT_EQ(r.write(512), 256);
        // The next transfer is whole again.
        ASSERT_EQ(snd_pcm_wait(r.h, 2000), 1);
        EXPECT_EQ(r.write(256), 256);
        // The ring, then the accepted half, then the whole transfer: nothing of the refused
        // half recorded, nothing twice.
        const size_t fb = devtest::frame_bytes(r.s);
        // Both later writes sent the first 256 frames of data, so the recording is 4096 + 256 +
        // 256 = 4608 frames.
        std::vector<unsigned char> expected = r.data;
        for (int i = 0; i < 2; ++i)
            expected.insert(expected.end(), r.data.begin(), r.data.begin() + 256 * fb);
        EXPECT_TRUE(r.card.recording() == expected);
        auto shorts = r.card.events("short");
        ASSERT_EQ(shorts.size(), 1u);
        EXPECT_EQ(shorts[0].num("accepted"), 256);
        EXPECT_EQ(shorts[0].num("requested"), 512);
    }
}

TEST(SimcardFaults, DisconnectIsForGood) {
    for (auto access : both_access) {
        SCOPED_TRACE(snd_pcm_access_name(access));
        running_stream r("", access);
        r.start();
        r.card.trigger("disconnect");
        snd_pcm_avail_update(r.h);
        EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_DISCONNECTED);
        EXPECT_EQ(snd_pcm_wait(r.h, 100), -ENODEV);
        EXPECT_EQ(r.write(64), -ENODEV);
        // Recover handles only interruptions, underruns and suspends, and hands any other error
        // back.
        EXPECT_LT(snd_pcm_recover(r.h, -ENODEV, 1), 0);
        EXPECT_EQ(snd_pcm_prepare(r.h), -ENODEV);
        EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_DISCONNECTED);
    }
}

// While DIR/unplugged exists the card is gone: the open stream is disconnected, new PCM and
// control opens fail with -ENODEV. Once the file is removed the stream stays disconnected, and
// a new open plays.
TEST(SimcardFaults, UnpluggedCardIsGoneUntilPluggedBack) {
    for (auto access : both_access) {
        SCOPED_TRACE(snd_pcm_access_name(access));
        running_stream r("", access);
        r.start();
        r.card.trigger("unplugged");
        snd_pcm_avail_update(r.h);
        EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_DISCONNECTED);
        EXPECT_EQ(r.write(64), -ENODEV);
        EXPECT_EQ(snd_pcm_prepare(r.h), -ENODEV);
        // A second handle, because r.h is still open on the stream that was cut off.
        pcm again;
        EXPECT_EQ(again.open(r.card.device()), -ENODEV);
        snd_hctl_t *ctl = nullptr;
        EXPECT_EQ(snd_hctl_open(&ctl, r.card.device().c_str(), 0), -ENODEV);
        // The refused control open is not counted among the playback events, hence one entry.
        const auto refused = r.card.events("open_refused", "playback");
        ASSERT_EQ(refused.size(), 1u) << r.card.events_text();
        EXPECT_EQ(refused[0].num("error"), ENODEV);
        EXPECT_TRUE(r.card.trigger_pending("unplugged"));  // lasting, not consumed

        r.card.clear_trigger("unplugged");
        EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_DISCONNECTED);
        EXPECT_EQ(r.write(64), -ENODEV);
        ASSERT_EQ(snd_hctl_open(&ctl, r.card.device().c_str(), 0), 0);
        snd_hctl_close(ctl);
        // Closes the dead stream, so that start() can open the same handle object again.
        r.h.reset();
        // The recording is kept across opens, so the new stream is measured by what it adds: one
        // ring, 16384 bytes.
        const size_t recorded = r.card.recording().size();
        r.start();
        EXPECT_EQ(r.card.recording().size(),
                  recorded + r.s.period * r.s.periods * devtest::frame_bytes(r.s));
        EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_RUNNING);
        // Several calls failed on the old stream, but its disconnect was logged once, and the new
        // stream added none.
        EXPECT_EQ(r.card.events("disconnect", "playback").size(), 1u) << r.card.events_text();
    }
}

TEST(SimcardFaults, PollErrorFailsOneWait) {
    running_stream r("", SND_PCM_ACCESS_MMAP_INTERLEAVED);
    r.start();
    r.card.trigger("pollerr");
    // One wait uses the trigger up; the next succeeds with no recovery in between, as the stream
    // never stopped running.
    EXPECT_EQ(snd_pcm_wait(r.h, 1000), -EIO);
    EXPECT_EQ(snd_pcm_wait(r.h, 2000), 1);
    EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_RUNNING);
}

TEST(SimcardFaults, StallStopsTheClockUntilCleared) {
    running_stream r("", SND_PCM_ACCESS_MMAP_INTERLEAVED);
    r.start();
    ASSERT_EQ(snd_pcm_wait(r.h, 2000), 1);
    // Fills the free room again, so that the next wait can only end once the clock has played
    // more.
    ASSERT_GT(r.write(static_cast<size_t>(snd_pcm_avail_update(r.h))), 0);
    r.card.trigger("stall");
    // Lets the card notice the stall and takes the position at which the clock stands still.
    snd_pcm_sframes_t before = snd_pcm_avail_update(r.h);
    // At 48 kHz and speed 2 a period lasts about 11 ms, so with a moving clock 150 ms would be
    // ample for a wake-up.
    EXPECT_EQ(snd_pcm_wait(r.h, 150), 0);  // timed out: no period played
    EXPECT_EQ(snd_pcm_avail_update(r.h), before);
    EXPECT_EQ(snd_pcm_state(r.h), SND_PCM_STATE_RUNNING);
    r.card.clear_trigger("stall");
    // The card notices at the next call, as a waiter that timed out makes one.
    EXPECT_EQ(snd_pcm_avail_update(r.h), before);
    EXPECT_EQ(snd_pcm_wait(r.h, 2000), 1);
    EXPECT_GT(snd_pcm_avail_update(r.h), before);
}

TEST(SimcardFaults, PositionalFaultsFireAtTheirFrame) {
    // Each fault at frame 5000 of the stream: the ring holds 4096, so it fires in the
    // transfers after the first refill.
    struct {
        const char *settings;
        const char *event;
        int error;  // what the next transfer (or wait) reports
    } const cases[] = {
        {"xrun_at=5000", "xrun", -EPIPE},
        {"suspend_at=5000", "suspend", -ESTRPIPE},
        {"disconnect_at=5000", "disconnect", -ENODEV},
    };
    for (auto access : both_access) {
        for (auto c : cases) {
            SCOPED_TRACE(std::string(snd_pcm_access_name(access)) + " " + c.settings);
            running_stream r(c.settings, access);
            r.start();
            // start() has already written one ring.
            long written = 4096;
            int error = 0;
            // The limit of 9000 ends the loop if the fault never fires; error is then still 0 and
            // the check below fails.
            while (written < 9000 && error == 0) {
                // The fault may show first in the wait, in avail_update or in the transfer, so an
                // error from any of them is taken.
                int w = snd_pcm_wait(r.h, 2000);
                if (w < 0) {
                    error = w;
                    break;
                }
                snd_pcm_sframes_t avail = snd_pcm_avail_update(r.h);
                if (avail < 0) {
                    error = static_cast<int>(avail);
                    break;
                }
                // At most a period at a time, which bounds how far a write can run past the
                // fault's frame.
                long n = r.write(static_cast<size_t>(std::min<long>(avail, 1024)));
                if (n < 0)
                    error = static_cast<int>(n);
                else
                    written += n;
            }
            EXPECT_EQ(error, c.error);
            // A first refill of 1024 frames brings written to 5120, past frame 5000. Since a
            // transfer that begins below 5000 adds at most 1024, written stays under 6024 if the
            // next call reports the fault.
            EXPECT_GE(written, 5000);
            EXPECT_LT(written, 5000 + 1024 + 1);
            EXPECT_EQ(r.card.events(c.event).size(), 1u);
        }
    }
}

// short_at=300 cuts the transfer that crosses frame 300 there; a transfer that begins at the
// cut still gets a short count (its first frame): taking nothing would be a refused write, a
// different fault.
TEST(SimcardFaults, ShortAtCutsTheTransferAtThatFrame) {
    struct transfer {
        size_t frames;
        long accepted;
    };
    // Transfers run in order on one stream. In the second case 300 frames end exactly at the cut
    // and are taken whole, then 700 begin on it and only one is taken.
    const struct {
        const char *name;
        std::vector<transfer> transfers;
    } cases[] = {
        {"crossing the cut", {{1000, 300}}},
        {"starting at the cut", {{300, 300}, {700, 1}}},
    };
    for (const auto &c : cases) {
        for (auto access : both_access) {
            SCOPED_TRACE(std::string(c.name) + ", " + snd_pcm_access_name(access));
            simcard::card card("speed=2\nshort_at=300");
            pcm_setup s;
            s.access = access;
            pcm h;
            ASSERT_EQ(h.open(card.device()), 0);
            ASSERT_EQ(configure(h, s), 0);
            const unsigned fb = devtest::frame_bytes(s);
            auto data = devtest::pattern(1000 * fb, 13);
            long offset = 0;
            for (const transfer &t : c.transfers) {
                // Each transfer goes on at the first frame not yet taken; in the second case the
                // 700 frames start at byte 300 * 4 = 1200.
                EXPECT_EQ(devtest::write_frames(h, access, data.data() + offset * fb, t.frames, fb),
                          t.accepted);
                offset += t.accepted;
            }
            // The transfer that ends exactly at the cut is not logged as short, so both cases give
            // one event.
            EXPECT_EQ(card.events("short").size(), 1u);
            // Cuts the pattern to what was accepted, 300 or 301 frames, so a recorded byte from a
            // refused part would show.
            data.resize(static_cast<size_t>(offset) * fb);
            EXPECT_TRUE(card.recording() == data);
        }
    }
}

TEST(SimcardFaults, RefusedOpen) {
    // The error setting takes a name or a number; 16 is EBUSY on Linux. The last case uses a
    // trigger on a card with no settings.
    struct {
        const char *settings;
        const char *trigger;
        int error;
    } const cases[] = {{"open_error=ENODEV", nullptr, -ENODEV},
                       {"open_error=16", nullptr, -EBUSY},
                       {"", "refuse-open", -EBUSY}};
    for (auto c : cases) {
        SCOPED_TRACE(c.settings);
        simcard::card card(c.settings);
        if (c.trigger)
            card.trigger(c.trigger);
        pcm h;
        EXPECT_EQ(h.open(card.device()), c.error);
        // No stream came into being, yet the card logs the refusal.
        EXPECT_EQ(card.events("open_refused").size(), 1u);
    }
}

}  // namespace
