// A growable array of trivially copyable elements whose first N live inside
// its owner, so that a record of a few attributes needs no block of its own.
// Longer arrays move to the library heap: first a block of `Heap` elements,
// then growing to 2 x capacity + 1 (as qo::zor::Vector does), so the
// capacities past the inside room are those of a vector reserved to `Heap`.
// A growth that fails throws std::bad_alloc and leaves the array exactly as
// it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "qo/zor/Memory.h"
#include "qo/zor/SafeInteger.h"

namespace vls::changes {

template <class T, size_t N, size_t Heap>
class InlineVector {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved as bytes");
    static_assert(N > 0 && Heap > N, "at least one element inside, more in the first block");

public:
    InlineVector() noexcept = default;
    InlineVector(const InlineVector&) = delete;
    InlineVector& operator=(const InlineVector&) = delete;
    ~InlineVector() {
        if (m_data != Inside()) qo::zor::Deallocate(m_data);
    }

    size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    size_t capacity() const noexcept { return m_capacity; }
    T* begin() noexcept { return m_data; }
    T* end() noexcept { return m_data + m_size; }
    const T* begin() const noexcept { return m_data; }
    const T* end() const noexcept { return m_data + m_size; }
    T& operator[](size_t i) noexcept { return m_data[i]; }
    const T& operator[](size_t i) const noexcept { return m_data[i]; }
    T& back() noexcept { return m_data[m_size - 1]; }

    void push_back(const T& value) {
        T copy = value;  // `value` may be one of ours, and growing moves it
        if (m_size == m_capacity)
            Grow(m_data == Inside() ? Heap
                                    : qo::zor::SafeInteger::Add(qo::zor::SafeInteger::Double(m_capacity), 1));
        m_data[m_size++] = copy;
    }
    void pop_back() noexcept { --m_size; }
    void clear() noexcept { m_size = 0; }
    T* erase(T* at) noexcept {
        std::memmove(static_cast<void*>(at), at + 1, static_cast<size_t>(end() - at - 1) * sizeof(T));
        --m_size;
        return at;
    }
    // Grows to n elements, the new ones copies of `value`; never shrinks.
    void resize(size_t n, const T& value) {
        if (n <= m_size) return;
        T copy = value;
        if (n > m_capacity) Grow(n);
        for (size_t i = m_size; i < n; ++i) m_data[i] = copy;
        m_size = n;
    }

private:
    T* Inside() noexcept { return reinterpret_cast<T*>(m_inside); }
    void Grow(size_t capacity) {
        T* block = static_cast<T*>(qo::zor::Allocate(qo::zor::SafeInteger::Multiply(capacity, sizeof(T))));
        std::memcpy(static_cast<void*>(block), m_data, m_size * sizeof(T));
        if (m_data != Inside()) qo::zor::Deallocate(m_data);
        m_data = block;
        m_capacity = capacity;
    }

    T* m_data = reinterpret_cast<T*>(m_inside);
    size_t m_size = 0;
    size_t m_capacity = N;
    alignas(T) unsigned char m_inside[N * sizeof(T)];
};

}  // namespace vls::changes
