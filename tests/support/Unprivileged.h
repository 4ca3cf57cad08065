// Checks that need file permissions to bind: run as an unprivileged user.
// Root (as CI runs) cannot be refused a file, so there the check runs in a
// forked child that first drops to "nobody"; any other user runs it in a
// child as itself. The body's answer is the child's exit code.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace support {

inline constexpr uid_t kNobody = 65534;
inline constexpr int kCannotDropPrivileges = 125;

// The child's exit code (the body's answer, or kCannotDropPrivileges); -1
// when it could not run or did not end normally.
inline int RunUnprivileged(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                               setresuid(kNobody, kNobody, kNobody) != 0))
            _exit(kCannotDropPrivileges);
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace support
