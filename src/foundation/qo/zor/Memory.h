// Heap functions of the foundation library. Blocks are plain C-heap blocks
// without a header of our own, so they can be handed to code that frees them
// with free() (component strings travel between allocators that way).
#pragma once

#include <cstddef>
#include <new>

namespace qo::zor {

// malloc; null when the heap is exhausted.
void* AllocateNoThrow(size_t bytes) noexcept;
// malloc; throws std::bad_alloc instead of returning null.
void* Allocate(size_t bytes);
// realloc; null on failure (the old block is then still valid).
void* ReallocateNoThrow(void* block, size_t bytes) noexcept;
// realloc; throws std::bad_alloc when the result is null and bytes is not 0
// (a request for 0 bytes that yields null returns null).
void* Reallocate(void* block, size_t bytes);
// free; nothing for null.
void Deallocate(void* block) noexcept;

// Objects of classes derived from this live on the library's heap. The
// non-throwing forms answer null when the heap is exhausted; placement new
// stays available.
class DLLAlloced {
public:
    static void* operator new(size_t bytes) { return Allocate(bytes); }
    static void* operator new[](size_t bytes) { return Allocate(bytes); }
    static void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return AllocateNoThrow(bytes); }
    static void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return AllocateNoThrow(bytes); }
    static void* operator new(size_t, void* place) noexcept { return place; }
    static void operator delete(void* block) noexcept { Deallocate(block); }
    static void operator delete[](void* block) noexcept { Deallocate(block); }
    static void operator delete(void* block, const std::nothrow_t&) noexcept { Deallocate(block); }
    static void operator delete[](void* block, const std::nothrow_t&) noexcept { Deallocate(block); }
    static void operator delete(void*, void*) noexcept {}
};

// Failure injection for the tests of the containers: while a filter is set,
// every allocation and reallocation above asks it first, and a true answer
// makes that request fail as if the heap were exhausted. Null (the default)
// means no filter. Not meant for production use.
using HeapFaultFilter = bool (*)(size_t bytes);
void SetHeapFaultFilter(HeapFaultFilter filter) noexcept;

}  // namespace qo::zor
