#include "vlsAllocFail.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "qo/zor/Memory.h"

namespace {
// Armed state is read on every allocation of every thread; only the test's
// own thread arms it, other threads only count.
std::atomic<size_t> g_failAt{0};
std::atomic<size_t> g_seen{0};
std::atomic<bool> g_fired{false};

// True when this allocation is the armed one.
bool Failing() noexcept {
    size_t target = g_failAt.load(std::memory_order_relaxed);
    if (target == 0) return false;
    size_t n = g_seen.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != target) return false;
    g_failAt.store(0, std::memory_order_relaxed);
    g_fired.store(true, std::memory_order_relaxed);
    return true;
}

bool LibraryHeapFilter(size_t) { return Failing(); }

void* Allocate(size_t size, bool nothrow) {
    if (Failing()) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    void* p = std::malloc(size ? size : 1);
    if (!p) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    return p;
}
}  // namespace

namespace support {
void FailNthAllocation(size_t n) {
    g_seen.store(0);
    g_fired.store(false);
    g_failAt.store(n);
    qo::zor::SetHeapFaultFilter(n ? LibraryHeapFilter : nullptr);
}
void DisarmAllocationFailure() {
    g_failAt.store(0);
    qo::zor::SetHeapFaultFilter(nullptr);
}
size_t AllocationsSeen() { return g_seen.load(); }
void ResetAllocationCount() { g_seen.store(0); }
bool AllocationFailureFired() { return g_fired.load(); }
}  // namespace support

void* operator new(size_t size) { return Allocate(size, false); }
void* operator new[](size_t size) { return Allocate(size, false); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size, true); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size, true); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
