// SPDX-License-Identifier: MIT
// Runs a piece of a test in a forked child, so that process-wide changes (namespaces,
// scheduling, memory locks, privileges, the backend's globals) stay there. Every child is
// bounded in time: an alarm ends a body that hangs (status 128 + SIGALRM) rather than holding
// up the test for ever.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace test_support {

// The time limit of a child, in seconds.
constexpr unsigned kChildSeconds = 120;

// Exit status of a child whose namespace could not be created.
constexpr int kNoNamespace = 99;

// Starts body in a forked child that exits with its result and never returns into the test
// framework; the child's process id, or -1.
pid_t start_child(const std::function<int()> &body, unsigned limit_s = kChildSeconds);

// Waits for a child: its exit status, 128 + the signal that ended it, or -1.
int wait_child(pid_t pid);

struct child_result {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
};

// Runs body in a child and collects its standard output. `unshare_flags` (CLONE_NEWIPC,
// CLONE_NEWNS, ...) are applied in the child first.
child_result run_in_child(const std::function<int()> &body, int unshare_flags = 0);

// Whether the kernel keeps robust-futex lists for this process: an emulator such as qemu-user
// does not, and a lock whose holder died then stays held.
bool robust_futexes_work();

}  // namespace test_support
