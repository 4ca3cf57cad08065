// Test seam of the kit: crash points in the file shim, counters, overrides
// for the structural check. For tests and benchmarks only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "neo/NeoKit.h"

namespace neokit_test {

enum class CrashMode : int32_t {
    kExit,   // _exit(exitCode) at the crash point
    kPause,  // write one byte to notifyFd, then wait to be killed
};

// Counts every write, truncation and sync the shim performs (all files)
// from now on; the op numbered `atOp` (1 = the next one) does not happen:
// the process stops before it. With powerLoss, every write made to a file
// since that file's last sync is undone first, as a power cut would.
NEOKIT_API void ArmCrash(int64_t atOp, bool powerLoss = false, CrashMode mode = CrashMode::kExit,
                         int32_t exitCode = 77, int32_t notifyFd = -1);
// Counts the ops as ArmCrash does; the op numbered `atOp` fails with the
// SQLite result `sqliteCode` (for example 13, SQLITE_FULL) instead of
// happening. Later ops run normally.
NEOKIT_API void ArmFailure(int64_t atOp, int32_t sqliteCode);

// Named points of the kit, where no write or sync of the shim marks them.
enum class CrashPoint : int32_t {
    // An image transaction that changed the user-format word has committed
    // (in commit(), or in an open that records a new user format); the
    // header copy in bytes 0-3 still holds the old word.
    kBeforeHeaderRewrite,
};
// Stops the process as ArmCrash does, the first time `point` is reached.
NEOKIT_API void ArmCrashAt(CrashPoint point, bool powerLoss = false,
                           CrashMode mode = CrashMode::kExit, int32_t exitCode = 77,
                           int32_t notifyFd = -1);
NEOKIT_API void Disarm();
// Undoes now, as the power-loss model of ArmCrash would at its crash point,
// every write a file received since its last sync; the process goes on.
// For a crash point outside the kit (the storage's own file steps).
NEOKIT_API void LosePower();
// Called at a crash point of the kit after the power-loss undo and before
// the process stops (null: none); lets another layer lose its power too.
NEOKIT_API void SetCrashCallback(void (*callback)());

// The kit's changes to directory entries and their syncs, handed to another
// layer's power-loss model (null: none). Create and Unlink come before the
// change (a non-zero answer fails it, as the call would have failed); Sync
// and SyncDirectory (the directory holding `path`) before the kit's own
// sync, so that the model may make the sync itself. Covered: the journal
// and the log of a database (created, removed) and the removal of journals
// left beside a file the kit creates.
enum class EntryOp : int32_t { kCreate, kUnlink, kSync, kSyncDirectory };
NEOKIT_API void SetEntryHook(int (*hook)(EntryOp op, const char* path));

// Kit operations that ArmThrow can make throw.
enum class ThrowOp : int32_t {
    kCommit,
    kAddObject,
    kRemoveObject,
    kSetTemporary,
    kFindObject,
    kIteratorStep,  // currentObject, nextObject, previousObject
    kMemberRead,    // CNeoPersistBase::getValue
    kOpen,          // CNeoDatabase::open, before it looks at the file
    kCount,
};
enum class ThrowKind : int32_t {
    kKitCode,  // throws the NeoError `code`
    kOther,    // throws a std::runtime_error (not an integer)
};
// The n-th call of `op` from now (1 = the next one) throws instead of doing
// its work; once. Arming an op again replaces its rule; n = 0 disarms it.
NEOKIT_API void ArmThrow(ThrowOp op, uint64_t nth, ThrowKind kind = ThrowKind::kKitCode,
                         NeoError code = kNeoErrIO);
// Disarms every ArmThrow rule.
NEOKIT_API void DisarmThrows();

// Calls of kit operations, counted at entry (a call that fails or throws
// counts too), for every database object of the process.
enum class CallOp : int32_t {
    kAddObject,
    kRemoveObject,
    kCommit,
    kFindObject,
    kIterator,       // getIterator, either form
    kCreate,
    kOpen,
    kJournalSwitch,  // setJournaling
    kCount,
};
NEOKIT_API uint64_t CallCount(CallOp op);
// Sets every call counter to 0.
NEOKIT_API void ResetCallCounts();

// Counters of the shim since the last reset.
NEOKIT_API void ResetCounters();
NEOKIT_API uint64_t SyncCount();
NEOKIT_API uint64_t WriteCount();     // writes and truncations
NEOKIT_API uint64_t OpCount();        // writes, truncations and syncs
NEOKIT_API uint64_t RowWriteCount();  // record rows the kit's commits wrote

// The name of the shim's SQLite VFS (registered once the kit is used).
NEOKIT_API const char* VfsName();
// Makes `path` a file a plain SQLite connection can use through the shim
// (a header and an empty image). Benchmarks compare against it.
NEOKIT_API bool PrepareRawFile(const std::string& path);
// The check word of a record body (bytes 0-3) for record `id` of class `cls`
// with `flags`, over the body's `n` bytes; tests shape bodies with it.
NEOKIT_API uint32_t BodyCheck(const uint8_t* body, std::size_t n, NeoID id, NeoClassID cls,
                              uint16_t flags);

// Overrides the extent a record reports (length 0 removes the override).
NEOKIT_API void SetExtentOverride(CNeoPersistBase* record, uint32_t start, uint32_t length);
// Blocks the free list of `db` reports (empty: none).
NEOKIT_API void SetFreeListOverride(CNeoDatabase* db,
                                    std::vector<std::pair<uint32_t, uint32_t>> blocks);
// SQLite's integrity verdict for the open database ("ok" when sound).
NEOKIT_API std::string IntegrityCheck(CNeoDatabase* db);

// Sets the next id of `db` to its highest live id, so that the next id
// handed out would be one already in use. Checking builds must stop at the
// next state transition (their invariant check); for that test only.
NEOKIT_API void BreakIdAllocation(CNeoDatabase* db);

}  // namespace neokit_test
