// SPDX-License-Identifier: MIT
// The in-guest test driver: runs the real player and backend on a kernel's sound drivers
// (snd-aloop's loopback cable, snd-dummy, and the real drivers of qemu's emulated USB Audio and
// HD Audio devices) and compares what the cable's capture side received, or what qemu wrote of
// what an emulated device played, frame for frame, with the output computed from the input and
// the backend's rules (tests/e2e/support). Each test's result goes to the console as
//   VEXO-RESULT <suite.test> PASS|FAIL|SKIP <detail>
// for the host script (tests/kernel/run_guest.sh) to parse.
//
// The cable: the backend plays on hw:Loopback,0,0 and the tests capture hw:Loopback,1,0
// (loopback tests feed hw:Loopback,0,1 with aplay, which the backend captures from
// hw:Loopback,1,1). snd-aloop copies whole frames unchanged when both sides have the same
// format; a capture begun before the playback records silence until it starts.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <speex/speex_resampler.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "audio/decode/track_resampler.h"
#include "guest_support.h"

using namespace e2e;
using namespace kguest;

namespace {

const char *const playback_device = "hw:Loopback,0,0";
const char *const cable_device = "hw:Loopback,1,0";
constexpr uint32_t ramp_start = 1000;  // no frame of a ramp from here is all zero

// The backend's options on a device; `bits` is its -s value (16 when null).
std::vector<std::string> backend_on(const std::string &device, const std::string &flags = "1",
                                    const char *bits = nullptr) {
    std::vector<std::string> a = {"-v", "-d", device, "-b", "100000", "-p", "4", "-f", flags};
    if (bits != nullptr)
        a.insert(a.end(), {"-s", bits});
    return a;
}

std::string hex(int32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(v));
    return b;
}

// The player's report, the backend's log, for failure messages.
std::string context(const run_result &r) {
    return "player exit " + std::to_string(r.exit_code()) + (r.timed_out ? " (timed out)" : "") +
           "\n--- player stdout\n" + r.out + "--- player stderr\n" + r.err +
           "--- backend log (last 3000 bytes)\n" +
           (r.backend_log.size() > 3000 ? r.backend_log.substr(r.backend_log.size() - 3000)
                                        : r.backend_log);
}

run_result play_in(const std::string &workdir, const std::vector<std::string> &player,
                   const std::vector<std::string> &backend,
                   const std::vector<std::string> &env = {}) {
    run_options opt;
    opt.player_args = player;
    opt.backend_args = backend;
    opt.env = env;
    opt.workdir = workdir;
    opt.timeout_ms = 60000;
    return run_player(opt);
}

run_result play(const std::vector<std::string> &player, const std::vector<std::string> &backend,
                const char *tag) {
    return play_in(make_temp_dir(tag), player, backend);
}

// A run of the player on a thread of its own, so that the test can act on it meanwhile.
struct background_run {
    std::string workdir;
    run_result result;
    std::thread thread;
    background_run(const char *tag, std::vector<std::string> player,
                   std::vector<std::string> backend)
        : workdir(make_temp_dir(tag)) {
        thread =
            std::thread([this, player, backend] { result = play_in(workdir, player, backend); });
    }
    const run_result &finish() {
        if (thread.joinable())
            thread.join();
        return result;
    }
    ~background_run() { finish(); }
};

// The segments of a capture at one rate, joined.
std::vector<uint8_t> at_rate(const cable_capture &cap, unsigned rate) {
    std::vector<uint8_t> all;
    for (const capture_segment &s : cap.segments())
        if (s.rate == rate)
            all.insert(all.end(), s.bytes.begin(), s.bytes.end());
    return all;
}

std::string describe_segments(const cable_capture &cap) {
    std::string s = "capture segments:";
    for (const capture_segment &seg : cap.segments())
        s += " " + std::to_string(seg.bytes.size() / cap.frame_bytes()) + " frames at " +
             std::to_string(seg.rate) + " Hz;";
    return s + " overruns " + std::to_string(cap.overruns());
}

// Compares the signal in got with expected exactly and checks that everything else is
// silence or snd-aloop's stale frames; returns the failures, empty when none.
std::string check_signal(const std::vector<uint8_t> &got, const std::vector<uint8_t> &expected,
                         size_t fb) {
    const size_t at = align(got, expected, fb);
    std::string diff = compare_at(got, at, expected, fb);
    if (diff.empty()) {
        diff = unexpected_outside(got, at, expected.size(), fb, 16384);
        if (stale_frames_accepted() > 0)
            printf(
                "VEXO-INFO %s: %zu stale frames (one capture buffer earlier) after the "
                "signal\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                stale_frames_accepted());
    }
    return diff;
}

// ---- Decoded playback with gains, bit-exact through the cable ------------------------------

struct playback_case {
    const char *name;
    fmt format;          // the format the backend must end up with
    bool with_arecord;   // capture with alsa-utils' arecord instead of the driver's own capture
    const char *refuse;  // what the device is made to lack (see refuse_caps.cpp), or null
    const char *bits;    // the backend's -s (null: 16)
};

// Preloaded into the backend to hide some of what the device offers (see refuse_caps.cpp).
const char *const refuse_library = "LD_PRELOAD=/vexo/tests/libkernel_refuse.so";

const char *format_name(fmt f) {
    switch (f) {
        case fmt::s16:
            return "S16_LE";
        case fmt::s24:
            return "S24_LE";
        case fmt::s24_3:
            return "S24_3LE";
        case fmt::s32:
            return "S32_LE";
    }
    return "?";
}

void PrintTo(const playback_case &c, std::ostream *os) {
    *os << c.name;
}

class cable_playback : public ::testing::TestWithParam<playback_case> {};

// arecord's raw capture of the cable from now until stop().
struct arecord_run {
    pid_t pid = -1;
    std::string path;
    arecord_run(const std::string &dir, const char *format) : path(dir + "/arecord.raw") {
        pid = fork();
        if (pid == 0) {
            execlp("arecord", "arecord", "-q", "-D", cable_device, "-f", format, "-c", "2", "-r",
                   "44100", "--buffer-size=16384", "--period-size=1024", "-t", "raw", path.c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    std::vector<uint8_t> stop() {
        kill(pid, SIGINT);
        int st = 0;
        waitpid(pid, &st, 0);
        return read_bytes(path);
    }
};

TEST_P(cable_playback, gained_ramp_arrives_bit_exact) {
    const playback_case &c = GetParam();
    const size_t fb = frame_bytes(c.format);
    const snd_pcm_format_t pcm_format = snd_pcm_format_value(format_name(c.format));
    const bool rw = c.refuse != nullptr && strstr(c.refuse, "mmap") != nullptr;
    constexpr int32_t lgain = 0xC000, rgain = 0x15555;
    constexpr size_t frames = 52920;  // 1.2 s
    const std::string dir = make_temp_dir("playback");

    cable_capture cap(cable_device, pcm_format, 44100);
    std::unique_ptr<arecord_run> rec;
    if (c.with_arecord) {
        rec = std::make_unique<arecord_run>(dir, format_name(c.format));
    } else {
        ASSERT_TRUE(cap.start()) << cap.why();
    }
    usleep(300000);
    std::vector<std::string> env;
    if (c.refuse != nullptr)
        env = {refuse_library, std::string("VEXO_REFUSE=") + c.refuse};
    const run_result r = play_in(dir,
                                 {"--lgain", hex(lgain), "--rgain", hex(rgain), "--ramp",
                                  ramp_arg(frames, 44100, ramp_start)},
                                 backend_on(playback_device, "1", c.bits), env);
    usleep(300000);
    std::vector<uint8_t> got;
    if (rec) {
        got = rec->stop();
    } else {
        cap.stop();
        ASSERT_EQ(cap.segments().size(), 1u);
        got = cap.segments()[0].bytes;
        EXPECT_EQ(cap.overruns(), 0u);
    }
    ASSERT_EQ(r.exit_code(), 0) << context(r);
    EXPECT_NE(r.backend_log.find(rw ? "access       : RW_INTERLEAVED"
                                    : "access       : MMAP_INTERLEAVED"),
              std::string::npos)
        << context(r);
    EXPECT_NE(r.backend_log.find(std::string("format       : ") + format_name(c.format) + "\n"),
              std::string::npos)
        << context(r);

    const std::vector<uint8_t> expected = convert(ramp(ramp_start, frames), c.format, lgain, rgain);
    const size_t at = align(got, expected, fb);
    const std::string diff = compare_at(got, at, expected, fb);
    EXPECT_EQ(diff, "") << context(r);
    if (diff.empty()) {
        EXPECT_EQ(unexpected_outside(got, at, expected.size(), fb, 16384), "");
    }
    printf("VEXO-INFO %s: %zu frames compared, signal at capture frame %zu of %zu\n", c.name,
           frames, at == std::string::npos ? 0 : at / fb, got.size() / fb);
}

INSTANTIATE_TEST_SUITE_P(
    , cable_playback,
    ::testing::Values(
        playback_case{"s16_mmap_arecord", fmt::s16, true, nullptr, nullptr},
        playback_case{"s24_mmap", fmt::s24, false, nullptr, "24"},
        playback_case{"s16_rw", fmt::s16, false, "mmap", nullptr},
        playback_case{"s24_rw_arecord", fmt::s24, true, "mmap", "24"},
        playback_case{"s24_3_mmap", fmt::s24_3, false, "S24_LE", "24"},
        playback_case{"s24_3_rw_arecord", fmt::s24_3, true, "mmap,S24_LE", "24"},
        playback_case{"s32_mmap", fmt::s32, false, nullptr, "32"},
        playback_case{"s32_rw_arecord", fmt::s32, true, "mmap", "32"},
        // A device with S16_LE and S32_LE only (as many USB Audio Class 2 DACs): 24-bit
        // output falls back to S32_LE.
        playback_case{"s16_s32_only_s24_to_s32", fmt::s32, false, "S24_LE,S24_3LE", "24"},
        playback_case{"s16_s32_only_s32_rw", fmt::s32, false, "mmap,S24_LE,S24_3LE", "32"}),
    [](const auto &info) { return std::string(info.param.name); });

// The highest rate the cable's playback side offers now. Debian's 6.1.0-50 kernel holds it
// at the rate of an open capture (44,100 Hz while the test records); later ones let the
// playback reconfigure the cable.
unsigned playback_rate_now() {
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, playback_device, SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return 0;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned hi = 0;
    if (snd_pcm_hw_params_any(pcm, hw) >= 0)
        snd_pcm_hw_params_get_rate_max(hw, &hi, nullptr);
    snd_pcm_close(pcm);
    return hi;
}

// Until the backend resamples to a rate the device grants instead of the track's, a 48,000 Hz
// track cannot play at its rate on a cable held at 44,100 Hz: why a test is skipped there,
// or empty.
std::string cable_held_below_48000() {
    const unsigned top = playback_rate_now();
    if (top >= 48000)
        return "";
    return "this kernel's snd-aloop holds the playback at the capture's rate (" +
           std::to_string(top) + " Hz): a 48,000 Hz track plays only resampled";
}

// What the backend plays of `in` (decode frames at unity gain) on a device that grants `to`
// instead of the track's `from`: speexdsp's conversion of the whole stream from a fresh
// resampler, the player's silence after it, in S16_LE without the leading and trailing
// silence (the backend's passes give the same frames, tests/unit/track_resampler_test.cpp).
std::vector<uint8_t> resampled_s16(const std::vector<frame32> &in, uint32_t from, uint32_t to,
                                   size_t silence_after = 8192) {
    std::vector<int32_t> words;
    for (const frame32 &f : in) {
        words.push_back(f.l);
        words.push_back(f.r);
    }
    words.resize(words.size() + 2 * silence_after, 0);
    const size_t capacity =
        static_cast<size_t>(static_cast<uint64_t>(words.size() / 2) * to / from + 64);
    std::vector<int32_t> out(2 * capacity);
    const long made =
        track_resample_whole(from, to, words.data(), static_cast<uint32_t>(words.size() / 2),
                             out.data(), static_cast<uint32_t>(capacity));
    std::vector<frame32> frames;
    for (long i = 0; i < made; ++i)
        frames.push_back({out[2 * i], out[2 * i + 1]});
    return trim_zero_frames(convert(frames, fmt::s16, FIXED_ONE, FIXED_ONE), 4);
}

// ---- A track change of rate: drain, close, reopen at 48,000 Hz -----------------------------

// The player lets the 44,100 Hz track play out before it marks the boundary; the backend then
// reopens at 48,000 Hz. snd-aloop (pcm_notify=1) stops the cable's capture at the playback's
// new parameters, and the capture reopens at the new rate. Each track must arrive whole and
// exact at its own rate; between them only silence or the stale frames of one capture buffer
// earlier that snd-aloop leaves at a drain.
TEST(rate_change, each_track_arrives_whole_at_its_rate) {
    constexpr size_t first = 44100, second = 48000;
    constexpr uint32_t second_start = 20000;
    cable_capture cap(cable_device, SND_PCM_FORMAT_S16_LE, 44100);
    ASSERT_TRUE(cap.start()) << cap.why();
    if (const std::string held = cable_held_below_48000(); !held.empty())
        GTEST_SKIP() << held;
    usleep(300000);
    const run_result r = play({"--ramp", ramp_arg(first, 44100, ramp_start), "--ramp",
                               ramp_arg(second, 48000, second_start)},
                              backend_on(playback_device), "rate");
    usleep(300000);
    cap.stop();
    ASSERT_EQ(r.exit_code(), 0) << context(r);
    printf("VEXO-INFO rate_change: %s\n", describe_segments(cap).c_str());
    EXPECT_EQ(cap.overruns(), 0u);
    ASSERT_GE(cap.segments().size(), 2u) << describe_segments(cap);
    EXPECT_EQ(cap.segments().front().rate, 44100u);
    EXPECT_EQ(cap.segments().back().rate, 48000u);
    EXPECT_EQ(check_signal(at_rate(cap, 44100),
                           convert(ramp(ramp_start, first), fmt::s16, FIXED_ONE, FIXED_ONE), 4),
              "")
        << "the 44,100 Hz track; " << describe_segments(cap) << "\n"
        << context(r);
    // The capture can only reopen once the playback has its new parameters, and the backend
    // may start the reopened ring first: the cable then drops the track's first jiffies
    // before the capture runs. Those frames are the test's loss (snd-aloop copies only while
    // both sides run); from the first frame captured on the track must be whole and exact.
    const std::vector<uint8_t> g48 = at_rate(cap, 48000);
    const std::vector<uint8_t> e48 =
        convert(ramp(second_start, second), fmt::s16, FIXED_ONE, FIXED_ONE);
    const size_t lead = leading_zero_frames(g48, 4);
    size_t missed = 0;
    while (missed < 4800 && lead * 4 < g48.size() &&
           memcmp(&g48[lead * 4], &e48[missed * 4], 4) != 0)
        ++missed;
    ASSERT_LT(missed, 4800u) << "the 48,000 Hz capture does not begin inside the track; "
                             << describe_segments(cap);
    printf("VEXO-INFO rate_change: the capture reopened %zu frames into the 48,000 Hz track\n",
           missed);
    const std::vector<uint8_t> rest(e48.begin() + static_cast<long>(missed * 4), e48.end());
    EXPECT_EQ(compare_at(g48, lead * 4, rest, 4), "")
        << "the 48,000 Hz track; " << describe_segments(cap) << "\n"
        << context(r);
    EXPECT_EQ(unexpected_outside(g48, lead * 4, rest.size(), 4, 16384), "");
    printf("VEXO-INFO rate_change: %zu stale frames after the 48,000 Hz track\n",
           stale_frames_accepted());
}

// On a kernel whose snd-aloop holds the cable's playback at the capture's 44,100 Hz (Debian's
// 6.1.0-50) the reopen for the 48,000 Hz track is granted 44,100 Hz: the backend converts the
// track to it and says so. The first track arrives exact; the second, whole, as speexdsp
// converts it (from the first frame the capture saw, when it reopened late).
TEST(rate_change, on_a_cable_held_at_44100_the_48000_track_plays_converted) {
    constexpr size_t first = 44100, second = 48000;
    constexpr uint32_t second_start = 20000;
    cable_capture cap(cable_device, SND_PCM_FORMAT_S16_LE, 44100);
    ASSERT_TRUE(cap.start()) << cap.why();
    if (cable_held_below_48000().empty())
        GTEST_SKIP() << "this kernel's cable takes the playback's new rate (each_track_arrives_"
                        "whole_at_its_rate checks it)";
    usleep(300000);
    const run_result r = play({"--ramp", ramp_arg(first, 44100, ramp_start), "--ramp",
                               ramp_arg(second, 48000, second_start)},
                              backend_on(playback_device), "rate_held");
    usleep(300000);
    cap.stop();
    ASSERT_EQ(r.exit_code(), 0) << context(r);
    printf("VEXO-INFO rate_change held: %s\n", describe_segments(cap).c_str());
    // On a busy host the conversion can make the backend fall behind and move up to the
    // device; what the cable then holds is the catch-up's, not the conversion's.
    if (const size_t late = lines_with(r.backend_log, "moved up to the device").size(); late > 0)
        GTEST_SKIP() << "the backend fell behind " << late
                     << " times on this host; the stream is not the conversion alone";
    EXPECT_NE(r.backend_log.find("Device plays 44100 Hz: 48000 Hz resampled to it"),
              std::string::npos)
        << context(r);
    const std::vector<uint8_t> got = at_rate(cap, 44100);
    const std::vector<uint8_t> e1 =
        convert(ramp(ramp_start, first), fmt::s16, FIXED_ONE, FIXED_ONE);
    const size_t at = align(got, e1, 4);
    ASSERT_EQ(compare_at(got, at, e1, 4), "") << "the 44,100 Hz track\n" << context(r);
    const std::vector<uint8_t> g2(got.begin() + static_cast<long>(at + e1.size()), got.end());
    // After the first track's drain the capture may show frames of one capture buffer earlier
    // (see the README): the second track begins at the first frame that is neither silence
    // nor such a frame.
    size_t lead = 0;
    for (; (lead + 1) * 4 <= g2.size(); ++lead) {
        const size_t k = at / 4 + e1.size() / 4 + lead;
        if (!zero_frame(&g2[lead * 4], 4) &&
            (k < 16384 || memcmp(&got[k * 4], &got[(k - 16384) * 4], 4) != 0))
            break;
    }
    ASSERT_GE(g2.size(), lead * 4 + 64) << "no second track; " << describe_segments(cap);
    constexpr size_t match = 512;
    ASSERT_GE(g2.size(), (lead + match) * 4) << "the second track is too short";
    // The reopened device may play silence before the track's first frame reaches it (the
    // FIFO is refilled after the boundary), and that silence goes through the conversion in
    // the track's time: the track is converted after some frames of silence, which moves it
    // on the output's grid. 160 input frames at 48,000 Hz make 147 at 44,100 Hz, so only their
    // count modulo 160 matters: each is tried on the track's start, and where the capture's
    // first 512 frames of the track lie tells it (and how much of it the capture missed); the
    // conversion's onset is the filter's faint pre-ringing, alike for neighbouring counts over
    // a few dozen frames.
    const std::vector<frame32> track = ramp(second_start, second);
    size_t silence = 160, missed = 0;
    for (size_t n = 0; n < 160 && silence == 160; ++n) {
        std::vector<frame32> head(n, frame32{0, 0});
        head.insert(head.end(), track.begin(), track.begin() + 2400);
        const std::vector<uint8_t> e = resampled_s16(head, 48000, 44100, 0);
        for (size_t m = 0; (m + match) * 4 <= e.size() && m < 1200; ++m) {
            if (memcmp(&g2[lead * 4], &e[m * 4], match * 4) == 0) {
                silence = n;
                missed = m;
                break;
            }
        }
    }
    ASSERT_LT(silence, 160u) << "the second track's first captured frames are no conversion of "
                                "its start: "
                             << frame_hex(&g2[lead * 4], 4) << " "
                             << frame_hex(&g2[lead * 4 + 4], 4) << " "
                             << frame_hex(&g2[lead * 4 + 8], 4);
    printf(
        "VEXO-INFO rate_change held: the track converted after %zu frames of silence (modulo 160); "
        "the capture began %zu frames into it\n",
        silence, missed);
    std::vector<frame32> whole(silence, frame32{0, 0});
    whole.insert(whole.end(), track.begin(), track.end());
    const std::vector<uint8_t> e2 = resampled_s16(whole, 48000, 44100);
    const std::vector<uint8_t> rest(e2.begin() + static_cast<long>(missed * 4), e2.end());
    EXPECT_EQ(compare_at(g2, lead * 4, rest, 4), "")
        << "the 48,000 Hz track converted to 44,100 Hz\n"
        << context(r);
    // Outside the two tracks (and the stale frames between them) only silence or stale frames.
    EXPECT_EQ(unexpected_outside(got, at, e1.size() + lead * 4 + rest.size(), 4, 16384), "");
}

// ---- Sound effects mixed and resampled at 48,000 Hz ----------------------------------------

// speexdsp's output (quality 2, 44,100 -> rate) for the whole input in one call; the e2e suite
// checks that the backend's batching does not change it.
std::vector<int16_t> resample_all(const std::vector<int16_t> &in, uint32_t rate) {
    int err = 0;
    SpeexResamplerState *rs = speex_resampler_init(1, EFFECT_SAMPLE_RATE, rate, 2, &err);
    if (rs == nullptr)
        return {};
    std::vector<int16_t> out(in.size() * 2 + 64);
    spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size());
    spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_int(rs, 0, in.data(), &in_len, out.data(), &out_len);
    out.resize(out_len);
    speex_resampler_destroy(rs);
    return out;
}

// A loud effect over a 48,000 Hz counting signal: the music as the fill converts it plus each
// resampled effect sample at 24-bit scale with the effect gain, clamped to 16 bits. On a cable
// held at 44,100 Hz (see rate_change) the music plays converted to 44,100 Hz, as speexdsp
// converts it, and the effect is mixed at that rate.
TEST(effects, mixed_and_resampled_at_48000_bit_exact) {
    constexpr uint32_t track_rate = 48000;
    constexpr size_t music_frames = 2 * track_rate;
    constexpr int32_t gain = 0xC000;
    const std::string dir = make_temp_dir("effects");
    const std::vector<int16_t> fx = loud_effect(3000);
    write_mono16_wav(dir + "/effect.wav", fx);
    cable_capture cap(cable_device, SND_PCM_FORMAT_S16_LE, 44100);
    ASSERT_TRUE(cap.start()) << cap.why();
    const bool held = !cable_held_below_48000().empty();
    const uint32_t rate = held ? 44100 : track_rate;
    usleep(300000);
    const run_result r = play_in(dir,
                                 {"--effect", "300:" + dir + "/effect.wav:" + hex(gain), "--ramp",
                                  ramp_arg(music_frames, track_rate, 0)},
                                 backend_on(playback_device, "3"));
    usleep(300000);
    cap.stop();
    ASSERT_EQ(r.exit_code(), 0) << context(r);
    printf("VEXO-INFO effects: %s\n", describe_segments(cap).c_str());
    EXPECT_EQ(cap.overruns(), 0u);
    const std::vector<uint8_t> got = at_rate(cap, rate);
    const size_t frames = got.size() / 4;

    if (held) {
        EXPECT_NE(r.backend_log.find("Device plays 44100 Hz: 48000 Hz resampled to it"),
                  std::string::npos)
            << context(r);
    }

    // The music from its first frame (a ramp frame is never all zero in S16_LE, nor is a
    // frame of its conversion after the first).
    const auto music = held ? resampled_s16(ramp(0, music_frames), track_rate, rate)
                            : convert(ramp(0, music_frames), fmt::s16, FIXED_ONE, FIXED_ONE);
    const size_t music_length = music.size() / 4;
    std::vector<uint8_t> expected(got.size(), 0);
    const size_t m0 = leading_zero_frames(got, 4);
    ASSERT_LE(m0 + music_length, frames)
        << "the music did not play out; " << describe_segments(cap);
    std::copy(music.begin(), music.end(), expected.begin() + static_cast<long>(m0 * 4));

    // At the effects' own rate the mixer takes their samples as they are.
    const std::vector<int16_t> samples = rate == EFFECT_SAMPLE_RATE ? fx : resample_all(fx, rate);
    ASSERT_FALSE(samples.empty());
    std::vector<int32_t> v(samples.size());
    for (size_t k = 0; k < samples.size(); ++k)
        v[k] = effect_value(gain, samples[k]);
    // The effect begins with a pass: its first audible sample lines up with the first frame
    // that is not the music.
    const long changed = first_difference(got, expected, 4);
    ASSERT_GE(changed, 0) << "no effect in the output";
    size_t first_audible = 0;
    while (first_audible < v.size() && (v[first_audible] >> 8) == 0)
        ++first_audible;
    ASSERT_LE(first_audible, static_cast<size_t>(changed));
    const size_t at = static_cast<size_t>(changed) - first_audible;
    ASSERT_LE(at + v.size(), frames) << "the effect was cut off";
    for (size_t k = 0; k < v.size(); ++k)
        add_effect(&expected[(at + k) * 4], fmt::s16, v[k]);
    // Only the music's and the effect's frames are compared: the rest is the silence after the
    // music or the cable's stale frames.
    const std::vector<uint8_t> signal(
        expected.begin() + static_cast<long>(m0 * 4),
        expected.begin() + static_cast<long>((m0 + music_length) * 4));
    EXPECT_EQ(compare_at(got, m0 * 4, signal, 4), "") << context(r);
    EXPECT_EQ(unexpected_outside(got, m0 * 4, signal.size(), 4, 16384), "");
}

// ---- Capture loopback with the capture gains ------------------------------------------------

// aplay plays a counting S16_LE signal into hw:Loopback,0,1; the backend captures it from
// hw:Loopback,1,1 and plays it, with the capture gains, on the cable the test records. Each
// output sample is the low 16 bits of the 16.16 product of gain and input sample.
TEST(capture_loopback, capture_gains_bit_exact) {
    constexpr int32_t lgain = 0xC000, rgain = 0x24000;
    constexpr size_t in_frames = 110250;  // 2.5 s
    const std::string dir = make_temp_dir("loopback");
    std::vector<int16_t> interleaved(in_frames * 2);
    for (size_t k = 0; k < in_frames; ++k) {
        const int v = static_cast<int>(k % 25000) + 700;
        interleaved[2 * k] = static_cast<int16_t>(v);
        interleaved[2 * k + 1] = static_cast<int16_t>(-3 * (v % 9000) - 11);
    }
    {
        // snd-aloop drops the last jiffies of a stream that aplay drains: the input ends with a
        // quarter of a second of silence, so that only silence is lost.
        std::vector<uint8_t> raw(interleaved.size() * 2 + 11025 * 4, 0);
        memcpy(raw.data(), interleaved.data(), interleaved.size() * 2);
        FILE *f = fopen((dir + "/in.raw").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(raw.data(), 1, raw.size(), f);
        fclose(f);
    }
    std::vector<uint8_t> expected(in_frames * 4);
    for (size_t k = 0; k < in_frames; ++k) {
        const int16_t l =
            static_cast<int16_t>(test_support::reference_mul16(lgain, interleaved[2 * k]));
        const int16_t rr =
            static_cast<int16_t>(test_support::reference_mul16(rgain, interleaved[2 * k + 1]));
        memcpy(&expected[4 * k], &l, 2);
        memcpy(&expected[4 * k + 2], &rr, 2);
    }

    cable_capture cap(cable_device, SND_PCM_FORMAT_S16_LE, 44100);
    ASSERT_TRUE(cap.start()) << cap.why();
    std::vector<std::string> backend = backend_on(playback_device, "1");
    backend.insert(backend.end(), {"-c", "hw:Loopback,1,1"});
    background_run run("loopback",
                       {"--loopback", "start:on", "--capture-lgain", hex(lgain), "--capture-rgain",
                        hex(rgain), "--loopback", "3500:off", "--silence", "1:44100"},
                       backend);
    ASSERT_GT(wait_backend_pid(run.workdir, 20000), 0) << context(run.finish());
    usleep(500000);
    const pid_t aplay = fork();
    if (aplay == 0) {
        execlp("aplay", "aplay", "-q", "-D", "hw:Loopback,0,1", "-f", "S16_LE", "-c", "2", "-r",
               "44100", "-t", "raw", (dir + "/in.raw").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(aplay, &st, 0);
    const run_result &r = run.finish();
    usleep(300000);
    cap.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "aplay status " << st;
    ASSERT_EQ(r.exit_code(), 0) << context(r);
    EXPECT_EQ(cap.overruns(), 0u);
    ASSERT_EQ(cap.segments().size(), 1u) << describe_segments(cap);
    const std::vector<uint8_t> &got = cap.segments()[0].bytes;
    // The backend captures all of aplay's stream: it was capturing before aplay began.
    const size_t at = align(got, expected, 4);
    EXPECT_EQ(compare_at(got, at, expected, 4), "") << context(r);
    EXPECT_EQ(unexpected_outside(got, at, expected.size(), 4, 0), "");
    printf("VEXO-INFO capture_loopback: %zu frames compared, %zu stale frames after them\n",
           in_frames, stale_frames_accepted());
}

// ---- The player's death ------------------------------------------------------------------

// Waits for the verbose player's "is running" line.
bool wait_running(const std::string &workdir, unsigned timeout_ms) {
    const int64_t end = monotonic_ms() + timeout_ms;
    while (monotonic_ms() < end) {
        if (read_text(workdir + "/player.out").find("is running") != std::string::npos)
            return true;
        usleep(2000);
    }
    return false;
}

// A short gained ramp through the cable; the comparison's failures, empty when exact.
std::string ramp_through_cable(size_t frames, int32_t lgain, int32_t rgain) {
    cable_capture cap(cable_device, SND_PCM_FORMAT_S16_LE, 44100);
    if (!cap.start())
        return cap.why();
    usleep(300000);
    const run_result r = play({"--lgain", hex(lgain), "--rgain", hex(rgain), "--ramp",
                               ramp_arg(frames, 44100, ramp_start)},
                              backend_on(playback_device), "clean");
    usleep(300000);
    cap.stop();
    if (r.exit_code() != 0)
        return context(r);
    const std::string diff = check_signal(
        at_rate(cap, 44100), convert(ramp(ramp_start, frames), fmt::s16, lgain, rgain), 4);
    return diff.empty() ? "" : diff + "\n" + context(r);
}

// The backend probes its parent every 250 ms of the monotonic clock, looking at the clock
// at every device wait (at most a period, 25 ms here), and ends within 1.5 s of the player's
// death whatever the device does; then it closes the device.
constexpr int64_t liveness_bound_ms = 1500;

// The feeding process (the backend's parent) dies by SIGKILL at random moments of playback
// on `device`, and, on every second trial, found stopped inside its critical section by the
// lock's owner field, while it holds the decode FIFO lock (the backend then takes the robust
// lock over). Each time the backend must end within the liveness interval.
void kill_players(const std::string &device, unsigned rate, int trials) {
    const unsigned seed = static_cast<unsigned>(monotonic_ms());
    std::mt19937 rng(seed);
    printf("VEXO-INFO player_death %s: seed %u\n", device.c_str(), seed);
    for (int trial = 0; trial < trials; ++trial) {
        const bool in_lock = trial % 2 == 1;
        SCOPED_TRACE("trial " + std::to_string(trial) + (in_lock ? ", holding the lock" : ""));
        // A track long enough for the search of the critical section, which takes a few
        // hundred probes of several milliseconds each in the emulated ARM guest; the player
        // dies long before its end.
        background_run run("death",
                           {"--exit-timeout", "8000", "--ramp", "30:" + std::to_string(rate)},
                           backend_on(device));
        const pid_t backend = wait_backend_pid(run.workdir, 20000);
        ASSERT_GT(backend, 0) << context(run.finish());
        ASSERT_TRUE(wait_running(run.workdir, 20000)) << context(run.finish());
        usleep(100000 + rng() % 1400000);
        const pid_t feeder = parent_of(backend);
        ASSERT_GT(feeder, 1);
        int64_t killed_at = 0;
        if (!in_lock) {
            kill(feeder, SIGKILL);
            killed_at = monotonic_ms();
        } else {
            kguest::region_view region;
            ASSERT_TRUE(region.attach(backend));
            int probes = 0;
            for (; probes < 20000 && killed_at == 0; ++probes) {
                kill(feeder, SIGSTOP);
                if (!wait_state(feeder, 'T', 200)) {
                    kill(feeder, SIGCONT);
                    break;
                }
                if (region.decode_lock_owner() == feeder) {
                    kill(feeder, SIGKILL);
                    killed_at = monotonic_ms();
                    break;
                }
                kill(feeder, SIGCONT);
                usleep(200 + rng() % 1500);
            }
            printf(
                "VEXO-INFO player_death: trial %d: %d probes to find the player in its "
                "critical section\n",
                trial, probes);
            if (killed_at == 0) {
                kill(feeder, SIGKILL);
                run.finish();
                FAIL() << "the player was never seen holding the decode FIFO lock";
            }
        }
        while (!ended(backend) && monotonic_ms() - killed_at < 10000)
            usleep(1000);
        const int64_t took = monotonic_ms() - killed_at;
        const run_result &r = run.finish();
        printf(
            "VEXO-INFO player_death %s: trial %d: the backend ended %lld ms after the player's "
            "death%s\n",
            device.c_str(), trial, static_cast<long long>(took),
            in_lock ? " (it held the lock)" : "");
        EXPECT_LE(took, liveness_bound_ms) << context(r);
        EXPECT_FALSE(r.timed_out) << context(r);
        EXPECT_NE(r.backend_log.find("exit, parent is dead"), std::string::npos) << context(r);
    }
}

// Six deaths on the cable; afterwards a new player and backend play a ramp bit-exact on the
// same device.
TEST(player_death, backend_ends_within_the_liveness_interval_and_a_new_run_starts_clean) {
    kill_players(playback_device, 44100, 6);
    EXPECT_EQ(ramp_through_cable(22050, 0x8000, 0x10000), "") << "the run after the deaths";
}

// ---- The backend stopped longer than its buffer ------------------------------------------

// SIGSTOP for four buffers, then SIGCONT: the music resumes where it stopped, the stopped
// time is silence, and no frame of the track is lost or played twice: the capture without
// its silent frames is exactly the track.
TEST(backend_stopped, resumes_where_it_stopped_without_losing_or_repeating_audio) {
    constexpr size_t frames = 3 * 44100;
    cable_capture cap(cable_device, SND_PCM_FORMAT_S16_LE, 44100);
    ASSERT_TRUE(cap.start()) << cap.why();
    usleep(300000);
    background_run run("stopped", {"--ramp", ramp_arg(frames, 44100, ramp_start)},
                       backend_on(playback_device));
    const pid_t backend = wait_backend_pid(run.workdir, 20000);
    ASSERT_GT(backend, 0) << context(run.finish());
    ASSERT_TRUE(wait_running(run.workdir, 20000)) << context(run.finish());
    usleep(1000000);
    kill(backend, SIGSTOP);
    usleep(400000);
    kill(backend, SIGCONT);
    const run_result &r = run.finish();
    usleep(300000);
    cap.stop();
    ASSERT_EQ(r.exit_code(), 0) << context(r);
    EXPECT_EQ(cap.overruns(), 0u);
    const std::vector<uint8_t> got = at_rate(cap, 44100);
    const std::vector<uint8_t> expected =
        convert(ramp(ramp_start, frames), fmt::s16, FIXED_ONE, FIXED_ONE);
    // The silence inside the track: the longest run of silent frames between its first and
    // its last frame.
    const size_t first = leading_zero_frames(got, 4);
    size_t last = got.size() / 4;
    while (last > first && zero_frame(&got[(last - 1) * 4], 4))
        --last;
    size_t gap = 0, run_len = 0;
    for (size_t k = first; k < last; ++k) {
        run_len = zero_frame(&got[k * 4], 4) ? run_len + 1 : 0;
        gap = std::max(gap, run_len);
    }
    printf("VEXO-INFO backend_stopped: %zu silent frames inside the track\n", gap);
    EXPECT_EQ(compare_at(drop_zero_frames(got, 4), 0, expected, 4), "")
        << "the capture without its silent frames, against the track\n"
        << context(r);
    EXPECT_GE(gap, 4410u) << "the stopped time did not become silence";
}

// ---- hw:Dummy: the progress report against the wall clock -------------------------------

struct dummy_case {
    const char *name;
    const char *device;
    const char *access;  // as the backend's setup dump names it
};

void PrintTo(const dummy_case &c, std::ostream *os) {
    *os << c.name;
}

class dummy_progress : public ::testing::TestWithParam<dummy_case> {};

// snd-dummy (hrtimer=1) plays in real time. Sampled every 40 ms, played_samples stays within
// a period of the frames its timestamp says have played since the first sample, and the
// estimate of each sample (played_samples plus the time since its timestamp) follows the
// monotonic clock to within a period; a report is never older than a few periods.
TEST_P(dummy_progress, played_samples_track_the_clock_within_a_period) {
    const dummy_case &c = GetParam();
    snd_pcm_t *probe = nullptr;
    if (snd_pcm_open(&probe, c.device, SND_PCM_STREAM_PLAYBACK, 0) < 0)
        GTEST_SKIP() << "no " << c.device << " in this kernel";
    snd_pcm_close(probe);
    constexpr double frames_per_ms = 44.1;
    constexpr double period = 1103;
    background_run run("dummy", {"--ramp", "4:44100"}, backend_on(c.device));
    const pid_t backend = wait_backend_pid(run.workdir, 20000);
    ASSERT_GT(backend, 0) << context(run.finish());
    ASSERT_TRUE(wait_running(run.workdir, 20000)) << context(run.finish());
    kguest::region_view region;
    ASSERT_TRUE(region.attach(backend));
    struct sample {
        uint32_t played;
        int32_t ts;
        int64_t now;
    };
    std::vector<sample> samples;
    const int64_t end = monotonic_ms() + 2500;
    while (monotonic_ms() < end) {
        sample s{};
        region.progress(&s.played, &s.ts);
        s.now = monotonic_ms();
        if (s.ts != 0 && s.played > 0)
            samples.push_back(s);
        usleep(40000);
    }
    const run_result &r = run.finish();
    ASSERT_EQ(r.exit_code(), 0) << context(r);
    EXPECT_NE(r.backend_log.find(std::string("access       : ") + c.access), std::string::npos)
        << context(r);
    ASSERT_GE(samples.size(), 20u);
    double worst_ts = 0, worst_clock = 0;
    int64_t oldest = 0;
    const sample &s0 = samples.front();
    const double est0 = s0.played + (s0.now - static_cast<uint32_t>(s0.ts)) * frames_per_ms;
    for (const sample &s : samples) {
        const double by_ts = (static_cast<int64_t>(s.played) - s0.played) -
                             (static_cast<int64_t>(s.ts) - s0.ts) * frames_per_ms;
        const double est = s.played + (s.now - static_cast<uint32_t>(s.ts)) * frames_per_ms;
        const double by_clock = (est - est0) - (s.now - s0.now) * frames_per_ms;
        worst_ts = std::max(worst_ts, std::abs(by_ts));
        worst_clock = std::max(worst_clock, std::abs(by_clock));
        oldest = std::max<int64_t>(oldest, s.now - static_cast<uint32_t>(s.ts));
    }
    printf(
        "VEXO-INFO dummy_progress %s: %zu samples over %lld ms; worst drift against the "
        "timestamps %.0f frames, against the clock %.0f frames; oldest report %lld ms\n",
        c.name, samples.size(), static_cast<long long>(samples.back().now - s0.now), worst_ts,
        worst_clock, static_cast<long long>(oldest));
    EXPECT_LE(worst_ts, period + frames_per_ms);
    EXPECT_LE(worst_clock, period + 2 * frames_per_ms);
    EXPECT_LE(oldest, 100);
}

INSTANTIATE_TEST_SUITE_P(, dummy_progress,
                         ::testing::Values(dummy_case{"mmap", "hw:Dummy,0,0", "MMAP_INTERLEAVED"},
                                           dummy_case{"rw", "hw:Dummy,2,0", "RW_INTERLEAVED"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Whether a device offers an access type and a format.
bool offers(const char *device, snd_pcm_stream_t stream, snd_pcm_access_t access,
            snd_pcm_format_t format) {
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, device, stream, 0) < 0)
        return false;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    const bool yes = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
                     snd_pcm_hw_params_test_access(pcm, hw, access) == 0 &&
                     snd_pcm_hw_params_test_format(pcm, hw, format) == 0;
    snd_pcm_close(pcm);
    return yes;
}

// What the other tests rely on the drivers for, with what they offer printed for the record:
// both sides of the cable take S16_LE, S24_LE and S32_LE with mmap and read/write access;
// hw:Dummy,2 (pcm_devs=4) has read/write access only, where snd-dummy is built.
TEST(drivers, offer_what_the_tests_rely_on) {
    utsname u{};
    uname(&u);
    printf("VEXO-INFO kernel version %s (%s)\n", u.version,
           strstr(u.version, "PREEMPT") != nullptr ? "PREEMPT: priority-inheriting FIFO locks"
                                                   : "not PREEMPT: robust FIFO locks without "
                                                     "priority inheritance");
    for (const char *dev : {"hw:Loopback,0,0", "hw:Dummy,0,0", "hw:Dummy,2,0"})
        printf("VEXO-INFO %s %s\n", dev, describe_device(dev, false).c_str());
    printf("VEXO-INFO %s %s\n", cable_device, describe_device(cable_device, true).c_str());
    for (snd_pcm_format_t f : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE})
        for (snd_pcm_access_t a :
             {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED}) {
            EXPECT_TRUE(offers(playback_device, SND_PCM_STREAM_PLAYBACK, a, f))
                << snd_pcm_format_name(f) << " " << snd_pcm_access_name(a);
            EXPECT_TRUE(offers(cable_device, SND_PCM_STREAM_CAPTURE, a, f))
                << snd_pcm_format_name(f) << " " << snd_pcm_access_name(a);
        }
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, "hw:Dummy,2,0", SND_PCM_STREAM_PLAYBACK, 0) == 0) {
        snd_pcm_close(pcm);
        EXPECT_TRUE(offers("hw:Dummy,2,0", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                           SND_PCM_FORMAT_S16_LE));
        EXPECT_FALSE(offers("hw:Dummy,2,0", SND_PCM_STREAM_PLAYBACK,
                            SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_FORMAT_S16_LE));
    }
}

// ---- Real drivers: qemu's USB Audio and HD Audio devices -----------------------------------

// The emulated devices (tests/kernel/run_guest.sh): where the card's device sits in sysfs,
// the WAV file qemu writes what it played into, and the one rate at which that file is exact
// (qemu converts any other rate to it).
struct real_device {
    const char *name;
    const char *sysfs;  // a part of the card's device path
    const char *wav;
    unsigned rate;
    // How many frames of a stream the emulated device may drop, in whole blocks of `packet`
    // frames (tests/kernel/README.md): the USB device, in the ARM guest, now and then 10 or
    // 20 ms in 1 ms packets; the HD Audio codec, on a busy host, its whole buffer of 2,048
    // frames when qemu's audio timer fell behind.
    size_t max_lost;
    size_t packet;
};
const real_device usb_audio{"usb", "usb", "/share/usb.wav", 48000, 1920, 48};
const real_device hda_44100{"hda44", "0000:00:08.0", "/share/hda44.wav", 44100, 4096, 2048};
const real_device hda_48000{"hda48", "0000:00:09.0", "/share/hda48.wav", 48000, 4096, 2048};

// A silent track after the signal, so that the device plays it before the program ends: qemu
// writes the last 4096 bytes of a WAV file only when more come (or at the device's end), and
// the player ends once the last track has played.
std::string silence_after(uint32_t rate) {
    return "0.5:" + std::to_string(rate);
}

// Whether the guest's kernel has no driver for the device: armmp has no snd-hda-intel.
bool no_driver_here(const real_device &d) {
#if defined(__arm__)
    return strncmp(d.name, "hda", 3) == 0;
#else
    (void)d;
    return false;
#endif
}

// The card of an emulated device, its playback volume at 0 dB; empty (with the test failed)
// when there is none.
std::string card_of(const real_device &d) {
    const std::string id = card_with_device(d.sysfs);
    if (id.empty()) {
        ADD_FAILURE() << "no card for the " << d.name << " device; /proc/asound/cards:\n"
                      << read_text("/proc/asound/cards");
        return "";
    }
    const std::string why = volumes_to_max(id);
    // The HD Audio codec plays with its mixer off: it has no volume to set.
    if (strncmp(d.name, "usb", 3) == 0) {
        EXPECT_EQ(why, "") << "the volume of card " << id;
    }
    return id;
}

// Compares what qemu wrote since a mark with the expected device bytes: the signal exactly,
// everything else silence, but for the first 1,023 frames: qemu writes the file through a
// buffer of 4096 bytes, so the end of an earlier stream that stopped without silence (a
// killed player's) is written after the mark. The signal is found by its first 16 frames.
// A device that may drop whole packets of `packet` frames (max_lost frames in all, at the
// start or anywhere in the stream) is compared with those left out; *lost tells how many.
// Empty when equal.
std::string check_device(const std::vector<uint8_t> &got, const std::vector<uint8_t> &expected,
                         size_t max_lost = 0, size_t packet = 48, size_t *lost = nullptr) {
    const size_t lead = leading_zero_frames(expected, 4) * 4;
    size_t skip = lead, found = got.size();
    for (; skip + 64 <= expected.size() && skip <= lead + max_lost * 4; skip += packet * 4) {
        const auto it =
            std::search(got.begin(), got.end(), expected.begin() + static_cast<long>(skip),
                        expected.begin() + static_cast<long>(skip) + 64);
        if (it != got.end()) {
            found = static_cast<size_t>(it - got.begin());
            break;
        }
    }
    if (found == got.size())
        return "the signal's first frames are not in the file (" + std::to_string(got.size() / 4) +
               " frames)";
    const size_t lost_start = (skip - lead) / 4;
    const std::vector<uint8_t> signal(expected.begin() + static_cast<long>(skip), expected.end());
    size_t dropped = 0, end = found + signal.size();
    std::string diff = max_lost == 0
                           ? compare_at(got, found, signal, 4)
                           : compare_dropping_packets(got, found, signal, 4, packet,
                                                      max_lost - lost_start, &dropped, &end);
    if (lost != nullptr)
        *lost = lost_start + dropped;
    if (!diff.empty())
        return diff;
    const size_t keep = std::min<size_t>(found, 4092);
    const std::vector<uint8_t> rest(got.begin() + static_cast<long>(keep), got.end());
    return unexpected_outside(rest, found - keep, end - found, 4, rest.size() / 4 + 1);
}

// A gained ramp at the device's rate on its card; the comparison's failures, empty when exact.
std::string ramp_on_device(const real_device &d, const std::string &card, size_t frames) {
    constexpr int32_t lgain = 0xC000, rgain = 0x15555;
    wav_tap tap(d.wav);
    tap.mark();
    const run_result r =
        play({"--lgain", hex(lgain), "--rgain", hex(rgain), "--ramp",
              ramp_arg(frames, d.rate, ramp_start), "--silence", silence_after(d.rate)},
             backend_on("hw:CARD=" + card), d.name);
    if (r.exit_code() != 0)
        return context(r);
    const std::vector<uint8_t> got = tap.since_mark();
    size_t lost = 0;
    const std::string diff =
        check_device(got, convert(ramp(ramp_start, frames), fmt::s16, lgain, rgain), d.max_lost,
                     d.packet, &lost);
    printf("VEXO-INFO %s: %zu frames compared in %zu written by qemu; %zu dropped\n", d.name,
           frames - lost, got.size() / 4, lost);
    return diff.empty() ? "" : diff + "\n" + context(r);
}

class real_playback : public ::testing::TestWithParam<real_device> {};

void PrintTo(const real_device &d, std::ostream *os) {
    *os << d.name;
}

// Decoded playback at the device's rate, through the real driver, as the device played it.
TEST_P(real_playback, gained_ramp_plays_bit_exact) {
    if (no_driver_here(GetParam()))
        GTEST_SKIP() << "the ARM kernel has no HD Audio driver";
    const std::string card = card_of(GetParam());
    if (card.empty())
        return;
    printf("VEXO-INFO %s: card %s: %s\n", GetParam().name, card.c_str(),
           describe_device(("hw:CARD=" + card).c_str(), false).c_str());
    EXPECT_EQ(ramp_on_device(GetParam(), card, 52920), "");
}

INSTANTIATE_TEST_SUITE_P(, real_playback, ::testing::Values(usb_audio, hda_44100, hda_48000),
                         [](const auto &info) { return std::string(info.param.name); });

// A 44,100 Hz track, then a 48,000 Hz one, on the HD Audio controller whose file is written
// at 48,000 Hz: the backend reopens the device at the second track's rate. The second track
// is exact; qemu resampled the first to the file's rate (linear interpolation): it must
// arrive at its own pitch, a ramp whose left sample counts up by 0 or 1 a frame (44,100 /
// 48,000 of a step), and whole (48,000 frames) but for what qemu drops at the stop.
TEST(real_rate_change, hd_audio_reopens_at_the_second_tracks_rate) {
    if (no_driver_here(hda_48000))
        GTEST_SKIP() << "the ARM kernel has no HD Audio driver";
    const std::string card = card_of(hda_48000);
    if (card.empty())
        return;
    constexpr size_t first = 44100, second = 48000;
    constexpr uint32_t second_start = 50000;
    wav_tap tap(hda_48000.wav);
    tap.mark();
    const run_result r =
        play({"--ramp", ramp_arg(first, 44100, ramp_start), "--ramp",
              ramp_arg(second, 48000, second_start), "--silence", silence_after(48000)},
             backend_on("hw:CARD=" + card), "hda_rate");
    ASSERT_EQ(r.exit_code(), 0) << context(r);
    const std::vector<uint8_t> got = tap.since_mark();
    const std::vector<uint8_t> e48 =
        convert(ramp(second_start, second), fmt::s16, FIXED_ONE, FIXED_ONE);
    // The second track: its first frames are found (its values do not occur in the first).
    const auto it = std::search(got.begin(), got.end(), e48.begin(), e48.begin() + 64);
    ASSERT_NE(it, got.end()) << "the 48,000 Hz track is not in the file\n" << context(r);
    const size_t at48 = static_cast<size_t>(it - got.begin());
    size_t dropped = 0;
    EXPECT_EQ(
        compare_dropping_packets(got, at48, e48, 4, hda_48000.packet, hda_48000.max_lost, &dropped),
        "")
        << context(r);
    // The first track, resampled by qemu: between the first signal and the second track.
    const size_t from = leading_zero_frames(got, 4);
    size_t to = at48 / 4;
    while (to > from && zero_frame(&got[(to - 1) * 4], 4))
        --to;
    ASSERT_GT(to, from) << "the 44,100 Hz track is not in the file";
    const size_t length = to - from;
    // Linear interpolation makes the first and last frames (from and to silence) and the
    // frames around the signal's wrap from 32,767 to -32,768 steps of any size: the first and
    // last 8 frames are left out, and steps other than 0 and 1 are grouped (within 4 frames);
    // a group that reaches full scale is the wrap, any other is a fault.
    size_t bad_steps = 0, wraps = 0;
    std::string bad;
    size_t group_end = 0;
    bool group_wraps = false, in_group = false;
    const auto left = [&](size_t k) {
        int16_t v = 0;
        memcpy(&v, &got[k * 4], 2);
        return static_cast<int>(v);
    };
    const auto close_group = [&] {
        if (!in_group)
            return;
        if (group_wraps) {
            ++wraps;
        } else if (bad_steps++ < 8) {
            bad += " at frame " + std::to_string(group_end - from) + ";";
        }
        in_group = false;
    };
    for (size_t k = from + 8; k + 8 < to; ++k) {
        const int step = left(k) - left(k - 1);
        if (step == 0 || step == 1) {
            if (in_group && k > group_end + 4)
                close_group();
            continue;
        }
        if (!in_group) {
            in_group = true;
            group_wraps = false;
        }
        group_end = k;
        if (std::abs(left(k)) >= 30000 || std::abs(left(k - 1)) >= 30000)
            group_wraps = true;
    }
    close_group();
    printf(
        "VEXO-INFO real_rate_change: the 44,100 Hz track took %zu frames at 48,000 Hz, the "
        "48,000 Hz track began at frame %zu (%zu of its frames dropped by the device)\n",
        length, at48 / 4, dropped);
    // The drain before the reopen ends the stream with the track's last frame, and qemu's
    // codec drops the frames it has fetched but not yet played (up to 1,024) when the stream
    // stops: the track may lose that much of its end, nothing more.
    EXPECT_LE(length, 48048u) << "the 44,100 Hz track's length";
    EXPECT_GE(length, 48000u - 1115u) << "the 44,100 Hz track's length";
    EXPECT_EQ(bad_steps, 0u) << "the 44,100 Hz track is not a ramp at its own pitch:" << bad;
    EXPECT_EQ(wraps, 1u) << "the counting signal wraps once in the track";
    EXPECT_NE(r.backend_log.find("rate         : 48000"), std::string::npos) << context(r);
}

// A 44,100 Hz track on the USB device, which offers 48,000 Hz only: the backend converts it to
// 48,000 Hz, says so once, and the device plays speexdsp's conversion of the track, bit for
// bit, in the track's length.
TEST(real_resampled, usb_plays_a_44100_track_converted_to_48000) {
#if !defined(NDEBUG)
    // The conversion in real time under TCG is a load test of the build: run on the optimised
    // build a device runs (the ARM guest's); the unoptimised x86_64 build fell behind or played
    // a broken stream in 2 of 5 runs on a busy host.
    GTEST_SKIP() << "an unoptimised build: the conversion is checked in the optimised ARM guest";
#endif
    const std::string card = card_of(usb_audio);
    if (card.empty())
        return;
    constexpr size_t frames = 44100;
    wav_tap tap(usb_audio.wav);
    tap.mark();
    const run_result r =
        play({"--ramp", ramp_arg(frames, 44100, ramp_start), "--silence", silence_after(44100)},
             backend_on("hw:CARD=" + card), "usb_resampled");
    ASSERT_EQ(r.exit_code(), 0) << context(r);
    EXPECT_NE(r.backend_log.find("Device plays 48000 Hz: 44100 Hz resampled to it"),
              std::string::npos)
        << context(r);
    // The conversion costs the emulated processor a good part of each period: on a busy host
    // the backend can fall behind and move up to the device ("late by N frames, moved up to
    // the device"), and the device then plays what its ring held. What plays is then the
    // catch-up's (tested on the simulated card), not the conversion's: the comparison is
    // skipped, saying so. Silence where the backend underran loses no frame: the comparison
    // leaves silent frames out of both and reports the silence inside the stream.
    if (const size_t late = lines_with(r.backend_log, "moved up to the device").size(); late > 0)
        GTEST_SKIP() << "the backend fell behind " << late
                     << " times on this host; the stream is not the conversion alone";
    const std::vector<uint8_t> expected = resampled_s16(ramp(ramp_start, frames), 44100, 48000);
    ASSERT_GT(expected.size(), 47000u * 4);
    const std::vector<uint8_t> got = tap.since_mark();
    const size_t first = leading_zero_frames(got, 4);
    size_t last = got.size() / 4, silent = 0;
    while (last > first && zero_frame(&got[(last - 1) * 4], 4))
        --last;
    for (size_t k = first; k < last; ++k)
        silent += zero_frame(&got[k * 4], 4) ? 1 : 0;
    size_t lost = 0;
    EXPECT_EQ(check_device(drop_zero_frames(got, 4), drop_zero_frames(expected, 4),
                           usb_audio.max_lost, 48, &lost),
              "")
        << context(r);
    printf(
        "VEXO-INFO real_resampled: %zu frames of speexdsp's conversion compared (%zu dropped by "
        "the device), %zu silent frames inside the stream, %zu written by qemu\n",
        expected.size() / 4 - lost, lost, silent, got.size() / 4);
}

// The player dies while the backend plays on the USB device: the backend ends within the
// liveness interval, and a new run plays bit-exact on the same card.
TEST(real_player_death, usb_backend_ends_and_a_new_run_starts_clean) {
    const std::string card = card_of(usb_audio);
    if (card.empty())
        return;
    kill_players("hw:CARD=" + card, usb_audio.rate, 2);
    EXPECT_EQ(ramp_on_device(usb_audio, card, 24000), "") << "the run after the deaths";
}

// Waits up to timeout_ms for the card to come or go; the milliseconds it took, -1 if not.
int64_t wait_card(const std::string &id, bool present, unsigned timeout_ms) {
    const int64_t start = monotonic_ms();
    while (card_present(id) != present) {
        if (monotonic_ms() - start > timeout_ms)
            return -1;
        usleep(2000);
    }
    return monotonic_ms() - start;
}

// The USB device is removed (qemu's monitor: device_del) while the backend plays on it by the
// card's name, and added back: the real driver disconnects, a new card of the same name comes,
// and the backend, which reopens a lost device about once a second, finds it and plays on
// with the first frame it had not yet taken from the FIFO. What the device played before the
// removal is a prefix of the track, exact; what the new device played is the rest of the
// track from a later frame, exact; between them only the frames that were in the old device's
// ring. Playing resumes within about a second of the card's return.
TEST(real_unplug, usb_device_removed_and_added_back_plays_on) {
    const std::string card = card_of(usb_audio);
    if (card.empty())
        return;
    const std::string device_args = read_text("/vexo/usb_device");
    ASSERT_FALSE(device_args.empty());
    constexpr size_t frames = 6 * 48000;
    wav_tap tap(usb_audio.wav);
    tap.mark();
    background_run run(
        "unplug",
        {"--ramp", ramp_arg(frames, 48000, ramp_start), "--silence", silence_after(48000)},
        backend_on("hw:CARD=" + card));
    ASSERT_GT(wait_backend_pid(run.workdir, 20000), 0) << context(run.finish());
    ASSERT_TRUE(wait_running(run.workdir, 20000)) << context(run.finish());
    usleep(1500000);
    ASSERT_TRUE(monitor_command("device_del usbaudio", 5000)) << "the host took no request";
    const int64_t gone_ms = wait_card(card, false, 5000);
    ASSERT_GE(gone_ms, 0) << "the card did not go";
    // qemu closes the file with the device (the new device's file starts anew).
    usleep(300000);
    const std::vector<uint8_t> before = tap.since_mark();
    usleep(700000);
    ASSERT_TRUE(
        monitor_command("device_add " + device_args.substr(0, device_args.find('\n')), 5000));
    const int64_t back_ms = wait_card(card, true, 5000);
    ASSERT_GE(back_ms, 0) << "the card did not come back";
    const int64_t back_at = monotonic_ms();
    EXPECT_EQ(volumes_to_max(card), "");
    tap.restart();
    // The backend plays again once qemu's file of the new device holds data (its first block
    // of 4096 bytes, about 21 ms of audio).
    int64_t resumed_ms = -1;
    while (monotonic_ms() - back_at < 5000) {
        if (tap.size() > wav_header) {
            resumed_ms = monotonic_ms() - back_at;
            break;
        }
        usleep(5000);
    }
    const run_result &r = run.finish();
    ASSERT_EQ(r.exit_code(), 0) << context(r);
    EXPECT_NE(r.backend_log.find("Playback device lost"), std::string::npos) << context(r);
    EXPECT_NE(r.backend_log.find("Playback device back"), std::string::npos) << context(r);
    printf(
        "VEXO-INFO real_unplug: the card went %lld ms after device_del, came back %lld ms after "
        "device_add; the backend played again %lld ms after the card's return\n",
        static_cast<long long>(gone_ms), static_cast<long long>(back_ms),
        static_cast<long long>(resumed_ms));
    ASSERT_GE(resumed_ms, 0) << "the backend did not play on the new device\n" << context(r);
    EXPECT_LE(resumed_ms, 1500) << context(r);

    const std::vector<uint8_t> expected =
        convert(ramp(ramp_start, frames), fmt::s16, FIXED_ONE, FIXED_ONE);
    // The emulated device plays silence where the backend underran (a busy host); an
    // underrun loses no frame: the comparison leaves silent frames out. Before: a prefix of
    // the track.
    const std::vector<uint8_t> before_audio = drop_zero_frames(before, 4);
    ASSERT_GE(before_audio.size(), 64u) << "nothing played before the removal";
    // The device may drop whole packets (see real_device).
    size_t lost_start = 0;
    while (lost_start <= usb_audio.max_lost &&
           memcmp(before_audio.data(), &expected[lost_start * 4], 4) != 0)
        lost_start += 48;
    const std::vector<uint8_t> from_first(expected.begin() + static_cast<long>(lost_start * 4),
                                          expected.end());
    size_t dropped_before = 0, covered = 0;
    EXPECT_EQ(
        compare_dropping_packets(before_audio, 0, from_first, 4, 48,
                                 usb_audio.max_lost - std::min(lost_start, usb_audio.max_lost),
                                 &dropped_before, nullptr, &covered),
        "")
        << "before the removal (the first " << lost_start << " frames lost)\n"
        << context(r);
    const size_t played_before = lost_start + covered;
    // After: the rest of the track from a later frame (a ramp frame names its position up to
    // multiples of 65,536, and the track resumes within a few thousand frames).
    const std::vector<uint8_t> after = drop_zero_frames(tap.since_mark(), 4);
    ASSERT_FALSE(after.empty()) << "nothing played after the return";
    size_t resume = played_before;
    while (resume < played_before + 48000 && resume < frames &&
           memcmp(&after[0], &expected[resume * 4], 4) != 0)
        ++resume;
    ASSERT_LT(resume, played_before + 48000) << "the new device's first frame is not the track's";
    const std::vector<uint8_t> rest(expected.begin() + static_cast<long>(resume * 4),
                                    expected.end());
    size_t dropped_after = 0, after_end = 0;
    EXPECT_EQ(compare_dropping_packets(after, 0, rest, 4, 48, usb_audio.max_lost, &dropped_after,
                                       &after_end),
              "")
        << "after the return\n"
        << context(r);
    EXPECT_EQ(after_end, after.size()) << "after the track, more than silence";
    printf(
        "VEXO-INFO real_unplug: %zu track frames played before the removal (%zu dropped), the "
        "new device's first frame is track frame %zu (%zu frames lost with the old device; %zu "
        "dropped after)\n",
        played_before, lost_start + dropped_before, resume, resume - played_before, dropped_after);
    EXPECT_LE(resume - played_before, 2u * 4800u) << "more than the device's ring was lost";
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    install_result_printer();
    return RUN_ALL_TESTS();
}
