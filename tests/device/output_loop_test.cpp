// The output loop, run in a forked child against the simulated card at a speed-up: what the
// card records and logs, and what the loop prints with -v. Every run is bounded; the player
// is a sacrificial child that the test kills to end the loop.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "loop/harness.h"

namespace {

using namespace std::chrono_literals;
using loop_test::count_of;
using loop_test::line_body;
using loop_test::loop_runner;
using loop_test::loop_setup;

std::string msg(const char *label, int line, const std::string &text) {
    return line_body(label, "audio_thread_execute:" + std::to_string(line) + " " + text);
}

// Position of a needle in a text, npos when absent.
size_t at(const std::string &text, const std::string &needle) {
    return text.find(needle);
}

class OutputLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        simcard::use_in_process();
        loop_test::reset_state();
    }

    // Runs the loop until `until` holds (bounded), then kills the player and waits for the
    // loop to notice. Returns the loop's exit status.
    int run(const loop_setup &setup, const std::function<bool()> &until,
            std::chrono::milliseconds limit = 10s) {
        runner_.start(setup);
        reached_ = runner_.wait_until(until, limit);
        runner_.kill_player();
        return runner_.finish(10s);
    }

    size_t recorded_bytes() const { return card_.recording().size(); }

    simcard::card card_{"speed=4"};
    loop_test::region region_;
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
    // With mmap the loop starts the stream once the ring is full; with read/write access ALSA
    // starts it at the first write.
    bool starts_full;
};

const access_case access_cases[] = {
    {"Mmap", "speed=4", "MMAP_INTERLEAVED", true},
    {"ReadWrite", "speed=4\naccess=rw", "RW_INTERLEAVED", false},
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

    // Started once: with mmap when less than a period of room is left.
    const auto starts = playback(card_, "start");
    ASSERT_EQ(starts.size(), 1u) << card_.events_text();
    if (c.starts_full)
        EXPECT_GT(starts[0].num("appl"), buffer - period);
    else
        EXPECT_GE(starts[0].num("appl"), period);
    EXPECT_TRUE(playback(card_, "xrun").empty()) << card_.events_text();

    const std::string log = runner_.log();
        printf("%s\n----\n%s\n", log.c_str(), card_.events_text().c_str());
    const size_t entry =
        at(log, line_body("DEBUG", "audio_thread_execute:882 audio_thread_execute"));
    const size_t dead = at(log, msg("ERROR", 929, "exit, parent is dead"));
    const size_t exited = at(log, msg("ERROR", 1133, "Audio thread exited"));
    EXPECT_NE(entry, std::string::npos) << log;
    EXPECT_NE(dead, std::string::npos) << log;
    EXPECT_NE(exited, std::string::npos) << log;
    EXPECT_LT(entry, dead);
    EXPECT_LT(dead, exited);
    EXPECT_EQ(count_of(log, "WARN"), 0u) << log;
    EXPECT_EQ(count_of(log, "audio_thread_execute:977"), 0u) << log;
}

// A capture period of 1,024 frames into a playback ring of 3,000: the third period starts at
// ring offset 2,048 and goes out as 952 + 72 frames. Each pass first reads the rest of the
// period from the capture PCM and plays only its own frames of it.
TEST_F(OutputLoop, LoopbackPeriodSplitsAtTheRingEnd) {
    constexpr uint32_t ring = 3000, period = 1024;
    card_.configure(
        "speed=4\nperiods_min=3\nperiods_max=3\nperiod_bytes_min=4000\nperiod_bytes_max=4000");
    decode_record *d = region_.record();
    d->decode_state = DECODE_LOOPBACK;
    d->capture_lgain = FIXED_ONE;
    d->capture_rgain = FIXED_ONE;
    loop_setup setup;
    setup.playback_device = card_.device();
    setup.capture_device = card_.device("period_bytes_min=4096;period_bytes_max=4096");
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

    // The expected stream: the passes of each period in order, each taking the capture frames
    // that the read of its pass delivered first.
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
            captured += remaining;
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
    EXPECT_EQ(rc, loop_runner::RETURNED);
    EXPECT_TRUE(card_.events("open", "capture").empty()) << card_.events_text();
    EXPECT_EQ(playback(card_, "hw_params").size(), 1u) << card_.events_text();
    EXPECT_EQ(count_of(runner_.log(), msg("ERROR", 905, "Capture loopback needs 16-bit samples")),
              1u)
        << runner_.log();
    EXPECT_EQ(region_.record()->set_sample_rate, 44100u);
}

INSTANTIATE_TEST_SUITE_P(Access, OutputLoopAccess, ::testing::ValuesIn(access_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
