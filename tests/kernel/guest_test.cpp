// The in-guest test driver: runs the real player and backend on a kernel's sound drivers
// (snd-aloop's loopback cable, snd-dummy) and compares what the cable's capture side received,
// frame for frame, with the output computed from the input and the backend's rules
// (tests/e2e/support). Each test's result goes to the console as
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
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "guest_support.h"

using namespace e2e;
using namespace kguest;

namespace {

const char *const playback_device = "hw:Loopback,0,0";
const char *const cable_device = "hw:Loopback,1,0";
constexpr uint32_t ramp_start = 1000;  // no frame of a ramp from here is all zero

std::vector<std::string> backend_on(const std::string &device, const std::string &flags = "1",
                                    bool s24 = false) {
    std::vector<std::string> a = {"-v", "-d", device, "-b", "100000", "-p", "4", "-f", flags};
    if (s24)
        a.insert(a.end(), {"-s", "24"});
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
                   const std::vector<std::string> &backend) {
    run_options opt;
    opt.player_args = player;
    opt.backend_args = backend;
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
    if (diff.empty())
        diff = unexpected_outside(got, at, expected.size(), fb, 16384);
    return diff;
}

// ---- Decoded playback with gains, bit-exact through the cable ------------------------------

struct playback_case {
    const char *name;
    fmt format;
    bool with_arecord;  // capture with alsa-utils' arecord instead of the driver's own capture
};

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
    const snd_pcm_format_t pcm_format =
        c.format == fmt::s16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S24_LE;
    constexpr int32_t lgain = 0xC000, rgain = 0x15555;
    constexpr size_t frames = 52920;  // 1.2 s
    const std::string dir = make_temp_dir("playback");

    cable_capture cap(cable_device, pcm_format, 44100);
    std::unique_ptr<arecord_run> rec;
    if (c.with_arecord) {
        rec = std::make_unique<arecord_run>(dir, "S16_LE");
    } else {
        ASSERT_TRUE(cap.start()) << cap.why();
    }
    usleep(300000);
    const run_result r = play({"--lgain", hex(lgain), "--rgain", hex(rgain), "--ramp",
                               ramp_arg(frames, 44100, ramp_start)},
                              backend_on(playback_device, "1", c.format != fmt::s16), c.name);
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

INSTANTIATE_TEST_SUITE_P(, cable_playback,
                         ::testing::Values(playback_case{"s16_mmap_arecord", fmt::s16, true},
                                           playback_case{"s24_mmap", fmt::s24, false}),
                         [](const auto &info) { return std::string(info.param.name); });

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
// resampled effect sample at 24-bit scale with the effect gain, clamped to 16 bits.
TEST(effects, mixed_and_resampled_at_48000_bit_exact) {
    constexpr uint32_t rate = 48000;
    constexpr size_t music_frames = 2 * rate;
    constexpr int32_t gain = 0xC000;
    const std::string dir = make_temp_dir("effects");
    const std::vector<int16_t> fx = loud_effect(3000);
    write_mono16_wav(dir + "/effect.wav", fx);
    cable_capture cap(cable_device, SND_PCM_FORMAT_S16_LE, 44100);
    ASSERT_TRUE(cap.start()) << cap.why();
    usleep(300000);
    const run_result r = play_in(dir,
                                 {"--effect", "300:" + dir + "/effect.wav:" + hex(gain), "--ramp",
                                  ramp_arg(music_frames, rate, 0)},
                                 backend_on(playback_device, "3"));
    usleep(300000);
    cap.stop();
    ASSERT_EQ(r.exit_code(), 0) << context(r);
    printf("VEXO-INFO effects: %s\n", describe_segments(cap).c_str());
    EXPECT_EQ(cap.overruns(), 0u);
    const std::vector<uint8_t> got = at_rate(cap, rate);
    const size_t frames = got.size() / 4;

    // The music from its first frame (a ramp frame is never all zero in S16_LE).
    std::vector<uint8_t> expected(got.size(), 0);
    const size_t m0 = leading_zero_frames(got, 4);
    ASSERT_LE(m0 + music_frames, frames)
        << "the music did not play out; " << describe_segments(cap);
    const auto music = convert(ramp(0, music_frames), fmt::s16, FIXED_ONE, FIXED_ONE);
    std::copy(music.begin(), music.end(), expected.begin() + static_cast<long>(m0 * 4));

    const std::vector<int16_t> samples = resample_all(fx, rate);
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
        expected.begin() + static_cast<long>((m0 + music_frames) * 4));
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
        const int16_t l = static_cast<int16_t>(mul16(lgain, interleaved[2 * k]));
        const int16_t rr = static_cast<int16_t>(mul16(rgain, interleaved[2 * k + 1]));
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
}

// What the drivers offer, for the record of a run.
TEST(drivers, report_what_the_devices_offer) {
    for (const char *dev : {"hw:Loopback,0,0", "hw:Dummy,0,0", "hw:Dummy,2,0"})
        printf("VEXO-INFO %s %s\n", dev, describe_device(dev, false).c_str());
    printf("VEXO-INFO %s %s\n", cable_device, describe_device(cable_device, true).c_str());
    snd_pcm_t *pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, playback_device, SND_PCM_STREAM_PLAYBACK, 0), 0);
    snd_pcm_close(pcm);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    install_result_printer();
    return RUN_ALL_TESTS();
}
