// Base of the library's reference-counted objects: an atomic count, a
// virtual destructor, and the library's heap. The creator starts the count
// at 0; every holder that keeps a pointer increments it, and the holder
// whose decrement reaches 0 deletes the object.
#pragma once

#include <cstdint>

#include "qo/zor/Memory.h"
#include "qo/zor/osdep/AtomicCounter.h"

namespace qo::zor {

class RefCountedThreadSafePolicy : public DLLAlloced {
public:
    RefCountedThreadSafePolicy() noexcept : m_RefCount(0) {}
    virtual ~RefCountedThreadSafePolicy() = default;
    RefCountedThreadSafePolicy(const RefCountedThreadSafePolicy&) = delete;
    RefCountedThreadSafePolicy& operator=(const RefCountedThreadSafePolicy&) = delete;

    // The new count.
    uint32_t AddReference() noexcept { return m_RefCount.increment(); }
    // The new count; the object is gone when it is 0.
    int32_t ReleaseReference() noexcept {
        int32_t n = m_RefCount.decrement();
        if (n == 0) delete this;
        return n;
    }
    int32_t ReferenceCount() const noexcept { return m_RefCount.get(); }

protected:
    osdep::AtomicCounter m_RefCount;
};

}  // namespace qo::zor
