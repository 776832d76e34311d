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

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "backend.h"
#include "support/child_process.h"

namespace {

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
    // Copied before setenv runs, because changing TZ may invalidate the string that getenv
    // returned.
    const std::string saved_tz = old_tz != nullptr ? old_tz : "";
    setenv("TZ", "EST5EDT", 1);
    tzset();

    testing::internal::CaptureStdout();
    backend_log(LOG_DAEMON | LOG_WARNING, "%s:%d speaker %s at %d%%", "fn", 1234, "left", 75);
    const std::string out = testing::internal::GetCapturedStdout();

    // TZ goes back before the check. If it was absent it is removed again, not set to an empty
    // string, which the C library treats differently from no TZ at all.
    if (old_tz != nullptr)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // In EST5EDT this instant would read 08:05:09. Three blanks follow WARN: two pad the label to
    // six characters and one separates it from the message.
    EXPECT_EQ(out, "20240302 13:05:09.042 WARN   fn:1234 speaker left at 75%\n");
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

TEST_P(LogLabel, EachPriorityHasItsLabel) {
    testing::internal::CaptureStdout();
    backend_log(GetParam().priority, "m");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("20240302 13:05:09.042 ") + GetParam().padded_label + " m\n");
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
    // Lengths on both sides of the limit: 253 and 254 arrive whole, 255 loses one character and
    // 400 loses 146. The prefix does not count towards the 254, and the newline survives the cut.
    for (size_t length : {253u, 254u, 255u, 400u}) {
        std::string text;
        for (size_t i = 0; i < length; i++)
            text += static_cast<char>('a' + i % 26);
        testing::internal::CaptureStdout();
        backend_log(LOG_DAEMON | LOG_ERR, "%s", text.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, prefix + text.substr(0, std::min<size_t>(length, 254)) + "\n")
            << "message of " << length << " characters";
    }
}

TEST_F(VerboseLog, LineFollowsWhatStdioStillHolds) {
    testing::internal::CaptureStdout();
    // With no newline and no flush this text may still sit in the stdio buffer when backend_log
    // runs. A log line written straight to the descriptor without flushing first would overtake
    // it.
    printf("pcm dump;");  // ALSA's dumps reach standard output through stdio
    backend_log(LOG_DAEMON | LOG_INFO, "%s:%d opened", "pcm_open", 9);
    printf("more");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "pcm dump;20240302 13:05:09.042 INFO   pcm_open:9 opened\nmore");
}

// Without verbose even an error stays off standard output. The clock is left alone because no line
// is expected.
TEST(QuietLog, NothingOnStandardOutputWithoutVerbose) {
    const int saved = verbose;
    verbose = 0;
    testing::internal::CaptureStdout();
    backend_log(LOG_DAEMON | LOG_ERR, "%s:%d failed", "f", 1);
    backend_log(LOG_DAEMON | LOG_DEBUG, "%s:%d detail", "f", 2);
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
        // The argument "%s%n" must arrive as plain text. If the finished message were used as a
        // format again, its conversions would be interpreted.
        backend_log(LOG_DAEMON | LOG_ERR, "%s:%d literal %s and %%n stay", "fn", 1, "%s%n");
        backend_log(LOG_DAEMON | LOG_DEBUG, "%s:%d not without -v", "fn", 2);
        backend_log(LOG_DAEMON | LOG_WARNING, "%s:%d warned", "fn", 3);
        verbose = 1;
        backend_log(LOG_DAEMON | LOG_DEBUG, "%s:%d with -v", "fn", 4);
        backend_log(LOG_DAEMON | LOG_INFO, "%s:%d informed", "fn", 5);
    });
    if (!records.empty() && records[0] == "<no mount namespace>")
        GTEST_SKIP() << "no permission for a mount namespace";
    // Five calls leave four records, because the debug message sent while verbose is 0 is dropped.
    // This is an ASSERT since the loop below indexes all four.
    ASSERT_EQ(records.size(), 4u);
    // daemon is facility 3: priority values 3 * 8 + level
    const std::pair<std::string, std::string> expected[] = {
        {"27", "fn:1 literal %s%n and %n stay"},
        {"28", "fn:3 warned"},
        {"31", "fn:4 with -v"},
        {"30", "fn:5 informed"},
    };
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(priority_and_message(records[i]), expected[i]);
}

}  // namespace
