// The reference count of every fake. A fake starts with one reference, its
// creator's. Owned by its count (the default), it deletes itself at zero, so
// a test hands it around like a real object; owned by the test (a fake on the
// stack or in a fixture), it only counts, and refCount() shows the balance.
#pragma once

#include <atomic>
#include <cstdint>

#include "vls/vlsCom.h"

namespace support {

class RefCounted {
public:
    enum class Owner { Count, Test };

    uint32_t refCount() const { return refs_.load(); }

protected:
    explicit RefCounted(Owner owner = Owner::Count) : owner_(owner) {}
    virtual ~RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    ULONG AddRefImpl() { return ++refs_; }
    ULONG ReleaseImpl() {
        uint32_t n = --refs_;
        if (n == 0 && owner_ == Owner::Count) delete this;
        return n;
    }

private:
    std::atomic<uint32_t> refs_{1};
    const Owner owner_;
};

}  // namespace support
