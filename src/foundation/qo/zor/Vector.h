// The library's growable array. Storage comes from the library heap, every
// size goes through the checked 32-bit arithmetic, a full vector grows to
// 2 x capacity + 1 (1, 3, 7, 15, ...), and every operation gives the strong
// guarantee: one that fails leaves the vector exactly as it was.
//
// Elements are copy-constructed in and destroyed by the vector; pointer
// elements are copied as pointers (no AddRef, no Release, no delete).
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "qo/zor/Memory.h"
#include "qo/zor/SafeInteger.h"
#include "qo/zor/StringBase.h"

namespace qo::zor {

template <class T>
class Vector {
    static_assert(alignof(T) <= alignof(std::max_align_t), "the library heap aligns for max_align_t only");

public:
    using value_type = T;
    using size_type = size_t;
    using iterator = T*;
    using const_iterator = const T*;
    using reference = T&;
    using const_reference = const T&;

    Vector() noexcept = default;
    // n value-initialised elements (zero for pointers and numbers).
    explicit Vector(size_t n) {
        if (n == 0) return;
        Block b(n);
        for (; b.built < n; ++b.built) ::new (static_cast<void*>(b.data + b.built)) T();
        adopt(b, n);
    }
    // Exactly the source's size; an empty source gives no block.
    Vector(const Vector& other) {
        size_t n = other.size();
        if (n == 0) return;
        Block b(n);
        b.copyFrom(other.m_begin, n);
        adopt(b, n);
    }
    Vector(Vector&& other) noexcept { swap(other); }
    ~Vector() { release(m_begin, m_end); }

    // Copy and swap: the old contents die with the temporary.
    Vector& operator=(const Vector& other) {
        Vector copy(other);
        swap(copy);
        return *this;
    }
    Vector& operator=(Vector&& other) noexcept {
        Vector taken(static_cast<Vector&&>(other));
        swap(taken);
        return *this;
    }

    void swap(Vector& other) noexcept {
        std::swap(m_begin, other.m_begin);
        std::swap(m_end, other.m_end);
        std::swap(m_capEnd, other.m_capEnd);
    }

    size_t size() const noexcept { return static_cast<size_t>(m_end - m_begin); }
    size_t capacity() const noexcept { return static_cast<size_t>(m_capEnd - m_begin); }
    bool empty() const noexcept { return m_end == m_begin; }
    T* begin() noexcept { return m_begin; }
    T* end() noexcept { return m_end; }
    const T* begin() const noexcept { return m_begin; }
    const T* end() const noexcept { return m_end; }
    // No bounds test: i < size() is the caller's obligation.
    T& operator[](size_t i) noexcept { return m_begin[i]; }
    const T& operator[](size_t i) const noexcept { return m_begin[i]; }
    T& front() noexcept { return *m_begin; }
    const T& front() const noexcept { return *m_begin; }
    T& back() noexcept { return m_end[-1]; }
    const T& back() const noexcept { return m_end[-1]; }

    // Appends a copy. The value may be an element of this vector: the old
    // block stays untouched until the new one is complete.
    void push_back(const T& value) {
        if (m_end != m_capEnd) {
            ::new (static_cast<void*>(m_end)) T(value);
            ++m_end;
            return;
        }
        size_t n = size();
        size_t newCapacity = SafeInteger::Add(SafeInteger::Double(capacity()), 1);
        Block b(newCapacity);
        b.copyFrom(m_begin, n);
        ::new (static_cast<void*>(b.data + n)) T(value);
        ++b.built;
        adopt(b, newCapacity);
    }

    // Nothing when n <= capacity; otherwise a block of exactly n.
    void reserve(size_t n) {
        if (n <= capacity()) return;
        size_t count = size();
        Block b(n);
        b.copyFrom(m_begin, count);
        adopt(b, n);
    }

    // Shrinking destroys the tail and keeps the block; growing always moves
    // to a block of exactly n, even when the capacity would do.
    void resize(size_t n, const T& value = T()) {
        size_t count = size();
        if (n == count) return;
        if (n < count) {
            T* newEnd = m_begin + n;
            std::destroy(newEnd, m_end);
            m_end = newEnd;
            return;
        }
        Block b(n);
        b.copyFrom(m_begin, count);
        for (; b.built < n; ++b.built) ::new (static_cast<void*>(b.data + b.built)) T(value);
        adopt(b, n);
    }

    void clear() noexcept {
        std::destroy(m_begin, m_end);
        m_end = m_begin;
    }

    // Removes [first, last) and returns the position that followed it.
    T* erase(T* first, T* last) {
        if (first == last) return first;
        T* to = first;
        for (T* from = last; from != m_end; ++from, ++to) *to = *from;
        std::destroy(to, m_end);
        m_end = to;
        return first;
    }
    T* erase(T* pos) { return erase(pos, pos + 1); }

    // The vector must not be empty.
    void pop_back() noexcept {
        --m_end;
        std::destroy_at(m_end);
    }

private:
    // A new block under construction: frees itself and what was built in it
    // unless the vector adopts it.
    struct Block {
        explicit Block(size_t n)
            : data(static_cast<T*>(Allocate(SafeInteger::Multiply(n, sizeof(T))))) {}
        ~Block() {
            if (data != nullptr) {
                std::destroy(data, data + built);
                Deallocate(data);
            }
        }
        void copyFrom(const T* from, size_t n) {
            for (; built < n; ++built) ::new (static_cast<void*>(data + built)) T(from[built]);
        }
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        T* data;
        size_t built = 0;
    };

    void adopt(Block& b, size_t capacity) noexcept {
        T* oldBegin = m_begin;
        T* oldEnd = m_end;
        m_begin = b.data;
        m_end = b.data + b.built;
        m_capEnd = b.data + capacity;
        b.data = nullptr;
        release(oldBegin, oldEnd);
    }

    static void release(T* first, T* last) noexcept {
        if (first == nullptr) return;
        std::destroy(first, last);
        Deallocate(first);
    }

    T* m_begin = nullptr;
    T* m_end = nullptr;
    T* m_capEnd = nullptr;
};

using StringVector = Vector<String>;

}  // namespace qo::zor
