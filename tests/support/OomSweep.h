// Drives every out-of-memory path of an operation through the core module's
// test hook:
//
//   auto points = support::SweepOutOfMemory([&] {
//       vlsValue copy{};
//       HRESULT hr = vlsCopyValue(&v, &copy);
//       vlsClearValue(&copy);           // each run frees its own results
//       return hr;
//   });
//
// The operation runs once unarmed to learn the "TestHookNT" points it
// passes, then once per point with that point failing. Each armed run must
// answer E_OUTOFMEMORY (or `expected`), signal the lockdown event (in a
// namespace of this process, removed again), write exactly one real-time-log entry
// "Fatal error: Out of memory" with code E_OUTOFMEMORY (with one of the
// given signatures, when any are given), and leak nothing (checked in
// process under the sanitizer build). `after` runs after every armed run,
// for checks that the object is still usable. With `expectReport` false
// (code that leaves reporting to its callers, like the core module) each
// armed run must instead write no entry and leave the event unsignalled.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vls/vlsCom.h"

namespace support {

struct SweepOptions {
    HRESULT expected = E_OUTOFMEMORY;
    std::vector<std::string> signatures;  // empty: any signature
    std::function<void()> after;
    // Points not to drive (their failure has another, specified answer).
    std::function<bool(const std::string& point)> skip;
    // False: the operation must not report out of memory itself.
    bool expectReport = true;
    // Runs the operation once more after the core module's seams are reset,
    // before the points are learnt: for operations whose first run after
    // that reset passes points that later runs do not (caches of the core).
    bool warmUp = false;
};

// The "TestHookNT" point texts driven, in the order of the unarmed run.
std::vector<std::string> SweepOutOfMemory(const std::function<HRESULT()>& op, const SweepOptions& options = {});

// True when the sanitizer build finds unreachable blocks now (always false in
// other builds).
bool LeaksNow();

// The real-time-log entries written since the last call, emptied.
size_t TakeOutOfMemoryReports();

}  // namespace support
