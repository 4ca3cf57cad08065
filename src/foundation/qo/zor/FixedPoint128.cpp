/*
 * Does 64.64 arithmetic on one 128-bit integer and converts doubles to and from it. Multiplication
 * and division strip the signs, work on unsigned magnitudes and negate the result when exactly one
 * operand was negative, so rounding is symmetric about zero. The helpers in the unnamed namespace
 * see raw bits only; the members read operands through raw() and store results through fromRaw().
 * In the unsigned instantiation isNegative() is false, so the sign steps drop out.
 */
#include "qo/zor/FixedPoint128.h"

#include <cmath>
#include <cstring>

namespace nQOSS100 {

using detail::u128;

namespace {

constexpr int32_t k_BadArgument = -50003;
constexpr int32_t k_Overflow = -50175;

// The first error stays: when round() meets a bad mode and then a range failure, the status
// remains -50003.
void SetStatus(int32_t* status, int32_t code) noexcept {
    if (status && *status >= 0) *status = code;
}

u128 FromDouble(double v) noexcept {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int exponent = int((bits >> 52) & 0x7FF);
    if (exponent == 0x7FF)
        return negative ? u128(1) << 127 : ~(u128(1) << 127);
    // The implicit leading 1 is set for subnormal numbers as well; they end
    // up far below 2^-64 anyway.
    const u128 mantissa = u128((bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52));
    // A normal double is mantissa * 2^(exponent - 1075), which in units of 2^-64 is mantissa *
    // 2^(exponent - 1011). For 1.0 the exponent is 1023, so right is -12 and 2^52 << 12 gives
    // 2^64, the raw form of 1.
    const int right = 1011 - exponent;
    u128 r;
    if (right >= 128)
        r = 0;
    else if (right >= 0)
        r = mantissa >> right;
    else if (-right >= 128)
        r = 0;
    else
        r = mantissa << -right;
    return negative ? ~r + 1 : r;
}

// floor(a * 2^64 / b) modulo 2^128 by restoring long division of the
// normalised divisor, one quotient bit per step.
u128 DivideMagnitudes(u128 a, u128 b) noexcept {
    int s = 0;
    if ((b >> 64) == 0) {
        b <<= 64;
        s += 64;
    }
    if ((b >> 96) == 0) {
        b <<= 32;
        s += 32;
    }
    if ((b >> 112) == 0) {
        b <<= 16;
        s += 16;
    }
    // Ends only for a nonzero b, which divide() ensures before calling. Afterwards s is the number
    // of leading zeros b had.
    while ((b >> 127) == 0) {
        b <<= 1;
        ++s;
    }
    u128 r = a;
    u128 q = 0;
    bool carry = false;
    // The first step compares a with the shifted divisor; s more undo that shift and 64 more yield
    // the fraction bits. For b = 1.0 (raw 2^64), s is 63 and 128 steps run.
    const int steps = s + 65;
    for (int step = 0; step < steps; ++step) {
        // carry is bit 128 of the running remainder. When it is set the remainder exceeds b, and
        // the wrapping subtraction is still exact because the difference is below b.
        if (carry || r >= b) {
            r -= b;
            q |= 1;
        }
        // The last quotient bit must stay in place, so the final step does not shift.
        if (step + 1 < steps) {
            carry = (r >> 127) != 0;
            r <<= 1;
            q <<= 1;
        }
    }
    return q;
}

// Bits 64..191 of the 256-bit product, plus one when bit 63 is set.
u128 MultiplyMagnitudes(u128 a, u128 b) noexcept {
    const u128 mask = ~uint64_t(0);
    const u128 aL = a & mask, aH = a >> 64, bL = b & mask, bH = b >> 64;
    const u128 ll = aL * bL, lh = aL * bH, hl = aH * bL, hh = aH * bH;
    // Limbs of 64 bits, least significant first.
    const uint64_t l0 = uint64_t(ll);
    // Three terms below 2^64 cannot overflow 128 bits; the excess over 64 bits carries into upper.
    u128 mid = (ll >> 64) + (lh & mask) + (hl & mask);
    const uint64_t l1 = uint64_t(mid);
    u128 upper = (mid >> 64) + (lh >> 64) + (hl >> 64) + (hh & mask);
    const uint64_t l2 = uint64_t(upper);
    u128 r = (u128(l2) << 64) | l1;
    // Bit 63 is the highest bit dropped, worth half a unit: 0.5 * 2^-64 has the raw product 2^63
    // and rounds up to 2^-64.
    if ((l0 >> 63) != 0) r += 1;
    return r;
}

}  // namespace

template <int W, bool S>
tFixedPoint128<W, S>::tFixedPoint128(double v) noexcept {
    *this = fromRaw(FromDouble(v));
}

// Near 1e9 a double has only 23 bits left below the point, so converting the fraction separately
// keeps its finer digits.
template <int W, bool S>
tFixedPoint128<W, S>::tFixedPoint128(double whole, double fraction) noexcept {
    *this = fromRaw(FromDouble(whole) + FromDouble(fraction));
}

template <int W, bool S>
tFixedPoint128<W, S>& tFixedPoint128<W, S>::operator*=(const tFixedPoint128& b) noexcept {
    // Both operands are copied before *this changes, so b may be the same object.
    u128 x = raw(), y = b.raw();
    const bool xn = isNegative(), yn = b.isNegative();
    if (xn) x = ~x + 1;
    if (yn) y = ~y + 1;
    u128 r = MultiplyMagnitudes(x, y);
    if (xn != yn) r = ~r + 1;
    return *this = fromRaw(r);
}

template <int W, bool S>
tFixedPoint128<W, S>& tFixedPoint128<W, S>::divide(const tFixedPoint128& b,
                                                   tFixedPoint128* remainder) noexcept {
    if (isZero() || b.isZero()) {
        setZero();
        if (remainder) remainder->setZero();
        return *this;
    }
    const bool xn = isNegative(), yn = b.isNegative();
    u128 x = raw(), y = b.raw();
    if (xn) x = ~x + 1;
    if (yn) y = ~y + 1;
    const u128 q = DivideMagnitudes(x, y);
    if (remainder) {
        // The quotient already has 64 fraction bits, so this is what remains below them, not an
        // integer modulo: 1 / 3 leaves 2^-64, not 1.
        u128 rem = x - MultiplyMagnitudes(q, y);
        if (xn) rem = ~rem + 1;
        *remainder = fromRaw(rem);
    }
    return *this = fromRaw(xn != yn ? ~q + 1 : q);
}

template <int W, bool S>
tFixedPoint128<W, S>& tFixedPoint128<W, S>::operator/=(const tFixedPoint128& b) noexcept {
    return divide(b, nullptr);
}

template <int W, bool S>
tFixedPoint128<W, S>& tFixedPoint128<W, S>::shiftBits(int n, bool arithmetic) noexcept {
    const u128 v = raw();
    if (n >= 0) {
        const bool fill = arithmetic && isNegative();
        if (n >= 128) return *this = fromRaw(fill ? ~u128(0) : 0);
        // Must return before the fill below, where a zero n would shift by 128, which is
        // undefined.
        if (n == 0) return *this;
        u128 r = v >> n;
        if (fill) r |= ~u128(0) << (128 - n);
        return *this = fromRaw(r);
    }
    const int left = -n;
    return *this = fromRaw(left >= 128 ? 0 : v << left);
}

template <int W, bool S>
bool tFixedPoint128<W, S>::round(int mode, const tFixedPoint128& upper, const tFixedPoint128& lower,
                                 tFixedPoint128& value, int32_t* status) noexcept {
    const bool negative = value.isNegative();
    const uint64_t f = value.fraction();
    const uint64_t half = uint64_t(1) << 63;
    // Truncate toward zero, remembering the magnitude d that was dropped.
    u128 whole = value.raw() >> 64;  // the whole part's bits, kept as 64 bits below
    uint64_t d = f;
    // The shift above rounds down, so a negative value with a fraction is one too low. For -2.5
    // whole is -3 and becomes -2, with d one half.
    if (negative && f != 0) {
        whole += 1;
        d = uint64_t(0) - f;  // 1 - f in units of 2^-64
    }
    int64_t t = int64_t(uint64_t(whole));
    bool error = false;
    int step = 0;
    switch (mode) {
        case 1:
            // A tie moves only an odd t: -2.5 stays at -2, while -3.5 truncates to -3 and steps to
            // -4.
            if (d > half || (d == half && (t & 1) != 0)) step = negative ? -1 : 1;
            break;
        case 2:
            break;
        case 3:
            // A negative value truncated toward zero is already its ceiling; mode 4 mirrors this
            // for positive values.
            if (!negative && d != 0) step = 1;
            break;
        case 4:
            if (negative && d != 0) step = -1;
            break;
        default:
            SetStatus(status, k_BadArgument);
            error = true;
            break;
    }
    if (step != 0) {
        // Tested before the step, because a wrapped result could land inside [lower, upper] and
        // pass the range check.
        const bool wraps = S ? (step > 0 ? t == INT64_MAX : t == INT64_MIN)
                             : (step > 0 ? uint64_t(t) == ~uint64_t(0) : uint64_t(t) == 0);
        t = int64_t(uint64_t(t) + uint64_t(int64_t(step)));
        value = fromRaw(u128(uint64_t(t)) << 64);
        if (wraps) {
            SetStatus(status, k_Overflow);
            return true;
        }
    } else {
        value = fromRaw(u128(uint64_t(t)) << 64);
    }
    if (value > upper || value < lower) {
        SetStatus(status, k_Overflow);
        return true;
    }
    return error;
}

template <int W, bool S>
double tFixedPoint128<W, S>::toDouble() const noexcept {
    // The magnitude, least significant term first, one rounding per step.
    const bool negative = isNegative();
    // As an unsigned magnitude even the smallest value, -2^63, negates correctly.
    const u128 m = negative ? ~raw() + 1 : raw();
    double r = double(uint32_t(m)) * scale0;
    r = std::fma(double(uint32_t(m >> 32)), scale32, r);
    r = std::fma(double(uint32_t(m >> 64)), scale64, r);
    r = std::fma(double(uint32_t(m >> 96)), scale96, r);
    return negative ? -r : r;
}

// The member bodies are visible only here and the header declares both instantiations extern, so
// other sources link against these.
template class tFixedPoint128<64, true>;
template class tFixedPoint128<64, false>;

}  // namespace nQOSS100
