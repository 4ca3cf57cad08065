// The driver's own file-operation layer. The driver program defines the C
// library's file calls itself (write, pwrite, fsync, rename, unlink,
// ftruncate, open with O_CREAT, ...) and exports them, so every library it
// loads, the module, the kit and SQLite among them, calls these first; each
// forwards to the next definition (the C library, or a sanitizer's).
//
// Inside the measured window each such operation is counted. Environment:
//   VLS_CRASH_AT=n       the process kills itself (SIGKILL) as it enters the
//                        n-th counted operation of the window
//   VLS_CRASH_POWER=1    and the power goes with it: what was written to a
//                        file under VLS_ROOT and not synced since is undone
//                        first (old bytes and old size, newest first), and so
//                        is a create, rename or unlink under VLS_ROOT not
//                        followed by a sync of its directory
//   VLS_CRASH_TRACE=1    each counted operation is named on stderr
//   VLS_CRASH_SCRATCH    a directory on the same file system as VLS_ROOT
//                        that keeps the names a rename or unlink took away
//                        until their directory is synced (power model only)
#pragma once

#include <cstdint>

namespace fileops {

struct Counts {
    uint64_t ops = 0;    // every counted operation
    uint64_t syncs = 0;  // fsync and fdatasync
};

// Reads the environment; call once at the start of main.
void Init();
// The measured window: counting (and the armed crash) starts and stops.
void StartWindow();
void EndWindow();
Counts Window();

}  // namespace fileops
