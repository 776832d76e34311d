// SPDX-License-Identifier: MIT
// The real vexo_alsa process at start-up: the usage error, refusing a missing or unfit
// region, and giving up quietly when the playback device cannot be probed. Each run happens
// in its own IPC namespace, where the test alone decides what lies under the region's key.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/decode/audio_helper.h"
#include "audio/decode/decode_priv.h"
#include "support/e2e_support.h"
#include "support/messages.h"

#include <simcard/testlib.h>

namespace {

std::string backend_binary() {
    return std::string(VEXO_BUILD_DIR) + "/src/vexo_alsa";
}

enum class region_kind { none, full, too_small, group_writable };

struct backend_run {
    int status = -1;  // exit status; -2 killed after the time limit; -3 no IPC namespace
    uint32_t running = 0;
    std::string output;
};

constexpr int kRunLimitMs = 30000;

// What the child reports back over a pipe after the backend has ended.
struct child_report {
    int status;
    uint32_t running;
};

// Creates the region under the fixed key as asked; returns its address, or null.
void *make_region(region_kind kind) {
    if (kind == region_kind::none)
        return nullptr;
    const size_t size = kind == region_kind::too_small ? 4096 : REGION_BYTES;
    const int mode = kind == region_kind::group_writable ? 0660 : 0600;
    const int id = shmget(REGION_KEY, size, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0)
        return nullptr;
    void *base = shmat(id, nullptr, 0);
    if (base == reinterpret_cast<void *>(-1))
        return nullptr;
    if (kind != region_kind::too_small && decode_init_buffers(base, 1) != 0)
        return nullptr;
    return base;
}

// Runs the backend with `args` (argv[0] = `name`) in a fresh IPC namespace holding the given
// region, with its standard output in a file; bounded by kRunLimitMs.
backend_run run_backend(const std::string &name, const std::vector<std::string> &args,
                        region_kind kind) {
    backend_run result;
    char out_path[] = "/tmp/vexo_e2e_startup_XXXXXX";
    const int out_fd = mkstemp(out_path);
    if (out_fd < 0)
        return result;
    int report[2];
    if (pipe(report) != 0)
        return result;

    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        child_report rep{-3, 0};
        if (unshare(CLONE_NEWIPC) == 0) {
            void *region = make_region(kind);
            rep.status = (kind != region_kind::none && region == nullptr) ? -4 : -1;
            if (rep.status == -1) {
                const pid_t backend = fork();
                if (backend == 0) {
                    dup2(out_fd, STDOUT_FILENO);
                    const int null_fd = open("/dev/null", O_RDWR);
                    dup2(null_fd, STDIN_FILENO);
                    std::vector<char *> argv;
                    argv.push_back(const_cast<char *>(name.c_str()));
                    for (const std::string &a : args)
                        argv.push_back(const_cast<char *>(a.c_str()));
                    argv.push_back(nullptr);
                    e2e::exec_program(backend_binary(), argv.data());
                    _exit(127);
                }
                int status = 0;
                for (int waited = 0;; waited += 10) {
                    const pid_t done = waitpid(backend, &status, WNOHANG);
                    if (done == backend) {
                        rep.status =
                            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                        break;
                    }
                    if (waited >= kRunLimitMs) {
                        kill(backend, SIGKILL);
                        waitpid(backend, &status, 0);
                        rep.status = -2;
                        break;
                    }
                    usleep(10000);
                }
                if (region != nullptr && kind != region_kind::too_small)
                    rep.running = static_cast<decode_record *>(region)->running;
            }
        }
        if (write(report[1], &rep, sizeof rep) != sizeof rep)
            _exit(1);
        _exit(0);
    }
    close(report[1]);
    child_report rep{-1, 0};
    if (child > 0 && read(report[0], &rep, sizeof rep) == sizeof rep) {
        result.status = rep.status;
        result.running = rep.running;
    }
    close(report[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);

    lseek(out_fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(out_fd, buf, sizeof buf)) > 0;)
        result.output.append(buf, static_cast<size_t>(n));
    close(out_fd);
    unlink(out_path);
    return result;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// A verbose log line: "YYYYMMDD HH:MM:SS.mmm " and then the label and the message.
bool has_time_stamp(const std::string &line) {
    regex_t re;
    if (regcomp(&re, "^[0-9]{8} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} ", REG_EXTENDED) != 0)
        return false;
    const bool ok = regexec(&re, line.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

std::string after_stamp(const std::string &line) {
    return line.size() > 22 ? line.substr(22) : "";
}

const std::string kBanner =
    std::string("INFO   ") + test_support::message_where(msg::banner) +
    " This is a modified version of vexo_alsa that mitigates against 'bass drop "
    "out'. Release version 11 April 2020.";

#define SKIP_WITHOUT_NAMESPACE(run) \
    if ((run).status == -3)         \
    GTEST_SKIP() << "no permission for an IPC namespace"

TEST(BackendStartup, UsageErrorNamesTheInvocationAndExits255) {
    struct {
        std::vector<std::string> args;
    } cases[] = {
        {{}},
        {{"-v", "-d", "hw:0", "-b", "100000", "-p", "4"}},  // no flags
        {{"-b", "100000", "-p", "4", "-f", "1", "-d"}},     // device without a name
    };
    for (const auto &c : cases) {
        const backend_run run = run_backend("/opt/player/bin/backend", c.args, region_kind::none);
        SKIP_WITHOUT_NAMESPACE(run);
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.output,
                  "Usage: /opt/player/bin/backend [-v] -d <playback_device> [-c <capture_device>] "
                  "-b <buffer_time> -p <period_count> -s <sample_size:32|24|16> -f <flags>\n"
                  "Patched to mitigate against 'bass drop out'. Release 11 April 2020.\n");
    }
}

// A number option's value that is not a whole number in its range: the usage error, with a
// line above it that names the option and the value.
TEST(BackendStartup, RefusedOptionValueIsAUsageErrorNamingTheOption) {
    struct {
        const char *option, *value;
    } cases[] = {{"-b", "100ms"}, {"-p", "0"}, {"-p", "-3"},
                 {"-b", "1e5"},   {"-f", ""},  {"-f", "0"}};
    for (const auto &c : cases) {
        const backend_run run =
            run_backend("/opt/player/bin/backend",
                        {"-d", "hw:0", "-b", "100000", "-p", "4", "-f", "1", c.option, c.value},
                        region_kind::none);
        SKIP_WITHOUT_NAMESPACE(run);
        EXPECT_EQ(run.status, 255) << c.option << " " << c.value;
        EXPECT_EQ(
            run.output,
            std::string("Option ") + c.option + ": \"" + c.value +
                "\" is not a whole number from 1 to 4294967295\n"
                "Usage: /opt/player/bin/backend [-v] -d <playback_device> [-c "
                "<capture_device>] -b <buffer_time> -p <period_count> -s <sample_size:32|24|16> "
                "-f <flags>\n"
                "Patched to mitigate against 'bass drop out'. Release 11 April 2020.\n");
    }
}

// Options of a newer backend are skipped: each is named once, at warning, after the banner.
TEST(BackendStartup, UnknownOptionsAreNamedOnceEach) {
    const backend_run run = run_backend("vexo_alsa",
                                        {"-v", "-x", "-d", "vexo_no_such_pcm", "-x", "--resample",
                                         "-b", "100000", "-p", "4", "-f", "1", "-x"},
                                        region_kind::none);
    SKIP_WITHOUT_NAMESPACE(run);
    EXPECT_EQ(run.status, 255);
    const std::vector<std::string> lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 5u) << run.output;
    EXPECT_EQ(after_stamp(lines[0]), kBanner);
    EXPECT_EQ(after_stamp(lines[2]), std::string("WARN   ") +
                                         test_support::message_where(msg::ignored_option) +
                                         " Unknown option -x ignored");
    EXPECT_EQ(after_stamp(lines[3]), std::string("WARN   ") +
                                         test_support::message_where(msg::ignored_option) +
                                         " Unknown option --resample ignored");
    EXPECT_EQ(e2e::count_of(lines[4], "No shared region under key 0xDE01"), 1) << lines[4];
}

struct refusal_case {
    const char *name;
    region_kind kind;
    std::string error;  // the message after "ERROR  "
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const refusal_case &c, std::ostream *os) {
    *os << c.name;
}

class BackendRefusesRegion : public testing::TestWithParam<refusal_case> {};

TEST_P(BackendRefusesRegion, LogsWhyAndExits255) {
    const refusal_case &c = GetParam();
    const backend_run run =
        run_backend("vexo_alsa",
                    {"-v", "-d", "vexo_no_such_pcm", "-b", "100000", "-p", "4", "-f", "1"}, c.kind);
    SKIP_WITHOUT_NAMESPACE(run);
    ASSERT_NE(run.status, -4) << "could not create the test region";
    EXPECT_EQ(run.status, 255);
    const std::vector<std::string> lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 3u) << run.output;
    // The banner carries its own line end, so an empty line follows it.
    EXPECT_TRUE(has_time_stamp(lines[0])) << lines[0];
    EXPECT_EQ(after_stamp(lines[0]), kBanner);
    EXPECT_EQ(lines[1], "");
    EXPECT_TRUE(has_time_stamp(lines[2])) << lines[2];
    EXPECT_EQ(after_stamp(lines[2]), "ERROR  " + c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, BackendRefusesRegion,
    testing::Values(
        refusal_case{"Missing", region_kind::none,
                     test_support::message_where(msg::attach_no_region) +
                         " No shared region under key 0xDE01: No such file or directory"},
        refusal_case{"TooSmall", region_kind::too_small,
                     (test_support::message_where(msg::attach_too_small) +
                      " Shared region has 4096 bytes, needs ") +
                         std::to_string(REGION_BYTES)},
        refusal_case{"GroupWritable", region_kind::group_writable,
                     test_support::message_where(msg::attach_mode) +
                         " Shared region mode 660 lets others write to it"}),
    [](const testing::TestParamInfo<refusal_case> &info) { return std::string(info.param.name); });

TEST(BackendStartup, WithoutVerboseNothingReachesStandardOutput) {
    const backend_run run =
        run_backend("vexo_alsa", {"-d", "vexo_no_such_pcm", "-b", "100000", "-p", "4", "-f", "1"},
                    region_kind::none);
    SKIP_WITHOUT_NAMESPACE(run);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, "");
}

TEST(BackendStartup, FailedDeviceProbeExitsZeroWithoutAnnouncingItself) {
    const backend_run run = run_backend(
        "vexo_alsa", {"-v", "-d", "vexo_no_such_pcm", "-b", "100000", "-p", "4", "-f", "1"},
        region_kind::full);
    SKIP_WITHOUT_NAMESPACE(run);
    ASSERT_NE(run.status, -4) << "could not create the test region";
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.running, 0u);
    const std::vector<std::string> lines = lines_of(run.output);
    ASSERT_GE(lines.size(), 2u) << run.output;
    EXPECT_EQ(after_stamp(lines[0]), kBanner);
    // Whatever the probe reports, the region was accepted.
    EXPECT_EQ(run.output.find("decode_attach_region"), std::string::npos) << run.output;
}

// ---- A player that dies while the backend starts up ----

// The parent process id and the state letter from /proc/PID/stat; false when the process is
// gone.
bool proc_stat(pid_t pid, pid_t *ppid, char *state_letter) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(text.substr(close + 1));
    long parent = 0;
    rest >> *state_letter >> parent;
    *ppid = static_cast<pid_t>(parent);
    return static_cast<bool>(rest);
}

struct orphan_report {
    int outcome;  // 0 ended by itself, 1 still running at the limit, 2 no banner, -3 no namespace
    int subreaper;
    pid_t player;
    pid_t adopter;   // the backend's parent once the player was gone
    double seconds;  // from the player's death to the backend's end
};

// Reads what the backend has written so far without blocking.
void drain(int fd, std::string &out) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
}

// The player starts the backend and is killed once the backend is past its first line of
// `main` but before it has finished starting up: it is held at its memory pre-faulting, which
// takes the decode FIFO lock (on a PREEMPT kernel), while the test holds that lock. The
// backend is adopted by the test's process, a subreaper that stays alive (or, where a
// subreaper cannot be had, by another process that does); that must count as the player's
// death, and the backend ends as after it.
TEST(BackendStartup, PlayerDeadBeforeStartUpEndsIsNoticed) {
    simcard::card card("speed=4");
    const std::string device = card.device();
    const std::string env = simcard::env_assignment(false);
    char out_path[] = "/tmp/vexo_e2e_orphan_XXXXXX";
    const int log_fd = mkstemp(out_path);
    ASSERT_GE(log_fd, 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);
        close(report[0]);
        orphan_report rep{-3, 0, -1, -1, 0};
        std::string out;
        if (unshare(CLONE_NEWIPC) == 0) {
            auto *d = static_cast<decode_record *>(make_region(region_kind::full));
            rep.subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
            int out_pipe[2], pid_pipe[2];
            if (d == nullptr || pipe(out_pipe) != 0 || pipe(pid_pipe) != 0)
                _exit(1);
            fifo_lock(&d->fifo);
            const pid_t player = fork();
            if (player == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                const pid_t backend = fork();
                if (backend == 0) {
                    dup2(out_pipe[1], STDOUT_FILENO);
                    const int null_fd = open("/dev/null", O_RDWR);
                    dup2(null_fd, STDIN_FILENO);
                    putenv(const_cast<char *>(env.c_str()));
                    std::vector<std::string> args = {"vexo_alsa", "-v", "-d", device, "-b",
                                                     "100000",    "-p", "4",  "-f",   "1"};
                    std::vector<char *> argv;
                    for (std::string &a : args)
                        argv.push_back(a.data());
                    argv.push_back(nullptr);
                    e2e::exec_program(backend_binary(), argv.data());
                    _exit(127);
                }
                if (write(pid_pipe[1], &backend, sizeof backend) != sizeof backend)
                    _exit(1);
                for (;;)
                    pause();
            }
            close(out_pipe[1]);
            fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
            pid_t backend = -1;
            if (read(pid_pipe[0], &backend, sizeof backend) != sizeof backend)
                _exit(1);
            rep.player = player;

            // The banner is the backend's first message: its main has begun.
            rep.outcome = 2;
            for (int waited = 0; waited < 20000; waited += 5) {
                drain(out_pipe[0], out);
                if (out.find(test_support::message_where(msg::banner)) != std::string::npos) {
                    rep.outcome = 1;
                    break;
                }
                usleep(5000);
            }
            kill(player, SIGKILL);
            waitpid(player, nullptr, 0);
            char st = '?';
            proc_stat(backend, &rep.adopter, &st);
            fifo_unlock(&d->fifo);

            const auto died = std::chrono::steady_clock::now();
            while (rep.outcome == 1) {
                drain(out_pipe[0], out);
                pid_t ppid = 0;
                if (rep.subreaper ? waitpid(backend, nullptr, WNOHANG) == backend
                                  : !proc_stat(backend, &ppid, &st) || st == 'Z') {
                    rep.outcome = 0;
                    break;
                }
                if (std::chrono::steady_clock::now() - died > std::chrono::seconds(15))
                    break;
                usleep(5000);
            }
            rep.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - died).count();
            if (rep.outcome != 0) {
                kill(backend, SIGKILL);
                if (rep.subreaper)
                    waitpid(backend, nullptr, 0);
            }
            drain(out_pipe[0], out);
        }
        if (write(log_fd, out.data(), out.size()) < 0 ||
            write(report[1], &rep, sizeof rep) != sizeof rep)
            _exit(1);
        _exit(0);
    }
    close(report[1]);
    orphan_report rep{-1, 0, -1, -1, 0};
    const bool reported = read(report[0], &rep, sizeof rep) == sizeof rep;
    close(report[0]);
    waitpid(child, nullptr, 0);
    const std::string out = e2e::read_text(out_path);
    close(log_fd);
    unlink(out_path);
    ASSERT_TRUE(reported);
    if (rep.outcome == -3)
        GTEST_SKIP() << "no permission for an IPC namespace";
    ASSERT_NE(rep.outcome, 2) << "the backend never logged its banner\n" << out;
    EXPECT_NE(rep.adopter, rep.player);
    EXPECT_EQ(rep.outcome, 0) << "still running " << rep.seconds << " s after the player died"
                              << " (subreaper " << rep.subreaper << ", adopted by " << rep.adopter
                              << ")\n"
                              << out.substr(0, 3000);
    EXPECT_EQ(
        e2e::count_of(out, std::string("ERROR  ") + test_support::message_where(msg::parent_dead) +
                               " exit, parent is dead"),
        1)
        << out;
    EXPECT_EQ(
        e2e::count_of(out, std::string("ERROR  ") + test_support::message_where(msg::loop_exited) +
                               " Audio thread exited"),
        1)
        << out;
}

}  // namespace

namespace {

// ---- A player that dies between its fork and the backend's exec ----

struct early_death_case {
    const char *name;
    // The living process that starts the backend has the region attached, made by a player
    // that has died since (a region left behind and taken over): that is no dead player.
    bool starter_attached;
};

void PrintTo(const early_death_case &c, std::ostream *os) {
    *os << c.name;
}

struct early_report {
    int outcome;  // 0 ended by itself, 1 still running at the limit, -3 no namespace, -4 set-up
    int status;   // the backend's exit status when it ended (-1: not collected)
    uint32_t running;
    double seconds;  // from the exec to the end or the limit
};

class BackendEarlyDeath : public testing::TestWithParam<early_death_case> {};

// The player creates the region and forks, and dies before the child has run the backend: the
// backend starts with the test's process, a living subreaper, for its parent. It must notice
// that the region's creator is gone and end at once, with status 0, as after the player's
// death; but a backend started by a living process that uses a region whose creator has died
// plays on.
TEST_P(BackendEarlyDeath, CreatorGoneBeforeStartUp) {
    const early_death_case &c = GetParam();
    simcard::card card("speed=4");
    const std::string device = card.device();
    const std::string env = simcard::env_assignment(false);
    char out_path[] = "/tmp/vexo_e2e_early_XXXXXX";
    const int out_fd = mkstemp(out_path);
    ASSERT_GE(out_fd, 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);
        close(report[0]);
        early_report rep{-3, -1, 0, 0};
        const auto run_backend_now = [&] {
            dup2(out_fd, STDOUT_FILENO);
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDIN_FILENO);
            putenv(const_cast<char *>(env.c_str()));
            std::vector<std::string> args = {"vexo_alsa", "-v", "-d", device, "-b",
                                             "100000",    "-p", "4",  "-f",   "1"};
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            e2e::exec_program(backend_binary(), argv.data());
            _exit(127);
        };
        if (unshare(CLONE_NEWIPC) == 0) {
            rep.outcome = -4;
            int pid_pipe[2];
            // Without a subreaper (an emulator may refuse it) the orphaned backend goes to
            // another process, and its end is seen in /proc instead.
            const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
            if (pipe(pid_pipe) != 0)
                _exit(1);
            const pid_t player = fork();
            if (player == 0) {
                if (make_region(region_kind::full) == nullptr)
                    _exit(1);
                pid_t backend = -1;
                if (!c.starter_attached) {
                    backend = fork();
                    if (backend == 0) {
                        // Runs the backend only once the player is gone.
                        for (int i = 0; i < 2000 && getppid() == player; ++i)
                            usleep(1000);
                        run_backend_now();
                    }
                }
                if (write(pid_pipe[1], &backend, sizeof backend) != sizeof backend)
                    _exit(1);
                _exit(0);  // the player dies
            }
            pid_t backend = -1;
            const bool got = read(pid_pipe[0], &backend, sizeof backend) == sizeof backend;
            waitpid(player, nullptr, 0);
            decode_record *d = nullptr;
            if (got && c.starter_attached) {
                const int id = shmget(REGION_KEY, 0, 0);
                void *base = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, 0);
                if (base != reinterpret_cast<void *>(-1)) {
                    d = static_cast<decode_record *>(base);
                    backend = fork();
                    if (backend == 0)
                        run_backend_now();
                }
            }
            if (backend > 0) {
                rep.outcome = 1;
                const bool collects = subreaper || c.starter_attached;
                const auto t0 = std::chrono::steady_clock::now();
                int status = 0;
                // Until a backend that plays on has announced itself, or long enough for that.
                while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3) &&
                       (d == nullptr || d->running == 0)) {
                    if (collects && waitpid(backend, &status, WNOHANG) == backend) {
                        rep.outcome = 0;
                        rep.status =
                            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                        break;
                    }
                    pid_t ppid = 0;
                    char st = '?';
                    if (!collects && (!proc_stat(backend, &ppid, &st) || st == 'Z')) {
                        rep.outcome = 0;
                        break;
                    }
                    usleep(5000);
                }
                rep.seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (d != nullptr)
                    rep.running = d->running;
                if (rep.outcome != 0) {
                    kill(backend, SIGKILL);
                    if (collects)
                        waitpid(backend, nullptr, 0);
                }
            }
        }
        if (write(report[1], &rep, sizeof rep) != sizeof rep)
            _exit(1);
        _exit(0);
    }
    close(report[1]);
    early_report rep{-1, -1, 0, 0};
    const bool reported = read(report[0], &rep, sizeof rep) == sizeof rep;
    close(report[0]);
    waitpid(child, nullptr, 0);
    const std::string out = e2e::read_text(out_path);
    close(out_fd);
    unlink(out_path);
    ASSERT_TRUE(reported);
    if (rep.outcome == -3)
        GTEST_SKIP() << "no permission for an IPC namespace";
    ASSERT_NE(rep.outcome, -4) << "set-up failed";
    const std::string gone = std::string("ERROR  ") +
                             test_support::message_where(msg::player_gone) +
                             " exit, the player (pid ";
    if (c.starter_attached) {
        EXPECT_EQ(rep.outcome, 1) << "ended (status " << rep.status << ")\n" << out;
        EXPECT_EQ(rep.running, 1u) << out;
        EXPECT_EQ(e2e::count_of(out, gone), 0) << out;
    } else {
        ASSERT_EQ(rep.outcome, 0) << "still running " << rep.seconds << " s after its start\n"
                                  << out.substr(0, 3000);
        if (rep.status != -1) {
            EXPECT_EQ(rep.status, 0);
        }
        EXPECT_EQ(e2e::count_of(out, gone), 1) << out;
        EXPECT_NE(out.find("the region's creator) was gone before start-up"), std::string::npos)
            << out;
        // Nothing was opened or announced.
        EXPECT_EQ(e2e::count_of(out, "audio_thread_execute"), 0) << out;
        EXPECT_TRUE(card.events("open", "playback").empty()) << card.events_text();
    }
}

INSTANTIATE_TEST_SUITE_P(Starters, BackendEarlyDeath,
                         testing::Values(early_death_case{"PlayerDiedBetweenForkAndExec", false},
                                         early_death_case{"LivingStarterOfALeftRegion", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
