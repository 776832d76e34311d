// SPDX-License-Identifier: MIT
// The player's own duties: it refuses a region that exists already and is in use, removes one
// that a killed player left, removes its region when it ends, reports a backend that stops before
// it runs, and rejects bad command lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_support.h"
#include "support/messages.h"
#include "support/scenario.h"

using namespace e2e;

namespace {

struct isolated_run {
    int exit_code = -1;
    bool region_left = false;  // a segment with the key exists after the player ended
    std::string out, err;
};

// What holds the region's key before the player starts.
enum class key_holder {
    none,
    creator_alive,    // a segment whose creator lives, nothing attached (a player starting up)
    creator_gone,     // a segment whose creator is gone, nothing attached (a killed player)
    attached_orphan,  // a segment whose creator is gone, still attached by a living process
    killed_player,    // what a player killed with SIGKILL while it played leaves behind
};

// The attachments of the segment under the region's key, or -1 when there is none.
long attachments() {
    const int id = shmget(0xDE01, 0, 0);
    shmid_ds ds;
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0)
        return -1;
    return static_cast<long>(ds.shm_nattch);
}

// Starts a player with a long first track and `args` (the tracks after it, the backend's
// options), kills it with SIGKILL once its backend has attached the region, and waits for
// its processes to let go of the region. 0 when the region is left with nothing attached.
int kill_a_playing_player(const std::vector<std::string> &args,
                          const std::vector<std::string> &env) {
    const pid_t player = fork();
    if (player == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        for (const std::string &v : env)
            putenv(const_cast<char *>(v.c_str()));
        std::vector<std::string> all = {player_path(), "--tone", "440:30:44100"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        alarm(30);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (player < 0)
        return -1;
    // The player, its feeding process and the backend.
    for (int waited = 0; attachments() < 3 && waited < 10000; waited += 10)
        usleep(10000);
    usleep(200000);
    kill(player, SIGKILL);
    waitpid(player, nullptr, 0);
    for (int waited = 0; attachments() != 0 && waited < 10000; waited += 10)
        usleep(10000);
    return attachments() == 0 ? 0 : -1;
}

// Creates a segment under the region's key in a process that then ends: 0, or -1.
int create_key_and_exit() {
    const pid_t creator = fork();
    if (creator == 0)
        _exit(shmget(0xDE01, 4096, IPC_CREAT | 0600) < 0 ? 1 : 0);
    int status = 0;
    if (creator < 0 || waitpid(creator, &status, 0) != creator)
        return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// Sets up `holder` in the calling process's namespace (a killed player ran with `args` and
// `env`): 0, or -1.
int hold_key(key_holder holder, const std::vector<std::string> &args,
             const std::vector<std::string> &env) {
    switch (holder) {
        case key_holder::none:
            return 0;
        case key_holder::creator_alive:
            return shmget(0xDE01, 4096, IPC_CREAT | 0600) < 0 ? -1 : 0;
        case key_holder::creator_gone:
            return create_key_and_exit();
        case key_holder::attached_orphan: {
            if (create_key_and_exit() != 0)
                return -1;
            const int id = shmget(0xDE01, 0, 0);
            return id >= 0 && shmat(id, nullptr, SHM_RDONLY) != reinterpret_cast<void *>(-1) ? 0
                                                                                             : -1;
        }
        case key_holder::killed_player:
            return kill_a_playing_player(args, env);
    }
    return -1;
}

// Runs the player in a private IPC namespace of a child process, after setting up what holds
// the region's key there, and looks for the key again afterwards. With interrupt_ms the
// player gets SIGINT that long after its start; env (NAME=VALUE) is added to its environment.
isolated_run run_isolated(const std::vector<std::string> &args, key_holder holder,
                          unsigned interrupt_ms = 0, const std::vector<std::string> &env = {}) {
    isolated_run res;
    const std::string dir = make_temp_dir("player");
    const std::string out = dir + "/out", err = dir + "/err", result = dir + "/result";
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWIPC) != 0)
            _exit(90);
        if (hold_key(holder, args, env) != 0)
            _exit(91);
        pid_t player = fork();
        if (player == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            for (const std::string &v : env)
                putenv(const_cast<char *>(v.c_str()));
            std::vector<std::string> all = {player_path()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (auto &a : all)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            alarm(30);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (interrupt_ms > 0) {
            usleep(interrupt_ms * 1000);
            kill(player, SIGINT);
        }
        int status = 0;
        waitpid(player, &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const bool left = shmget(0xDE01, 0, 0) >= 0;
        // The whole exit status (130 included) and the region's fate, in a file.
        FILE *f = fopen(result.c_str(), "w");
        if (f == nullptr)
            _exit(92);
        fprintf(f, "%d %d\n", code, left ? 1 : 0);
        fclose(f);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "namespace set-up failed";
    int left = 0;
    if (sscanf(read_text(result).c_str(), "%d %d", &res.exit_code, &left) != 2)
        ADD_FAILURE() << "no result from the isolated run";
    res.region_left = left != 0;
    res.out = read_text(out);
    res.err = read_text(err);
    std::filesystem::remove_all(dir);
    return res;
}

struct holder_case {
    const char *name;
    key_holder holder;
    bool plays;  // the player removes the segment and plays; otherwise it refuses it
};

void PrintTo(const holder_case &c, std::ostream *os) {
    *os << c.name;
}

class PlayerExistingRegion : public ::testing::TestWithParam<holder_case> {};

// A segment left by a killed player is removed, with a word, and the player plays; one that
// somebody attaches to or whose creator lives is refused and left alone.
TEST_P(PlayerExistingRegion, RemovedOnlyWhenNobodyCanStillUseIt) {
    const holder_case &c = GetParam();
    simcard::card card(card_settings("S16_LE", "mmap"));
    std::vector<std::string> args = {"--ramp", "1000f:44100", "--backend", backend_path(), "--"};
    for (const std::string &a : backend_options(card))
        args.push_back(a);
    auto r = run_isolated(args, c.holder, 0, {"ALSA_CONFIG_PATH=" + simcard::config_path()});
    const bool removed =
        r.err.find("removed a stale shared-memory segment with key 0xde01") != std::string::npos;
    const bool refused = r.err.find("key 0xde01 already exists") != std::string::npos;
    if (c.plays) {
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(removed) << r.err;
        EXPECT_FALSE(refused) << r.err;
        EXPECT_FALSE(r.region_left) << "the player removes its own region at its end";
    } else {
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_FALSE(removed) << r.err;
        EXPECT_TRUE(refused) << r.err;
        EXPECT_TRUE(r.region_left) << "the other owner's segment must stay";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, PlayerExistingRegion,
    ::testing::Values(holder_case{"CreatorAliveIsRefused", key_holder::creator_alive, false},
                      holder_case{"AttachedIsRefused", key_holder::attached_orphan, false},
                      holder_case{"LeftByAKilledPlayerIsRemoved", key_holder::creator_gone, true},
                      holder_case{"LeftByAPlayerKilledWhilePlaying", key_holder::killed_player,
                                  true}),
    [](const auto &info) { return std::string(info.param.name); });

struct early_exit_case {
    const char *name;
    const char *backend;
    const char *reported;
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const early_exit_case &c, std::ostream *os) {
    *os << c.name;
}

class BackendStopsEarly : public ::testing::TestWithParam<early_exit_case> {};

// A backend that ends before it announces itself: its status is reported, and the region goes.
TEST_P(BackendStopsEarly, StatusReportedAndRegionRemoved) {
    const auto &c = GetParam();
    auto r = run_isolated({"--ramp", "1000f:44100", "--backend", c.backend}, key_holder::none);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.reported), std::string::npos) << r.err;
    EXPECT_FALSE(r.region_left);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackendStopsEarly,
                         ::testing::Values(early_exit_case{"Exits", "/bin/false",
                                                           "vexo_alsa exited with status 1 "
                                                           "before it was running"},
                                           early_exit_case{"CannotStart", "/nonexistent/vexo_alsa",
                                                           "cannot run /nonexistent/vexo_alsa"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The backend's usage error, passed through: status 255 before it runs.
TEST(Player, ReportsTheBackendsUsageError) {
    auto r = run_isolated({"--ramp", "1000f:44100", "--backend", backend_path(), "--", "-d", "x"},
                          key_holder::none);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("exited with status 255 before it was running"), std::string::npos)
        << r.err;
    // What it printed, read back from where its output went (no log file was given).
    EXPECT_NE(r.err.find("vexo_player:   Usage: "), std::string::npos) << r.err;
    EXPECT_FALSE(r.region_left);
}

// The backend's own reason reaches the person, whose system log may be nowhere: the player
// starts it verbose, reads back what it printed and shows its error lines and alsa-lib's.
TEST(Player, ShowsWhyTheBackendStoppedBeforeItRan) {
    const std::string dir = make_temp_dir("no_card");
    run_options opt;
    opt.workdir = dir;
    opt.player_args = {"--tone", "440:1:44100"};
    opt.backend_args = {"-d", "hw:57,0", "-b", "100000", "-p", "4", "-f", "1"};
    const run_result r = run_player(opt);
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_NE(r.err.find("vexo_alsa exited with status 0 before it was running:\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("vexo_player:   ERROR  pcm_test:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" Playback open error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vexo_player:   ALSA lib "), std::string::npos) << r.err;
    std::filesystem::remove_all(dir);
}

// Also when it ends while it plays: here the card refuses the reopen for the second track's
// rate, and the player shows the backend's message and fails.
TEST(Player, ShowsWhyTheBackendStoppedDuringPlayback) {
    simcard::card card(card_settings("S16_LE", "mmap"));
    std::atomic<bool> done{false};
    scenario_run run;
    std::thread player([&] {
        run = run_on_card(card, {"--tone", "440:3:44100", "--tone", "440:1:48000"},
                          backend_options(card));
        done = true;
    });
    bool refused = false;
    for (int waited_ms = 0; !done && !refused && waited_ms < 20000; ++waited_ms) {
        usleep(1000);
        if (!card.events("hw_params", "playback").empty()) {
            FILE *f = fopen(card.path("refuse-open").c_str(), "w");
            refused = f != nullptr;
            if (f != nullptr)
                fclose(f);
        }
    }
    player.join();
    ASSERT_TRUE(refused) << run.context();
    EXPECT_EQ(run.result.exit_code(), 1) << run.context();
    const std::string &err = run.result.err;
    EXPECT_NE(err.find("vexo_alsa exited with status 0 during playback:\n"), std::string::npos)
        << run.context();
    EXPECT_NE(err.find("vexo_player:   ERROR  _pcm_open:"), std::string::npos) << run.context();
    EXPECT_NE(err.find(strerror(EBUSY)), std::string::npos) << run.context();
}

// A backend that may not run at real-time priority (here: no CAP_SYS_NICE, RLIMIT_RTPRIO 0)
// plays on, and the player says why, with the backend's own warning, instead of saying
// nothing at all.
TEST(Player, ShowsTheBackendsRealTimeWarning) {
    const std::string dir = make_temp_dir("no_rt");
    const std::string wrapper = dir + "/vexo_alsa";
    {
        FILE *f = fopen(wrapper.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(
            f, "#!/bin/sh\nexec setpriv --bounding-set=-sys_nice prlimit --rtprio=0 -- %s \"$@\"\n",
            backend_path().c_str());
        fclose(f);
        chmod(wrapper.c_str(), 0755);
    }
    simcard::card card(card_settings("S16_LE", "mmap"));
    run_options opt;
    opt.workdir = dir;
    opt.player_args = {"--backend", wrapper, "--speed", "10", "--tone", "440:1:44100"};
    opt.backend_args = backend_options(card);
    opt.env = {simcard::env_assignment()};
    const run_result r = run_player(opt);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.err.find(std::string("vexo_player: vexo_alsa: WARN   ") +
                         test_support::message_where(msg::realtime_why) +
                         " Playing without real-time priority (SCHED_FIFO 45: "),
              std::string::npos)
        << r.err << r.backend_log;
    std::filesystem::remove_all(dir);
}

// Interrupted while it waits for a backend that never announces itself: the player says so
// in its summary, ends with status 130 after killing the backend, and removes the region.
TEST(Player, InterruptedBeforeTheBackendRuns) {
    const std::string dir = make_temp_dir("silent_backend");
    const std::string backend = dir + "/silent_backend";
    {
        FILE *f = fopen(backend.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("#!/bin/sh\nexec sleep 30\n", f);
        fclose(f);
        chmod(backend.c_str(), 0755);
    }
    auto r = run_isolated({"--ramp", "1000f:44100", "--backend", backend, "--exit-timeout", "300"},
                          key_holder::none, 500);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("vexo_player: interrupted"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("did not exit within 300 ms"), std::string::npos) << r.err;
    EXPECT_FALSE(r.region_left);
}

struct usage_case {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const usage_case &c, std::ostream *os) {
    *os << c.name;
}

class PlayerUsage : public ::testing::TestWithParam<usage_case> {};

TEST_P(PlayerUsage, RejectedBeforeAnythingStarts) {
    const auto &c = GetParam();
    auto r = run_isolated(c.args, key_holder::none);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(r.region_left);
}

INSTANTIATE_TEST_SUITE_P(
    Usages, PlayerUsage,
    ::testing::Values(usage_case{"NoTracks", {"-g", "0.5"}, "no tracks given"},
                      usage_case{"ToneWithoutRate", {"--tone", "440:1"}, "--tone wants"},
                      usage_case{"BadGain", {"-g", "loud", "--ramp", "1:44100"}, "bad gain"},
                      usage_case{"FadeBeforeAnyTrack", {"--fade", "100"}, "--fade follows"},
                      usage_case{"StartAtAlone",
                                 {"--start-at", "100", "--ramp", "1:44100"},
                                 "--start-at needs --autostart"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Player, HelpListsTheOptions) {
    auto r = run_isolated({"--help"}, key_holder::none);
    EXPECT_EQ(r.exit_code, 0);
    for (const char *opt : {"--tone", "--ramp", "--fade", "--autostart", "--effect", "--loopback",
                            "--backend-log", "--write-wav"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

}  // namespace
