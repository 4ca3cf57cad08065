/*
 * Runs test bodies in forked children, so that a crash, a kill or changed global state stays out
 * of the test process. ExitCodeInChild is the common path: it forks, makes the body's result the
 * exit code and waits. KitOpsInChild and KillWhenReported fork by themselves because they also
 * need a pipe back to the parent.
 */
#include "support/storage/ChildRun.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "neo/NeoKitTest.h"
#include "qo/zor/osdep/path.h"
#include "support/objects/TestSchema.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoAccess.h"

namespace support {

namespace {
int ExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

int ExitCodeInChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    // _exit skips atexit handlers and the flushing of stdio buffers copied from the parent. Only
    // the low eight bits arrive, so a body returning 256 reads as 0.
    if (pid == 0) _exit(body());
    return ExitCode(pid);
}

int RunStoppingChild(uint64_t stopAt, const std::string& point, int stoppedCode,
                     const std::function<HRESULT()>& body) {
    return ExitCodeInChild([&] {
        uint64_t seen = 0;
        qo::zor::osdep::seam::SetFileOpHook([&seen, stopAt, stoppedCode](qo::zor::osdep::seam::FileOp, const char*) {
            // Counting starts at 1, so a stopAt of 0 never matches; with 3, two operations pass
            // and the third ends the child.
            if (++seen == stopAt) _exit(stoppedCode);
            return 0;
        });
        if (!point.empty()) vlscore_test::ExitAtPoint(point, stoppedCode);
        return SUCCEEDED(body()) ? 0 : 3;
    });
}

int RunCrashingChild(uint64_t at, bool powerLoss, const std::function<HRESULT()>& body) {
    return ExitCodeInChild([&] {
        neokit_test::ArmCrash(static_cast<int64_t>(at), powerLoss);
        return SUCCEEDED(body()) ? 0 : 3;
    });
}

uint64_t KitOpsInChild(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        neokit_test::ResetCounters();
        body();
        const uint64_t ops = neokit_test::OpCount();
        (void)!write(fds[1], &ops, sizeof ops);
        _exit(0);
    }
    // While the parent held its own write end, a child dying before its write would leave the read
    // below waiting forever.
    close(fds[1]);
    uint64_t ops = 0;
    if (pid < 0 || read(fds[0], &ops, sizeof ops) != static_cast<ssize_t>(sizeof ops)) ops = 0;
    close(fds[0]);
    if (pid > 0) ExitCode(pid);
    return ops;
}

KilledChild KillWhenReported(const std::function<void(int fd)>& body) {
    KilledChild out;
    int fds[2];
    if (pipe(fds) != 0) return out;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        body(fds[1]);
        _exit(0);
    }
    // Only the child holds the write end now.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return out;
    }
    char byte = 0;
    out.reported = read(fds[0], &byte, 1) == 1;
    // A child that already ended stays a zombie until waitpid, so the pid cannot belong to another
    // process; signalled then stays false.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    out.signalled = WIFSIGNALED(status);
    return out;
}

bool CommitLeavingJournal(const std::string& path, const std::function<bool(CNeoDatabase*)>& change) {
    return ExitCodeInChild([&] {
        TestSchema schema;
        DBGuardLock lock;
        TNeoSwizzler<CNeoDatabase> db;
        CNeoDatabaseBase::GetDBByType(db, 1, 0, 0);
        db->setJournaling(true);
        if (db->open(CNeoString(path.c_str()), 0xC0000000u, 1) != 0) _exit(3);
        if (!change(db.get())) _exit(4);
        db->commit();
        // Leave with the database open: closing it would empty the journal.
        _exit(0);
        // Not reached; it gives the lambda its int result.
        return 0;
    }) == 0;
}

}  // namespace support
