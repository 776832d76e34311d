// SPDX-License-Identifier: MIT
#pragma once
// What the backend prints: the player starts it with -v, its standard output and error going
// to a file (--backend-log) or else to an anonymous memory file, and reads that back while it
// plays. A file never blocks the backend's writes, whatever the player is doing. The lines
// that say why the backend stopped are kept for the person: its ERROR and WARN messages,
// alsa-lib's own messages, and, when it printed no log line at all (a usage error, an exec
// failure), whatever it printed.

#include <stddef.h>
#include <sys/types.h>

#include <deque>
#include <string>

struct backend_output {
    int fd = -1;
    bool forward = false;  // copy what the backend prints to the player's stdout as it comes
    bool punch = false;    // an anonymous file: give back the memory of what has been read
    off_t read_at = 0;     // what has been read of the file
    std::string partial;   // the start of a line not yet ended
    bool saw_log_line = false;
    std::deque<std::string> kept;   // the lines worth showing, the latest ones
    std::deque<std::string> plain;  // the lines that are no log message, while there is none
    // Its warnings about the real-time set-up (no real-time priority, memory not locked),
    // not yet shown: it plays on after them, so the player says so as they come.
    std::deque<std::string> notices;
};

// Opens where the backend's output goes: `path`, or an anonymous memory file when it is
// empty. Returns false with errno set.
bool backend_output_open(backend_output &out, const std::string &path);

// Reads what the backend has printed since the last call.
void backend_output_poll(backend_output &out);

// The lines that tell why the backend stopped, in order (at most a screenful).
std::deque<std::string> backend_output_report(const backend_output &out);

// The kind of a line the backend printed: a verbose log line of the given label, alsa-lib's
// message, or other text.
enum class backend_line { error, warning, other_log, alsa_lib, text };
backend_line backend_line_kind(const std::string &line);
