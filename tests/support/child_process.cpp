// SPDX-License-Identifier: MIT
#include "support/child_process.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// Runs test bodies in forked children and folds each ending into one integer. run_in_child puts a
// pipe on the child's standard output around start_child and reads until end of file. Only then
// does it reap through wait_child, since a child blocked on a full pipe could not exit.
pid_t start_child(const std::function<int()> &body, unsigned limit_s) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(limit_s);
        _exit(body());
    }
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A child ended by its alarm, SIGALRM (14), gives 142.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

child_result run_in_child(const std::function<int()> &body, int unshare_flags) {
    child_result result;
    int out[2];
    if (pipe(out) != 0)
        return result;
    const pid_t pid = start_child([&] {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);
        if (unshare_flags != 0 && unshare(unshare_flags) != 0)
            return kNoNamespace;
        const int status = body();
        // _exit skips stdio's flush, so text still buffered would be lost.
        fflush(stdout);
        return status;
    });
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    // While the parent held this write end, read would never report end of file.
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
    result.status = wait_child(pid);
    return result;
}

bool robust_futexes_work() {
    void *head = nullptr;
    size_t len = 0;
    return syscall(SYS_get_robust_list, 0, &head, &len) == 0;
}

}  // namespace test_support
