// SPDX-License-Identifier: MIT
#pragma once
// What the running kernel is: a fully preemptible ("PREEMPT") kernel gets priority
// inheritance on the shared rings' mutexes and a backend with locked, pre-faulted memory.

// Whether a kernel version string (uname's `version` field) names a preemptible kernel: it
// contains "PREEMPT". A null string does not.
bool kernel_version_is_preempt(const char *version);

// The same for the running kernel: 0 with *preempt set, or uname's error number (and *preempt
// left alone).
int kernel_is_preempt(bool *preempt);
