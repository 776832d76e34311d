// SPDX-License-Identifier: MIT
#pragma once
// What the hostile player sees of the backend from outside: its wait status in words, its
// processor time, the inaccessible range after its mapping of the region, and file sizes.

#include <sys/types.h>

#include <string>

namespace hostile {

// "exited with status 3", "killed by signal 11 (Segmentation fault)".
std::string describe_status(int status);

// Processor time (user + system) of a process in seconds, from /proc/<pid>/stat; -1 when gone.
double cpu_seconds(pid_t pid);

// The inaccessible range that directly follows the mapping of the region in a process, in
// bytes (0: none, or the next mapping is accessible).
unsigned long long guard_after_region(pid_t pid);

// Size of a file in bytes, 0 when it cannot be read.
off_t file_size(const std::string &path);

}  // namespace hostile
