// SPDX-License-Identifier: MIT
// The output loop under a system log that is slow (30 ms a message) or stalls (its reader stops
// reading for two seconds, and the log's socket fills up), while the card's faults make the loop
// log: the card, at a 10 ms buffer in real time, underruns no more often than with a quick log,
// and every fault's message reaches the log once it takes messages again, or is counted as
// dropped. The stalled log is the C library's own syslog writing to a datagram socket bound over
// /dev/log in the loop's private mount namespace.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "backend_log.h"
#include "startup.h"
#include "support/child_process.h"
#include "support/loop_harness.h"

namespace {

using namespace std::chrono_literals;
using loop_test::loop_runner;
using loop_test::loop_setup;

// What the system log does with the loop's messages.
enum class log_kind { quick, slow, stalled };

const char *name_of(log_kind k) {
    switch (k) {
        case log_kind::quick:
            return "quick";
        case log_kind::slow:
            return "slow";
        case log_kind::stalled:
            return "stalled";
    }
    return "?";
}

// ---- In the loop's process ----

// Every record the log took, one a line, appended to this file.
int records_fd = -1;
long sink_delay_ms = 0;

void append_record(const std::string &record) {
    const std::string line = record + "\n";
    if (write(records_fd, line.data(), line.size()) < 0)
        _exit(91);
}

// The quick and the slow log: the record is taken after the delay.
void delayed_sink(int, const char *message) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sink_delay_ms));
    append_record(message);
}

// The stalled log: the reader of the /dev/log socket, which stops reading for two seconds once
// the first fault's message has come, while other programs' records fill the socket's queue
// (ten datagrams): syslog then waits in its send until the reader reads again.
int log_socket = -1;
std::atomic<bool> reader_stop{false};
std::thread reader;

// The messages of the card's faults: an xrun (reported while the stream stands stopped) and a
// failed wait (reported while it plays on; its failed recovery then paces the loop for 10 ms,
// which at a 10 ms buffer costs an underrun with any log).
bool is_fault_message(const std::string &m) {
    return m.find("underrun!!!") != std::string::npos || m.find(" xrun (") != std::string::npos;
}

constexpr const char *OTHER_RECORD = "another program's record";

void fill_log_socket() {
    const int other = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (other < 0 || connect(other, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        _exit(92);
    const std::string record = std::string("<30>x: ") + OTHER_RECORD;
    while (send(other, record.data(), record.size(), 0) > 0) {
    }
    close(other);
}

void read_log_socket() {
    bool stalled = false;
    char record[1024];
    for (;;) {
        const ssize_t n = recv(log_socket, record, sizeof record, MSG_DONTWAIT);
        if (n <= 0) {
            if (reader_stop.load())
                return;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        // "<priority>timestamp ident: message"
        std::string r(record, static_cast<size_t>(n));
        const size_t colon = r.find(": ");
        const std::string message = colon == std::string::npos ? r : r.substr(colon + 2);
        if (message != OTHER_RECORD)
            append_record(message);
        if (!stalled && is_fault_message(message)) {
            stalled = true;
            fill_log_socket();
            std::this_thread::sleep_for(2s);
        }
    }
}

// A private /dev with a socket over /dev/log, and the log opened as the backend opens it.
bool bind_log_socket() {
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0)
        return false;
    log_socket = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (log_socket < 0 || bind(log_socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return false;
    closelog();
    openlog("orbelle", LOG_CONS | LOG_ODELAY, LOG_USER);
    return true;
}

// ---- The test ----

struct run_result {
    size_t underruns = 0;      // the card's underrun episodes while the loop played
    size_t written = 0;        // bytes the loop handed to the card during the faults
    size_t faults = 0;         // the card's injected xruns
    size_t fault_records = 0;  // fault messages the log took
    size_t dropped = 0;        // messages counted as dropped
    std::string records;
    std::string log;
};

struct slow_case {
    log_kind log;
    const char *fault;  // the card's trigger, pulled every 150 ms
};

void PrintTo(const slow_case &c, std::ostream *os) {
    *os << name_of(c.log) << " log, " << c.fault;
}

class SlowLog : public ::testing::TestWithParam<slow_case> {
  public:
    void SetUp() override { simcard::use_in_process(); }

    // Plays silence at a 10 ms buffer in real time for three seconds, with the fault injected
    // every 150 ms, into a log of kind `kind`.
    run_result play(log_kind kind, const char *fault) {
        simcard::card card("speed=1");
        test_support::decode_region region{{.across_fork = true}};
        loop_runner runner{region, card.path("loop.log")};
        const std::string records_path = card.path("records");

        loop_setup setup;
        setup.playback_device = card.device();
        setup.buffer_time = 10000;
        setup.period_count = 2;
        setup.in_child = [kind, records_path] {
            records_fd = open(records_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (kind == log_kind::stalled) {
                if (!bind_log_socket())
                    _exit(test_support::kNoNamespace);
                reader = std::thread(read_log_socket);
            } else {
                sink_delay_ms = kind == log_kind::slow ? 30 : 0;
                backend_log_set_sink(delayed_sink);
            }
            // The loop at the backend's real-time priority where that is allowed, as the
            // backend runs it, so that a busy machine does not add misses of its own; the log's
            // threads stay at normal priority.
            decode_realtime_process(FLAG_STREAM_PLAYBACK);
        };
        setup.after_loop = [kind] {
            if (kind != log_kind::stalled)
                return;
            reader_stop = true;
            reader.join();
        };
        runner.start(setup);

        auto next_fault = std::chrono::steady_clock::now();
        runner.wait_until(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                if (now >= next_fault && !card.events("start", "playback").empty() &&
                    !card.trigger_pending(fault)) {
                    card.trigger(fault);
                    next_fault = now + 150ms;
                }
                return false;
            },
            3s);
        card.clear_trigger(fault);
        const size_t written = loop_test::recorded_bytes(card);
        runner.kill_player();
        const int rc = runner.finish(20s);

        run_result r;
        r.log = runner.log();
        if (rc != loop_runner::RETURNED) {
            ADD_FAILURE() << name_of(kind) << ": the loop ended with " << rc << "\n" << r.log;
            return r;
        }
        r.written = written;
        r.underruns = card.events("underrun", "playback").size();
        r.faults = card.events(fault, "playback").size();
        r.records = test_support::read_text(records_path);
        const std::regex dropped(R"(Log queue full: (\d+) messages dropped)");
        for (std::sregex_iterator m(r.records.begin(), r.records.end(), dropped), end; m != end;
             ++m)
            r.dropped += std::stoul((*m)[1]);
        size_t start = 0;
        for (size_t end; (end = r.records.find('\n', start)) != std::string::npos; start = end + 1)
            if (is_fault_message(r.records.substr(start, end - start)))
                ++r.fault_records;
        return r;
    }
};

// With a quick log, for the same fault: the reference a slow log must match.
const run_result &quick_run(const char *fault, SlowLog &test) {
    static std::map<std::string, run_result> runs;
    auto found = runs.find(fault);
    if (found == runs.end())
        found = runs.emplace(fault, test.play(log_kind::quick, fault)).first;
    return found->second;
}

TEST_P(SlowLog, LoopKeepsItsPeriodsAndEveryMessageArrives) {
    const slow_case &c = GetParam();
    const run_result &quick = quick_run(c.fault, *this);
    const run_result r = play(c.log, c.fault);
    if (HasFailure())
        return;
    printf(
        "%s log, %s: %zu faults, %zu fault messages logged, %zu dropped, %zu underruns, "
        "%zu bytes played; quick log: %zu faults, %zu underruns, %zu bytes played\n",
        name_of(c.log), c.fault, r.faults, r.fault_records, r.dropped, r.underruns, r.written,
        quick.faults, quick.underruns, quick.written);
    // The faults really made the loop log, a message each, all of them taken by the log or
    // counted as dropped.
    EXPECT_GE(r.faults, 10u) << r.log;
    EXPECT_EQ(r.fault_records + r.dropped, r.faults) << r.records << "\n" << r.log;
    // The loop went on producing its periods while the log was slow: as much audio played as
    // with a quick log (the faults' own gaps aside), and no more underruns. A busy machine adds
    // misses of its own at so small a buffer (a few in three seconds under a load of twice the
    // processors): some slack, far below what a waiting loop costs (every message an underrun,
    // each underrun a message: over a hundred here).
    EXPECT_GE(r.written, quick.written * 9 / 10)
        << name_of(c.log) << " log: " << r.written << " bytes, quick: " << quick.written << "\n"
        << r.log;
    EXPECT_LE(r.underruns, quick.underruns + 5 + quick.underruns / 5)
        << "underruns with a " << name_of(c.log) << " log: " << r.underruns
        << ", with a quick log: " << quick.underruns << "\n"
        << r.log;
}

INSTANTIATE_TEST_SUITE_P(Logs, SlowLog,
                         ::testing::Values(slow_case{log_kind::slow, "xrun"},
                                           slow_case{log_kind::slow, "pollerr"},
                                           slow_case{log_kind::stalled, "xrun"},
                                           slow_case{log_kind::stalled, "pollerr"}),
                         [](const auto &info) {
                             return std::string(name_of(info.param.log)) + "_" + info.param.fault;
                         });

}  // namespace
