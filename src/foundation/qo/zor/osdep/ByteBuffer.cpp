/*
 * Shares one counted Block among copied buffers and splits it before a write. Copying only raises
 * the count; makeUnique, which grow, removeTail and mutableData run first, replaces a shared block
 * by a private copy and gives an empty buffer its first block. The block and its bytes are
 * separate allocations, both freed by the Release that brings the count to zero.
 */
#include "qo/zor/osdep/ByteBuffer.h"

#include <cstring>
#include <exception>
#include <new>

#include "qo/zor/Memory.h"
#include "qo/zor/SafeInteger.h"

namespace qo::zor::osdep {

ByteBuffer::ByteBuffer(const ByteBuffer& other) noexcept : m_block(other.m_block) {
    if (m_block) m_block->count.increment();
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) noexcept {
    // Raised before the release, so that assigning a buffer to itself cannot free the block it is
    // about to keep.
    if (other.m_block) other.m_block->count.increment();
    Release(m_block);
    m_block = other.m_block;
    return *this;
}

ByteBuffer::~ByteBuffer() { Release(m_block); }

void ByteBuffer::Release(Block* b) noexcept {
    if (b && b->count.decrement() == 0) {
        Deallocate(b->data);
        b->~Block();
        Deallocate(b);
    }
}

uint32_t ByteBuffer::size() const noexcept { return m_block ? uint32_t(m_block->end - m_block->data) : 0; }

const uint8_t* ByteBuffer::data() const noexcept { return m_block ? m_block->data : nullptr; }

bool ByteBuffer::isShared() const noexcept { return m_block && m_block->count.isGreaterThan(1); }

uint8_t* ByteBuffer::mutableData() {
    makeUnique();
    return m_block ? m_block->data : nullptr;
}

void ByteBuffer::makeUnique() {
    if (!m_block) {
        m_block = new (Allocate(sizeof(Block))) Block;
        return;
    }
    if (!m_block->count.isGreaterThan(1)) return;
    const uint32_t n = size();
    Block* copy = new (Allocate(sizeof(Block))) Block;
    if (n > 0) {
        try {
            copy->data = static_cast<uint8_t*>(Allocate(n));
        } catch (...) {
            copy->~Block();
            Deallocate(copy);
            throw;
        }
        std::memcpy(copy->data, m_block->data, n);
    }
    copy->capacity = n;
    copy->end = copy->data + n;
    // Only now is the shared block let go; a failed allocation above leaves this buffer as it was.
    Release(m_block);
    m_block = copy;
}

void ByteBuffer::grow(uint32_t n) {
    makeUnique();
    const uint32_t old = size();
    const uint32_t wanted = SafeInteger::Add(old, n);
    // Bytes dropped from the tail stay as capacity: with capacity 100 and size 30, growing by 50
    // needs no reallocation.
    if (wanted > m_block->capacity) {
        void* p = Reallocate(m_block->data, wanted);
        m_block->data = static_cast<uint8_t*>(p);
        m_block->capacity = wanted;
    }
    m_block->end = m_block->data + wanted;
}

int32_t ByteBuffer::append(uint32_t n) noexcept {
    try {
        const uint32_t at = size();
        grow(n);
        return int32_t(at);
    } catch (const std::exception&) {
        return -1;
    }
}

void ByteBuffer::removeTail(uint32_t n) {
    makeUnique();
    const uint32_t s = size();
    m_block->end = m_block->data + (n > s ? 0 : s - n);
}

// With n = 100, a used of 30 drops 70 bytes, -1 drops all 100, and 100 keeps everything.
void ByteBuffer::discardUnused(int32_t used, uint32_t n) {
    if (used == -1)
        removeTail(n);
    else if (used >= 0 && uint32_t(used) < n)
        removeTail(n - uint32_t(used));
}

}  // namespace qo::zor::osdep
