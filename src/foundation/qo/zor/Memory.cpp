/*
 * Routes the library's heap requests to the C heap, asking an optional filter first. The throwing
 * functions build on the non-throwing ones, so a refusal by the filter reaches callers exactly
 * like real exhaustion.
 */
#include "qo/zor/Memory.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace qo::zor {

namespace {

std::atomic<HeapFaultFilter> g_faultFilter{nullptr};

bool InjectedFailure(size_t bytes) noexcept {
    // Loaded once, so a concurrent reset to null cannot fall between test and call. Acquire pairs
    // with the release store in SetHeapFaultFilter.
    HeapFaultFilter filter = g_faultFilter.load(std::memory_order_acquire);
    return filter != nullptr && filter(bytes);
}

}  // namespace

void SetHeapFaultFilter(HeapFaultFilter filter) noexcept {
    g_faultFilter.store(filter, std::memory_order_release);
}

void* AllocateNoThrow(size_t bytes) noexcept {
    if (InjectedFailure(bytes)) return nullptr;
    return std::malloc(bytes);
}

void* Allocate(size_t bytes) {
    void* block = AllocateNoThrow(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* ReallocateNoThrow(void* block, size_t bytes) noexcept {
    // Returns before realloc, so the old block stays valid.
    if (InjectedFailure(bytes)) return nullptr;
    return std::realloc(block, bytes);
}

void* Reallocate(void* block, size_t bytes) {
    void* result = ReallocateNoThrow(block, bytes);
    if (result == nullptr && bytes != 0) throw std::bad_alloc();
    return result;
}

void Deallocate(void* block) noexcept { std::free(block); }

}  // namespace qo::zor
