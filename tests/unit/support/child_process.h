#pragma once
// Runs a piece of a test in a forked child, so that process-wide changes (namespaces,
// scheduling, memory locks, privileges, the backend's globals) stay there. The child's
// standard output is collected; its exit status is the body's result. Every child is
// bounded in time.

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace test_support {

// Exit status of a child whose namespace could not be created.
constexpr int kNoNamespace = 99;

struct child_result {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
};

// `unshare_flags` (CLONE_NEWIPC, CLONE_NEWNS, ...) are applied in the child first.
inline child_result run_in_child(const std::function<int()> &body, int unshare_flags = 0) {
    child_result result;
    int out[2];
    if (pipe(out) != 0)
        return result;
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);
        if (unshare_flags != 0 && unshare(unshare_flags) != 0)
            _exit(kNoNamespace);
        // A body that hangs is ended by the alarm (status 128 + SIGALRM) rather than holding
        // up the test for ever.
        alarm(120);
        const int status = body();
        fflush(stdout);
        _exit(status);
    }
    close(out[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid)
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace test_support
