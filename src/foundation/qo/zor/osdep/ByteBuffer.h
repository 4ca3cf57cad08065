// A reference-counted, copy-on-write byte buffer.
#pragma once

#include <cstdint>

#include "qo/zor/osdep/AtomicCounter.h"

namespace qo::zor::osdep {

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    ByteBuffer(const ByteBuffer& other) noexcept;
    ByteBuffer& operator=(const ByteBuffer& other) noexcept;
    ~ByteBuffer();

    uint32_t size() const noexcept;
    // Read access; never changes sharing.
    const uint8_t* data() const noexcept;
    // Write access: makes the block unique first.
    uint8_t* mutableData();

    // Grows by n uninitialised bytes; returns where they begin (the old
    // size), or -1 when growing fails.
    int32_t append(uint32_t n) noexcept;
    // The growing step of append, raising its exceptions (std::bad_alloc,
    // OutOfRange for a size beyond 32 bits).
    void grow(uint32_t n);
    // Drops the last n bytes (n at most the size).
    void removeTail(uint32_t n);
    // After n bytes were appended for a read that delivered `used` (or -1):
    // gives back what was not filled.
    void discardUnused(int32_t used, uint32_t n);

    bool isShared() const noexcept;

private:
    struct Block {
        AtomicCounter count{1};
        uint8_t* data = nullptr;
        uint32_t capacity = 0;
        uint8_t* end = nullptr;
    };
    static void Release(Block* b) noexcept;
    void makeUnique();

    Block* m_block = nullptr;
};

}  // namespace qo::zor::osdep
