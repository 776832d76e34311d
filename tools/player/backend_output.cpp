// SPDX-License-Identifier: MIT
#include "backend_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Follows what a process writes to a file, cuts it into lines and keeps a short tail of those that
// explain a failure. backend_output_open sets the descriptor, then each backend_output_poll reads
// on from read_at, joins the bytes to partial and hands finished lines to take_line. That sorts
// them by backend_line_kind into kept, notices and plain, from which backend_output_report builds
// its answer. Once a log line has been seen, plain text no longer counts.
constexpr size_t KEEP_LINES = 20;
// Holes are punched in whole multiples of this: with read_at at 2,500,000 the first 2,097,152
// bytes are given back.
constexpr off_t PUNCH_BYTES = 1 << 20;

void keep(std::deque<std::string> &lines, std::string line) {
    lines.push_back(std::move(line));
    if (lines.size() > KEEP_LINES)
        lines.pop_front();
}

void take_line(backend_output &out, std::string line) {
    switch (backend_line_kind(line)) {
        case backend_line::error:
        case backend_line::warning: {
            out.saw_log_line = true;
            std::string message = line.substr(22);  // without the time stamp
            const std::string text = message.substr(7);
            // These messages go to notices as a copy, because the same text is moved into kept
            // just below.
            if (text.rfind("decode_realtime_process:", 0) == 0 ||
                text.rfind("decode_lock_memory:", 0) == 0)
                keep(out.notices, message);
            keep(out.kept, std::move(message));
            break;
        }
        case backend_line::other_log:
            out.saw_log_line = true;
            break;
        case backend_line::alsa_lib:
            keep(out.kept, std::move(line));
            break;
        case backend_line::text:
            if (!out.saw_log_line)
                keep(out.plain, std::move(line));
            break;
    }
}

bool digits(const std::string &s, size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
        if (i >= s.size() || s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

}  // namespace

backend_line backend_line_kind(const std::string &line) {
    // "YYYYMMDD HH:MM:SS.mmm LABEL  message", the label padded to six characters.
    if (line.size() > 22 && digits(line, 0, 8) && line[8] == ' ' && digits(line, 9, 2) &&
        line[11] == ':' && line[14] == ':' && line[17] == '.' && digits(line, 18, 3) &&
        line[21] == ' ') {
        const std::string label = line.substr(22, 6);
        if (label == "ERROR ")
            return backend_line::error;
        if (label == "WARN  ")
            return backend_line::warning;
        return backend_line::other_log;
    }
    if (line.rfind("ALSA lib ", 0) == 0)
        return backend_line::alsa_lib;
    return backend_line::text;
}

bool backend_output_open(backend_output &out, const std::string &path) {
    if (path.empty()) {
        out.fd = memfd_create("vexo_alsa output", MFD_CLOEXEC);
        out.punch = true;
    } else {
        out.fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    return out.fd >= 0;
}

void backend_output_poll(backend_output &out) {
    if (out.fd < 0)
        return;
    char buf[4096];
    for (;;) {
        // pread leaves the descriptor's own file offset alone, so a writer sharing that offset
        // goes on where it was.
        const ssize_t n = pread(out.fd, buf, sizeof buf, out.read_at);
        if (n <= 0)
            break;
        out.read_at += n;
        if (out.forward) {
            fwrite(buf, 1, static_cast<size_t>(n), stdout);
            fflush(stdout);
        }
        out.partial.append(buf, static_cast<size_t>(n));
        // One read may end several lines or none: with "ab" in partial and "c\nd" read, take_line
        // gets "abc" and "d" stays.
        size_t start = 0;
        for (size_t nl; (nl = out.partial.find('\n', start)) != std::string::npos; start = nl + 1)
            take_line(out, out.partial.substr(start, nl - start));
        out.partial.erase(0, start);
    }
    // What has been read of the memory file is not needed again: a long session keeps only
    // the unread end of it.
    if (out.punch && out.read_at >= PUNCH_BYTES)
        fallocate(out.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                  out.read_at / PUNCH_BYTES * PUNCH_BYTES);
}

std::deque<std::string> backend_output_report(const backend_output &out) {
    std::deque<std::string> lines = out.kept;
    if (out.saw_log_line)
        return lines;
    for (const std::string &line : out.plain)
        keep(lines, line);
    // An unfinished last line counts too, since a process may end without a newline.
    if (!out.partial.empty())
        keep(lines, out.partial);
    return lines;
}
