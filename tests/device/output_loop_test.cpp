// SPDX-License-Identifier: MIT
// The output loop, run in a forked child against the simulated card at a speed-up: what the
// card records and logs, and what the loop prints with -v. Every run is bounded; the player
// is a sacrificial child that the test kills to end the loop.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "support/loop_harness.h"
#include "support/messages.h"

namespace {

using namespace std::chrono_literals;
using loop_test::count_of;
using loop_test::line_body;
using loop_test::loop_runner;
using loop_test::loop_setup;

std::string msg(const char *label, int line, const std::string &text) {
    return line_body(label, "audio_thread_execute:" + std::to_string(line) + " " + text);
}

// The loop's messages for a failed commit or write and their recoveries.
size_t transfer_faults(const std::string &log) {
    size_t n = 0;
    for (int line : {1105, 1107, 1114, 1116})
        n += count_of(log, "audio_thread_execute:" + std::to_string(line) + " ");
    return n;
}

// Every case table here names its rows: test listings show the name, not the case's bytes.
template <class row>
requires requires(const row &r) {
    r.name;
}
void PrintTo(const row &r, std::ostream *os) {
    *os << r.name;
}

// Position of a needle in a text, npos when absent.
size_t at(const std::string &text, const std::string &needle) {
    return text.find(needle);
}

// Processor time (user and system) a process has used, in seconds, or -1.
double cpu_seconds(pid_t pid) {
    // utime and stime, fields 14 and 15 of /proc/<pid>/stat, after the command name.
    const std::string stat = loop_test::read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    unsigned long utime = 0, stime = 0;
    if (close == std::string::npos ||
        sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
               &utime, &stime) != 2)
        return -1.0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The monotonic clock in seconds, the clock of the card's event times.
double mono_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class OutputLoop : public ::testing::Test {
  protected:
    void SetUp() override { simcard::use_in_process(); }

    // Runs the loop until `until` holds (bounded), then kills the player and waits for the
    // loop to notice. Returns the loop's exit status.
    int run(const loop_setup &setup, const std::function<bool()> &until,
            std::chrono::milliseconds limit = 10s) {
        runner_.start(setup);
        reached_ = runner_.wait_until(until, limit);
        runner_.kill_player();
        return runner_.finish(10s);
    }

    size_t recorded_bytes() const { return loop_test::recorded_bytes(card_); }

    simcard::card card_{"speed=4"};
    // Shared with the forked loop.
    test_support::decode_region region_{{.across_fork = true}};
    loop_runner runner_{region_, card_.path("loop.log")};
    bool reached_ = false;
};

std::vector<simcard::event> playback(const simcard::card &c, const char *name) {
    return c.events(name, "playback");
}

// Silence periods through either access type; the ring is filled before the start, and the
// loop ends when the player is gone.
struct access_case {
    const char *name;
    const char *card;
    const char *access;
};

const access_case access_cases[] = {
    {"Mmap", "speed=4", "MMAP_INTERLEAVED"},
    {"ReadWrite", "speed=4\naccess=rw", "RW_INTERLEAVED"},
};

class OutputLoopAccess : public OutputLoop, public ::testing::WithParamInterface<access_case> {};

TEST_P(OutputLoopAccess, PlaysSilencePeriodsAndEndsWhenThePlayerDies) {
    const access_case &c = GetParam();
    card_.configure(c.card);
    loop_setup setup;
    setup.playback_device = card_.device();
    const int rc = run(setup, [&] { return recorded_bytes() >= 40000; });
    EXPECT_TRUE(reached_) << runner_.log();
    EXPECT_EQ(rc, loop_runner::RETURNED) << runner_.log();

    const auto hw = playback(card_, "hw_params");
    ASSERT_EQ(hw.size(), 1u) << card_.events_text();
    EXPECT_EQ(hw[0].str("access"), c.access);
    const long long period = hw[0].num("period_size");
    const long long buffer = hw[0].num("buffer_size");

    const auto rec = card_.recording();
    EXPECT_EQ(rec.size() % (period * 4), 0u);
    EXPECT_EQ(std::vector<unsigned char>(rec.size(), 0), rec);

    // Started once, by the loop, when less than a period of room was left: with either
    // access the ring is full before the stream starts.
    const auto starts = playback(card_, "start");
    ASSERT_EQ(starts.size(), 1u) << card_.events_text();
    EXPECT_GT(starts[0].num("appl"), buffer - period);
    EXPECT_TRUE(playback(card_, "xrun").empty()) << card_.events_text();

    const std::string log = runner_.log();
    const size_t entry = at(log, line_body("DEBUG", test_support::message_where(msg::loop_entered) +
                                                        " audio_thread_execute"));
    const size_t dead = at(log, msg("ERROR", 929, "exit, parent is dead"));
    const size_t exited = at(log, msg("ERROR", 1133, "Audio thread exited"));
    EXPECT_NE(entry, std::string::npos) << log;
    EXPECT_NE(dead, std::string::npos) << log;
    EXPECT_NE(exited, std::string::npos) << log;
    EXPECT_LT(entry, dead);
    EXPECT_LT(dead, exited);
    EXPECT_EQ(count_of(log, "WARN"), 0u) << log;
    EXPECT_EQ(count_of(log, test_support::message_where(msg::start_failed)), 0u) << log;
}

// A capture period of 1,024 frames into a playback ring of 3,000: the third period starts at
// ring offset 2,048 and goes out as 952 + 72 frames. The period's capture frames are read once
// and shared out among its passes, so the output is the capture signal without a gap.
TEST_F(OutputLoop, LoopbackPeriodSplitsAtTheRingEnd) {
    constexpr uint32_t ring = 3000, period = 1024;
    card_.configure(
        "speed=2\nperiods_min=3\nperiods_max=3\nperiod_bytes_min=4000\nperiod_bytes_max=4000");
    decode_record *d = region_.record();
    d->decode_state = DECODE_LOOPBACK;
    d->capture_lgain = FIXED_ONE;
    d->capture_rgain = FIXED_ONE;
    loop_setup setup;
    setup.playback_device = card_.device();
    // A deep capture ring, so that a busy machine does not make it overrun.
    setup.capture_device =
        card_.device("period_bytes_min=4096;period_bytes_max=4096;periods_min=8;periods_max=8");
    setup.period_count = 3;
    const size_t want = 12 * period * 4;
    const int rc = run(setup, [&] { return recorded_bytes() >= want; });
    EXPECT_TRUE(reached_) << runner_.log() << card_.events_text();
    EXPECT_EQ(rc, loop_runner::RETURNED);

    const auto hw = playback(card_, "hw_params");
    const auto cap_hw = card_.events("hw_params", "capture");
    ASSERT_EQ(hw.size(), 1u) << card_.events_text();
    ASSERT_EQ(cap_hw.size(), 1u) << card_.events_text();
    ASSERT_EQ(hw[0].num("buffer_size"), ring);
    ASSERT_EQ(cap_hw[0].num("period_size"), period);
    EXPECT_EQ(hw[0].str("access"), "MMAP_INTERLEAVED");
    EXPECT_EQ(hw[0].num("rate"), 44100);

    // The expected stream: the passes of each period in order, each taking the next capture
    // frames.
    std::vector<unsigned char> expected;
    uint64_t captured = 0;
    uint32_t offset = 0;
    std::vector<uint32_t> passes;
    while (expected.size() < want) {
        uint32_t remaining = period;
        while (remaining > 0) {
            const uint32_t frames = std::min(remaining, ring - offset);
            const auto bytes = simcard::capture_bytes(SND_PCM_FORMAT_S16_LE, captured, frames);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            captured += frames;
            passes.push_back(frames);
            offset = (offset + frames) % ring;
            remaining -= frames;
        }
    }
    ASSERT_EQ(passes[2], 952u);
    ASSERT_EQ(passes[3], 72u);
    auto rec = card_.recording();
    ASSERT_GE(rec.size(), want);
    rec.resize(want);
    expected.resize(want);
    EXPECT_TRUE(rec == expected) << "the recording differs from the passes' capture frames";
    EXPECT_EQ(count_of(runner_.log(), "WARN"), 0u) << runner_.log();
    EXPECT_EQ(count_of(runner_.log(), "snd_pcm_start"), 0u) << runner_.log();
}

// Loopback needs 16-bit samples: with a 24-bit format the capture PCM is declined once per
// open, and the loop plays on without reopening every period.
TEST_F(OutputLoop, LoopbackDeclinedFor24BitOutput) {
    region_.record()->decode_state = DECODE_LOOPBACK;
    loop_setup setup;
    setup.playback_device = card_.device();
    setup.capture_device = card_.device();
    setup.format = SND_PCM_FORMAT_S24_LE;
    const int rc = run(setup, [&] { return recorded_bytes() >= 80000; });
    EXPECT_TRUE(reached_) << runner_.log();
    EXPECT_EQ(rc, loop_runner::RETURNED)
        << runner_.log().substr(0, 3000) << card_.events_text().substr(0, 3000);
    EXPECT_TRUE(card_.events("open", "capture").empty()) << card_.events_text();
    EXPECT_EQ(playback(card_, "hw_params").size(), 1u) << card_.events_text();
    EXPECT_EQ(count_of(runner_.log(), msg("ERROR", 905, "Capture loopback needs 16-bit samples")),
              1u)
        << runner_.log();
    EXPECT_EQ(region_.record()->set_sample_rate, 44100u);
}

INSTANTIATE_TEST_SUITE_P(Access, OutputLoopAccess, ::testing::ValuesIn(access_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Faults the card injects while the loop plays: each is reported with its message, recovered
// from, and playback goes on (the recording keeps growing and the stream is started again).
struct fault_case {
    const char *name;
    const char *card;
    const char *trigger;
    std::vector<std::string> expected;  // log lines after the time stamp, each exactly once
    std::vector<std::string> any_of;    // of these, exactly one line in all
    bool restarts;                      // a new start follows
};

const std::vector<std::string> underrun_seen = {
    // Whichever device call meets the xrun first reports it: the state check, the wait that
    // the card's poll wakes, or the transfer.
    msg("WARN", 942, "underrun!!! (at least "),
    msg("WARN", 957, "xrun (avail_update)"),
    msg("WARN", 988, "xrun (snd_pcm_wait)"),
    msg("WARN", 1015, "xrun (snd_pcm_mmap_begin)"),
    msg("WARN", 1105, "xrun (snd_pcm_mmap_commit) err=-32"),
    msg("WARN", 1114, "xrun (snd_pcm_writei) err=-32"),
};

const fault_case fault_cases[] = {
    {"XrunMmap", "speed=4", "xrun", {}, underrun_seen, true},
    {"XrunReadWrite", "speed=4\naccess=rw", "xrun", {}, underrun_seen, true},
    {"SuspendResumed", "speed=4", "suspend", {}, {}, false},
    // A card that cannot resume leaves the stream prepared; it is started again.
    {"SuspendNotResumed", "speed=4\nresume=0", "suspend", {}, {}, true},
    // A short count is no error: the rest is handed over at once, nothing is reported and the
    // stream keeps running.
    {"ShortWriteReadWrite", "speed=4\naccess=rw", "short", {}, {}, false},
    {"ShortWriteMmap", "speed=4", "short", {}, {}, false},
    // ALSA cannot recover an I/O error; the stream itself runs on, so it is not started again.
    {"PollError",
     "speed=4",
     "pollerr",
     {msg("WARN", 988, "xrun (snd_pcm_wait)"), msg("ERROR", 990, "PCM wait failed: ")},
     {},
     false},
};

class OutputLoopFault : public OutputLoop, public ::testing::WithParamInterface<fault_case> {};

TEST_P(OutputLoopFault, IsReportedRecoveredAndPlaybackGoesOn) {
    const fault_case &c = GetParam();
    card_.configure(c.card);
    loop_setup setup;
    setup.playback_device = card_.device();
    size_t at_fault = 0;
    bool triggered = false;
    const int rc = run(setup, [&] {
        if (!triggered && !playback(card_, "start").empty() && recorded_bytes() > 20000) {
            at_fault = recorded_bytes();
            card_.trigger(c.trigger);
            triggered = true;
        }
        return triggered && !card_.trigger_pending(c.trigger) &&
               recorded_bytes() > at_fault + 60000;
    });
    EXPECT_TRUE(reached_) << runner_.log() << card_.events_text();
    EXPECT_EQ(rc, loop_runner::RETURNED);
    const std::string log = runner_.log();
    for (const auto &line : c.expected)
        EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
    if (!c.any_of.empty()) {
        size_t seen = 0;
        for (const auto &line : c.any_of)
            seen += count_of(log, line);
        EXPECT_EQ(seen, 1u) << log;
    }
    // No other recovery failed.
    size_t expected_errors = 0;
    for (const auto &line : c.expected)
        expected_errors += line.rfind("ERROR", 0) == 0 ? 1 : 0;
    EXPECT_EQ(count_of(log, "ERROR  audio_thread_execute:"), expected_errors + 2) << log;
    EXPECT_EQ(playback(card_, "start").size(), c.restarts ? 2u : 1u) << card_.events_text();
    EXPECT_EQ(playback(card_, "hw_params").size(), 1u);
    // A short transfer is no fault at all.
    if (strcmp(c.trigger, "short") == 0) {
        EXPECT_EQ(transfer_faults(log), 0u) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, OutputLoopFault, ::testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A new requested rate is acted on after the period: drain, close, reopen at the new rate,
// and start again once the new ring is full. With write access the period buffer grows.
class OutputLoopRate : public OutputLoop, public ::testing::WithParamInterface<access_case> {};

TEST_P(OutputLoopRate, RateChangeReopensTheDevice) {
    const access_case &c = GetParam();
    card_.configure(c.card);
    loop_setup setup;
    setup.playback_device = card_.device();
    decode_record *d = region_.record();
    bool asked = false;
    const int rc = run(setup, [&] {
        if (!asked && !playback(card_, "start").empty()) {
            fifo_lock(&d->fifo);
            d->set_sample_rate = 96000;
            fifo_unlock(&d->fifo);
            asked = true;
        }
        if (!asked || playback(card_, "start").size() < 2)
            return false;
        const auto hw = playback(card_, "hw_params");
        return hw.size() >= 2 &&
               recorded_bytes() >= static_cast<size_t>(hw[1].num("offset")) + 100000;
    });
    EXPECT_TRUE(reached_) << runner_.log() << card_.events_text();
    EXPECT_EQ(rc, loop_runner::RETURNED);

    std::vector<std::string> names;
    for (const auto &e : card_.events())
        if (e.str("stream") == "playback")
            names.push_back(e.name == "hw_params" ? e.name + "@" + e.str("rate") : e.name);
    const auto hw = playback(card_, "hw_params");
    ASSERT_EQ(hw.size(), 2u) << card_.events_text();
    EXPECT_EQ(hw[0].num("rate"), 44100);
    EXPECT_EQ(hw[1].num("rate"), 96000);
    EXPECT_EQ(hw[1].str("access"), c.access);
    EXPECT_GT(hw[1].num("period_size"), hw[0].num("period_size"));
    // The running stream is drained and closed before the device opens at the new rate.
    const auto start = std::find(names.begin(), names.end(), "start");
    const auto drain = std::find(start, names.end(), "drain");
    const auto close = std::find(drain, names.end(), "close");
    const auto reopened = std::find(close, names.end(), "hw_params@96000");
    EXPECT_NE(reopened, names.end()) << card_.events_text();

    const auto seg = card_.recording_segment(1);
    EXPECT_EQ(seg.size() % (hw[1].num("period_size") * 4), 0u);
    EXPECT_EQ(std::vector<unsigned char>(seg.size(), 0), seg);
    const auto starts = playback(card_, "start");
    ASSERT_EQ(starts.size(), 2u) << card_.events_text();
    EXPECT_GT(starts[1].num("appl"), hw[1].num("buffer_size") - hw[1].num("period_size"));
    EXPECT_EQ(count_of(runner_.log(), "WARN"), 0u) << runner_.log();
}

INSTANTIATE_TEST_SUITE_P(Access, OutputLoopRate, ::testing::ValuesIn(access_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Frames of an S24_LE recording of test noise alone that differ from the noise the loop
// makes: ((rand() % 256) - 127) * 32,768 in the left words, frame after frame from the
// process's first rand value, silent right words. A lost frame shifts all that follow.
size_t noise_mismatches(const std::vector<unsigned char> &rec) {
    srand(1);
    size_t mismatches = 0;
    for (size_t i = 0; i + 8 <= rec.size(); i += 8) {
        int32_t left, right;
        memcpy(&left, &rec[i], 4);
        memcpy(&right, &rec[i + 4], 4);
        const int32_t expected = ((rand() % 256) - 127) * 32768;
        if (left != expected || right != 0)
            ++mismatches;
    }
    return mismatches;
}

// A decode FIFO whose lock cannot be had (the player has overwritten its mutex, which the
// library then refuses): every pass is silence, and neither the FIFO nor the fields that the
// fill reports into are touched.
TEST_F(OutputLoop, DecodeLockNotObtainedPlaysSilenceAndTouchesNothing) {
    decode_record *d = region_.record();
    uint8_t *storage = reinterpret_cast<uint8_t *>(d) + DECODE_FIFO_OFFSET;
    const int32_t loud = 0x40000000;
    for (uint32_t i = 0; i < 2 * 44100; ++i)
        memcpy(storage + 4 * i, &loud, 4);
    d->fifo.wptr = 44100 * 8;  // a second of audio, playing
    d->decode_state = DECODE_RUNNING;
    d->lgain = d->rgain = 0x10000;
    memset(static_cast<void *>(&d->fifo.mutex), 0xFF, sizeof d->fifo.mutex);

    loop_setup setup;
    setup.playback_device = card_.device();
    const int rc = run(setup, [&] { return recorded_bytes() >= 40000; });
    EXPECT_TRUE(reached_) << runner_.log();
    EXPECT_EQ(rc, loop_runner::RETURNED) << runner_.log();
    const auto rec = card_.recording();
    EXPECT_EQ(std::vector<unsigned char>(rec.size(), 0), rec);
    EXPECT_EQ(d->fifo.rptr, 0u);
    EXPECT_EQ(d->fifo.wptr, 44100u * 8);
    EXPECT_EQ(d->fifo.lock, 0);
    EXPECT_EQ(d->elapsed_samples, 0);
    EXPECT_EQ(d->played_samples, 0u);
    EXPECT_EQ(d->played_timestamp, 0);
    EXPECT_EQ(d->decode_state, DECODE_RUNNING);
}

loop_setup noise_setup(const simcard::card &card) {
    loop_setup setup;
    setup.playback_device = card.device();
    setup.flags = FLAG_STREAM_NOISE;
    setup.format = SND_PCM_FORMAT_S24_LE;
    return setup;
}

// Test noise with nothing else: on the left words only.
TEST_F(OutputLoop, NoiseOnS24LEIsOnTheLeftWordsOnly) {
    const size_t want = 40000 * 8;
    const int rc = run(noise_setup(card_), [&] { return recorded_bytes() >= want; });
    EXPECT_TRUE(reached_);
    EXPECT_EQ(rc, loop_runner::RETURNED);
    ASSERT_EQ(playback(card_, "hw_params").at(0).str("format"), "S24_LE");
    const auto rec = card_.recording();
    ASSERT_GE(rec.size(), want);
    EXPECT_EQ(noise_mismatches(rec), 0u);
}

// A transfer that the card cuts short at frame 30,000 (mid-period): the rest of the pass is
// handed over again, so the recorded noise runs on without a lost frame, and nothing is
// reported as a fault.
class OutputLoopShort : public OutputLoop, public ::testing::WithParamInterface<access_case> {};

TEST_P(OutputLoopShort, TransferTakenInPartsLosesNoFrame) {
    const access_case &c = GetParam();
    card_.configure(std::string(c.card) + "\nshort_at=30000");
    const size_t want = 80000 * 8;
    const int rc = run(noise_setup(card_), [&] { return recorded_bytes() >= want; });
    EXPECT_TRUE(reached_) << runner_.log();
    EXPECT_EQ(rc, loop_runner::RETURNED);
    const auto hw = playback(card_, "hw_params");
    ASSERT_EQ(hw.size(), 1u) << card_.events_text();
    EXPECT_EQ(hw[0].str("access"), c.access);
    const auto shorts = playback(card_, "short");
    ASSERT_EQ(shorts.size(), 1u) << card_.events_text();
    EXPECT_LT(shorts[0].num("accepted"), shorts[0].num("requested"));
    const auto rec = card_.recording();
    ASSERT_GE(rec.size(), want);
    EXPECT_EQ(noise_mismatches(rec), 0u);
    const std::string log = runner_.log();
    EXPECT_EQ(transfer_faults(log), 0u) << log;
    EXPECT_EQ(count_of(log, "ERROR  audio_thread_execute:"), 2u) << log;  // the two at exit
    EXPECT_EQ(playback(card_, "start").size(), 1u) << card_.events_text();
}

INSTANTIATE_TEST_SUITE_P(Access, OutputLoopShort, ::testing::ValuesIn(access_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The player's death is noticed by elapsed time, whatever the devices do: within 1.5 s of the
// death (of the continuation, for a loop stopped meanwhile), at 44,100 Hz as at 192,000 Hz,
// with the playback stalled (every wait lasts its timeout), unplugged, refusing to start, or
// with a capture on its own card stalled and its waits failing.
struct liveness_case {
    const char *name;
    const char *card;                            // the playback card's settings
    std::vector<const char *> triggers;          // fired on the playback card once it plays
    std::vector<const char *> capture_triggers;  // with a capture card: fired on it
    bool capture;                                // loopback, the capture on its own card
    bool stopped;  // the loop is stopped while the player dies, and continued 1.5 s later
};

const liveness_case liveness_cases[] = {
    {"Stalled", "speed=4", {"stall"}, {}, false, false},
    {"StalledAt192000Hz", "speed=1\nrates=192000", {"stall"}, {}, false, false},
    {"Unplugged", "speed=4", {"unplugged"}, {}, false, false},
    {"StartsRefused", "speed=4", {"refuse-start", "xrun"}, {}, false, false},
    {"StoppedAndContinuedWhileStalled", "speed=4", {"stall"}, {}, false, true},
    {"CaptureStalledItsWaitFailing", "speed=2", {}, {"stall", "pollerr"}, true, false},
};

class OutputLoopLiveness : public OutputLoop,
                           public ::testing::WithParamInterface<liveness_case> {};

TEST_P(OutputLoopLiveness, DeadPlayerEndsTheLoopWithinASecondAndAHalf) {
    const liveness_case &c = GetParam();
    card_.configure(c.card);
    simcard::card capture_card("speed=2\nperiods_min=8\nperiods_max=8");
    loop_setup setup;
    setup.playback_device = card_.device();
    if (c.capture) {
        decode_record *d = region_.record();
        d->decode_state = DECODE_LOOPBACK;
        d->capture_lgain = FIXED_ONE;
        d->capture_rgain = FIXED_ONE;
        setup.capture_device = capture_card.device();
    }
    runner_.start(setup);
    ASSERT_TRUE(runner_.wait_until(
        [&] { return !playback(card_, "start").empty() && recorded_bytes() > 20000; }, 10s))
        << runner_.log() << card_.events_text();
    for (const char *t : c.triggers)
        card_.trigger(t);
    for (const char *t : c.capture_triggers)
        capture_card.trigger(t);
    // Well into the trouble: waits timing out, starts refused, reopens failing.
    runner_.wait_until([] { return false; }, 700ms);
    if (c.stopped) {
        kill(runner_.loop_pid(), SIGSTOP);
        runner_.kill_player();
        runner_.wait_until([] { return false; }, 1500ms);
    }
    const auto since = std::chrono::steady_clock::now();
    if (c.stopped)
        kill(runner_.loop_pid(), SIGCONT);
    else
        runner_.kill_player();
    const int rc = runner_.finish(5s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    printf("loop ended %.3f s after the player%s\n", seconds, c.stopped ? " (continued)" : "");
    ASSERT_EQ(rc, loop_runner::RETURNED) << "still running " << seconds << " s after\n"
                                         << runner_.log().substr(0, 4000);
    EXPECT_LT(seconds, 1.5);
    const std::string log = runner_.log();
    EXPECT_EQ(count_of(log, msg("ERROR", 929, "exit, parent is dead")), 1u) << log;
    EXPECT_EQ(count_of(log, msg("ERROR", 1133, "Audio thread exited")), 1u) << log;
    EXPECT_LT(at(log, msg("ERROR", 929, "exit")), at(log, msg("ERROR", 1133, "Audio")));
}

INSTANTIATE_TEST_SUITE_P(Devices, OutputLoopLiveness, ::testing::ValuesIn(liveness_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A card whose clock stops for a while: the waits time out, nothing is reported, the ring is
// not written past its room, and once the clock runs again the same stream plays on.
TEST_F(OutputLoop, StalledClockIsWaitedOutQuietly) {
    loop_setup setup;
    setup.playback_device = card_.device();
    size_t at_release = 0;
    bool stalled = false, released = false;
    std::chrono::steady_clock::time_point since;
    const int rc = run(setup, [&] {
        const size_t now = recorded_bytes();
        if (!stalled && !playback(card_, "start").empty() && now > 20000) {
            card_.trigger("stall");
            stalled = true;
            since = std::chrono::steady_clock::now();
        } else if (stalled && !released && std::chrono::steady_clock::now() - since > 1200ms) {
            at_release = now;
            card_.clear_trigger("stall");
            released = true;
        }
        return released && now > at_release + 60000;
    });
    EXPECT_TRUE(reached_) << runner_.log() << card_.events_text();
    EXPECT_EQ(rc, loop_runner::RETURNED);
    const auto hw = playback(card_, "hw_params");
    ASSERT_EQ(hw.size(), 1u);
    const auto stall = playback(card_, "stall");
    const auto unstall = playback(card_, "unstall");
    ASSERT_EQ(stall.size(), 1u) << card_.events_text();
    ASSERT_EQ(unstall.size(), 1u) << card_.events_text();
    // The pointer stood still, and the loop wrote no more than the room it left.
    EXPECT_EQ(unstall[0].num("hw"), stall[0].num("hw")) << card_.events_text();
    EXPECT_LE(unstall[0].num("appl"), stall[0].num("hw") + hw[0].num("buffer_size"))
        << card_.events_text();
    const std::string log = runner_.log();
    EXPECT_EQ(count_of(log, "WARN   audio_thread_execute:"), 0u) << log;
    EXPECT_EQ(count_of(log, "ERROR  audio_thread_execute:"), 2u) << log;  // the two at exit
    EXPECT_EQ(playback(card_, "start").size(), 1u) << card_.events_text();
}

// The loop held up (stopped by a signal) for three rings' time while the card plays on by itself:
// the loop moves up to the card's pointer instead of writing behind it, so every frame of the
// noise is heard, after a silent gap as long as the stop (the card records the silence it
// played).
class OutputLoopHeldUp : public OutputLoop, public ::testing::WithParamInterface<access_case> {};

TEST_P(OutputLoopHeldUp, ResumesWhereItStoppedAfterASilentGap) {
    const access_case &c = GetParam();
    card_.configure(std::string(c.card) + "\nrecord=heard");
    constexpr int stop_ms = 300;  // 1.2 s of audio at speed 4; the ring holds 0.4 s
    bool stopped = false;
    size_t after_stop = 0;
    // Decoded playback (with nothing to play) for its software parameters: the stream runs on
    // through an underrun.
    loop_setup setup = noise_setup(card_);
    setup.flags = FLAG_STREAM_PLAYBACK | FLAG_STREAM_NOISE;
    setup.buffer_time = 400000;  // 0.1 s of wall time: an emulated loop keeps up by itself
    const int rc = run(setup, [&] {
        if (!stopped && !playback(card_, "start").empty() && recorded_bytes() > 20000 * 8) {
            kill(runner_.loop_pid(), SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms));
            kill(runner_.loop_pid(), SIGCONT);
            stopped = true;
            after_stop = recorded_bytes();
        }
        return stopped && recorded_bytes() > after_stop + 40000 * 8;
    });
    EXPECT_TRUE(reached_) << runner_.log() << card_.events_text();
    EXPECT_EQ(rc, loop_runner::RETURNED);
    EXPECT_EQ(playback(card_, "hw_params").at(0).str("access"), c.access);
    EXPECT_TRUE(playback(card_, "late").empty()) << card_.events_text();
    EXPECT_GE(count_of(runner_.log(), msg("WARN", 963, "late by ")), 1u) << runner_.log();
    EXPECT_EQ(playback(card_, "start").size(), 1u) << card_.events_text();

    // The recording is the noise with a run of silent frames let in: without its silent
    // frames, it is the noise without its own silent frames, in order, none lost.
    const auto rec = card_.recording();
    std::vector<unsigned char> heard, expected;
    size_t longest = 0, run_length = 0;
    for (size_t i = 0; i + 8 <= rec.size(); i += 8) {
        const bool silent =
            std::all_of(&rec[i], &rec[i + 8], [](unsigned char b) { return b == 0; });
        run_length = silent ? run_length + 1 : 0;
        longest = std::max(longest, run_length);
        if (!silent)
            heard.insert(heard.end(), &rec[i], &rec[i + 8]);
    }
    srand(1);
    while (expected.size() < heard.size()) {
        const int32_t left = ((rand() % 256) - 127) * 32768;
        if (left == 0)
            continue;
        unsigned char frame[8] = {};
        memcpy(frame, &left, 4);
        expected.insert(expected.end(), frame, frame + 8);
    }
    EXPECT_TRUE(heard == expected) << "frames lost or out of order";
    EXPECT_GE(longest, static_cast<size_t>(44100 * 4 * stop_ms / 1000 / 2));
}

// A log that is slow to take a message (a system log that writes to a slow console, a full
// pipe) holds the loop up while it logs. A loop held up and then slowed down by the message
// about being late still writes nothing behind the pointer: the catch-up's margin is measured
// at the move, and the message waits until the period is handed over. Here the log is a pipe
// that the test fills while the loop is stopped, so that the message blocks until the test
// empties the pipe, well over the catch-up's margin (half a ring) later.
TEST_P(OutputLoopHeldUp, WritesNothingBehindThePointerWhileItsLogIsSlow) {
    const access_case &c = GetParam();
    card_.configure(c.card);
    int log_pipe[2];
    ASSERT_EQ(pipe(log_pipe), 0);
    fcntl(log_pipe[0], F_SETFL, O_NONBLOCK);  // the test's end only
    const int capacity = fcntl(log_pipe[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    loop_setup setup = noise_setup(card_);
    setup.flags = FLAG_STREAM_PLAYBACK | FLAG_STREAM_NOISE;
    setup.buffer_time = 400000;  // 0.1 s of wall time at speed 4
    setup.in_child = [&] {
        dup2(log_pipe[1], STDOUT_FILENO);
        close(log_pipe[0]);
    };
    std::string logged;
    const auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(log_pipe[0], buf, sizeof buf)) > 0)
            logged.append(buf, static_cast<size_t>(n));
    };
    bool stopped = false;
    size_t after_stop = 0;
    const int rc = run(setup, [&] {
        drain();
        if (!stopped && !playback(card_, "start").empty() && recorded_bytes() > 20000 * 8) {
            kill(runner_.loop_pid(), SIGSTOP);
            std::this_thread::sleep_for(10ms);
            drain();
            const std::string filler(static_cast<size_t>(capacity), '.');
            EXPECT_EQ(write(log_pipe[1], filler.data(), filler.size()), capacity);
            std::this_thread::sleep_for(290ms);
            kill(runner_.loop_pid(), SIGCONT);
            stopped = true;
            after_stop = recorded_bytes();
            // The loop is late now and says so, into the full pipe, which is emptied only
            // 150 ms (0.6 s of audio, a ring and a half) later.
            std::this_thread::sleep_for(150ms);
        }
        return stopped && recorded_bytes() > after_stop + 40000 * 8;
    });
    drain();
    EXPECT_TRUE(reached_) << logged << card_.events_text();
    EXPECT_EQ(rc, loop_runner::RETURNED);
    EXPECT_GE(count_of(logged, msg("WARN", 963, "late by ")), 1u) << logged;
    EXPECT_TRUE(playback(card_, "late").empty()) << card_.events_text();
    close(log_pipe[0]);
    close(log_pipe[1]);
}

INSTANTIATE_TEST_SUITE_P(Access, OutputLoopHeldUp, ::testing::ValuesIn(access_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A card that refuses to start: every failed start is reported and tried again, paced, on the
// next cycle that finds the ring full; once the card starts, the stream plays.
TEST_F(OutputLoop, FailedStartIsTriedAgainUntilItStarts) {
    card_.trigger("refuse-start");
    loop_setup setup;
    setup.playback_device = card_.device();
    runner_.start(setup);
    const std::string refused = msg("ERROR", 977, "snd_pcm_start error: ");
    ASSERT_TRUE(runner_.wait_until([&] { return count_of(runner_.log(), refused) >= 2; }, 10s))
        << runner_.log() << card_.events_text();
    const auto t0 = std::chrono::steady_clock::now();
    const size_t before = count_of(runner_.log(), refused);
    runner_.wait_until([] { return false; }, 500ms);
    const size_t after = count_of(runner_.log(), refused);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double per_second = static_cast<double>(after - before) / seconds;
    printf("refused starts: %.0f per second\n", per_second);
    EXPECT_GT(after, before);
    EXPECT_LT(per_second, 1000.0);
    EXPECT_TRUE(playback(card_, "start").empty()) << card_.events_text();

    card_.clear_trigger("refuse-start");
    size_t at_start = 0;
    ASSERT_TRUE(runner_.wait_until(
        [&] {
            if (at_start == 0 && !playback(card_, "start").empty())
                at_start = recorded_bytes() + 1;
            return at_start != 0 && recorded_bytes() > at_start + 60000;
        },
        10s))
        << runner_.log() << card_.events_text();
    runner_.kill_player();
    EXPECT_EQ(runner_.finish(10s), loop_runner::RETURNED) << runner_.log();
    EXPECT_EQ(playback(card_, "start").size(), 1u) << card_.events_text();
    EXPECT_EQ(count_of(runner_.log(), "WARN"), 0u) << runner_.log();
}

// Loopback with a capture period twice the playback's: the loop's period is the capture's,
// and the wait must sleep until the playback ring has room for all of it rather than return
// at once for every playback period. At real speed a loop that waits properly uses a small
// part of a processor; one that spins in its wait uses about half.
TEST_F(OutputLoop, LoopbackWithALongerCapturePeriodSleepsInItsWait) {
    card_.configure("speed=1");
    decode_record *d = region_.record();
    d->decode_state = DECODE_LOOPBACK;
    d->capture_lgain = FIXED_ONE;
    d->capture_rgain = FIXED_ONE;
    loop_setup setup;
    setup.playback_device = card_.device("period_bytes_min=4096;period_bytes_max=4096");
    setup.capture_device =
        card_.device("period_bytes_min=8192;period_bytes_max=8192;periods_min=8;periods_max=8");
    runner_.start(setup);
    ASSERT_TRUE(runner_.wait_until([&] { return !playback(card_, "start").empty(); }, 10s))
        << runner_.log() << card_.events_text();
    const auto cpu_s = [&] { return cpu_seconds(runner_.loop_pid()); };
    const double cpu0 = cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    runner_.wait_until([] { return false; }, 1500ms);
    const double cpu = cpu_s() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    runner_.kill_player();
    EXPECT_EQ(runner_.finish(10s), loop_runner::RETURNED) << runner_.log();
    ASSERT_GE(cpu0, 0.0);
    printf("loop processor time: %.3f s in %.3f s\n", cpu, wall);
    const auto hw = playback(card_, "hw_params");
    const auto cap_hw = card_.events("hw_params", "capture");
    ASSERT_EQ(hw.size(), 1u) << card_.events_text();
    ASSERT_EQ(cap_hw.size(), 1u) << card_.events_text();
    ASSERT_EQ(cap_hw[0].num("period_size"), 2 * hw[0].num("period_size"));
    EXPECT_LT(cpu, 0.25 * wall);
    // And it played on: periods kept coming.
    EXPECT_GT(recorded_bytes(), static_cast<size_t>(44100 * 4));
}

const std::string device_lost =
    msg("ERROR", 1140, "Playback device lost: No such device, reopening it every second");
const std::string device_back = msg("INFO", 1144, "Playback device back, playing at 44100 Hz");

// Starts the loop, lets it play, unplugs the card and waits until the loop reports the loss.
// Returns the monotonic time of the unplugging, or a negative value when a step timed out.
double play_then_unplug(loop_runner &runner, simcard::card &card) {
    if (!runner.wait_until([&] { return loop_test::recorded_bytes(card) > 20000; }, 10s))
        return -1;
    const double unplugged = mono_s();
    card.trigger("unplugged");
    if (!runner.wait_until([&] { return count_of(runner.log(), device_lost) > 0; }, 10s))
        return -1;
    return unplugged;
}

// A card unplugged while the loop plays: the loop reports the loss once, closes the device
// and tries to open it again about once a second, quietly and without spinning; the card
// plugged back in plays again within about a second, and the return is reported once.
TEST_F(OutputLoop, UnpluggedDeviceIsReopenedAboutOnceASecondUntilItIsBack) {
    loop_setup setup;
    setup.playback_device = card_.device();
    runner_.start(setup);
    ASSERT_GT(play_then_unplug(runner_, card_), 0) << runner_.log() << card_.events_text();
    const double cpu0 = cpu_seconds(runner_.loop_pid());
    const double wall0 = mono_s();
    runner_.wait_until([] { return false; }, 3500ms);
    const double cpu = cpu_seconds(runner_.loop_pid()) - cpu0;
    const double wall = mono_s() - wall0;
    const double replugged = mono_s();
    card_.clear_trigger("unplugged");
    size_t at_return = 0;
    const bool played = runner_.wait_until(
        [&] {
            if (at_return == 0 && playback(card_, "start").size() >= 2)
                at_return = recorded_bytes() + 1;
            return at_return != 0 && recorded_bytes() > at_return + 40000;
        },
        10s);
    runner_.kill_player();
    EXPECT_EQ(runner_.finish(10s), loop_runner::RETURNED) << runner_.log();
    ASSERT_TRUE(played) << runner_.log() << card_.events_text();
    ASSERT_GE(cpu0, 0.0);
    printf("loop processor time while the card was unplugged: %.3f s in %.3f s\n", cpu, wall);
    EXPECT_LT(cpu, 0.05 * wall);

    // Each attempt opens the way the first open did (memory-mapped access first, then
    // read/write access), so the card refuses two opens an attempt; the attempts come about
    // a second apart.
    const auto refused = playback(card_, "open_refused");
    ASSERT_GE(refused.size(), 6u) << card_.events_text();
    EXPECT_EQ(refused.size() % 2, 0u) << card_.events_text();
    for (size_t i = 2; i < refused.size(); i += 2) {
        const double gap = refused[i].time - refused[i - 2].time;
        EXPECT_GT(gap, 0.9) << i;
        EXPECT_LT(gap, 1.5) << i;
    }
    for (const auto &e : refused)
        EXPECT_EQ(e.num("error"), ENODEV);
    // Back within about a second of the plugging in: opened at the same rate and started.
    const auto opened = playback(card_, "hw_params");
    ASSERT_EQ(opened.size(), 2u) << card_.events_text();
    EXPECT_EQ(opened[1].num("rate"), 44100);
    EXPECT_EQ(opened[1].str("access"), opened[0].str("access"));
    const double back = playback(card_, "start").at(1).time - replugged;
    printf("playing again %.3f s after the card was plugged back\n", back);
    EXPECT_LT(back, 1.5);

    const std::string log = runner_.log();
    EXPECT_EQ(count_of(log, device_lost), 1u) << log;
    EXPECT_EQ(count_of(log, device_back), 1u) << log;
    EXPECT_LT(at(log, device_lost), at(log, device_back));
    // The failed attempts say nothing, and none of them ended the loop.
    EXPECT_EQ(count_of(log, "_pcm_open:"), 0u) << log;
    EXPECT_EQ(count_of(log, test_support::message_where(msg::playback_open) + " "), 0u) << log;
    EXPECT_EQ(count_of(log, "pcm_close:"), 0u) << log;
    // Silence before and after: the recording holds whole periods of zeros.
    const auto rec = card_.recording();
    EXPECT_EQ(std::vector<unsigned char>(rec.size(), 0), rec);
}

// What comes back after a loss may be another device: its formats are tried from the one asked
// for again. Here -s 24 took S32_LE on a card without 24-bit formats; the card that returns
// has S24_LE, which is then taken and reported.
TEST_F(OutputLoop, DeviceBackGoesThroughTheFormatsFromTheTop) {
    card_.configure("formats=S16_LE,S32_LE");
    loop_setup setup;
    setup.playback_device = card_.device();
    setup.format = SND_PCM_FORMAT_S24_LE;
    runner_.start(setup);
    ASSERT_GT(play_then_unplug(runner_, card_), 0) << runner_.log() << card_.events_text();
    card_.configure("formats=S16_LE,S24_LE,S32_LE");
    card_.clear_trigger("unplugged");
    const bool back = runner_.wait_until(
        [&] { return count_of(runner_.log(), "Playback device back") > 0; }, 10s);
    runner_.kill_player();
    EXPECT_EQ(runner_.finish(10s), loop_runner::RETURNED) << runner_.log();
    ASSERT_TRUE(back) << runner_.log() << card_.events_text();
    const auto opened = playback(card_, "hw_params");
    ASSERT_EQ(opened.size(), 2u) << card_.events_text();
    EXPECT_EQ(opened[0].str("format"), "S32_LE");
    EXPECT_EQ(opened[1].str("format"), "S24_LE");
    const std::string log = runner_.log();
    const std::string s32 =
        line_body("INFO", test_support::message_where(msg::format_taken) + " Sample format S32_LE");
    const std::string s24 =
        line_body("INFO", test_support::message_where(msg::format_taken) + " Sample format S24_LE");
    EXPECT_EQ(count_of(log, s32), 1u) << log;
    EXPECT_EQ(count_of(log, s24), 1u) << log;
    EXPECT_LT(at(log, s32), at(log, device_lost));
    EXPECT_LT(at(log, device_lost), at(log, s24));
}

// In loopback, with the capture on the same card: both go when the card is unplugged, and
// both are opened again when it is back, the output once more the capture signal from the
// capture's first frame.
TEST_F(OutputLoop, LoopbackReturnsWithTheCard) {
    card_.configure("speed=2");
    decode_record *d = region_.record();
    d->decode_state = DECODE_LOOPBACK;
    d->capture_lgain = FIXED_ONE;
    d->capture_rgain = FIXED_ONE;
    loop_setup setup;
    setup.playback_device = card_.device();
    // A deep capture ring, so that a busy machine does not make it overrun.
    setup.capture_device = card_.device("periods_min=8;periods_max=8");
    runner_.start(setup);
    ASSERT_GT(play_then_unplug(runner_, card_), 0) << runner_.log() << card_.events_text();
    card_.clear_trigger("unplugged");
    const bool played = runner_.wait_until(
        [&] {
            const auto hw = playback(card_, "hw_params");
            return hw.size() >= 2 &&
                   recorded_bytes() > static_cast<size_t>(hw[1].num("offset")) + 40000;
        },
        10s);
    runner_.kill_player();
    EXPECT_EQ(runner_.finish(10s), loop_runner::RETURNED) << runner_.log();
    ASSERT_TRUE(played) << runner_.log() << card_.events_text();
    EXPECT_EQ(card_.events("open", "capture").size(), 2u) << card_.events_text();
    EXPECT_EQ(playback(card_, "hw_params").at(1).num("rate"), 44100);
    const auto seg = card_.recording_segment(1);
    ASSERT_GE(seg.size(), 40000u);
    const auto expected = simcard::capture_bytes(SND_PCM_FORMAT_S16_LE, 0, seg.size() / 4);
    EXPECT_TRUE(seg == expected) << "the output after the return is not the capture signal";
    const std::string log = runner_.log();
    EXPECT_EQ(count_of(log, device_lost), 1u) << log;
    EXPECT_EQ(count_of(log, device_back), 1u) << log;
}

const std::string capture_lost =
    msg("ERROR", 1301, "Capture device lost: No such device, reopening it every second");
const std::string capture_back = msg("INFO", 1302, "Capture device back");

// In loopback, the capture on a card of its own that is unplugged for 2.5 s and plugged back:
// the loss is reported once (no read error for every pass), the playback plays on (silence,
// the same stream, never reopened), the capture is tried again about once a second, quietly,
// and once it is back the output is its signal again, from its first frame. A reopen while
// the capture is away (the player asks for another rate) reopens the playback and meets the
// capture gone: the same loss, and the loop goes on.
struct lost_capture_case {
    const char *name;
    bool reopen_while_lost;
};

const lost_capture_case lost_capture_cases[] = {{"WhilePlaying", false},
                                                {"AndAReopenMeanwhile", true}};

class OutputLoopLostCapture : public OutputLoop,
                              public ::testing::WithParamInterface<lost_capture_case> {};

TEST_P(OutputLoopLostCapture, ReopenedWhilePlaybackGoesOn) {
    const lost_capture_case &c = GetParam();
    card_.configure("speed=2");
    simcard::card capture_card("speed=2\nperiods_min=8\nperiods_max=8");
    decode_record *d = region_.record();
    d->decode_state = DECODE_LOOPBACK;
    d->capture_lgain = FIXED_ONE;
    d->capture_rgain = FIXED_ONE;
    loop_setup setup;
    setup.playback_device = card_.device();
    setup.capture_device = capture_card.device();
    runner_.start(setup);
    ASSERT_TRUE(runner_.wait_until([&] { return recorded_bytes() > 40000; }, 10s))
        << runner_.log() << card_.events_text();
    capture_card.trigger("unplugged");
    ASSERT_TRUE(runner_.wait_until([&] { return count_of(runner_.log(), capture_lost) > 0; }, 5s))
        << runner_.log();
    const size_t at_loss = recorded_bytes();
    if (c.reopen_while_lost) {
        fifo_lock(&d->fifo);
        d->set_sample_rate = 48000;
        fifo_unlock(&d->fifo);
    }
    runner_.wait_until([] { return false; }, 2500ms);
    const size_t at_replug = recorded_bytes();
    const double replugged = mono_s();
    capture_card.clear_trigger("unplugged");
    const bool back = runner_.wait_until(
        [&] {
            const auto opened = capture_card.events("hw_params", "capture");
            return opened.size() >= 2 && recorded_bytes() > at_replug + 80000;
        },
        10s);
    runner_.kill_player();
    EXPECT_EQ(runner_.finish(10s), loop_runner::RETURNED) << runner_.log();
    ASSERT_TRUE(back) << runner_.log() << capture_card.events_text();

    const std::string log = runner_.log();
    EXPECT_EQ(count_of(log, capture_lost), 1u) << log;
    EXPECT_EQ(count_of(log, capture_back), 1u) << log;
    EXPECT_LT(at(log, capture_lost), at(log, capture_back));
    EXPECT_EQ(count_of(log, "overrun?"), 0u) << log;
    EXPECT_EQ(count_of(log, "snd_pcm_start capture error"), 0u) << log;
    EXPECT_EQ(count_of(log, "Capture open failed"), 0u) << log;
    // The attempts say nothing; the reopen's open of the capture reports its failure once.
    EXPECT_EQ(count_of(log, "_pcm_open:"), c.reopen_while_lost ? 1u : 0u) << log;

    // The playback: one stream (two with the reopen, both at 44,100 Hz, which loopback keeps),
    // playing on meanwhile (2.5 s of wall time are 5 s of audio at the card's speed: most of it).
    const size_t streams = c.reopen_while_lost ? 2 : 1;
    const auto opened = playback(card_, "hw_params");
    ASSERT_EQ(opened.size(), streams) << card_.events_text();
    EXPECT_EQ(opened.back().num("rate"), 44100);
    EXPECT_EQ(playback(card_, "start").size(), streams) << card_.events_text();
    EXPECT_GT(at_replug - at_loss, static_cast<size_t>(44100 * 4 * 4)) << card_.events_text();

    // The attempts: refused about a second apart while the card was away, and the capture
    // opened and started within about a second of its return.
    const auto refused = capture_card.events("open_refused", "capture");
    ASSERT_GE(refused.size(), 2u) << capture_card.events_text();
    for (size_t i = 1; i < refused.size(); ++i) {
        const double gap = refused[i].time - refused[i - 1].time;
        EXPECT_GT(gap, 0.9) << capture_card.events_text();
        EXPECT_LT(gap, 1.5) << capture_card.events_text();
    }
    const auto starts = capture_card.events("start", "capture");
    ASSERT_GE(starts.size(), 2u) << capture_card.events_text();
    EXPECT_LT(starts.back().time - replugged, 1.5) << capture_card.events_text();

    // After the return the output is the capture signal from its first frame, in order.
    const auto rec = card_.recording();
    const auto first = simcard::capture_bytes(SND_PCM_FORMAT_S16_LE, 0, 64);
    size_t pos = at_replug - at_replug % 4;
    while (pos + first.size() <= rec.size() &&
           !std::equal(first.begin(), first.end(), rec.begin() + static_cast<long>(pos)))
        pos += 4;
    ASSERT_LT(pos + first.size(), rec.size()) << "the capture signal did not come back";
    const size_t n = std::min<size_t>((rec.size() - pos) / 4, 20000);
    const auto signal = simcard::capture_bytes(SND_PCM_FORMAT_S16_LE, 0, n);
    EXPECT_TRUE(std::equal(signal.begin(), signal.end(), rec.begin() + static_cast<long>(pos)));
}

INSTANTIATE_TEST_SUITE_P(Loopback, OutputLoopLostCapture, ::testing::ValuesIn(lost_capture_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A device that goes again as soon as it is opened (its stream disconnected at frame 0): still
// one loss, reported once, retried about once a second, and never reported back.
TEST_F(OutputLoop, DeviceGoneAgainAtEveryOpenIsOneLoss) {
    card_.configure("speed=4\ndisconnect_at=0");
    loop_setup setup;
    setup.playback_device = card_.device();
    runner_.start(setup);
    runner_.wait_until([] { return false; }, 3500ms);
    runner_.kill_player();
    EXPECT_EQ(runner_.finish(10s), loop_runner::RETURNED) << runner_.log();
    const auto opened = playback(card_, "hw_params");
    EXPECT_GE(opened.size(), 3u) << card_.events_text();
    EXPECT_LE(opened.size(), 5u) << card_.events_text();
    for (size_t i = 1; i < opened.size(); ++i)
        EXPECT_GT(opened[i].time - opened[i - 1].time, 0.9) << card_.events_text();
    const std::string log = runner_.log();
    EXPECT_EQ(count_of(log, device_lost), 1u) << log;
    EXPECT_EQ(count_of(log, "Playback device back"), 0u) << log;
    // The format is reported at the first open and once for the loss, not at every open
    // of the device that goes again.
    EXPECT_EQ(
        count_of(log, test_support::message_where(msg::format_taken) + " Sample format S16_LE"), 2u)
        << log;
    EXPECT_TRUE(playback(card_, "start").empty()) << card_.events_text();
}

// The player dies while the card is unplugged: the loop probes it before every attempt to
// reopen the device, and ends within about a second, as it does while it plays.
TEST_F(OutputLoop, PlayerDeathWhileTheDeviceIsGoneEndsTheLoop) {
    loop_setup setup;
    setup.playback_device = card_.device();
    runner_.start(setup);
    ASSERT_GT(play_then_unplug(runner_, card_), 0) << runner_.log() << card_.events_text();
    runner_.wait_until([] { return false; }, 1500ms);
    const double died = mono_s();
    runner_.kill_player();
    const int rc = runner_.finish(10s);
    const double seconds = mono_s() - died;
    printf("loop ended %.3f s after the player\n", seconds);
    EXPECT_EQ(rc, loop_runner::RETURNED) << runner_.log();
    EXPECT_LT(seconds, 2.0);
    const std::string log = runner_.log();
    EXPECT_EQ(count_of(log, msg("ERROR", 929, "exit, parent is dead")), 1u) << log;
    EXPECT_LT(at(log, device_lost), at(log, msg("ERROR", 929, "exit")));
    EXPECT_EQ(count_of(log, device_back), 0u) << log;
}

// A device lost in the middle of a reopen (a new rate, loopback switched on or off) is lost
// as it would be while playing: the loss is reported once, the device opened again about once
// a second, and when it is back it plays what the reopen was for. Gone while its ring plays out
// in the drain of the close (the card unplugged then, its drain failing with -ENODEV), or
// found gone by the open that follows (the card refusing it with -ENODEV).
enum class reopen_for { rate, loopback_on, loopback_off };

struct reopen_loss_case {
    const char *name;
    reopen_for change;
    bool lost_in_drain;  // else the new open is refused as gone
    uint32_t rate_after;
};

const reopen_loss_case reopen_loss_cases[] = {
    {"RateChangeDrain", reopen_for::rate, true, 96000},
    {"RateChangeOpen", reopen_for::rate, false, 96000},
    {"LoopbackOnDrain", reopen_for::loopback_on, true, 44100},
    {"LoopbackOffDrain", reopen_for::loopback_off, true, 44100},
};

class OutputLoopReopenLoss : public OutputLoop,
                             public ::testing::WithParamInterface<reopen_loss_case> {};

TEST_P(OutputLoopReopenLoss, IsTheSameLossAsWhilePlaying) {
    const reopen_loss_case &c = GetParam();
    // In real time with a half-second ring, so that the drain lasts long enough for the card
    // to be unplugged while it runs.
    card_.configure("speed=1");
    decode_record *d = region_.record();
    d->capture_lgain = FIXED_ONE;
    d->capture_rgain = FIXED_ONE;
    if (c.change == reopen_for::loopback_off)
        d->decode_state = DECODE_LOOPBACK;
    loop_setup setup;
    setup.playback_device = card_.device();
    setup.capture_device = card_.device("periods_min=8;periods_max=8");
    setup.buffer_time = 500000;
    runner_.start(setup);
    ASSERT_TRUE(runner_.wait_until([&] { return !playback(card_, "start").empty(); }, 10s))
        << runner_.log() << card_.events_text();

    if (!c.lost_in_drain)
        card_.configure("speed=1\nopen_error=ENODEV");
    fifo_lock(&d->fifo);
    if (c.change == reopen_for::rate)
        d->set_sample_rate = c.rate_after;
    else if (c.change == reopen_for::loopback_on)
        d->decode_state |= DECODE_LOOPBACK;
    else
        d->decode_state &= ~DECODE_LOOPBACK;
    fifo_unlock(&d->fifo);
    if (c.lost_in_drain) {
        ASSERT_TRUE(runner_.wait_until([&] { return !playback(card_, "drain").empty(); }, 10s))
            << runner_.log() << card_.events_text();
        card_.trigger("unplugged");
    }
    ASSERT_TRUE(runner_.wait_until([&] { return count_of(runner_.log(), device_lost) > 0; }, 10s))
        << runner_.log() << card_.events_text();
    if (c.lost_in_drain)
        card_.clear_trigger("unplugged");
    else
        card_.configure("speed=1");
    const bool played = runner_.wait_until(
        [&] {
            const auto hw = playback(card_, "hw_params");
            return hw.size() >= 2 && playback(card_, "start").size() >= 2 &&
                   recorded_bytes() > static_cast<size_t>(hw[1].num("offset")) + 20000;
        },
        10s);
    ASSERT_TRUE(played) << runner_.log() << card_.events_text();
    // Still playing: the loop has not ended. (Its end at the player's death is tested on its
    // own; waited for here, the liveness probe's interval at 96,000 Hz would take seconds.)
    // The log's thread writes the return's message out a moment after the loop made it.
    const std::string back = msg(
        "INFO", 1144, "Playback device back, playing at " + std::to_string(c.rate_after) + " Hz");
    runner_.wait_until([&] { return count_of(runner_.log(), back) > 0; }, 2s);
    const std::string log = runner_.log();
    EXPECT_EQ(count_of(log, test_support::message_where(msg::loop_exited) + " "), 0u) << log;
    EXPECT_EQ(count_of(log, device_lost), 1u) << log;
    EXPECT_EQ(count_of(log, back), 1u) << log;
    EXPECT_EQ(count_of(log, test_support::message_where(msg::playback_open) + " "), 0u) << log;
    EXPECT_EQ(count_of(log, test_support::message_where(msg::capture_open) + " "), 0u) << log;

    // Where the loss was met: between the drain and the close of the first stream, with no
    // end of the drain; or in the open after a clean close.
    std::vector<std::string> first;
    for (const auto &e : card_.events()) {
        if (e.str("stream") != "playback")
            continue;
        first.push_back(e.name);
        if (e.name == "close")
            break;
    }
    const auto drain = std::find(first.begin(), first.end(), "drain");
    ASSERT_NE(drain, first.end()) << card_.events_text();
    if (c.lost_in_drain) {
        EXPECT_EQ(std::find(drain, first.end(), "drained"), first.end()) << card_.events_text();
        EXPECT_NE(std::find(drain, first.end(), "disconnect"), first.end()) << card_.events_text();
    } else {
        EXPECT_NE(std::find(drain, first.end(), "drained"), first.end()) << card_.events_text();
        EXPECT_FALSE(playback(card_, "open_refused").empty()) << card_.events_text();
    }

    // Back as the reopen asked: at its rate and access, with the capture when loopback is on,
    // whose signal then plays from its first frame.
    const auto hw = playback(card_, "hw_params");
    ASSERT_EQ(hw.size(), 2u) << card_.events_text();
    EXPECT_EQ(hw[1].num("rate"), c.rate_after);
    EXPECT_EQ(hw[1].str("access"), hw[0].str("access"));
    const bool loopback_after = c.change == reopen_for::loopback_on;
    const size_t captures_before = c.change == reopen_for::loopback_off ? 1 : 0;
    EXPECT_EQ(card_.events("hw_params", "capture").size(),
              captures_before + (loopback_after ? 1 : 0))
        << card_.events_text();
    const auto seg = card_.recording_segment(1);
    if (loopback_after) {
        const auto expected = simcard::capture_bytes(SND_PCM_FORMAT_S16_LE, 0, seg.size() / 4);
        EXPECT_TRUE(seg == expected) << "the output after the return is not the capture signal";
    } else {
        EXPECT_EQ(std::vector<unsigned char>(seg.size(), 0), seg);
    }
}

INSTANTIATE_TEST_SUITE_P(Reopens, OutputLoopReopenLoss, ::testing::ValuesIn(reopen_loss_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The underrun length: seconds and microseconds apart, with a borrow when the microseconds go
// negative.
TEST(UnderrunLength, SubtractsWithABorrow) {
    struct length_case {
        timeval now, trigger;
        double ms;
    };
    const length_case cases[] = {
        {{12, 100000}, {10, 900000}, 1200.0},
        {{10, 900000}, {10, 900000}, 0.0},
        {{5, 1500}, {5, 0}, 1.5},
        {{100, 0}, {99, 999999}, 0.001},
        // A trigger stamp that lies ahead (a stale status) gives a negative length.
        {{10, 0}, {11, 0}, -1000.0},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(underrun_length_ms(c.now, c.trigger), c.ms)
            << c.now.tv_sec << "." << c.now.tv_usec << " - " << c.trigger.tv_sec << "."
            << c.trigger.tv_usec;
}

// Clearing DECODE_LOOPBACK while the capture PCM is open: after that period the playback PCM
// is reopened and the capture PCM drained and closed.
TEST_F(OutputLoop, LoopbackEndsWithAReopenWithoutCapture) {
    decode_record *d = region_.record();
    d->decode_state = DECODE_LOOPBACK;
    d->capture_lgain = FIXED_ONE;
    d->capture_rgain = FIXED_ONE;
    loop_setup setup;
    setup.playback_device = card_.device();
    setup.capture_device = card_.device();
    bool cleared = false;
    const int rc = run(setup, [&] {
        if (!cleared && !playback(card_, "start").empty()) {
            fifo_lock(&d->fifo);
            d->decode_state &= ~DECODE_LOOPBACK;
            fifo_unlock(&d->fifo);
            cleared = true;
        }
        return cleared && playback(card_, "start").size() >= 2 && recorded_bytes() > 100000;
    });
    EXPECT_TRUE(reached_) << runner_.log() << card_.events_text();
    EXPECT_EQ(rc, loop_runner::RETURNED);
    EXPECT_EQ(card_.events("open", "capture").size(), 1u) << card_.events_text();
    EXPECT_EQ(card_.events("close", "capture").size(), 1u) << card_.events_text();
    EXPECT_EQ(card_.events("drain", "capture").size(), 1u) << card_.events_text();
    EXPECT_EQ(playback(card_, "hw_params").size(), 2u) << card_.events_text();
    // The playback side reports nothing. (A capture read that a busy machine made late warns
    // of an overrun; that is the capture's own, tested on its own.)
    const std::string log = runner_.log();
    EXPECT_EQ(count_of(log, "WARN"),
              count_of(log, test_support::message_where(msg::overrun) + " overrun?"))
        << log;
}

// Requests that must leave the open device alone: without FLAG_STREAM_PLAYBACK the record is
// never consulted after the first open; a requested rate of 0 is no rate; loopback asked for
// without a capture device has nothing to open.
struct no_reopen_case {
    const char *name;
    uint32_t flags;
    uint32_t set_sample_rate;
    uint32_t state_bits;  // added to decode_state
};

const no_reopen_case no_reopen_cases[] = {
    {"WithoutPlaybackFlag", FLAG_STREAM_NOISE, 96000, DECODE_LOOPBACK},
    {"ZeroRate", FLAG_STREAM_PLAYBACK, 0, 0},
    {"LoopbackWithoutCaptureDevice", FLAG_STREAM_PLAYBACK, 44100, DECODE_LOOPBACK},
};

class OutputLoopNoReopen : public OutputLoop,
                           public ::testing::WithParamInterface<no_reopen_case> {};

TEST_P(OutputLoopNoReopen, RequestLeavesTheDeviceOpen) {
    const no_reopen_case &c = GetParam();
    loop_setup setup;
    setup.playback_device = card_.device();
    setup.flags = c.flags;
    decode_record *d = region_.record();
    size_t asked_at = 0;
    const int rc = run(setup, [&] {
        if (asked_at == 0 && !playback(card_, "start").empty()) {
            asked_at = recorded_bytes() + 1;
            fifo_lock(&d->fifo);
            d->set_sample_rate = c.set_sample_rate;
            d->decode_state |= c.state_bits;
            fifo_unlock(&d->fifo);
        }
        return asked_at != 0 && recorded_bytes() > asked_at + 100000;
    });
    EXPECT_TRUE(reached_) << runner_.log() << card_.events_text();
    EXPECT_EQ(rc, loop_runner::RETURNED);
    const auto hw = playback(card_, "hw_params");
    ASSERT_EQ(hw.size(), 1u) << card_.events_text();
    EXPECT_EQ(hw[0].num("rate"), 44100);
    EXPECT_EQ(playback(card_, "close").size(), 0u) << card_.events_text();
    EXPECT_TRUE(card_.events("open", "capture").empty()) << card_.events_text();
    EXPECT_EQ(d->set_sample_rate, c.set_sample_rate);
}

INSTANTIATE_TEST_SUITE_P(Requests, OutputLoopNoReopen, ::testing::ValuesIn(no_reopen_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The loop gives up only when a device cannot be opened (or the player is gone): a refused
// playback open, or a refused capture open with loopback asked for from the start, is
// reported and ends the loop by itself, with the player still alive.
struct failed_open_case {
    const char *name;
    bool playback_refused;
    int line;
    const char *what;
};

const failed_open_case failed_open_cases[] = {
    {"Playback", true, 902, "Playback open failed: "},
    {"Capture", false, 908, "Capture open failed: "},
};

class OutputLoopFailedOpen : public OutputLoop,
                             public ::testing::WithParamInterface<failed_open_case> {};

TEST_P(OutputLoopFailedOpen, IsReportedAndEndsTheLoop) {
    const failed_open_case &c = GetParam();
    const std::string refused = card_.device("open_error=ENODEV");
    loop_setup setup;
    setup.playback_device = c.playback_refused ? refused : card_.device();
    if (!c.playback_refused) {
        setup.capture_device = refused;
        region_.record()->decode_state = DECODE_LOOPBACK;
    }
    runner_.start(setup);
    EXPECT_EQ(runner_.finish(10s), loop_runner::RETURNED) << runner_.log();
    const std::string log = runner_.log();
    const std::string failed = msg("ERROR", c.line, c.what + std::string(snd_strerror(-ENODEV)));
    EXPECT_EQ(count_of(log, failed), 1u) << log;
    EXPECT_EQ(count_of(log, msg("ERROR", 1133, "Audio thread exited")), 1u) << log;
    EXPECT_LT(at(log, failed), at(log, msg("ERROR", 1133, "Audio")));
    EXPECT_EQ(count_of(log, "parent is dead"), 0u) << log;
    // Nothing was played: the loop never got past the open step.
    EXPECT_TRUE(playback(card_, "start").empty()) << card_.events_text();
    EXPECT_EQ(recorded_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Opens, OutputLoopFailedOpen, ::testing::ValuesIn(failed_open_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Requested rates beyond what a device can have: a huge one is refused (the device stays at
// its rate, one message however long the request stays), a tiny one opens at the card's
// nearest rate. Either way the liveness probe and the effects resampler follow the rate the
// device runs at: the loop notices the player's death promptly, and 0.1 s of effect samples
// fills 0.1 s of output.
struct odd_rate_case {
    const char *name;
    uint32_t asked;
    uint32_t device_rate;  // the rate the output runs at afterwards
    bool refused;
    bool at_track_start;  // asked for as the rate of a track that starts, not directly
};

const odd_rate_case odd_rate_cases[] = {
    {"AllOnes", 0xFFFFFFFFu, 44100, true, false},
    {"TopBit", 0x80000000u, 44100, true, false},
    {"JustAboveTheLimit", 768001, 44100, true, false},
    {"One", 1, 8000, false, false},
    {"Two", 2, 8000, false, false},
    {"Ten", 10, 8000, false, false},
    {"TrackStartAllOnes", 0xFFFFFFFFu, 44100, true, true},
    {"TrackStartOne", 1, 8000, false, true},
};

class OutputLoopOddRate : public OutputLoop, public ::testing::WithParamInterface<odd_rate_case> {};

TEST_P(OutputLoopOddRate, FollowsTheGrantedRate) {
    const odd_rate_case &c = GetParam();
    loop_setup setup;
    setup.playback_device = card_.device();
    setup.flags = FLAG_STREAM_PLAYBACK | FLAG_STREAM_EFFECTS;
    decode_record *d = region_.record();
    d->effect_gain = FIXED_ONE;
    constexpr uint32_t effect_samples = EFFECT_SAMPLE_RATE / 10;
    constexpr int16_t effect_value = 1000;
    const size_t starts_wanted = c.refused ? 1 : 2;

    runner_.start(setup);
    bool asked = false, queued = false;
    size_t queued_at = 0;
    reached_ = runner_.wait_until(
        [&] {
            if (!asked && !playback(card_, "start").empty()) {
                fifo_lock(&d->fifo);
                if (c.at_track_start) {
                    // The next track starts where the (empty) FIFO is read: at once.
                    d->track_sample_rate = c.asked;
                    d->start_point = d->fifo.rptr;
                    d->check_start_point = 1;
                    d->decode_state |= DECODE_RUNNING;
                } else {
                    d->set_sample_rate = c.asked;
                }
                fifo_unlock(&d->fifo);
                asked = true;
                queued_at = recorded_bytes();
            }
            if (asked && !queued && playback(card_, "start").size() >= starts_wanted &&
                recorded_bytes() > queued_at + 20000) {
                fifo_lock(&d->effect_fifo);
                for (uint32_t i = 0; i < effect_samples; ++i)
                    memcpy(region_.view().effect_storage + 2 * i, &effect_value, 2);
                d->effect_fifo.rptr = 0;
                d->effect_fifo.wptr = 2 * effect_samples;
                fifo_unlock(&d->effect_fifo);
                queued = true;
                queued_at = recorded_bytes();
            }
            return queued && recorded_bytes() > queued_at + 4 * c.device_rate / 5;
        },
        10s);
    ASSERT_TRUE(reached_) << runner_.log().substr(0, 4000) << card_.events_text().substr(0, 4000);

    // The player dies: the next probe, a few dozen short wait cycles away, ends the loop.
    const auto died = std::chrono::steady_clock::now();
    runner_.kill_player();
    const int rc = runner_.finish(5s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - died).count();
    ASSERT_EQ(rc, loop_runner::RETURNED) << "still running " << seconds << " s after the player";
    EXPECT_NE(at(runner_.log(), msg("ERROR", 929, "exit, parent is dead")), std::string::npos);

    const auto hw = playback(card_, "hw_params");
    ASSERT_EQ(hw.size(), c.refused ? 1u : 2u) << card_.events_text();
    EXPECT_EQ(hw.back().num("rate"), c.device_rate);
    const std::string refused =
        msg("ERROR", 1136,
            "Sample rate " + std::to_string(c.asked) + " out of range, staying at 44100 Hz");
    EXPECT_EQ(count_of(runner_.log(), refused), c.refused ? 1u : 0u) << runner_.log();
    if (c.at_track_start) {
        EXPECT_EQ(d->num_tracks_started, 1) << runner_.log();
    }

    // The effect: 0.1 s of samples at 44,100 Hz become about 0.1 s of frames at the device's
    // rate, each carrying the effect value (the resampler's edges aside).
    const auto seg = card_.recording_segment(hw.size() - 1);
    size_t effect_frames = 0;
    for (size_t i = 0; i + 4 <= seg.size(); i += 4) {
        int16_t left;
        memcpy(&left, &seg[i], 2);
        effect_frames += left != 0 ? 1 : 0;
    }
    const double expected = c.device_rate / 10.0;
    EXPECT_GT(static_cast<double>(effect_frames), expected * 0.9) << effect_frames;
    EXPECT_LT(static_cast<double>(effect_frames), expected * 1.1) << effect_frames;
}

INSTANTIATE_TEST_SUITE_P(Rates, OutputLoopOddRate, ::testing::ValuesIn(odd_rate_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A card whose only rate lies below 1,000 Hz, where a frame lasts longer than a millisecond,
// asked for by the player: the output runs at that rate, the silence asked for is its frames
// rounded down, and a request (or its rest) shorter than a frame is used up all the same
// instead of staying in the record for good. The audio follows the silence, frame for frame.
// (The first open, at 44,100 Hz, gets the card's rate and converts; nothing plays until the
// reopen at the rate asked for.)
struct slow_rate_case {
    const char *name;
    uint32_t rate;
    int32_t silence_ms;
    size_t silent_frames;
};

const slow_rate_case slow_rate_cases[] = {
    {"ShorterThanAFrame", 300, 3, 0},      // 0.9 of a frame
    {"RestShorterThanAFrame", 400, 7, 2},  // 2.8 frames: 2, which give back 5 ms
    {"SeveralPasses", 250, 1000, 250},     // a second: whole passes, then the rest
};

class OutputLoopSlowRate : public OutputLoop,
                           public ::testing::WithParamInterface<slow_rate_case> {};

TEST_P(OutputLoopSlowRate, SilenceIsPlayedAndUsedUp) {
    const slow_rate_case &c = GetParam();
    // Read/write access: every pass a whole period, so that what plays before the start is
    // whole periods of silence.
    card_.configure("speed=4\naccess=rw\nrates=" + std::to_string(c.rate));
    decode_record *d = region_.record();
    constexpr uint32_t audio_frames = 600;
    fifo_lock(&d->fifo);
    for (uint32_t id = 1; id <= audio_frames; ++id) {
        const int32_t l = static_cast<int32_t>(id << 16);
        const int32_t r = static_cast<int32_t>(0u - (id << 16));
        memcpy(region_.view().decode_storage + d->fifo.wptr, &l, 4);
        memcpy(region_.view().decode_storage + d->fifo.wptr + 4, &r, 4);
        fifo_wptr_incby(&d->fifo, 8);
    }
    d->decode_state = 0;
    d->lgain = d->rgain = FIXED_ONE;
    fifo_unlock(&d->fifo);

    loop_setup setup;
    setup.playback_device = card_.device();
    bool asked = false, started = false;
    size_t from = 0;  // bytes: where the open at the card's rate begins in the recording
    const int rc = run(setup, [&] {
        const auto hw = playback(card_, "hw_params");
        if (!asked && !hw.empty()) {
            fifo_lock(&d->fifo);
            d->set_sample_rate = c.rate;
            fifo_unlock(&d->fifo);
            asked = true;
        }
        if (asked && !started && hw.size() >= 2) {
            from = static_cast<size_t>(hw[1].num("offset"));
            fifo_lock(&d->fifo);
            d->add_silence_ms = c.silence_ms;
            d->decode_state = DECODE_RUNNING;
            fifo_unlock(&d->fifo);
            started = true;
        }
        // The audio's last frame is recorded.
        if (!started)
            return false;
        const auto rec = card_.recording();
        for (size_t i = from; i + 4 <= rec.size(); i += 4)
            if (rec[i] == (audio_frames & 0xFF) && rec[i + 1] == (audio_frames >> 8))
                return true;
        return false;
    });
    EXPECT_TRUE(reached_) << runner_.log() << card_.events_text();
    EXPECT_EQ(rc, loop_runner::RETURNED);
    const auto hw = playback(card_, "hw_params");
    ASSERT_EQ(hw.size(), 2u) << card_.events_text();
    EXPECT_EQ(hw[1].num("rate"), c.rate);
    EXPECT_EQ(hw[1].num("rate"), hw[0].num("rate"));

    fifo_lock(&d->fifo);
    const int32_t silence_left = d->add_silence_ms;
    fifo_unlock(&d->fifo);
    EXPECT_EQ(silence_left, 0);

    const auto all = card_.recording();
    ASSERT_GT(all.size(), from);
    const std::vector<uint8_t> rec(all.begin() + static_cast<long>(from), all.end());
    std::vector<int> left;
    for (size_t i = 0; 4 * i + 4 <= rec.size(); ++i) {
        int16_t l, r;
        memcpy(&l, &rec[4 * i], 2);
        memcpy(&r, &rec[4 * i + 2], 2);
        ASSERT_EQ(r, static_cast<int16_t>(-l)) << "frame " << i;
        left.push_back(l);
    }
    // Whole periods not yet running, the silence, then the audio.
    size_t zeros = 0;
    while (zeros < left.size() && left[zeros] == 0)
        ++zeros;
    const auto period = static_cast<size_t>(hw[1].num("period_size"));
    ASSERT_GE(zeros, c.silent_frames);
    EXPECT_EQ((zeros - c.silent_frames) % period, 0u) << "zeros " << zeros << ", period " << period;
    ASSERT_GE(left.size(), zeros + audio_frames);
    std::vector<int> expected;
    for (uint32_t id = 1; id <= audio_frames; ++id)
        expected.push_back(static_cast<int>(id));
    EXPECT_EQ(std::vector<int>(left.begin() + static_cast<long>(zeros),
                               left.begin() + static_cast<long>(zeros + audio_frames)),
              expected);
}

INSTANTIATE_TEST_SUITE_P(Rates, OutputLoopSlowRate, ::testing::ValuesIn(slow_rate_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The player is this process's parent: when another process has become the parent, the
// player is gone (its children were adopted), although the process noted still answers.
TEST_F(OutputLoop, AdoptionByAnotherParentIsThePlayersDeath) {
    loop_setup setup;
    setup.playback_device = card_.device();
    // The loop's parent is the test itself, not the player stand-in it watches.
    setup.parent_is_ppid = true;
    runner_.start(setup);
    const int rc = runner_.finish(10s);
    EXPECT_EQ(rc, loop_runner::RETURNED) << runner_.log();
    EXPECT_EQ(count_of(runner_.log(), msg("ERROR", 929, "exit, parent is dead")), 1u)
        << runner_.log();
}

// Loopback that cannot happen (declined for 24-bit samples, or no capture device) leaves the
// output at the rate the player asks for: a new rate reopens the device at that rate, not at
// 44,100 Hz.
struct no_capture_case {
    const char *name;
    snd_pcm_format_t format;
    bool capture_device;
};

const no_capture_case no_capture_cases[] = {
    {"DeclinedFor24Bit", SND_PCM_FORMAT_S24_LE, true},
    {"NoCaptureDevice", SND_PCM_FORMAT_S16_LE, false},
};

class OutputLoopNoCapture : public OutputLoop,
                            public ::testing::WithParamInterface<no_capture_case> {};

TEST_P(OutputLoopNoCapture, RateChangeKeepsTheTracksRate) {
    const no_capture_case &c = GetParam();
    decode_record *d = region_.record();
    d->decode_state = DECODE_LOOPBACK;
    loop_setup setup;
    setup.playback_device = card_.device();
    if (c.capture_device)
        setup.capture_device = card_.device();
    setup.format = c.format;
    bool asked = false;
    const int rc = run(setup, [&] {
        if (!asked && !playback(card_, "start").empty()) {
            fifo_lock(&d->fifo);
            d->set_sample_rate = 48000;
            fifo_unlock(&d->fifo);
            asked = true;
        }
        return asked && playback(card_, "start").size() >= 2 && recorded_bytes() > 200000;
    });
    EXPECT_TRUE(reached_) << runner_.log() << card_.events_text();
    EXPECT_EQ(rc, loop_runner::RETURNED);
    const auto hw = playback(card_, "hw_params");
    ASSERT_EQ(hw.size(), 2u) << card_.events_text();
    EXPECT_EQ(hw[0].num("rate"), 44100);
    EXPECT_EQ(hw[1].num("rate"), 48000);
    EXPECT_EQ(d->set_sample_rate, 48000u);
    EXPECT_TRUE(card_.events("open", "capture").empty()) << card_.events_text();
}

INSTANTIATE_TEST_SUITE_P(Loopback, OutputLoopNoCapture, ::testing::ValuesIn(no_capture_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
