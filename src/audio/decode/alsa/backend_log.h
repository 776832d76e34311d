#pragma once
// The one logging function: the system log always, and with -v a time-stamped copy on
// standard output. Every message starts with "%s:%d " filled with the reporting function's
// name and a fixed line number. Priorities are LOG_DAEMON | LOG_ERR, LOG_WARNING, LOG_INFO
// or LOG_DEBUG; debug messages are produced only with -v.

#include <stddef.h>
#include <sys/time.h>
#include <syslog.h>

constexpr size_t BACKEND_LOG_BUFFER = 255;  // a message keeps at most 254 characters

void backend_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// While muted, messages are dropped: neither logged nor printed. The output loop mutes its
// attempts to reopen a device that has gone away, whose loss it has reported once.
void backend_log_mute(bool muted);

// The label of the stdout line: "ERROR", "WARN", "INFO" or "DEBUG".
const char *backend_log_label(int priority);

// Formats the stdout line for `message` logged at `now` (UTC) into `out`; returns what
// snprintf returns.
int backend_log_format_line(char *out, size_t size, const timeval &now, int priority,
                            const char *message);

// The wall clock that stamps stdout lines; null restores gettimeofday. For tests.
using backend_log_clock = void (*)(timeval *now);
void backend_log_set_clock(backend_log_clock clock);
