// Forked children for the crash tests and benchmarks: a child that stops at
// a file operation, a test point or a kit crash point; one that is killed
// once it reports it has got half-way; the kit operations of a body counted
// where the parent's state cannot be touched; and a committed transaction
// left in the journal, as a process that dies before closing leaves it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "neo/NeoKit.h"
#include "vls/vlsCom.h"

namespace support {

// The exit code of `body` run in a forked child (-1 when it did not exit).
int ExitCodeInChild(const std::function<int()>& body);

// A child that exits with `stoppedCode` before its `stopAt`-th file
// operation (0: never) or at the named test point (empty: none); otherwise
// 0 when `body` succeeds and 3 when it fails. -1 when it did not exit.
int RunStoppingChild(uint64_t stopAt, const std::string& point, int stoppedCode,
                     const std::function<HRESULT()>& body);

// A child armed to crash at the kit's `at`-th operation (power loss: what
// was not synced is undone); 0 when `body` succeeds, 3 when it fails, -1
// when it did not exit.
int RunCrashingChild(uint64_t at, bool powerLoss, const std::function<HRESULT()>& body);

// The kit operations `body` makes, counted in a child.
uint64_t KitOpsInChild(const std::function<void()>& body);

// Runs `body(fd)` in a child that writes one byte to `fd` when it has got to
// where it must die and then waits; the parent kills it there. `reported`:
// the byte arrived (a child that ends without it gives end-of-file, never a
// hang); `signalled`: the child died of the kill.
struct KilledChild {
    bool reported = false;
    bool signalled = false;
};
KilledChild KillWhenReported(const std::function<void(int fd)>& body);

// A child opens the kit database at `path` with journaling on, applies
// `change` (false: give up), commits and exits without closing, so that the
// journal holds the commit. True when all of that succeeded.
bool CommitLeavingJournal(const std::string& path, const std::function<bool(CNeoDatabase*)>& change);

}  // namespace support
