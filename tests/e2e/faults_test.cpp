// SPDX-License-Identifier: MIT
// Trouble on the way: the player letting the backend run dry, faults of the card (xrun,
// suspend, short writes), and the player's death.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/messages.h"
#include "support/scenario.h"

using namespace e2e;

namespace {

long summary_value(const std::string &out, const std::string &key) {
    size_t at = out.find(" " + key + "=");
    return at == std::string::npos ? -1 : atol(out.c_str() + at + key.size() + 2);
}

// True when the recorded frames are expected frames in their order, none repeated: what is
// lost to a fault is missing, nothing else changes.
bool ordered_subset(const std::vector<uint8_t> &got, const std::vector<uint8_t> &expected,
                    size_t fb, size_t *matched) {
    size_t j = 0, n = 0;
    for (size_t i = 0; i + fb <= got.size(); i += fb) {
        while (j + fb <= expected.size() && !std::equal(got.begin() + static_cast<long>(i),
                                                        got.begin() + static_cast<long>(i + fb),
                                                        expected.begin() + static_cast<long>(j)))
            j += fb;
        if (j + fb > expected.size())
            return false;
        j += fb;
        ++n;
    }
    *matched = n;
    return true;
}

const size_t track = 22050;

// --hold lets the FIFO run empty before the second track: one underrun message however long it
// lasts, DECODE_UNDERRUN seen by the player, silence, then the second track in full.
TEST(Underrun, OneMessageSilenceThenRecovery) {
    simcard::card card(card_settings("S16_LE", "mmap"));
    auto run = run_on_card(card,
                           {"--ramp", ramp_arg(track, 44100, 0), "--ramp",
                            ramp_arg(track, 44100, 30000), "--hold", "300"},
                           backend_options(card));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    EXPECT_EQ(count_of(run.log(),
                       test_support::message_where(msg::fill_underrun) + " Audio underrun: used "),
              1)
        << run.log();
    EXPECT_GE(summary_value(run.result.out, "underruns_seen"), 1) << run.result.out;

    auto expected = convert(concat(ramp(0, track), ramp(30000, track)), fmt::s16, 0x10000, 0x10000);
    EXPECT_EQ(first_difference(drop_zero_frames(run.recording, 4), expected, 4), -1);

    // The silence between the tracks lasts at least most of the hold.
    auto audio = trim_zero_frames(run.recording, 4);
    size_t longest = 0, cur = 0;
    for (size_t i = 0; i + 4 <= audio.size(); i += 4) {
        cur = zero_frame(&audio[i], 4) ? cur + 1 : 0;
        longest = std::max(longest, cur);
    }
    EXPECT_GE(longest, 44100u * 200 / 1000);
}

// The time to wait for the audio to play out counts the holds: a hold longer than the ten
// seconds the player allows beyond the playlist's length is waited out, and the second track
// plays in full.
TEST(Underrun, AHoldLongerThanTheSpareTimeIsWaitedOut) {
    // At real time: a hold of 11 s of wall time then records only 11 s of silence.
    simcard::card card("formats=S16_LE\naccess=mmap\nrates=44100\nspeed=1\n");
    const size_t n = 4410;
    auto run = run_on_card(card,
                           {"--speed", "1", "--tail", "300", "--ramp", ramp_arg(n, 44100, 0),
                            "--ramp", ramp_arg(n, 44100, 30000), "--hold", "11000"},
                           backend_options(card));
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();
    auto expected = convert(concat(ramp(0, n), ramp(30000, n)), fmt::s16, 0x10000, 0x10000);
    EXPECT_EQ(first_difference(drop_zero_frames(run.recording, 4), expected, 4), -1);
}

struct fault_case {
    const char *name;
    const char *setting;  // card.conf line
    const char *access;
    std::string message;        // a line the backend must log, or "" for none
    std::string other_message;  // ... or this one instead
    const char *card_event;
    bool lossless;  // the fault costs no frame at all
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const fault_case &c, std::ostream *os) {
    *os << c.name;
}

class DeviceFault : public ::testing::TestWithParam<fault_case> {};

TEST_P(DeviceFault, IsRecoveredAndPlaybackGoesOn) {
    const fault_case &c = GetParam();
    simcard::card card(card_settings("S16_LE", c.access, c.setting));
    const size_t frames = 66150;
    auto run = run_on_card(card, {"--ramp", ramp_arg(frames, 44100, 0)}, backend_options(card));
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.out << run.result.err << run.log();
    if (!c.message.empty()) {
        EXPECT_GE(count_of(run.log(), c.message) + count_of(run.log(), c.other_message), 1)
            << run.log();
    } else if (c.lossless) {
        // Not taken for a failed transfer (a loaded machine may still report an underrun).
        for (const std::string &line : {test_support::message_where(msg::xrun_commit) + " ",
                                        test_support::message_where(msg::commit_recovery) + " ",
                                        test_support::message_where(msg::xrun_writei) + " ",
                                        test_support::message_where(msg::writei_recovery) + " "})
            EXPECT_EQ(count_of(run.log(), line), 0) << run.log();
    }
    EXPECT_FALSE(card.events(c.card_event, "playback").empty()) << run.events;

    auto expected = convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000);
    auto got = drop_zero_frames(run.recording, 4);
    size_t matched = 0;
    EXPECT_TRUE(ordered_subset(got, expected, 4, &matched));
    // Only what the fault cost is missing: the rest, the end included, was played.
    EXPECT_GE(matched, frames - 4410);
    if (c.lossless) {
        EXPECT_EQ(first_difference(got, expected, 4), -1) << run.events;
    }
    ASSERT_GE(got.size(), 4u);
    EXPECT_TRUE(std::equal(got.end() - 4, got.end(), expected.end() - 4));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceFault,
    ::testing::Values(
        fault_case{"Xrun", "xrun_at=30000", "mmap",
                   test_support::message_where(msg::underrun) + " underrun!!! (at least ",
                   // The card reports the xrun from the pointer update that finds it.
                   (test_support::message_where(msg::xrun_avail) + " xrun (avail_update)"), "xrun",
                   false},
        fault_case{"Suspend", "suspend_at=30000", "mmap", "", "", "suspend", false},
        // A transfer the card takes in parts is no fault: the rest is handed
        // over again, silently, and no frame is lost.
        fault_case{"ShortCommit", "short_at=30000", "mmap", "", "", "short", true},
        fault_case{"ShortWrite", "short_at=30000", "rw", "", "", "short", true}),
    [](const auto &info) { return std::string(info.param.name); });

// The feeding process dies without a word; the backend finds its parent gone, says so and
// exits, and the supervising player collects it.
TEST(PlayerDeath, BackendNoticesAndExits) {
    simcard::card card(card_settings("S16_LE", "mmap"));
    auto run = run_on_card(card, {"--crash-after", "100", "--ramp", ramp_arg(132300, 44100, 0)},
                           backend_options(card));
    EXPECT_EQ(run.result.exit_code(), 99) << run.result.out << run.result.err;
    EXPECT_NE(run.result.out.find("vexo_alsa exited with status 0"), std::string::npos)
        << run.result.out << run.result.err;
    const std::string &log = run.log();
    size_t dead = log.find(test_support::message_where(msg::parent_dead) + " exit, parent is dead");
    size_t exited =
        log.find(test_support::message_where(msg::loop_exited) + " Audio thread exited");
    ASSERT_NE(dead, std::string::npos) << log;
    ASSERT_NE(exited, std::string::npos) << log;
    EXPECT_LT(dead, exited);
    EXPECT_EQ(count_of(log, "exit, parent is dead"), 1);
    EXPECT_EQ(log.find("ERROR", exited + 1), std::string::npos) << "nothing after the exit";
}

// The backend process playing into this card (its command line names the card's directory),
// or -1. Found without the player's output, which reaches its file only when the player
// flushes it. Under an emulator the process is the emulator's, whose command line holds the
// backend's.
pid_t backend_on(const simcard::card &card) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    pid_t found = -1;
    while (dirent *e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::string cmdline = read_text("/proc/" + std::string(e->d_name) + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // The player's processes name the backend and the card on their command lines too.
        if (cmdline.find("vexo_alsa ") != std::string::npos &&
            cmdline.find("vexo_player") == std::string::npos &&
            cmdline.find("DIR=" + card.dir()) != std::string::npos) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

// The backend held up (stopped by a signal) for far longer than its buffer, while the card
// plays on by itself: the backend catches up with the card's pointer instead of writing the
// late audio where it would never be heard. The music resumes where it stopped, after a gap
// of silence as long as the stop, and no frame of the ramp is lost.
TEST(HeldUpBackend, ResumesWhereItStoppedAfterASilentGap) {
    // At four times real speed with a ring of 0.4 s (0.1 s of wall time), so that an emulated
    // backend keeps up by itself; the card records what was heard.
    simcard::card card("formats=S16_LE\naccess=mmap\nrates=44100\nspeed=4\nrecord=heard\n");
    const size_t frames = 264600;  // 6 s of audio, 1.5 s of wall time
    const int stop_ms = 400;       // 1.6 s of audio
    auto options = backend_options(card);
    options[4] = "400000";  // -b
    std::atomic<bool> done{false};
    scenario_run run;
    std::thread player([&] {
        run = run_on_card(card,
                          {"--speed", "4", "--tail", "1000", "--ramp", ramp_arg(frames, 44100, 0)},
                          options);
        done = true;
    });
    // Cheap enough for an emulated test: the backend is looked for until it is found, the
    // recording's size is taken from the file system.
    const auto recorded = [&] {
        struct stat st {};
        return stat(card.path("recording.raw").c_str(), &st) == 0 ? st.st_size : 0;
    };
    bool stopped = false;
    pid_t backend = -1;
    for (int waited_ms = 0; !done && !stopped && waited_ms < 20000; ++waited_ms) {
        usleep(1000);
        if (backend <= 0)
            backend = backend_on(card);
        // Well into the ramp.
        if (backend > 0 && recorded() > 40000 * 4) {
            kill(backend, SIGSTOP);
            usleep(stop_ms * 1000);
            kill(backend, SIGCONT);
            stopped = true;
        }
    }
    player.join();
    ASSERT_TRUE(stopped) << run.context();
    ASSERT_EQ(run.result.exit_code(), 0) << run.context();

    // Every frame of the ramp, in order.
    auto expected = convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000);
    EXPECT_EQ(first_difference(drop_zero_frames(run.recording, 4), expected, 4), -1) << run.events;
    EXPECT_TRUE(card.events("late", "playback").empty()) << run.events;
    EXPECT_GE(count_of(run.log(), test_support::message_where(msg::late) + " late by "), 1)
        << run.log();
    // The gap: silence for most of the stop (the card played on by itself for all of it).
    auto audio = trim_zero_frames(run.recording, 4);
    size_t longest = 0, cur = 0;
    for (size_t i = 0; i + 4 <= audio.size(); i += 4) {
        cur = zero_frame(&audio[i], 4) ? cur + 1 : 0;
        longest = std::max(longest, cur);
    }
    EXPECT_GE(longest, 4u * 44100 * stop_ms / 1000 / 2) << run.events;
}

// The parent's process id from /proc/<pid>/stat (after the command name, which may hold
// blanks and parentheses), or -1.
pid_t parent_of(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    char state = 0;
    int parent = -1;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
        return -1;
    return parent;
}

struct stop_case {
    const char *name;
    bool feeder_stuck;  // the feeding process is stopped before the signal
    int signal;         // sent to the player's process group, or with a stuck feeding process
                        // to the supervising process alone
    int exit_code;
    const char *said;  // on the player's stdout or stderr
    // The backend exits by itself with status 0. With a stuck feeding process only where the
    // kernel keeps robust-futex lists: if it was stopped holding the decode FIFO lock, the
    // backend takes the lock over once its holder is killed; under an emulator it waits on
    // and the supervising process kills it.
    bool backend_exits_cleanly;
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const stop_case &c, std::ostream *os) {
    *os << c.name;
}

class PlayerStop : public ::testing::TestWithParam<stop_case> {};

// A player asked to stop while it plays: the feeding process silences the output and ends with
// status 130, and the backend follows. A feeding process that does not stop (here it is
// stopped, perhaps holding the decode FIFO's lock) is killed after --exit-timeout, the player
// still ends on its own, and the backend, which takes over a lock whose holder died, follows.
TEST_P(PlayerStop, EndsAndTheBackendFollows) {
    const stop_case &c = GetParam();
    simcard::card card(card_settings("S16_LE", "mmap"));
    std::atomic<bool> done{false};
    scenario_run run;
    std::thread player([&] {
        run = run_on_card(card, {"--exit-timeout", "500", "--ramp", ramp_arg(441000, 44100)},
                          backend_options(card));
        done = true;
    });
    const std::string out_path = card.dir() + "/player.out";
    bool signalled = false;
    for (int waited_ms = 0; !done && !signalled && waited_ms < 20000; ++waited_ms) {
        usleep(1000);
        // Once the backend runs: its loop then watches its parent, and the feeding process is
        // past its start.
        const std::string out = read_text(out_path);
        const pid_t backend =
            out.find("vexo_alsa is running") != std::string::npos ? backend_pid(out) : -1;
        const pid_t feeder = backend > 0 ? parent_of(backend) : -1;
        const pid_t supervisor = feeder > 1 ? parent_of(feeder) : -1;
        if (supervisor > 1 &&
            read_text("/proc/" + std::to_string(supervisor) + "/cmdline").find("vexo_player") !=
                std::string::npos) {
            if (c.feeder_stuck) {
                kill(feeder, SIGSTOP);
                kill(supervisor, c.signal);
            } else {
                // The test harness made the supervising process a process group's leader.
                kill(-supervisor, c.signal);
            }
            signalled = true;
        }
    }
    player.join();
    ASSERT_TRUE(signalled) << run.context();
    ASSERT_FALSE(run.result.timed_out) << run.context();
    EXPECT_EQ(run.result.exit_code(), c.exit_code) << run.context();
    EXPECT_NE((run.result.out + run.result.err).find(c.said), std::string::npos) << run.context();
    // A feeding process killed while it held the decode FIFO's lock leaves the backend to take
    // the lock over, which needs the kernel's robust-futex lists (an emulator keeps none).
    if (c.backend_exits_cleanly || test_support::robust_futexes_work()) {
        EXPECT_NE(run.result.out.find("vexo_alsa exited with status 0"), std::string::npos)
            << run.context();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, PlayerStop,
    ::testing::Values(stop_case{"CtrlC", false, SIGINT, 130, "vexo_player: interrupted", true},
                      stop_case{"Hangup", false, SIGHUP, 130, "vexo_player: interrupted", true},
                      stop_case{"FeedingProcessStuck", true, SIGTERM, 1,
                                "the feeding process did not stop within 500 ms", false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

double mono_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

off_t recorded_size(const simcard::card &card) {
    struct stat st {};
    return stat(card.path("recording.raw").c_str(), &st) == 0 ? st.st_size : 0;
}

// Runs the player on `card` in a thread while `during` acts on the card; waits for both.
scenario_run run_while(const simcard::card &card, const std::vector<std::string> &player_args,
                       const std::function<void(const std::atomic<bool> &done)> &during) {
    std::atomic<bool> done{false};
    scenario_run run;
    std::thread player([&] {
        run = run_on_card(card, player_args, backend_options(card));
        done = true;
    });
    during(done);
    player.join();
    return run;
}

// Waits (bounded) until the card has recorded more than `bytes`; false when the player ended
// or the time ran out first.
bool recorded_beyond(const simcard::card &card, off_t bytes, const std::atomic<bool> &done) {
    for (int waited_ms = 0; !done && waited_ms < 20000; ++waited_ms) {
        if (recorded_size(card) > bytes)
            return true;
        usleep(1000);
    }
    return false;
}

const std::string device_lost = test_support::message_where(msg::device_lost) +
                                " Playback device lost: No such device, reopening it every second";
const std::string device_back =
    test_support::message_where(msg::device_back) + " Playback device back";

}  // namespace

// The card is unplugged for 1.6 s of wall time (16 s of audio at its speed) while a 48 kHz
// ramp plays, then plugged back in. The backend opens it again within about a second, at the
// same rate, and plays on from the decode FIFO where it stopped. What the lost device swallowed:
// the frames queued in its ring when it went (written, so recorded, but never played: the card's
// position at the disconnect is short of what it had been given) and, when the loss was met by the
// commit of a pass, that pass (taken from the FIFO, refused by the card). Nothing else of the ramp
// is missing, nothing is repeated, and the end is played.
class UnpluggedCard : public ::testing::TestWithParam<const char *> {};

TEST_P(UnpluggedCard, PlaysAgainWithinASecondWhereTheFifoStopped) {
    const bool mmap = strcmp(GetParam(), "mmap") == 0;
    // A machine too busy to keep the backend in time (an emulator beside other builds) makes
    // the card run dry and the backend move up to its pointer before the loss: that run shows
    // something else, and is run again, up to three times in all.
    for (int attempt = 1;; ++attempt) {
        simcard::card card(card_settings("S16_LE", GetParam()));
        const size_t frames = 384000;  // 8 s of audio at 48,000 Hz
        double replugged = 0;
        bool unplugged = false;
        auto run = run_while(card, {"--ramp", ramp_arg(frames, 48000, 0)}, [&](const auto &done) {
            // Well into the ramp, which the player has written into the FIFO long before.
            if (!recorded_beyond(card, 100000 * 4, done))
                return;
            card.trigger("unplugged");
            unplugged = true;
            usleep(1600 * 1000);
            replugged = mono_s();
            card.clear_trigger("unplugged");
        });
        ASSERT_TRUE(unplugged) << run.context();
        if (!card.events("underrun", "playback").empty() && attempt < 3) {
            fprintf(stderr,
                    "the card ran dry before it was unplugged (a busy machine): run %d again\n",
                    attempt);
            continue;
        }
        ASSERT_EQ(run.result.exit_code(), 0) << run.context();
        EXPECT_NE(run.result.out.find("vexo_alsa exited with status 0"), std::string::npos)
            << run.context();
        const std::string &log = run.log();
        EXPECT_EQ(count_of(log, device_lost), 1) << log;
        EXPECT_EQ(count_of(log, device_back), 1) << log;
        EXPECT_EQ(count_of(log, "Playback open failed"), 0) << log;

        // The first open at 44,100 Hz (silence until the player asks for the track's rate), the
        // stream lost at 48,000 Hz, and the one opened at the same rate when the card came back,
        // started within about a second of the plugging in.
        ASSERT_EQ(run.segments.size(), 3u) << run.context();
        EXPECT_EQ(run.segments[0].rate, 44100u);
        EXPECT_TRUE(drop_zero_frames(run.segment_bytes(0), 4).empty());
        const opened_segment &lost = run.segments[1];
        EXPECT_EQ(lost.rate, 48000u);
        EXPECT_EQ(run.segments[2].rate, 48000u);
        EXPECT_EQ(run.segments[2].access, lost.access);
        EXPECT_NE(log.find(std::string(device_back) + ", playing at 48000 Hz"), std::string::npos)
            << log;
        EXPECT_FALSE(card.events("open_refused", "playback").empty()) << run.events;
        const auto starts = card.events("start", "playback");
        ASSERT_EQ(starts.size(), 3u) << run.events;
        const double back = starts[2].time - replugged;
        printf("playing again %.3f s after the card was plugged back\n", back);
        EXPECT_GT(back, 0.0);
        EXPECT_LT(back, 1.5) << run.events;

        // The card had been given every frame of the first stream and played part of them.
        const auto gone = card.events("disconnect", "playback");
        ASSERT_EQ(gone.size(), 1u) << run.events;
        const size_t given = (lost.end - lost.offset) / 4;
        EXPECT_EQ(static_cast<size_t>(gone[0].num("appl")), given) << run.events;
        EXPECT_LE(static_cast<size_t>(gone[0].num("hw")), given) << run.events;
        EXPECT_LE(given - static_cast<size_t>(gone[0].num("hw")), lost.buffer) << run.events;

        // The pass refused by the card, if the loss was met there: the rest of its period, with
        // mmap access up to the end of the ring.
        const bool pass_refused =
            count_of(log, mmap ? (test_support::message_where(msg::xrun_commit) +
                                  " xrun (snd_pcm_mmap_commit) err=-19")
                               : (test_support::message_where(msg::xrun_writei) +
                                  " xrun (snd_pcm_writei) err=-19")) == 1;
        size_t refused = pass_refused ? lost.period - given % lost.period : 0;
        if (mmap)
            refused = std::min(refused, lost.buffer - given % lost.buffer);
        const auto expected = convert(ramp(0, frames), fmt::s16, 0x10000, 0x10000);
        const auto before = drop_zero_frames(run.segment_bytes(1), 4);
        const auto after = drop_zero_frames(run.segment_bytes(2), 4);
        ASSERT_GT(before.size(), 0u);
        ASSERT_GT(after.size(), 0u);
        const size_t played = before.size() / 4;
        printf("lost with the card: %zu frames queued in its ring, %zu of a refused pass\n",
               given - static_cast<size_t>(gone[0].num("hw")), refused);
        EXPECT_EQ(first_difference(
                      before,
                      std::vector<uint8_t>(expected.begin(), expected.begin() + before.size()), 4),
                  -1);
        ASSERT_EQ(before.size() + refused * 4 + after.size(), expected.size())
            << "frames before " << played << ", refused " << refused << ", after "
            << after.size() / 4 << "\n"
            << log;
        EXPECT_EQ(
            first_difference(
                after, std::vector<uint8_t>(expected.end() - after.size(), expected.end()), 4),
            -1);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Access, UnpluggedCard, ::testing::Values("mmap", "rw"),
                         [](const auto &info) { return std::string(info.param); });

// The player dies while the card is unplugged: the backend, which probes it before every
// attempt to reopen the card, says so and exits, and the supervising player collects it.
TEST(UnpluggedCardPlayerDeath, StillEndsTheBackend) {
    simcard::card card(card_settings("S16_LE", "mmap"));
    auto run = run_while(card, {"--crash-after", "600", "--ramp", ramp_arg(441000, 44100, 0)},
                         [&](const auto &done) {
                             if (recorded_beyond(card, 20000 * 4, done))
                                 card.trigger("unplugged");
                         });
    EXPECT_EQ(run.result.exit_code(), 99) << run.context();
    EXPECT_NE(run.result.out.find("vexo_alsa exited with status 0"), std::string::npos)
        << run.context();
    const std::string &log = run.log();
    const size_t lost = log.find(device_lost);
    const size_t dead =
        log.find(test_support::message_where(msg::parent_dead) + " exit, parent is dead");
    ASSERT_NE(lost, std::string::npos) << log;
    ASSERT_NE(dead, std::string::npos) << log;
    EXPECT_LT(lost, dead);
    EXPECT_EQ(count_of(log, device_back), 0) << log;
    EXPECT_EQ(run.segments.size(), 1u) << run.events;
}
