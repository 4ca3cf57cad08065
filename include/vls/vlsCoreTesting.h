// Test seam of the core module (tests only). Everything here is thread-safe;
// while nothing is armed, vlsTestHook costs one atomic load.
//
// Typical out-of-memory sweep of an operation:
//   vlscore_test::ScopedCoreState state;       // resets everything on exit
//   vlscore_test::RecordPoints(true);
//   RunOperation();                            // learn its "TestHookNT" points
//   size_t n = vlscore_test::CountNTPointsSeen();
//   for (size_t i = 1; i <= n; ++i) {
//       vlscore_test::FailNthNTPoint(i);
//       EXPECT_EQ(RunOperation(), E_OUTOFMEMORY);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vls/vlsCom.h"

namespace vlscore_test {

// ---- The test hook ---------------------------------------------------------
// Rules are tried in this order; the first that applies gives the answer:
//   1. a callback for this exact text (OnPoint),
//   2. a failure for this exact text (FailPoint),
//   3. the n-th "TestHookNT" point counted from FailNthNTPoint (once),
//   4. the general callback (SetTestHook),
//   5. otherwise 0.

// Answer `answer` at every point with exactly this text until reset.
VLS_EXPORT void FailPoint(std::string_view text, int answer = 1);
// The n-th "TestHookNT" point from now (1 = the next one) answers 1, once.
// n = 0 disarms.
VLS_EXPORT void FailNthNTPoint(size_t n);
// Number of "TestHookNT" points passed since FailNthNTPoint was last called
// (or since the last reset).
VLS_EXPORT size_t NTPointsSinceArmed();
// Call fn at every point with exactly this text; its result is the answer.
VLS_EXPORT void OnPoint(std::string_view text, std::function<int(const char*)> fn);
// At this point, end the process at once with _exit(code): for crash tests
// in a forked child.
VLS_EXPORT void ExitAtPoint(std::string_view text, int code);
// Called at every point no other rule answered; its result is the answer.
// An empty function removes it.
VLS_EXPORT void SetTestHook(std::function<int(const char*)> fn);

// Recording of the point texts seen, in order (off by default).
VLS_EXPORT void RecordPoints(bool on);
VLS_EXPORT std::vector<std::string> PointsSeen();
VLS_EXPORT size_t CountNTPointsSeen();
VLS_EXPORT void ClearPointsSeen();

// Removes every rule and the record; the hook answers 0 again.
VLS_EXPORT void ResetTestHook();

// ---- Real-time log ---------------------------------------------------------
struct RtLogEntry {
    int32_t code;
    std::string text;
    std::string where;
};
// The entries logged so far (the newest 1024 are kept), oldest first.
VLS_EXPORT std::vector<RtLogEntry> RtLogEntries();
// The same, and the log is emptied.
VLS_EXPORT std::vector<RtLogEntry> TakeRtLog();
VLS_EXPORT void ClearRtLog();
// Echo of new entries to stderr.
VLS_EXPORT void SetRtLogEcho(bool on);

// ---- Tracing ---------------------------------------------------------------
// Replaces the trace mask (initially VLS_TRACE_MASK).
VLS_EXPORT void SetTraceMask(uint32_t mask);
// Lines are kept in memory instead of written to the sink while capture is
// on; each line is the marker character followed by the text.
VLS_EXPORT void CaptureTrace(bool on);
VLS_EXPORT std::vector<std::string> TakeTraceLines();
// Replaces the answer of vlsGetTraceFlags (initially VLS_TRACE_FLAGS).
VLS_EXPORT void SetTraceFlags(uint32_t flags);

// ---- GUIDs -----------------------------------------------------------------
// From now on vlsCreateGuid draws from a deterministic sequence (still with
// the version-4 bits); ClearGuidSeed returns to the random source.
VLS_EXPORT void SetGuidSeed(uint64_t seed);
VLS_EXPORT void ClearGuidSeed();
// The next `count` vlsCreateGuid calls answer `code` and write nothing;
// 0 ends it.
VLS_EXPORT void FailNextGuids(uint64_t count, HRESULT code);

// ---- Timestamp counter -----------------------------------------------------
// Fixes what qoTimestamp64/qoTimestampFreq answer; ClearTimestamp returns to
// the monotonic clock.
VLS_EXPORT void SetTimestamp(uint64_t ticks, uint32_t frequency);
VLS_EXPORT void ClearTimestamp();

// ---- Registrar -------------------------------------------------------------
// Operations are named by their function or method names: "vlsGetRegistrar",
// "vlsGetNamedRegistrar", "vlsGetNamedRegistrar2", "vlsGetServerSettings",
// "GetConfigurationPath", "SetConfigurationPath", "GetComponent",
// "EnumComponents", "Next", "Skip", "Reset", "Clone" (of the component
// enumerator), "GetSchemaVersion", "SetSchemaVersion",
// "GetDatabaseCacheSize", "GetComponentsForID", "GetPreviousDictionaries",
// "DefaultStorageCreated", "CacheWritten".

// From now on the operation answers `code` at once and does nothing else:
// out-pointers get what a failure gives them (null, 0), and
// vlsGetServerSettings writes nothing. False (and no rule) for an unknown
// name, and for a success code on an operation that hands out an object.
VLS_EXPORT bool SetRegistrarAnswer(std::string_view operation, HRESULT code);
// Calls of the operation since the last reset, answered ones included.
VLS_EXPORT uint64_t RegistrarCalls(std::string_view operation);
// Whether registrar objects answer an optional interface (IID_IvlsRegistrar2,
// IID_IvlsDynamicRegistrar, IID_IvlsDowngradeRegistrar,
// IID_IvlsLegacyRegistrarEx); a switched-off one gives E_NOINTERFACE. False
// for another identifier.
VLS_EXPORT bool SetRegistrarInterface(const IID& iid, bool answered);
// The stores read so far are forgotten: the next exported call reads the
// file again. Registrar objects already handed out keep theirs.
VLS_EXPORT void ForgetRegistrarStores();
// The save-step hook of the core module's own copy of the INI code (it is
// called with "write", "sync" and "rename"; non-zero fails the step). Null
// removes it.
using IniSaveFaultHook = int32_t (*)(const char* step);
VLS_EXPORT void SetRegistrarSaveFault(IniSaveFaultHook hook);
// The mutating file calls of the registrar's saves (the core has no file
// layer of its own), for tests that follow them, such as the power-loss
// model: `from` is the source of a rename, null otherwise. A non-zero answer
// is an errno that fails the call (a failing directory sync is skipped).
// Null removes the hook.
enum class RegistrarFileOp { Create, CreateTemporary, Write, Sync, SyncDirectory, Rename, Unlink, MakeDirectory };
using RegistrarFileOpHook = int (*)(RegistrarFileOp op, const char* path, const char* from);
VLS_EXPORT void SetRegistrarFileOpHook(RegistrarFileOpHook hook);
// Passed just after a written store file has replaced the old one (for crash
// tests with ExitAtPoint).
inline constexpr char kRegistrarSavedPoint[] = "CvlsRegistrarStore::Save_Renamed";

// Returns every seam to its start state: hook, log, trace mask (from the
// environment again), capture, trace sink (VLS_TRACE_FILE is opened again at
// the next line), trace flags, GUID seed, timestamp, the
// registrar's stores, answers, call counts and interfaces, and the core's
// INI save and file-operation hooks.
VLS_EXPORT void ResetCoreState();

// Resets the core state when constructed and when destroyed.
class ScopedCoreState {
public:
    ScopedCoreState() { ResetCoreState(); }
    ~ScopedCoreState() { ResetCoreState(); }
    ScopedCoreState(const ScopedCoreState&) = delete;
    ScopedCoreState& operator=(const ScopedCoreState&) = delete;
};

}  // namespace vlscore_test
