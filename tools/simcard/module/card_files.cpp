// SPDX-License-Identifier: MIT
#include "card_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace simcard {

// Small file helpers that the card's streams call with a path or an open descriptor. Log lines,
// zero fill and the stored control value go out through one write loop, and failures come back as
// a negative errno. Triggers are plain files whose presence is the whole message, so their lookups
// return only true or false. The control value is kept as hex text, which the load and store
// functions turn to and from the ALSA structure.
int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Bytes written before a failure stay in the file, so a caller that needs all or nothing must cut
// the file back itself, as cb_transfer does.
int write_all(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // A write that takes nothing without an error would otherwise repeat this loop for ever.
        if (n == 0)
            return -EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int write_zeros(int fd, uint64_t size) {
    static const char zeros[4096] = {};
    while (size > 0) {
        // The sizes are compared before narrowing, so a huge size cannot be truncated. 10000 bytes
        // go out as 4096, 4096 and 1808.
        const size_t n = size < sizeof zeros ? static_cast<size_t>(size) : sizeof zeros;
        if (int err = write_all(fd, zeros, n); err < 0)
            return err;
        size -= n;
    }
    return 0;
}

int event_log(const std::string &path, const char *fmt, ...) {
    char line[512];
    int64_t now = mono_ns();
    // At 12345678901 ns the prefix is "12.345678 ": the remainder is cut, not rounded, to
    // microseconds.
    int head = snprintf(line, sizeof line, "%lld.%06lld ", static_cast<long long>(now / 1000000000),
                        static_cast<long long>(now % 1000000000 / 1000));
    va_list ap;
    va_start(ap, fmt);
    int body = vsnprintf(line + head, sizeof line - static_cast<size_t>(head) - 1, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so it is capped at what fits. The
    // longest line is 510 characters plus the newline.
    size_t len = static_cast<size_t>(head) +
                 std::min(static_cast<size_t>(body), sizeof line - static_cast<size_t>(head) - 2);
    line[len++] = '\n';
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    int err = write_all(fd, line, len);
    close(fd);
    return err;
}

namespace {

// DIR/NAME in `out`. Built on the stack: the card looks for its triggers in every call of a
// period, and a kernel card does not allocate in its client's process there.
bool trigger_path(char (&out)[PATH_MAX], const std::string &dir, const char *name) {
    // A path that would be cut short counts as a failure, so both lookups report no trigger rather
    // than touch a different file.
    const int n = snprintf(out, sizeof out, "%s/%s", dir.c_str(), name);
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

}  // namespace

bool take_trigger(const std::string &dir, const char *name) {
    char path[PATH_MAX];
    // unlink tests and consumes in one step, so of two callers racing for one trigger only one
    // gets true.
    return trigger_path(path, dir, name) && unlink(path) == 0;
}

bool has_trigger(const std::string &dir, const char *name) {
    char path[PATH_MAX];
    return trigger_path(path, dir, name) && access(path, F_OK) == 0;
}

namespace {

// Reads 2 * n characters, so callers check the text's length first.
bool parse_hex(const char *text, unsigned char *out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        if (sscanf(text + 2 * i, "%2x", &v) != 1)
            return false;
        out[i] = static_cast<unsigned char>(v);
    }
    return true;
}

void put_hex(std::string &s, const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
}

}  // namespace

int iec958_load(const std::string &path, snd_aes_iec958_t &out) {
    // A field whose line is absent from the file stays zero.
    memset(&out, 0, sizeof out);
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        if (errno != ENOENT)
            return -errno;
        out.status[0] = 0x04;  // consumer, linear PCM, no copyright asserted
        return 0;
    }
    char line[1024];
    int err = 0;
    while (fgets(line, sizeof line, f)) {
        char key[16] = {};
        char hex[800] = {};
        // Lines with fewer than two words are skipped, and unknown keys are ignored.
        if (sscanf(line, "%15s %799s", key, hex) != 2)
            continue;
        bool ok = true;
        if (strcmp(key, "status") == 0)
            ok = strlen(hex) == 2 * sizeof out.status &&
                 parse_hex(hex, out.status, sizeof out.status);
        else if (strcmp(key, "subcode") == 0)
            ok = strlen(hex) == 2 * sizeof out.subcode &&
                 parse_hex(hex, out.subcode, sizeof out.subcode);
        else if (strcmp(key, "subframe") == 0)
            ok = strlen(hex) == 2 * sizeof out.dig_subframe &&
                 parse_hex(hex, out.dig_subframe, sizeof out.dig_subframe);
        // Reading goes on after a bad line, so on -EINVAL the other fields may still have been
        // filled in.
        if (!ok)
            err = -EINVAL;
    }
    fclose(f);
    return err;
}

int iec958_store(const std::string &path, const snd_aes_iec958_t &value) {
    std::string text = "status ";
    put_hex(text, value.status, sizeof value.status);
    text += "\nsubcode ";
    put_hex(text, value.subcode, sizeof value.subcode);
    text += "\nsubframe ";
    put_hex(text, value.dig_subframe, sizeof value.dig_subframe);
    text += "\n";
    // Write a new file and rename it over the old one, so a reader never sees half a value.
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    int err = write_all(fd, text.data(), text.size());
    // close can report a write error that came late; checking it keeps such a file from replacing
    // the old value.
    if (close(fd) < 0 && err == 0)
        err = -errno;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) < 0)
        err = -errno;
    if (err < 0)
        unlink(tmp.c_str());
    return err;
}

}  // namespace simcard
