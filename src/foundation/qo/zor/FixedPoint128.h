// Signed 64.64 fixed-point number of four 32-bit words, most significant
// first: words 0-1 the whole part (two's complement), words 2-3 the fraction
// in units of 2^-64. Addition, subtraction, multiplication and division wrap
// silently; only the time conversions detect overflow. The unsigned twin
// (Signed = false) serves inside division.
#pragma once

#include <cstdint>

namespace nQOSS100 {

namespace detail {
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;
}  // namespace detail

template <int WholeBits, bool Signed>
class tFixedPoint128 {
    static_assert(WholeBits == 64, "only the 64.64 layout exists");

public:
    // 2^(N-64): the weight of word 3, 2, 1 and 0.
    static constexpr double scale0 = 0x1p-64;
    static constexpr double scale32 = 0x1p-32;
    static constexpr double scale64 = 1.0;
    static constexpr double scale96 = 0x1p32;

    // Leaves the words unset, like a plain integer.
    tFixedPoint128() noexcept = default;
    constexpr tFixedPoint128(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) noexcept
        : m_w{w0, w1, w2, w3} {}
    // An integer becomes the whole part, fraction 0.
    constexpr tFixedPoint128(int v) noexcept : tFixedPoint128(static_cast<long long>(v)) {}
    constexpr tFixedPoint128(long v) noexcept : tFixedPoint128(static_cast<long long>(v)) {}
    constexpr tFixedPoint128(long long v) noexcept
        : m_w{uint32_t(uint64_t(v) >> 32), uint32_t(uint64_t(v)), 0, 0} {}
    constexpr tFixedPoint128(unsigned int v) noexcept : m_w{0, v, 0, 0} {}
    constexpr tFixedPoint128(unsigned long v) noexcept
        : m_w{uint32_t(uint64_t(v) >> 32), uint32_t(uint64_t(v)), 0, 0} {}
    constexpr tFixedPoint128(unsigned long long v) noexcept
        : m_w{uint32_t(uint64_t(v) >> 32), uint32_t(uint64_t(v)), 0, 0} {}
    // Truncates toward zero at 2^-64; infinities and NaNs give the largest
    // (positive sign) or smallest (negative sign) value.
    tFixedPoint128(double v) noexcept;
    // The sum of both conversions: whole and fractional seconds without
    // losing precision.
    tFixedPoint128(double whole, double fraction) noexcept;

    static constexpr tFixedPoint128 fromRaw(detail::u128 r) noexcept {
        return tFixedPoint128(uint32_t(r >> 96), uint32_t(r >> 64), uint32_t(r >> 32), uint32_t(r));
    }
    constexpr detail::u128 raw() const noexcept {
        return (detail::u128(m_w[0]) << 96) | (detail::u128(m_w[1]) << 64) |
               (detail::u128(m_w[2]) << 32) | detail::u128(m_w[3]);
    }

    constexpr uint32_t word(int i) const noexcept { return m_w[i]; }
    // Whole part (signed for the signed type) and fraction words.
    constexpr int64_t whole() const noexcept { return int64_t(uint64_t(raw() >> 64)); }
    constexpr uint64_t fraction() const noexcept { return uint64_t(raw()); }
    // Word 1, the low 32 bits of the whole part, not clamped.
    constexpr int32_t toInt32() const noexcept { return int32_t(m_w[1]); }

    void setZero() noexcept { m_w[0] = m_w[1] = m_w[2] = m_w[3] = 0; }

    tFixedPoint128& operator+=(const tFixedPoint128& b) noexcept { return *this = fromRaw(raw() + b.raw()); }
    tFixedPoint128& operator-=(const tFixedPoint128& b) noexcept { return *this = fromRaw(raw() - b.raw()); }
    // Product of the magnitudes, rounded half up at 2^-64; bits above the
    // whole part are dropped.
    tFixedPoint128& operator*=(const tFixedPoint128& b) noexcept;
    // Quotient truncated toward zero at 2^-64. A zero divisor gives 0.
    tFixedPoint128& operator/=(const tFixedPoint128& b) noexcept;
    // As /=, also giving the remainder this - quotient * b (sign of the dividend).
    tFixedPoint128& divide(const tFixedPoint128& b, tFixedPoint128* remainder) noexcept;
    tFixedPoint128& operator&=(const tFixedPoint128& b) noexcept { return *this = fromRaw(raw() & b.raw()); }

    friend tFixedPoint128 operator+(tFixedPoint128 a, const tFixedPoint128& b) noexcept { return a += b; }
    friend tFixedPoint128 operator-(tFixedPoint128 a, const tFixedPoint128& b) noexcept { return a -= b; }
    friend tFixedPoint128 operator-(int a, const tFixedPoint128& b) noexcept { return tFixedPoint128(a) -= b; }
    friend tFixedPoint128 operator*(tFixedPoint128 a, const tFixedPoint128& b) noexcept { return a *= b; }
    friend tFixedPoint128 operator/(tFixedPoint128 a, const tFixedPoint128& b) noexcept { return a /= b; }
    friend tFixedPoint128 operator&(tFixedPoint128 a, const tFixedPoint128& b) noexcept { return a &= b; }
    constexpr tFixedPoint128 operator~() const noexcept { return fromRaw(~raw()); }
    // Two's-complement negation.
    tFixedPoint128& negate() noexcept { return *this = fromRaw(~raw() + 1); }
    tFixedPoint128 operator-() const noexcept { return fromRaw(~raw() + 1); }

    friend constexpr bool operator==(const tFixedPoint128& a, const tFixedPoint128& b) noexcept {
        return a.raw() == b.raw();
    }
    friend constexpr bool operator!=(const tFixedPoint128& a, const tFixedPoint128& b) noexcept {
        return a.raw() != b.raw();
    }
    friend constexpr bool operator<(const tFixedPoint128& a, const tFixedPoint128& b) noexcept {
        if constexpr (Signed)
            return detail::i128(a.raw()) < detail::i128(b.raw());
        else
            return a.raw() < b.raw();
    }
    friend constexpr bool operator>(const tFixedPoint128& a, const tFixedPoint128& b) noexcept { return b < a; }
    friend constexpr bool operator<=(const tFixedPoint128& a, const tFixedPoint128& b) noexcept { return !(b < a); }
    friend constexpr bool operator>=(const tFixedPoint128& a, const tFixedPoint128& b) noexcept { return !(a < b); }

    constexpr bool isNegative() const noexcept { return Signed && (m_w[0] & 0x80000000u) != 0; }
    constexpr bool isZero() const noexcept { return (m_w[0] | m_w[1] | m_w[2] | m_w[3]) == 0; }
    constexpr bool isOdd() const noexcept { return (m_w[1] & 1u) != 0; }

    // Left by n bits (n negative: right).
    tFixedPoint128& shift(int n, bool arithmetic) noexcept { return shiftBits(-n, arithmetic); }
    // Right by n bits (n negative: left); a right shift fills with the sign
    // bit when `arithmetic` and the value is negative. 128 bits or more give 0
    // (left) or all fill bits (right).
    tFixedPoint128& shiftBits(int n, bool arithmetic) noexcept;

    // Rounds `value` to a whole number by `mode` (1 nearest-even, 2 toward
    // zero, 3 toward +inf, 4 toward -inf) and checks it against [lower, upper].
    // Writes -50003 (bad mode) or -50175 (out of range) into *status unless it
    // is null or already negative. Returns true on error; the value is left
    // as computed, not clamped.
    static bool round(int mode, const tFixedPoint128& upper, const tFixedPoint128& lower,
                      tFixedPoint128& value, int32_t* status) noexcept;

    double toDouble() const noexcept;

private:
    uint32_t m_w[4];
};

extern template class tFixedPoint128<64, true>;
extern template class tFixedPoint128<64, false>;

}  // namespace nQOSS100
