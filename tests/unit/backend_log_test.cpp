// SPDX-License-Identifier: MIT
// The logging function: the time-stamped standard-output copy in verbose mode, and what
// reaches the system log.

#include "backend_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "audio/lock_assert.h"
#include "backend.h"
#include "support/child_process.h"
#include "support/messages.h"

namespace {

using test_support::message_text;

// 13:05:09.042999 UTC on 2 March 2024.
void fixed_clock(timeval *now) {
    now->tv_sec = 1709384709;
    // The 999 microseconds past 42 ms show that the log cuts the fraction off: rounding would
    // print .043 instead of .042.
    now->tv_usec = 42999;
}

// Turns the global verbose on and pins the clock, so that a test can spell out the whole line it
// expects. TearDown undoes both, since other tests in the same process read the same globals.
class VerboseLog : public testing::Test {
  protected:
    void SetUp() override {
        saved_verbose_ = verbose;
        verbose = 1;
        backend_log_set_clock(fixed_clock);
    }
    void TearDown() override {
        backend_log_set_clock(nullptr);
        verbose = saved_verbose_;
    }

    int saved_verbose_ = 0;
};

TEST_F(VerboseLog, LineCarriesUtcTimeMillisecondsAndPaddedLabel) {
    // A local time zone far from UTC must not show through.
    const char *old_tz = getenv("TZ");
    const std::string saved_tz = old_tz != nullptr ? old_tz : "";
    setenv("TZ", "EST5EDT", 1);
    tzset();

    testing::internal::CaptureStdout();
    backend_log(msg::realtime_why, 45, "denied", "100%", "ask");
    const std::string out = testing::internal::GetCapturedStdout();

    if (old_tz != nullptr)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(out, "20240302 13:05:09.042 WARN   " +
                       message_text(msg::realtime_why, 45, "denied", "100%", "ask") + "\n");
}

struct label_case {
    int priority;
    // Six characters wide with its trailing blanks; the test adds the one blank that separates
    // label and message.
    const char *padded_label;
};

// Shown in test listings instead of the bytes of the case (a pointer among them).
void PrintTo(const label_case &c, std::ostream *os) {
    *os << "priority " << c.priority;
}

// The parameter comes through WithParamInterface because VerboseLog already derives from
// testing::Test, which TestWithParam would bring in a second time.
class LogLabel : public VerboseLog, public testing::WithParamInterface<label_case> {};

// The label depends on the level alone: levels no message of the table has are shown too.
TEST_P(LogLabel, EachPriorityHasItsLabel) {
    timeval t{};
    fixed_clock(&t);
    char line[64];
    backend_log_format_line(line, sizeof line, t, GetParam().priority, "m");
    EXPECT_EQ(std::string(line),
              std::string("20240302 13:05:09.042 ") + GetParam().padded_label + " m\n");
}

// Each message is logged at the priority of its row, with its label.
TEST_F(VerboseLog, MessagesCarryTheirRowsPriority) {
    testing::internal::CaptureStdout();
    backend_log(msg::parent_dead);
    backend_log(msg::xrun_wait);
    backend_log(msg::capture_back);
    backend_log(msg::loop_entered);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "20240302 13:05:09.042 ERROR  " + message_text(msg::parent_dead) +
                  "\n20240302 13:05:09.042 WARN   " + message_text(msg::xrun_wait) +
                  "\n20240302 13:05:09.042 INFO   " + message_text(msg::capture_back) +
                  "\n20240302 13:05:09.042 DEBUG  " + message_text(msg::loop_entered) + "\n");
}

// Errors, warnings and informational messages have labels of their own. The other levels listed
// print as DEBUG, and that includes CRIT and EMERG, which are more urgent than ERR.
INSTANTIATE_TEST_SUITE_P(Priorities, LogLabel,
                         testing::Values(label_case{LOG_DAEMON | LOG_ERR, "ERROR "},
                                         label_case{LOG_DAEMON | LOG_WARNING, "WARN  "},
                                         label_case{LOG_DAEMON | LOG_INFO, "INFO  "},
                                         label_case{LOG_DAEMON | LOG_NOTICE, "DEBUG "},
                                         label_case{LOG_DAEMON | LOG_DEBUG, "DEBUG "},
                                         label_case{LOG_DAEMON | LOG_CRIT, "DEBUG "},
                                         label_case{LOG_DAEMON | LOG_EMERG, "DEBUG "}));

// Hands the time straight to the formatter, so neither the fixed clock nor verbose matters here.
// In the second case 999999 microseconds must print as .999 without carrying into the next second.
TEST(LogLine, FormatsOtherInstantsWithZeroPadding) {
    struct {
        time_t sec;
        suseconds_t usec;
        const char *expected;
    } cases[] = {
        {0, 0, "19700101 00:00:00.000 INFO   x\n"},
        {1709384709, 999999, "20240302 13:05:09.999 INFO   x\n"},
        {951782400 + 86399, 1000, "20000229 23:59:59.001 INFO   x\n"},  // leap day
    };
    for (const auto &c : cases) {
        timeval t{};
        t.tv_sec = c.sec;
        t.tv_usec = c.usec;
        char line[64];
        const int n = backend_log_format_line(line, sizeof line, t, LOG_DAEMON | LOG_INFO, "x");
        EXPECT_EQ(std::string(line), c.expected);
        // The returned length counts the newline but not the closing NUL: 31 for each of these
        // lines.
        EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
    }
}

// A clock the calendar cannot hold (gmtime_r refuses it) prints as the epoch, not as
// whatever the broken-down time held before.
TEST(LogLine, ClockPastTheCalendarPrintsTheEpoch) {
    timeval t{};
    t.tv_sec = std::numeric_limits<time_t>::max();
    t.tv_usec = 42000;
    tm probe{};
    // The year of the largest 64-bit time_t does not fit the int tm_year, so gmtime_r returns
    // null. With a 32-bit time_t the conversion succeeds and there is no refusal to test.
    if (gmtime_r(&t.tv_sec, &probe) != nullptr)
        GTEST_SKIP() << "this platform's calendar holds the largest time_t";
    char line[64];
    backend_log_format_line(line, sizeof line, t, LOG_DAEMON | LOG_INFO, "x");
    // Only the date and the seconds fall back to the epoch; the milliseconds still come from
    // tv_usec, 42000 giving .042.
    EXPECT_EQ(std::string(line), "19700101 00:00:00.042 INFO   x\n");
}

TEST_F(VerboseLog, LongMessagesKeep254Characters) {
    const std::string prefix = "20240302 13:05:09.042 ERROR  ";
    // The message: its row's "function:number " and the text given.
    const std::string where = message_text(msg::bad_number, "");
    for (size_t length : {253u, 254u, 255u, 400u}) {
        std::string text;
        for (size_t i = where.size(); i < length; i++)
            text += static_cast<char>('a' + i % 26);
        testing::internal::CaptureStdout();
        backend_log(msg::bad_number, text.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, prefix + (where + text).substr(0, std::min<size_t>(length, 254)) + "\n")
            << "message of " << length << " characters";
    }
}

TEST_F(VerboseLog, LineFollowsWhatStdioStillHolds) {
    testing::internal::CaptureStdout();
    printf("pcm dump;");  // ALSA's dumps reach standard output through stdio
    backend_log(msg::format_taken, "S16_LE");
    printf("more");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "pcm dump;20240302 13:05:09.042 INFO   " + message_text(msg::format_taken, "S16_LE") +
                  "\nmore");
}

TEST(QuietLog, NothingOnStandardOutputWithoutVerbose) {
    const int saved = verbose;
    verbose = 0;
    testing::internal::CaptureStdout();
    backend_log(msg::parent_dead);
    backend_log(msg::loop_entered);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    verbose = saved;
}

// In a child with its own mount namespace and an empty /dev, a datagram socket stands in for
// the system log daemon at /dev/log; the child reports every record it receives.
std::vector<std::string> system_log_records(const std::function<void()> &log_some) {
    // Each step that can fail returns its own number, 98 down to 95, so that the status checked
    // below tells which one it was.
    test_support::child_result r = test_support::run_in_child(
        [&] {
            // Nothing mounted here may reach the parent's namespace. In a chroot "/" need not
            // be a mount point; /dev then is, and is made private itself.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
                mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return 98;
            // The empty tmpfs hides the real /dev within this namespace, so the path /dev/log is
            // free to bind and the machine's own log daemon gets none of the test's messages.
            if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0)
                return 97;
            // The verbose copies go to a file rather than into the report.
            const int sink = open("/dev/stdout-copy", O_CREAT | O_WRONLY, 0600);
            // Keeps the original standard output, which the parent reads as r.output, before
            // descriptor 1 is turned to the sink.
            const int report = dup(STDOUT_FILENO);
            dup2(sink, STDOUT_FILENO);

            const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            strcpy(addr.sun_path, "/dev/log");
            if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
                return 96;
            // Drops any connection the C library already holds, so that the next syslog call opens
            // /dev/log afresh. It has to follow the bind, or that call could find no socket.
            closelog();
            // Nothing reads the socket until this returns, so log_some should send only a few
            // records: a full queue could stall the sender.
            log_some();

            char record[1024];
            for (;;) {
                // A datagram socket keeps message boundaries, so one recv gives one record. The
                // records are already queued here, and MSG_DONTWAIT makes the drained queue end
                // the loop instead of blocking it.
                const ssize_t n = recv(sock, record, sizeof record, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                std::string line(record, static_cast<size_t>(n));
                // The parent splits the report at newlines, so a message with a newline inside
                // would count as two records.
                line += '\n';
                if (write(report, line.data(), line.size()) < 0)
                    return 95;
            }
            return 0;
        },
        CLONE_NEWNS);
    std::vector<std::string> records;
    // Creating a mount namespace needs a privilege the run may lack; this marker lets the caller
    // skip the test instead of failing it.
    if (r.status == test_support::kNoNamespace) {
        records.push_back("<no mount namespace>");
        return records;
    }
    EXPECT_EQ(r.status, 0);
    size_t start = 0;
    for (size_t end; (end = r.output.find('\n', start)) != std::string::npos; start = end + 1)
        records.push_back(r.output.substr(start, end - start));
    return records;
}

// A record is "<priority>timestamp ident: message".
std::pair<std::string, std::string> priority_and_message(const std::string &record) {
    const size_t close = record.find('>');
    // The colons within the time have no blank after them, so the first ": " ends the ident, and
    // later ones stay in the message.
    const size_t colon = record.find(": ");
    // A record of another shape comes back whole under "?", so the comparison fails and shows its
    // text.
    if (record.empty() || record[0] != '<' || close == std::string::npos ||
        colon == std::string::npos)
        return {"?", record};
    return {record.substr(1, close - 1), record.substr(colon + 2)};
}

TEST(SystemLog, ReceivesEachMessageVerbatimWithItsPriority) {
    const auto records = system_log_records([] {
        verbose = 0;
        backend_log(msg::bad_number, "literal %s%n and %%n stay");
        backend_log(msg::skipping, 2);
        backend_log(msg::xrun_wait);
        verbose = 1;
        backend_log(msg::skipping, 4);
        backend_log(msg::capture_back);
    });
    if (!records.empty() && records[0] == "<no mount namespace>")
        GTEST_SKIP() << "no permission for a mount namespace";
    ASSERT_EQ(records.size(), 4u);
    // daemon is facility 3: priority values 3 * 8 + level
    const std::pair<std::string, std::string> expected[] = {
        {"27", test_support::message_where(msg::bad_number) + " literal %s%n and %%n stay"},
        {"28", message_text(msg::xrun_wait)},
        {"31", message_text(msg::skipping, 4)},
        {"30", message_text(msg::capture_back)},
    };
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(priority_and_message(records[i]), expected[i]);
}

// ---- Through the queue: the writer thread, a full queue, and every way the process ends ----

// The system log of a child: each record written to standard output as "priority|message".
// While `log_gate` is closed the log takes nothing (as a stalled log daemon): the writer waits
// in it, at most five seconds, and a record that waited that long is marked.
std::atomic<bool> log_gate{true};
std::atomic<long> log_delay_ms{0};
std::atomic<int> log_records{0};  // records the log has taken
int records_out = STDOUT_FILENO;

void child_sink(int priority, const char *message) {
    for (int i = 0; i < 5000 && !log_gate.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!log_gate.load())
        message = "<the log waited in vain>";
    std::this_thread::sleep_for(std::chrono::milliseconds(log_delay_ms.load()));
    const std::string record = std::to_string(priority) + "|" + message + "\n";
    if (write(records_out, record.data(), record.size()) < 0)
        _exit(90);
    ++log_records;
}

// Waits (at most five seconds) until the log has taken `n` records.
void wait_for_records(int n) {
    for (int i = 0; i < 5000 && log_records.load() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The wall clock of a child, set by the test: the instant a message is made.
std::atomic<long> child_now{0};
void child_clock(timeval *now) {
    now->tv_sec = 1709384709 + child_now.load();
    now->tv_usec = 0;
}

// Starts the writer in a child with the log above, quiet unless `print`.
int start_queued(bool print, bool gate_open) {
    verbose = print ? 1 : 0;
    log_gate = gate_open;
    backend_log_set_sink(child_sink);
    backend_log_set_clock(child_clock);
    return backend_log_start();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

const std::string WARNING = std::to_string(LOG_DAEMON | LOG_WARNING);
const std::string INFO = std::to_string(LOG_DAEMON | LOG_INFO);

// The messages reach the log and standard output as they do without the queue, in order, each
// line stamped with the time the message was made, not the time the log took it; the logging
// call does not wait for a log that takes nothing.
TEST(QueuedLog, WritesWhatWasMadeInOrderWithTheTimeItWasMade) {
    const auto r = test_support::run_in_child([] {
        if (start_queued(true, false) != 0)
            return 10;
        for (long i = 0; i < 3; ++i) {
            child_now = i;
            if (i == 1)
                backend_log(msg::late, i);
            else
                backend_log(msg::device_back, static_cast<unsigned>(i));
        }
        backend_log(msg::skipping, 8);
        child_now = 59;  // the log takes them later than that
        log_gate = true;
        backend_log_stop();
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.output;
    // Each standard-output line goes out before its system-log record.
    const std::vector<std::string> expected = {
        "20240302 13:05:09.000 INFO   " + message_text(msg::device_back, 0u),
        INFO + "|" + message_text(msg::device_back, 0u),
        "20240302 13:05:10.000 WARN   " + message_text(msg::late, 1L),
        WARNING + "|" + message_text(msg::late, 1L),
        "20240302 13:05:11.000 INFO   " + message_text(msg::device_back, 2u),
        INFO + "|" + message_text(msg::device_back, 2u),
        "20240302 13:05:11.000 DEBUG  " + message_text(msg::skipping, 8),
        std::to_string(LOG_DAEMON | LOG_DEBUG) + "|" + message_text(msg::skipping, 8),
    };
    EXPECT_EQ(lines_of(r.output), expected);
}

// A log that takes nothing for a while: the queue fills, later messages are dropped and
// counted, and the count is logged in their place once the log takes messages again, before
// the first message that found room.
TEST(QueuedLog, FullQueueDropsAndCountsInPlace) {
    constexpr int made = BACKEND_LOG_QUEUE_SLOTS + 72;
    const auto r = test_support::run_in_child([] {
        if (start_queued(false, false) != 0)
            return 10;
        for (unsigned i = 0; i < made; ++i)
            backend_log(msg::device_back, i);
        log_gate = true;
        // A slot is free again: the writer frees a slot once the log has taken its record,
        // which it has by the time the log takes the next one.
        wait_for_records(2);
        backend_log(msg::capture_back);
        backend_log_stop();
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> expected;
    for (unsigned i = 0; i < BACKEND_LOG_QUEUE_SLOTS; ++i)
        expected.push_back(INFO + "|" + message_text(msg::device_back, i));
    expected.push_back(WARNING + "|" + message_text(msg::log_dropped, 72u));
    expected.push_back(INFO + "|" + message_text(msg::capture_back));
    EXPECT_EQ(lines_of(r.output), expected) << r.output;
}

// Drops with nothing made after them are counted as soon as the log has taken the rest.
TEST(QueuedLog, DropsAtTheEndAreCountedToo) {
    const auto r = test_support::run_in_child([] {
        if (start_queued(false, false) != 0)
            return 10;
        for (size_t i = 0; i < BACKEND_LOG_QUEUE_SLOTS + 3; ++i)
            backend_log(msg::capture_back);
        log_gate = true;
        // No stop: the writer reports by itself, while the process goes on.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.output;
    const auto lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), BACKEND_LOG_QUEUE_SLOTS + 1);
    EXPECT_EQ(lines.back(), WARNING + "|" + message_text(msg::log_dropped, 3u));
}

// However the process ends once the writer runs, what is queued is written first: the end of
// main (exit), a signal that ends it (which still ends it, with the same signal), and a failed
// lock-count check (whose report follows the messages, and which still aborts).
struct ending_case {
    const char *name;
    void (*end)();
    int status;                  // the child's: exit status, or 128 + signal
    void (*before)() = nullptr;  // run before the messages are made
};

void PrintTo(const ending_case &c, std::ostream *os) {
    *os << c.name;
}

class QueuedLogEnding : public testing::TestWithParam<ending_case> {};

TEST_P(QueuedLogEnding, WritesEverythingQueuedFirst) {
    const auto r = test_support::run_in_child([] {
        if (start_queued(false, true) != 0)
            return 10;
        log_delay_ms = 50;  // a slow log: the messages are still queued when the end comes
        if (GetParam().before != nullptr)
            GetParam().before();
        for (unsigned i = 0; i < 5; ++i)
            backend_log(msg::device_back, i);
        GetParam().end();
        for (;;)
            pause();
    });
    EXPECT_EQ(r.status, GetParam().status) << r.output;
    std::vector<std::string> expected;
    for (unsigned i = 0; i < 5; ++i)
        expected.push_back(INFO + "|" + message_text(msg::device_back, i));
    EXPECT_EQ(lines_of(r.output), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, QueuedLogEnding,
    testing::Values(ending_case{"exit", [] { exit(3); }, 3},
                    ending_case{"sigterm", [] { kill(getpid(), SIGTERM); }, 128 + SIGTERM},
                    ending_case{"sigint", [] { kill(getpid(), SIGINT); }, 128 + SIGINT},
                    ending_case{"sighup", [] { kill(getpid(), SIGHUP); }, 128 + SIGHUP},
                    // Standard output's reader gone, with -v: the copies cannot be written.
                    ending_case{"stdout_closed", [] {}, 128 + SIGPIPE,
                                [] {
                                    records_out = dup(STDOUT_FILENO);
                                    int p[2];
                                    if (pipe(p) != 0)
                                        _exit(11);
                                    close(p[0]);
                                    dup2(p[1], STDOUT_FILENO);
                                    verbose = 1;
                                }},
                    ending_case{"lock_check",
                                [] {
                                    close(STDERR_FILENO);  // the report is not under test here
                                    VEXO_LOCK_ASSERT(false, "(fifo)->lock", "src/audio/fifo", 1,
                                                     "fifo_unlock");
                                },
                                128 + SIGABRT}),
    [](const auto &info) { return std::string(info.param.name); });

// Set-up dumps go through the queue as they are, after the messages made before them.
TEST(QueuedLog, DumpFollowsTheMessagesBeforeIt) {
    const auto r = test_support::run_in_child([] {
        if (start_queued(true, false) != 0)
            return 10;
        snd_pcm_t *pcm = nullptr;
        if (snd_pcm_open(&pcm, "null", SND_PCM_STREAM_PLAYBACK, 0) < 0)
            return 11;
        if (snd_output_stdio_attach(&alsa_output, stdout, 0) < 0)
            return 12;
        backend_log(msg::capture_back);
        backend_log_dump(pcm);
        backend_log(msg::device_back, 7u);
        log_gate = true;
        backend_log_stop();
        snd_pcm_close(pcm);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.output;
    const size_t before = r.output.find(message_text(msg::capture_back));
    const size_t dump = r.output.find("Null PCM");
    const size_t after = r.output.find(message_text(msg::device_back, 7u));
    ASSERT_NE(before, std::string::npos) << r.output;
    ASSERT_NE(dump, std::string::npos) << r.output;
    ASSERT_NE(after, std::string::npos) << r.output;
    EXPECT_LT(before, dump) << r.output;
    EXPECT_LT(dump, after) << r.output;
}

// The loop's error texts are snd_strerror's, while the writer runs as before it: errno values,
// numbers the C library does not know, ALSA's own codes, either sign.
TEST(QueuedLog, ErrorTextsAreAlsasOwn) {
    const auto r = test_support::run_in_child([] {
        if (start_queued(false, true) != 0)
            return 10;
        std::vector<int> codes;
        for (int e = 0; e < 300; ++e)
            codes.push_back(e);
        for (int e : {SND_ERROR_BEGIN - 1, SND_ERROR_INCOMPATIBLE_VERSION, SND_ERROR_ALISP_NIL,
                      SND_ERROR_BEGIN + 100, 1 << 30})
            codes.push_back(e);
        for (int e : codes) {
            for (int err : {-e, e}) {
                const std::string want = snd_strerror(err);
                const std::string got = backend_strerror(err);
                if (got != want)
                    printf("%d: \"%s\", not \"%s\"\n", err, got.c_str(), want.c_str());
            }
        }
        backend_log_stop();
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

}  // namespace
