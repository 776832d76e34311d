#include "backend_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "backend.h"

namespace {

void wall_clock(timeval *now) {
    gettimeofday(now, nullptr);
}

backend_log_clock log_clock = wall_clock;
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

void backend_log_mute(bool muted) {
    log_muted = muted;
}

void backend_log(int priority, const char *format, ...) {
    if (log_muted)
        return;
    // Debug output exists only in verbose mode, whoever asks for it.
    if (LOG_PRI(priority) == LOG_DEBUG && !verbose)
        return;

    char message[BACKEND_LOG_BUFFER];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    if (verbose) {
        timeval now;
        log_clock(&now);
        // Date, time, label and padding take 28 characters; the message at most 254.
        char line[BACKEND_LOG_BUFFER + 32];
        int length = backend_log_format_line(line, sizeof line, now, priority, message);
        if (length > 0) {
            if (static_cast<size_t>(length) >= sizeof line)
                length = sizeof line - 1;
            write_stdout_line(line, static_cast<size_t>(length));
        }
    }
    syslog(priority, "%s", message);
}
