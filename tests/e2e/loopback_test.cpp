// SPDX-License-Identifier: MIT
// Capture loopback end to end: the card's capture signal with the capture gains in place of
// the music (which waits in the FIFO meanwhile), the reopens it causes, capture faults, loopback
// without playback and loopback declined for 24-bit samples.
//
// Timing: the capture ring is as long as the playback ring. After each start of the capture
// stream the loop reads it about a period after it filled, so it overruns when the backend is
// held up for the rest of the ring. Under a full parallel test run the real-time backend is
// now and then held up for 50 ms at a time (the kernel's real-time throttling: 950 ms in every
// second), which overran a 100 ms ring at ten and at five times real time (10 and 20 ms of
// wall time). A ring of 250 ms at twice real time gives 125 ms of wall time.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/messages.h"
#include "support/scenario.h"

using namespace e2e;

namespace {

const std::string speed = "2";
constexpr unsigned buffer_us = 250000;

std::string loop_card(const std::string &formats = "S16_LE", const std::string &rates = "44100") {
    return "formats=" + formats + "\naccess=rw\nrates=" + rates + "\nspeed=" + speed + "\n";
}

// The backend's options with a ring of buffer_us and the capture device.
std::vector<std::string> with_capture(std::vector<std::string> backend, const std::string &dev) {
    for (size_t i = 0; i + 1 < backend.size(); ++i)
        if (backend[i] == "-b")
            backend[i + 1] = std::to_string(buffer_us);
    backend.push_back("-c");
    backend.push_back(dev);
    return backend;
}

// A 48,000 Hz track; loopback on and off while it plays. Loopback runs the output at
// 44,100 Hz, so the playback device is reopened at 44,100 Hz beside the capture device, and
// again at 48,000 Hz (which the player asks for again) when loopback ends. Every change
// happens after a whole period.
TEST(Loopback, RunsAt44100BetweenTwoStretchesOfA48000Track) {
    simcard::card card(loop_card("S16_LE", "44100,48000"));
    const size_t frames = 96000;
    const int32_t lgain = 0x18000, rgain = -0x8000;
    auto run = run_on_card(card,
                           {"--speed", speed, "--tail", "1500", "--capture-lgain", "0x18000",
                            "--capture-rgain", "-0.5", "--loopback", "400:on", "--loopback",
                            "1000:off", "--ramp", ramp_arg(frames, 48000)},
                           with_capture(backend_options(card), card.device()));
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();

    // The first open at 44,100 Hz, the track's rate, loopback, the track's rate again.
    std::vector<uint32_t> rates;
    for (const auto &s : run.segments)
        rates.push_back(s.rate);
    ASSERT_EQ(rates, (std::vector<uint32_t>{44100, 48000, 44100, 48000})) << run.events;
    const auto cap = card.events("hw_params", "capture");
    ASSERT_EQ(cap.size(), 1u) << run.events;
    EXPECT_EQ(cap[0].num("rate"), 44100);
    EXPECT_EQ(cap[0].str("format"), "S16_LE");

    // In order: the capture opens right after the third playback open and closes after the
    // fourth, having delivered exactly the frames played meanwhile.
    // (Opens that end before their hw_params, the rate probe and the access fallback, are
    // left out.)
    std::vector<std::string> order;
    std::map<std::string, bool> configured;
    for (const auto &e : card.events()) {
        const std::string stream = e.str("stream");
        if (e.name == "open")
            configured[stream] = false;
        if (e.name == "hw_params")
            configured[stream] = true;
        if ((e.name == "hw_params" || e.name == "close") && configured[stream])
            order.push_back(e.name + " " + stream);
    }
    const std::vector<std::string> want = {
        "hw_params playback", "close playback",     "hw_params playback",
        "close playback",     "hw_params playback", "hw_params capture",
        "close playback",     "hw_params playback", "close capture"};
    EXPECT_EQ(order, want) << run.events;

    for (size_t i = 0; i < run.segments.size(); ++i) {
        const auto &s = run.segments[i];
        ASSERT_GT(s.period, 0u);
        EXPECT_EQ((s.end - s.offset) / 4 % s.period, 0u) << "segment " << i << " is not made "
                                                         << "of whole periods\n"
                                                         << run.events;
    }

    const auto loop = run.segment_bytes(2);
    const size_t n = loop.size() / 4;
    ASSERT_GE(n, 4 * run.segments[2].period) << run.events;
    EXPECT_EQ(first_difference(loop, gained_capture(0, n, lgain, rgain), 4), -1);
    const auto closes = card.events("close", "capture");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(static_cast<size_t>(closes[0].num("frames")), n);

    // The track is not consumed meanwhile: its two stretches at 48,000 Hz join without a gap.
    auto music = trim_zero_frames(run.segment_bytes(1), 4);
    const auto rest = trim_zero_frames(run.segment_bytes(3), 4);
    music.insert(music.end(), rest.begin(), rest.end());
    EXPECT_EQ(first_difference(music, convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000), 4), -1);
}

// The backend's ring at 44,100 Hz in four periods.
constexpr uint64_t loop_period = 44100ull * buffer_us / 1000000 / 4;

struct capture_fault {
    const char *name;
    const char *key;  // the capture device's fault setting
    uint64_t at;      // its frame position
    bool overrun;     // the card stops the stream there (else it cuts one read short there)
};

void PrintTo(const capture_fault &c, std::ostream *os) {
    *os << c.name;
}

class LoopbackFault : public ::testing::TestWithParam<capture_fault> {};

// The capture overruns the card logged while the loop was reading the capture. When
// loopback ends, the playback device is drained before the capture device is closed, and a
// capture stream left unread that long overruns before its own drain; that one is left out.
std::vector<simcard::event> overruns_while_read(const simcard::card &card) {
    std::vector<simcard::event> capture;
    for (const auto &e : card.events())
        if (e.str("stream") == "capture")
            capture.push_back(e);
    std::vector<simcard::event> out;
    for (size_t i = 0; i < capture.size(); ++i)
        if (capture[i].name == "xrun" &&
            !(i + 1 < capture.size() && capture[i + 1].name == "drain"))
            out.push_back(capture[i]);
    return out;
}

// A read error (the capture stream overran) plays one pass of silence with a warning; the next
// pass reads again, and the capture signal goes on from the frames taken so far. A stream that
// stops inside a read ends that read short, and the next read fails. A read that the card cuts
// short (the stream still running) is read on for the rest: it leaves no trace at all.
TEST_P(LoopbackFault, SilenceUntilTheNextPassThenTheSignalGoesOn) {
    const capture_fault &c = GetParam();
    simcard::card card(loop_card());
    const int32_t lgain = 0x10000, rgain = 0x8000;
    const std::string opts = std::string(c.key) + "=" + std::to_string(c.at);
    auto run =
        run_on_card(card,
                    {"--speed", speed, "--tail", "1500", "--capture-rgain", "0.5", "--loopback",
                     "300:on", "--loopback", "2000:off", "--ramp", "88200f:44100"},
                    with_capture(backend_options(card), card.device(opts)));
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();
    ASSERT_EQ(run.segments.size(), 3u) << run.events;
    const size_t period = run.segments[1].period;
    ASSERT_EQ(period, loop_period) << run.events;
    const auto loop = run.segment_bytes(1);
    const size_t n = loop.size() / 4;
    ASSERT_GT(n, c.at + 3 * period) << "loopback ended before the fault\n" << run.events;

    const auto clean = gained_capture(0, n, lgain, rgain);
    const long j = first_difference(loop, clean, 4);
    const auto warnings = lines_with(run.log(), "overrun?");
    const auto xruns = overruns_while_read(card);
    if (!c.overrun) {
        EXPECT_EQ(j, -1) << "the short read left a trace\n" << run.context();
        EXPECT_EQ(card.events("short", "capture").size(), 1u) << run.events;
        EXPECT_TRUE(warnings.empty()) << run.log();
        EXPECT_TRUE(xruns.empty()) << run.events;
        return;
    }
    ASSERT_GE(j, 0) << "the fault left no trace\n" << run.context();
    const auto stop = static_cast<size_t>(j);
    if (c.at % period == 0)
        EXPECT_EQ(stop, c.at) << "the read that reaches a pass's end is whole";
    else
        EXPECT_GE(stop, c.at) << "the card stops the stream once it is there";

    // Silence to the end of the pass that stopped; after a short read that ended in an
    // overrun, the failing read's pass as well.
    size_t silent_to = (stop / period + 1) * period;
    if (stop % period != 0)
        silent_to += period;
    ASSERT_LT(silent_to, n);
    std::vector<uint8_t> expected(clean.begin(), clean.begin() + static_cast<long>(stop * 4));
    expected.resize(silent_to * 4, 0);
    const auto after = gained_capture(stop, n - silent_to, lgain, rgain);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(first_difference(loop, expected, 4), -1) << run.context();

    ASSERT_EQ(warnings.size(), 1u) << run.log();
    EXPECT_NE(warnings[0].find(std::string("WARN   ") + test_support::message_where(msg::overrun) +
                               " overrun? Broken pipe"),
              std::string::npos)
        << warnings[0];
    ASSERT_EQ(xruns.size(), 1u) << run.events;
    EXPECT_EQ(static_cast<size_t>(xruns[0].num("appl")), stop) << run.events;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoopbackFault,
    ::testing::Values(capture_fault{"overrun_between_passes", "xrun_at", 11 * loop_period, true},
                      capture_fault{"overrun_inside_a_read", "xrun_at", 11 * loop_period - 200,
                                    true},
                      capture_fault{"short_read", "short_at", 11 * loop_period - 200, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The capture device, on a card of its own, unplugged for 1.5 s of wall time while loopback
// plays, then plugged back: the loss is reported once (not as an overrun of every pass), the
// output plays silence in its place on the same playback stream, and the capture is opened
// again and played once it is back; the player sees no trouble and the track, which waits in
// the FIFO meanwhile, plays on after loopback without a gap.
TEST(Loopback, LostCaptureDeviceIsReopenedWhileTheOutputPlaysOn) {
    simcard::card card(loop_card());
    simcard::card capture_card(loop_card() + "periods_min=8\nperiods_max=8\n");
    const size_t frames = 44100;
    std::atomic<bool> done{false};
    scenario_run run;
    std::thread player([&] {
        run = run_on_card(card,
                          {"--speed", speed, "--tail", "1500", "--loopback", "300:on", "--loopback",
                           "8000:off", "--ramp", ramp_arg(frames, 44100)},
                          with_capture(backend_options(card), capture_card.device()));
        done = true;
    });
    const auto recorded = [&] {
        struct stat st {};
        return stat(card.path("recording.raw").c_str(), &st) == 0 ? st.st_size : 0;
    };
    bool unplugged = false;
    off_t at_start = -1;
    for (int waited_ms = 0; !done && waited_ms < 20000; waited_ms += 5) {
        // Well into loopback: the capture started and played for a while.
        if (at_start < 0 && !capture_card.events("start", "capture").empty())
            at_start = recorded();
        if (at_start >= 0 && recorded() > at_start + 80000) {
            capture_card.trigger("unplugged");
            unplugged = true;
            usleep(1500 * 1000);
            capture_card.clear_trigger("unplugged");
            break;
        }
        usleep(5000);
    }
    player.join();
    ASSERT_TRUE(unplugged) << run.context();
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();

    const std::string &log = run.log();
    EXPECT_EQ(count_of(log, test_support::message_where(msg::capture_lost) +
                                " Capture device lost: No such device, reopening it every second"),
              1)
        << log;
    EXPECT_EQ(
        count_of(log, test_support::message_where(msg::capture_back) + " Capture device back"), 1)
        << log;
    EXPECT_EQ(count_of(log, "overrun?"), 0) << log;
    EXPECT_EQ(count_of(log, "Capture open failed"), 0) << log;
    // Three playback streams (the track, loopback, the track), the capture opened twice.
    ASSERT_EQ(run.segments.size(), 3u) << run.events;
    EXPECT_EQ(capture_card.events("hw_params", "capture").size(), 2u) << capture_card.events_text();
    const auto closes = capture_card.events("close", "capture");
    ASSERT_EQ(closes.size(), 2u) << capture_card.events_text();

    // The loopback stream: the first capture's frames, silence, then the second capture's
    // frames from its first one, up to the end of loopback. (Silence also stands where a busy
    // host cut a read short; the frames around it go on in order. The first capture's last
    // read, which met the loss, plays silence.)
    const auto loop = drop_zero_frames(run.segment_bytes(1), 4);
    const size_t period = run.segments[1].period;
    const auto before = drop_zero_frames(
        gained_capture(0, static_cast<size_t>(closes[0].num("frames")) - period, 0x10000, 0x10000),
        4);
    const auto after = drop_zero_frames(
        gained_capture(0, static_cast<size_t>(closes[1].num("frames")), 0x10000, 0x10000), 4);
    ASSERT_GT(before.size(), 4096u * 4) << capture_card.events_text();
    ASSERT_GT(after.size(), 4096u * 4) << capture_card.events_text();
    ASSERT_GE(loop.size(), before.size() + after.size()) << run.context();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), loop.begin()))
        << "the output before the loss is not the first capture's signal\n"
        << run.context();
    EXPECT_TRUE(std::equal(after.begin(), after.end(), loop.end() - after.size()))
        << "the output after the return is not the second capture's signal to the end\n"
        << run.context();

    // The track before and after loopback, without a gap.
    auto music = trim_zero_frames(run.segment_bytes(0), 4);
    const auto rest = trim_zero_frames(run.segment_bytes(2), 4);
    music.insert(music.end(), rest.begin(), rest.end());
    EXPECT_EQ(first_difference(music, convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000), 4), -1);
}

// Loopback requested before the backend starts, without flag 0x1: the capture device opens
// with the playback device and is read every pass (its capture position passes the card's
// fault position, so the card overruns it there once), but the output is silence.
TEST(Loopback, WithoutPlaybackCapturesEveryPassAndPlaysSilence) {
    simcard::card card(loop_card());
    const uint64_t fault_at = 8000;
    auto run = run_on_card(card,
                           {"--speed", speed, "--tail", "0", "--loopback", "start:on",
                            "--capture-gain", "1", "--silence", "3:44100"},
                           with_capture(backend_options(card, false, "2"),
                                        card.device("xrun_at=" + std::to_string(fault_at))));
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();
    ASSERT_EQ(run.segments.size(), 1u) << run.events;
    ASSERT_EQ(card.events("hw_params", "capture").size(), 1u) << run.events;
    ASSERT_EQ(card.events("start", "capture").size(), 2u) << "started, and again after the "
                                                          << "overrun\n"
                                                          << run.events;

    const auto xruns = card.events("xrun", "capture");
    ASSERT_EQ(xruns.size(), 1u) << run.events;
    EXPECT_GE(static_cast<uint64_t>(xruns[0].num("appl")), fault_at);
    EXPECT_EQ(
        lines_with(run.log(), test_support::message_where(msg::overrun) + " overrun? Broken pipe")
            .size(),
        1u)
        << run.log();

    const size_t frames = run.recording.size() / 4;
    EXPECT_GT(frames, 2 * fault_at);
    EXPECT_TRUE(drop_zero_frames(run.recording, 4).empty()) << "captured audio was played";
}

// With mmap access and a ring that is not a whole number of periods (11,025 frames in periods
// of 2,756), every period that crosses the ring's end is made in two passes. The capture is
// read once for the whole period and its frames are shared out among the passes, so the
// captured audio plays without a gap and the capture is read exactly as fast as the output
// plays.
TEST(Loopback, SplitPeriodsLoseNoCapturedFrames) {
    simcard::card card("formats=S16_LE\naccess=mmap\nrates=44100\nspeed=" + speed + "\n");
    auto run = run_on_card(card,
                           {"--speed", speed, "--tail", "1500", "--loopback", "300:on",
                            "--loopback", "2000:off", "--ramp", "88200f:44100"},
                           with_capture(backend_options(card), card.device("access=rw")));
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();
    ASSERT_EQ(run.segments.size(), 3u) << run.events;
    ASSERT_NE(run.segments[1].buffer % run.segments[1].period, 0u) << run.events;
    const auto loop = run.segment_bytes(1);
    const size_t n = loop.size() / 4;
    ASSERT_GT(n, run.segments[1].buffer * 2) << run.events;
    EXPECT_EQ(first_difference(loop, gained_capture(0, n, 0x10000, 0x10000), 4), -1);
    const auto closes = card.events("close", "capture");
    ASSERT_EQ(closes.size(), 1u) << run.events;
    EXPECT_EQ(static_cast<size_t>(closes[0].num("frames")), n) << "captured frames not played";
}

struct wide_case {
    const char *name;
    const char *card_format;
    const char *size;  // -s
    fmt played;
};

void PrintTo(const wide_case &c, std::ostream *os) {
    *os << c.name;
}

class LoopbackWide : public ::testing::TestWithParam<wide_case> {};

// With 24-bit or 32-bit samples loopback is declined once, at the open that would have added the
// capture device; no capture device opens and the music plays on as if none had been given,
// also when the player switches loopback on again later.
TEST_P(LoopbackWide, DeclinedOnceAndTheMusicPlaysOn) {
    const wide_case &c = GetParam();
    simcard::card card(loop_card(c.card_format));
    const size_t frames = 44100;
    auto run =
        run_on_card(card,
                    {"--speed", speed, "--tail", "1500", "--loopback", "start:on", "--loopback",
                     "200:off", "--loopback", "400:on", "--ramp", ramp_arg(frames, 44100)},
                    with_capture(backend_options_sized(card, c.size), card.device()));
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();
    const auto declined = lines_with(run.log(), "Capture loopback needs 16-bit samples");
    ASSERT_EQ(declined.size(), 1u) << run.log();
    EXPECT_NE(declined[0].find("ERROR  audio_thread_execute:"), std::string::npos) << declined[0];
    EXPECT_TRUE(card.events("open", "capture").empty()) << run.events;
    ASSERT_EQ(run.segments.size(), 1u) << run.events;
    ASSERT_EQ(run.segments[0].format, c.played);

    const size_t fb = frame_bytes(c.played);
    EXPECT_EQ(first_difference(trim_zero_frames(run.recording, fb),
                               convert(ramp(0, frames), c.played, 0x10000, 0x10000), fb),
              -1);
}

INSTANTIATE_TEST_SUITE_P(Formats, LoopbackWide,
                         ::testing::Values(wide_case{"S24Le", "S24_LE", "24", fmt::s24},
                                           wide_case{"S243le", "S24_3LE", "24", fmt::s24_3},
                                           wide_case{"S32Le", "S32_LE", "32", fmt::s32},
                                           // -s 16 on a card without S16_LE
                                           wide_case{"S16AskedS32", "S32_LE", "16", fmt::s32}),
                         [](const auto &info) { return std::string(info.param.name); });

// Loopback requested before the backend starts, with flag 0x1: the backend makes no progress
// reports while it loops the capture through, so the player does not wait for one before it
// feeds the track. When loopback ends the device opens at the track's rate (48,000 Hz) and
// the track plays in full.
TEST(Loopback, FromTheStartThenTheTrackAtItsOwnRate) {
    simcard::card card(loop_card("S16_LE", "44100,48000"));
    const size_t frames = 24000;
    auto run = run_on_card(card,
                           {"--speed", speed, "--tail", "1500", "--loopback", "start:on",
                            "--loopback", "300:off", "--ramp", ramp_arg(frames, 48000)},
                           with_capture(backend_options(card), card.device()));
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();
    ASSERT_EQ(run.segments.size(), 2u) << run.events;
    EXPECT_EQ(run.segments[0].rate, 44100u);
    EXPECT_EQ(run.segments[1].rate, 48000u);
    ASSERT_EQ(card.events("hw_params", "capture").size(), 1u) << run.events;

    const auto loop = run.segment_bytes(0);
    const size_t n = loop.size() / 4;
    ASSERT_GE(n, 4 * run.segments[0].period) << run.events;
    EXPECT_EQ(first_difference(loop, gained_capture(0, n, 0x10000, 0x10000), 4), -1);
    EXPECT_EQ(first_difference(trim_zero_frames(run.segment_bytes(1), 4),
                               convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000), 4),
              -1);
    EXPECT_NE(run.result.out.find("num_tracks_started=1"), std::string::npos) << run.result.out;
}

// Loopback asked for when it cannot happen (declined for 24-bit samples, or no capture device
// given) does not hold the output at 44,100 Hz: a 48,000 Hz track reopens the device at its
// own rate and plays in full, and no frame of it plays at the rate of the first open.
struct impossible_case {
    const char *name;
    const char *card_format;
    bool s24;
    bool capture_device;
    fmt played;
};

void PrintTo(const impossible_case &c, std::ostream *os) {
    *os << c.name;
}

class LoopbackImpossible : public ::testing::TestWithParam<impossible_case> {};

TEST_P(LoopbackImpossible, TheTrackPlaysAtItsOwnRate) {
    const impossible_case &c = GetParam();
    simcard::card card(loop_card(c.card_format, "44100,48000"));
    const size_t frames = 24000;
    std::vector<std::string> backend = backend_options(card, c.s24);
    if (c.capture_device)
        backend = with_capture(backend, card.device());
    auto run = run_on_card(card,
                           {"--speed", speed, "--tail", "1500", "--loopback", "start:on", "--ramp",
                            ramp_arg(frames, 48000)},
                           backend);
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();
    EXPECT_TRUE(card.events("open", "capture").empty()) << run.events;
    std::vector<uint32_t> rates;
    for (const auto &s : run.segments)
        rates.push_back(s.rate);
    ASSERT_EQ(rates, (std::vector<uint32_t>{44100, 48000})) << run.events;

    const size_t fb = frame_bytes(c.played);
    EXPECT_EQ(drop_zero_frames(run.segment_bytes(0), fb).size(), 0u)
        << "frames of the 48,000 Hz track played at 44,100 Hz";
    EXPECT_EQ(first_difference(trim_zero_frames(run.segment_bytes(1), fb),
                               convert(ramp(0, frames), c.played, 0x10000, 0x10000), fb),
              -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackImpossible,
    ::testing::Values(impossible_case{"DeclinedForS24Le", "S24_LE", true, true, fmt::s24},
                      impossible_case{"NoCaptureDevice", "S16_LE", false, false, fmt::s16}),
    [](const auto &info) { return std::string(info.param.name); });

// Loopback on and off while a track plays: the capture device's audio, with the capture
// gains, replaces the music, which waits in the FIFO and continues afterwards. The capture
// path needs the card at real-time speed.
TEST(Loopback, CapturedAudioReplacesTheMusicForAWhile) {
    simcard::card card("formats=S16_LE\naccess=rw\nrates=44100,48000\nspeed=1\n");
    const size_t frames = 44100;
    auto backend = backend_options(card);
    backend.push_back("-c");
    backend.push_back(card.device());
    auto run = run_on_card(
        card,
        {"--speed", "1", "--capture-lgain", "0.5", "--capture-rgain", "0x20000", "--loopback",
         "300:on", "--loopback", "600:off", "--tail", "300", "--ramp", ramp_arg(frames, 44100)},
        backend);
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    ASSERT_EQ(run.segments.size(), 3u) << run.events;
    EXPECT_EQ(card.events("hw_params", "capture").size(), 1u);

    // The captured frames, from the first one after the capture open, with the gains.
    auto loop = run.segment_bytes(1);
    ASSERT_GT(loop.size(), 0u);
    const auto expected = gained_capture(0, loop.size() / 4, 0x8000, 0x20000);
    EXPECT_EQ(first_difference(loop, expected, 4), -1);

    // The music is not consumed meanwhile: before and after, it plays without a gap.
    auto music = trim_zero_frames(run.segment_bytes(0), 4);
    auto rest = trim_zero_frames(run.segment_bytes(2), 4);
    music.insert(music.end(), rest.begin(), rest.end());
    EXPECT_EQ(first_difference(music, convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000), 4), -1);
}

}  // namespace
