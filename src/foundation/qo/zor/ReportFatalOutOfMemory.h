// The one way the system reports that it ran out of memory, and the
// fault-injection convention that leads there.
//
// An interface method that allocates without throwing passes its
// "TestHookNT" point first; a non-zero answer counts as a failed allocation
// that is not attempted. Either way it reports and answers E_OUTOFMEMORY.
// NewOrReport does the three steps:
//
//   std::unique_ptr<CvlsCompositeChange> record;
//   HRESULT hr = qo::zor::NewOrReport(record, kPtAppendChangesAlloc, kSigAppendChanges, other);
//   if (FAILED(hr)) return hr;
//
// Work that allocates through the throwing functions runs inside
// qo::zor::ReportingOutOfMemory(kSignature, [&] { ... return S_OK; }),
// which turns std::bad_alloc into the report and E_OUTOFMEMORY.
//
// Fault-point texts and signatures are fixed strings: tests arm points by
// their exact text and the real-time log carries the signature, so neither
// may be reworded or built from __FILE__/__LINE__.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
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

// Passes the point (none when null), then allocates an object without
// throwing; null when the point or the heap refuses, or when the
// constructor itself runs out of memory (the caller reports). Other
// exceptions of the constructor pass on.
template <class T, class... Args>
T* NewNoThrow(const char* point, Args&&... args) {
    if (point && TestHookFails(point)) return nullptr;
    try {
        return new (std::nothrow) T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The same for an array of count default-initialised elements.
template <class T>
T* NewArrayNoThrow(const char* point, size_t count) noexcept {
    if (TestHookFails(point)) return nullptr;
    return new (std::nothrow) T[count];
}

// NewNoThrow into out (a raw pointer or a std::unique_ptr, which adopts);
// S_OK, or the report with signature and E_OUTOFMEMORY (out null). T is
// what is made, by default the type out points to.
template <class T = void, class P, class... Args>
HRESULT NewOrReport(P& out, const char* point, const char* signature, Args&&... args) {
    using Element = typename std::pointer_traits<P>::element_type;
    using Made = std::conditional_t<std::is_void_v<T>, Element, T>;
    Made* made = NewNoThrow<Made>(point, std::forward<Args>(args)...);
    if constexpr (std::is_pointer_v<P>)
        out = made;
    else
        out.reset(made);
    return made ? S_OK : OutOfMemory(signature);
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
