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
#include <stdio.h>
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

run_result play(const std::vector<std::string> &player, const std::vector<std::string> &backend,
                const char *tag) {
    run_options opt;
    opt.player_args = player;
    opt.backend_args = backend;
    opt.workdir = make_temp_dir(tag);
    opt.timeout_ms = 60000;
    return run_player(opt);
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
