// Overflow-detecting size arithmetic. Every size of the library's containers
// is a 32-bit count computed through these operations, so that a size that
// does not fit 32 bits throws before anything is allocated or changed; it
// never wraps and never saturates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qo::zor {

namespace detail {
// Throws qo::zor::exception::OutOfRange with the header's file name and the
// given line. Out of line so that this header needs no exception classes.
[[noreturn]] void ThrowSafeIntegerOverflow(int32_t line);
}  // namespace detail

class SafeInteger {
public:
    static constexpr uint64_t kMax = 0xFFFFFFFFu;

    // Operands wider than 32 bits count as overflow of the operation that
    // takes them.
    constexpr SafeInteger() noexcept : m_value(0) {}
    constexpr SafeInteger(uint32_t value) noexcept : m_value(value) {}

    constexpr uint32_t value() const noexcept { return m_value; }

    // a + b; throws when the sum exceeds 2^32 - 1.
    static uint32_t Add(size_t a, size_t b) {
        if (a > kMax || b > kMax || a + b > kMax) detail::ThrowSafeIntegerOverflow(125);
        return static_cast<uint32_t>(a + b);
    }
    // a * b; throws when the full product exceeds 2^32 - 1.
    static uint32_t Multiply(size_t a, size_t b) {
        if (a == 0 || b == 0) return 0;
        if (a > kMax || b > kMax || a * b > kMax) detail::ThrowSafeIntegerOverflow(163);
        return static_cast<uint32_t>(a * b);
    }
    // 2 * a, used for buffer growth; throws when a has its top bit set.
    static uint32_t Double(size_t a) {
        if (a >= 0x80000000u) detail::ThrowSafeIntegerOverflow(194);
        return static_cast<uint32_t>(a * 2);
    }

    SafeInteger operator+(SafeInteger other) const { return SafeInteger(Add(m_value, other.m_value)); }
    SafeInteger operator*(SafeInteger other) const { return SafeInteger(Multiply(m_value, other.m_value)); }
    SafeInteger& operator+=(SafeInteger other) { m_value = Add(m_value, other.m_value); return *this; }
    SafeInteger& operator*=(SafeInteger other) { m_value = Multiply(m_value, other.m_value); return *this; }
    SafeInteger twice() const { return SafeInteger(Double(m_value)); }

private:
    uint32_t m_value;
};

}  // namespace qo::zor
