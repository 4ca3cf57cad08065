// Test seam for allocations through operator new and the library heap
// (qo::zor::Allocate and friends): armed, the n-th following allocation
// fails (std::bad_alloc, or null for the non-throwing forms). Replaces the
// global operator new of the test executable; unarmed it only forwards to
// the operator it replaces (the sanitizer's, when one is loaded, so that
// mismatched new/delete pairs are still found).
#pragma once

#include <cstddef>

namespace support {

// Fails the n-th (1-based) operator new after this call; 0 disarms.
void FailNthAllocation(size_t n);
void DisarmAllocationFailure();
// Allocations counted since the last arm or reset.
size_t AllocationsSeen();
void ResetAllocationCount();
// True when the armed failure has fired.
bool AllocationFailureFired();

// Runs body once per allocation it makes, failing that allocation, until a
// run makes no more allocations than the failed index. Returns the number
// of runs that saw a failure.
template <class Body>
size_t ForEachAllocationFailure(Body body, size_t limit = 10000) {
    size_t runs = 0;
    for (size_t n = 1; n <= limit; ++n) {
        FailNthAllocation(n);
        body();
        bool fired = AllocationFailureFired();
        DisarmAllocationFailure();
        if (!fired) break;
        ++runs;
    }
    return runs;
}

// Disarms on scope exit.
struct AllocationFailureScope {
    explicit AllocationFailureScope(size_t n) { FailNthAllocation(n); }
    ~AllocationFailureScope() { DisarmAllocationFailure(); }
    AllocationFailureScope(const AllocationFailureScope&) = delete;
    AllocationFailureScope& operator=(const AllocationFailureScope&) = delete;
};

}  // namespace support
