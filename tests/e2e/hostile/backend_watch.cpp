// SPDX-License-Identifier: MIT
#include "backend_watch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <vexo_alsa/region.h>

namespace hostile {

// The last branch covers a wait status that is neither an exit nor a death by signal, such as a
// stop.
std::string describe_status(int status) {
    char text[96];
    if (WIFEXITED(status))
        snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(text, sizeof text, "killed by signal %d (%s)", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    else
        snprintf(text, sizeof text, "wait status 0x%x", status);
    return text;
}

double cpu_seconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return -1;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name stands in parentheses and may itself hold spaces or ")", so counting fields
    // is only sound from the last ")".
    const char *p = strrchr(buf, ')');
    if (p == nullptr)
        return -1;
    // Fields after the command name start with field 3 (the state); utime and stime are 14, 15.
    unsigned long long utime = 0, stime = 0;
    std::istringstream in(p + 1);
    std::string word;
    for (int field = 3; in >> word; ++field) {
        if (field == 14)
            utime = strtoull(word.c_str(), nullptr, 10);
        if (field == 15) {
            stime = strtoull(word.c_str(), nullptr, 10);
            break;
        }
    }
    // Both times are in clock ticks: at 100 ticks a second, utime 250 and stime 50 give 3.0
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

unsigned long long guard_after_region(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/maps", pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    char name[32];
    // Linux lists a System V segment in maps as SYSV and its key in eight hex digits, hence the
    // zero padding.
    snprintf(name, sizeof name, "SYSV%08x", vexo::REGION_KEY);
    char line[512];
    unsigned long long region_end = 0, guard = 0;
    bool after = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned long long begin = 0, end = 0;
        char perms[8] = "";
        if (sscanf(line, "%llx-%llx %7s", &begin, &end, perms) != 3)
            continue;
        // Only the line right after the region's is judged, and it must begin where the region
        // ends: a region ending at 0x9000 followed by 9000-a000 ---p gives 0x1000, while a gap or
        // other permissions leave 0.
        if (after) {
            if (begin == region_end && strcmp(perms, "---p") == 0)
                guard = end - begin;
            break;
        }
        if (strstr(line, name) != nullptr) {
            region_end = end;
            after = true;
        }
    }
    fclose(f);
    return guard;
}

off_t file_size(const std::string &path) {
    struct stat st;
    // A missing file counts as empty, so a recording not yet created looks to watch() like one
    // that does not grow.
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace hostile
