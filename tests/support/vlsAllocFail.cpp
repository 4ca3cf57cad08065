#include "vlsAllocFail.h"

#include <dlfcn.h>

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

// The operators this seam stands in front of: the sanitizer's when one is
// loaded (so that it still pairs every new with its own delete and checks
// the sizes), the C++ library's otherwise. Looked up at the first call,
// which may come before any static initialiser ran.
enum Slot { kNew, kNewArray, kDelete, kDeleteArray, kSizedDelete, kSizedDeleteArray, kSlots };
constexpr const char* kNames[kSlots] = {"_Znwm", "_Znam", "_ZdlPv", "_ZdaPv", "_ZdlPvm", "_ZdaPvm"};
std::atomic<void*> g_next[kSlots];

void* Next(Slot slot) noexcept {
    void* f = g_next[slot].load(std::memory_order_acquire);
    if (!f) {
        f = dlsym(RTLD_NEXT, kNames[slot]);
        g_next[slot].store(f, std::memory_order_release);
    }
    return f;
}

// Set while the next operator runs: the C++ library's new[] calls the
// global new, which is this seam again, and one request counts once.
thread_local bool t_forwarding = false;

struct Forwarding {
    Forwarding() noexcept { t_forwarding = true; }
    ~Forwarding() { t_forwarding = false; }
};

void* Allocate(size_t size, bool array, bool nothrow) {
    if (!t_forwarding && Failing()) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    if (auto next = reinterpret_cast<void* (*)(size_t)>(Next(array ? kNewArray : kNew))) {
        if (t_forwarding) return next(size);
        Forwarding inside;
        if (!nothrow) return next(size);
        try {
            return next(size);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    void* p = std::malloc(size ? size : 1);
    if (!p && !nothrow) throw std::bad_alloc();
    return p;
}

void Release(void* p, bool array) noexcept {
    if (auto next = reinterpret_cast<void (*)(void*)>(Next(array ? kDeleteArray : kDelete)))
        return next(p);
    std::free(p);
}

void ReleaseSized(void* p, size_t size, bool array) noexcept {
    if (auto next = reinterpret_cast<void (*)(void*, size_t)>(Next(array ? kSizedDeleteArray : kSizedDelete)))
        return next(p, size);
    Release(p, array);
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

void* operator new(size_t size) { return Allocate(size, false, false); }
void* operator new[](size_t size) { return Allocate(size, true, false); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size, false, true); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size, true, true); }
void operator delete(void* p) noexcept { Release(p, false); }
void operator delete[](void* p) noexcept { Release(p, true); }
void operator delete(void* p, size_t size) noexcept { ReleaseSized(p, size, false); }
void operator delete[](void* p, size_t size) noexcept { ReleaseSized(p, size, true); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p, false); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p, true); }
