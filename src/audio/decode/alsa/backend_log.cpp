// SPDX-License-Identifier: MIT
#include "backend_log.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "audio/lock_assert.h"
#include "backend.h"

namespace {

void wall_clock(timeval *now) {
    gettimeofday(now, nullptr);
}

void system_log(int priority, const char *message) {
    syslog(priority, "%s", message);
}

backend_log_clock log_clock = wall_clock;
backend_log_sink log_sink = system_log;
bool log_muted = false;

// Sends the whole line to standard output in one write, after whatever the C library still
// holds for it (ALSA's set-up dumps go through stdio), so that lines reach a pipe whole and
// in order even if the process is killed right after.
void write_stdout_line(const char *line, size_t length) {
    fflush(stdout);
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, line, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        line += n;
        length -= static_cast<size_t>(n);
    }
}

// What backend_log has always done with a finished message: the time-stamped copy on standard
// output, then the system log.
void emit(int priority, const char *message, bool print, const timeval &made) {
    if (print) {
        // Date, time, label and padding take 28 characters; the message at most 254.
        char line[BACKEND_LOG_BUFFER + 32];
        int length = backend_log_format_line(line, sizeof line, made, priority, message);
        if (length > 0) {
            if (static_cast<size_t>(length) >= sizeof line)
                length = sizeof line - 1;
            write_stdout_line(line, static_cast<size_t>(length));
        }
    }
    log_sink(priority, message);
}

// ---- The queue: one producer (the thread that started the writer), one consumer (the writer) ----

struct log_slot {
    timeval made;
    int priority;
    // The producer's drop count when it filled the slot: the writer reports the drops that
    // came before this message ahead of it.
    uint32_t dropped_before;
    uint16_t length;
    bool print;  // the standard-output copy (-v when the message was made)
    bool raw;    // standard-output text only (a set-up dump): no time stamp, no system log
    char text[BACKEND_LOG_BUFFER];
};

struct log_queue {
    log_slot slots[BACKEND_LOG_QUEUE_SLOTS];
    std::atomic<uint32_t> head{0};     // slots filled, ever; stored by the producer only
    std::atomic<uint32_t> tail{0};     // slots written out, ever; stored by the writer only
    std::atomic<uint32_t> dropped{0};  // messages dropped, ever; stored by the producer only
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

log_queue queue;
bool queued = false;  // the producer's own view: the writer runs
std::atomic<bool> stop_requested{false};
pthread_t writer;
sigset_t writer_signals;
sigset_t saved_mask;
uint32_t reported_drops = 0;  // the writer's: drops already reported

// The writer looks for slots this often when it finds none; the producer never wakes it, so
// that logging makes no system call on the real-time thread.
constexpr long WRITER_POLL_NS = 10 * 1000 * 1000;
constexpr size_t WRITER_STACK_BYTES = 128 * 1024;

// A free slot for the producer, or null (the message is then counted as dropped).
log_slot *claim_slot() {
    const uint32_t head = queue.head.load(std::memory_order_relaxed);
    // Acquire: the writer has finished with a slot before its tail moves past it.
    const uint32_t tail = queue.tail.load(std::memory_order_acquire);
    if (head - tail >= BACKEND_LOG_QUEUE_SLOTS) {
        const uint32_t d = queue.dropped.load(std::memory_order_relaxed);
        queue.dropped.store(d + 1, std::memory_order_release);
        return nullptr;
    }
    log_slot *slot = &queue.slots[head % BACKEND_LOG_QUEUE_SLOTS];
    slot->dropped_before = queue.dropped.load(std::memory_order_relaxed);
    return slot;
}

void publish_slot() {
    const uint32_t head = queue.head.load(std::memory_order_relaxed);
    queue.head.store(head + 1, std::memory_order_release);
}

void report_drops(uint32_t upto) {
    const uint32_t n = upto - reported_drops;
    if (static_cast<int32_t>(n) <= 0)
        return;
    reported_drops = upto;
    char message[BACKEND_LOG_BUFFER];
    message_format(message, sizeof message, msg::log_dropped, n);
    timeval now;
    log_clock(&now);
    emit(LOG_DAEMON | LOG_WARNING, message, verbose != 0, now);
}

// Writes every slot filled so far, in order, each after the report of the drops before it;
// then, with the queue found empty, the drops since the last slot.
void write_queued() {
    uint32_t tail = queue.tail.load(std::memory_order_relaxed);
    for (;;) {
        while (tail != queue.head.load(std::memory_order_acquire)) {
            const log_slot &slot = queue.slots[tail % BACKEND_LOG_QUEUE_SLOTS];
            report_drops(slot.dropped_before);
            if (slot.raw) {
                write_stdout_line(slot.text, slot.length);
            } else {
                emit(slot.priority, slot.text, slot.print, slot.made);
            }
            queue.tail.store(++tail, std::memory_order_release);
        }
        // The count first, then the head: a drop seen here came after every slot that the
        // head then shows, so when that is still all written, the drop's place is now.
        const uint32_t dropped = queue.dropped.load(std::memory_order_acquire);
        if (queue.head.load(std::memory_order_acquire) != tail)
            continue;
        report_drops(dropped);
        return;
    }
}

// Lets a signal that was taken for the drain end the process as it would have without it.
[[noreturn]] void die_of(int signo) {
    signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signo);
    _exit(128 + signo);
}

void *writer_main(void *) {
    for (;;) {
        write_queued();
        if (stop_requested.load(std::memory_order_acquire)) {
            write_queued();
            return nullptr;
        }
        const timespec poll{0, WRITER_POLL_NS};
        siginfo_t info;
        const int signo = sigtimedwait(&writer_signals, &info, &poll);
        if (signo > 0) {
            write_queued();
            die_of(signo);
        }
    }
}

void stop_at_exit() {
    backend_log_stop();
}

// The error texts, copied once: errno values below ERROR_TEXTS (Linux's reach about 133).
constexpr int ERROR_TEXTS = 160;
constexpr size_t ERROR_TEXT_BYTES = 64;
char error_texts[ERROR_TEXTS][ERROR_TEXT_BYTES];
bool error_texts_ready = false;

void fill_error_texts() {
    for (int e = 0; e < ERROR_TEXTS; ++e)
        snprintf(error_texts[e], ERROR_TEXT_BYTES, "%s", snd_strerror(-e));
    error_texts_ready = true;
}

}  // namespace

const char *backend_log_label(int priority) {
    // Only the level decides the label; the facility is always daemon here.
    switch (LOG_PRI(priority)) {
        case LOG_ERR:
            return "ERROR";
        case LOG_WARNING:
            return "WARN";
        case LOG_INFO:
            return "INFO";
        case LOG_NOTICE:
        default:
            return "DEBUG";
    }
}

int backend_log_format_line(char *out, size_t size, const timeval &now, int priority,
                            const char *message) {
    const time_t seconds = now.tv_sec;
    tm utc{};
    // A clock beyond what the calendar can hold prints as the epoch rather than as garbage.
    if (gmtime_r(&seconds, &utc) == nullptr) {
        const time_t epoch = 0;
        gmtime_r(&epoch, &utc);
    }
    return snprintf(out, size, "%04d%02d%02d %02d:%02d:%02d.%03ld %-6s %s\n", utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                    static_cast<long>(now.tv_usec / 1000), backend_log_label(priority), message);
}

void backend_log_set_clock(backend_log_clock clock) {
    log_clock = clock != nullptr ? clock : wall_clock;
}

void backend_log_set_sink(backend_log_sink sink) {
    log_sink = sink != nullptr ? sink : system_log;
}

void backend_log_mute(bool muted) {
    log_muted = muted;
}

bool backend_log_muted() {
    return log_muted;
}

void backend_log_message(int number, ...) {
    const auto id = static_cast<msg::id>(number);
    if (log_muted)
        return;
    const int priority = message_of(id).priority;
    // Debug output exists only in verbose mode, whoever asks for it.
    if (LOG_PRI(priority) == LOG_DEBUG && !verbose)
        return;

    if (queued) {
        log_slot *slot = claim_slot();
        if (slot == nullptr)
            return;
        va_list args;
        va_start(args, number);
        const int n = message_vformat(slot->text, sizeof slot->text, id, args);
        va_end(args);
        slot->length = static_cast<uint16_t>(std::clamp<int>(n, 0, sizeof slot->text - 1));
        slot->priority = priority;
        slot->print = verbose != 0;
        slot->raw = false;
        log_clock(&slot->made);
        publish_slot();
        return;
    }

    char message[BACKEND_LOG_BUFFER];
    va_list args;
    va_start(args, number);
    message_vformat(message, sizeof message, id, args);
    va_end(args);
    timeval now{};
    if (verbose)
        log_clock(&now);
    emit(priority, message, verbose != 0, now);
}

void backend_log_dump(snd_pcm_t *pcm) {
    if (!queued) {
        if (alsa_output != nullptr)
            snd_pcm_dump(pcm, alsa_output);
        return;
    }
    // The dump is made in memory (at a device open, where allocating is allowed) and queued
    // in pieces of a slot each.
    snd_output_t *out = nullptr;
    if (snd_output_buffer_open(&out) < 0)
        return;
    snd_pcm_dump(pcm, out);
    char *text = nullptr;
    const size_t size = snd_output_buffer_string(out, &text);
    for (size_t at = 0; at < size;) {
        log_slot *slot = claim_slot();
        const size_t piece = std::min(size - at, sizeof slot->text - 1);
        if (slot != nullptr) {
            memcpy(slot->text, text + at, piece);
            slot->text[piece] = '\0';
            slot->length = static_cast<uint16_t>(piece);
            slot->raw = true;
            slot->print = true;
            publish_slot();
        }
        at += piece;
    }
    snd_output_close(out);
}

const char *backend_strerror(int err) {
    if (!error_texts_ready || !queued)
        return snd_strerror(err);
    const long code = err < 0 ? -static_cast<long>(err) : err;
    if (code < ERROR_TEXTS)
        return error_texts[code];
    // ALSA's own codes are its constant texts; any other number is unknown to the C library,
    // which would allocate its text.
    if (code >= SND_ERROR_BEGIN)
        return snd_strerror(err);
    static char unknown[ERROR_TEXT_BYTES];
    snprintf(unknown, sizeof unknown, "Unknown error %ld", code);
    return unknown;
}

int backend_log_start() {
    if (queued)
        return 0;
    fill_error_texts();
    // Every page of the queue resident before the first message.
    memset(static_cast<void *>(queue.slots), 0, sizeof queue.slots);

    sigemptyset(&writer_signals);
    sigaddset(&writer_signals, SIGTERM);
    sigaddset(&writer_signals, SIGINT);
    sigaddset(&writer_signals, SIGHUP);
    // A standard output that nobody reads any more (the player's pipe closed) ends the process
    // as before, but only once the system log has the messages still queued.
    sigaddset(&writer_signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &writer_signals, &saved_mask);

    // Normal priority whatever the caller runs at, and a small stack: with memory locked every
    // page of it is resident for good.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param param{};
    param.sched_priority = 0;
    pthread_attr_setschedparam(&attr, &param);
    pthread_attr_setstacksize(&attr, std::max<size_t>(WRITER_STACK_BYTES, PTHREAD_STACK_MIN));
    stop_requested.store(false);
    const int err = pthread_create(&writer, &attr, writer_main, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
        return -err;
    }
    queued = true;
    lock_assert_hook = stop_at_exit;
    static bool at_exit_registered = false;
    if (!at_exit_registered)
        at_exit_registered = atexit(stop_at_exit) == 0;
    return 0;
}

void backend_log_stop() {
    if (!queued)
        return;
    stop_requested.store(true, std::memory_order_release);
    pthread_join(writer, nullptr);
    queued = false;
    lock_assert_hook = nullptr;
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

bool backend_log_queued() {
    return queued;
}
