// SPDX-License-Identifier: MIT
#pragma once
// The one logging function: the system log always, and with -v a time-stamped copy on
// standard output. A message is a row of the table in audio/messages.def: its text starts with
// the row's function name and fixed number ("function:number "), its priority is LOG_DAEMON
// with LOG_ERR, LOG_WARNING, LOG_INFO or LOG_DEBUG; debug messages are produced only with -v.

#include <alsa/asoundlib.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <syslog.h>

#include "audio/messages.h"

constexpr size_t BACKEND_LOG_BUFFER = 255;  // a message keeps at most 254 characters

// Logs message `id` (a msg::id, as an int for the variadic list) with the arguments its format
// takes. Prefer backend_log, which checks them against the format when it compiles.
void backend_log_message(int id, ...);

// Logs `message` with `args`: backend_log(msg::parent_dead), backend_log(msg::underrun, ms).
template <typename... Args>
inline void backend_log(message_for<Args...> message, Args... args) {
    backend_log_message(message.id, args...);
}

// Off the real-time thread. Once backend_log_start has run, backend_log only formats the message
// into a slot of a fixed queue, with its priority and the time it was made, and returns: it
// takes no lock, allocates nothing and makes no system call but the clock's. A writer thread at
// normal priority takes the slots in order and sends each to standard output (with -v) and to
// the system log, as backend_log itself does before the start and after the stop. A message
// that finds the queue full is dropped and counted; the writer logs the count
// (msg::log_dropped) in the place of the dropped messages, as soon as the queue has room again.
// Only the thread that started the writer may log while it runs.
constexpr size_t BACKEND_LOG_QUEUE_SLOTS = 128;

// Starts the writer. SIGTERM, SIGINT, SIGHUP and SIGPIPE are then blocked in the calling thread
// (and so in every thread it creates later): the writer takes them, writes what is queued and
// lets the signal end the process as it would have (a standard output without a reader ends
// it once the rest of the queue has reached the system log). A failed lock-count check writes what
// is queued before it reports. 0, or a negative errno value when no thread could be made (the log
// then stays direct).
int backend_log_start();

// Writes everything queued, stops the writer and restores the signal mask; from now on messages
// are direct again. Does nothing when no writer runs. Also run at exit.
void backend_log_stop();

// Whether the writer runs.
bool backend_log_queued();

// With -v: the set-up of `pcm` on standard output, as snd_pcm_dump writes it to alsa_output.
// While the writer runs the text goes through the queue, after the messages made before it.
void backend_log_dump(snd_pcm_t *pcm);

// The text snd_strerror gives for `err`, for the messages of the real-time loop. While the
// writer runs it comes from a table that backend_log_start filled, in the locale of that
// moment: the C library's strerror takes a lock for its translation (and allocates for a code
// it does not know), which the loop must not. Single-threaded: the text of an unknown code
// stays valid until the next call.
const char *backend_strerror(int err);

// Where the writer sends a message for the system log; null restores syslog. For tests.
using backend_log_sink = void (*)(int priority, const char *message);
void backend_log_set_sink(backend_log_sink sink);

// While muted, messages are dropped: neither logged nor printed. The output loop mutes its
// attempts to reopen a device that has gone away, whose loss it has reported once.
void backend_log_mute(bool muted);
bool backend_log_muted();

// The label of the stdout line: "ERROR", "WARN", "INFO" or "DEBUG".
const char *backend_log_label(int priority);

// Formats the stdout line for `message` logged at `now` (UTC) into `out`; returns what
// snprintf returns.
int backend_log_format_line(char *out, size_t size, const timeval &now, int priority,
                            const char *message);

// The wall clock that stamps stdout lines; null restores gettimeofday. For tests.
using backend_log_clock = void (*)(timeval *now);
void backend_log_set_clock(backend_log_clock clock);
