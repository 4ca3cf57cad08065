// The one way the system reports that it ran out of memory, and the
// fault-injection convention that leads there.
//
// An interface method that allocates without throwing passes its
// "TestHookNT" point first; a non-zero answer counts as a failed allocation
// that is not attempted. Either way it reports and answers E_OUTOFMEMORY:
//
//   if (qo::zor::TestHookFails("TestHookNT\"./source/Common/vlsChangeList\"353"))
//       return qo::zor::OutOfMemory(kSignature);
//   T* p = new (std::nothrow) T(...);
//   if (!p) return qo::zor::OutOfMemory(kSignature);
//
// Work that allocates through the throwing functions runs inside
// qo::zor::ReportingOutOfMemory(kSignature, [&] { ... return S_OK; }),
// which turns std::bad_alloc into the report and E_OUTOFMEMORY.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "vls/vlsCom.h"
#include "vls/vlsCore.h"

// Signals the system-wide lockdown event "LockdownVLSEvent" (created when
// missing, manual-reset, left set) and writes one real-time log entry
// (E_OUTOFMEMORY, "Fatal error: Out of memory", signature). The caller then
// answers E_OUTOFMEMORY. Never throws: when the event cannot be opened or
// set, the log entry is still written, so the report reaches the log even on
// a system whose semaphores are exhausted.
void ReportFatalOutOfMemory(const char* signature) noexcept;

namespace qo::zor {

using ::ReportFatalOutOfMemory;

// True when the fault-injection point asks the allocation after it to fail.
inline bool TestHookFails(const char* point) noexcept { return vlsTestHook(point) != 0; }

// A plain fault-injection point: the hook is called, its answer ignored.
inline void TestHookPoint(const char* point) noexcept { static_cast<void>(vlsTestHook(point)); }

// The report, then the answer the caller returns.
inline HRESULT OutOfMemory(const char* signature) noexcept {
    ReportFatalOutOfMemory(signature);
    return E_OUTOFMEMORY;
}

// Passes the point, then allocates an object without throwing; null when
// the point or the heap refuses (the caller reports).
template <class T, class... Args>
T* NewNoThrow(const char* point, Args&&... args) {
    if (TestHookFails(point)) return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

// Runs body (returning HRESULT); std::bad_alloc becomes the report and
// E_OUTOFMEMORY. Other exceptions pass on.
template <class Body>
HRESULT ReportingOutOfMemory(const char* signature, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return OutOfMemory(signature);
    }
}

}  // namespace qo::zor
