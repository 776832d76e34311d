// The player's own duties: it refuses a region that exists already, removes its region when it
// ends, reports a backend that stops before it runs, and rejects bad command lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/e2e_support.h"

using namespace e2e;

namespace {

struct isolated_run {
    int exit_code = -1;
    bool region_left = false;  // a segment with the key exists after the player ended
    std::string out, err;
};

// Runs the player in a private IPC namespace of a child process, optionally after creating a
// segment under the region's key there, and looks for the key again afterwards. With
// interrupt_ms the player gets SIGINT that long after its start.
isolated_run run_isolated(const std::vector<std::string> &args, bool occupy_key,
                          unsigned interrupt_ms = 0) {
    isolated_run res;
    const std::string dir = make_temp_dir("player");
    const std::string out = dir + "/out", err = dir + "/err", result = dir + "/result";
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWIPC) != 0)
            _exit(90);
        if (occupy_key && shmget(0xDE01, 4096, IPC_CREAT | 0600) < 0)
            _exit(91);
        pid_t player = fork();
        if (player == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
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

TEST(Player, RefusesAnExistingRegionAndLeavesItAlone) {
    auto r = run_isolated({"--ramp", "1000f:44100", "--backend", backend_path()}, true);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("key 0xde01 already exists"), std::string::npos) << r.err;
    EXPECT_TRUE(r.region_left) << "the other owner's segment must stay";
}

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
    auto r = run_isolated({"--ramp", "1000f:44100", "--backend", c.backend}, false);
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
                          false);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("exited with status 255 before it was running"), std::string::npos)
        << r.err;
    EXPECT_FALSE(r.region_left);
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
                          false, 500);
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
    auto r = run_isolated(c.args, false);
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
    auto r = run_isolated({"--help"}, false);
    EXPECT_EQ(r.exit_code, 0);
    for (const char *opt : {"--tone", "--ramp", "--fade", "--autostart", "--effect", "--loopback",
                            "--backend-log", "--write-wav"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

}  // namespace
