// SPDX-License-Identifier: MIT
#include "kernel.h"

#include <errno.h>
#include <string.h>
#include <sys/utsname.h>

// Asks uname for the running kernel's version text and searches it case-sensitively, so
// "PREEMPT_RT" or "PREEMPT_DYNAMIC" matches too.
bool kernel_version_is_preempt(const char *version) {
    return version != nullptr && strstr(version, "PREEMPT") != nullptr;
}

int kernel_is_preempt(bool *preempt) {
    utsname u;
    if (uname(&u) != 0)
        return errno;
    *preempt = kernel_version_is_preempt(u.version);
    return 0;
}
