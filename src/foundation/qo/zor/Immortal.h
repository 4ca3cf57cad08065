// An object made on first use in static storage and never destroyed: it
// outlives static destruction (threads and released objects may still use
// it at exit), and making it takes nothing from the heap, so calls that must
// not throw reach it also when the heap is exhausted. Tag tells apart two
// objects of one type.
#pragma once

#include <new>

namespace qo::zor {

template <class T, class Tag = T>
T& Immortal() noexcept(noexcept(T())) {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const made = new (storage) T();
    return *made;
}

}  // namespace qo::zor
