// The 64.64 fixed-point arithmetic and the time conversions, bit for bit.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qo/zor/AbsTime.h"

namespace {

using Fixed = nQOSS100::tFixedPoint128<64, true>;
using qo::zor::AbsTime;

// Checks a signed 128-bit number with 64 whole and 64 fraction bits, and the timestamp conversions
// built on it. Words lists the expected 32-bit words from highest to lowest: w0 and w1 are the
// whole part in two's complement, w2 and w3 the fraction, which is added to the whole part even
// for negative values. HasWords compares all four, so results are tested to the last bit rather
// than through a rounded double. The conversion tests treat AbsTime as seconds since 1904 and
// follow a status that keeps the first error it was given.
struct Words {
    uint32_t w0, w1, w2, w3;
};

::testing::AssertionResult HasWords(const Fixed& v, Words e) {
    if (v.word(0) == e.w0 && v.word(1) == e.w1 && v.word(2) == e.w2 && v.word(3) == e.w3)
        return ::testing::AssertionSuccess();
    // Returning an AssertionResult rather than a bool puts the actual words into the failure
    // message, in hex like the tables.
    return ::testing::AssertionFailure() << std::hex << "got " << v.word(0) << "," << v.word(1) << ","
                                         << v.word(2) << "," << v.word(3);
}

// The smallest step, 2^-64, used to provoke carries, wrapping and rounding.
const Fixed k_Ulp(0u, 0u, 0u, 1u);

TEST(FixedPoint, LayoutOfNegativeValues) {
    // -1.25 is whole part -2 and fraction 0.75.
    Fixed v(-1.25);
    EXPECT_TRUE(HasWords(v, {0xFFFFFFFF, 0xFFFFFFFE, 0xC0000000, 0}));
    EXPECT_EQ(v.whole(), -2);
    EXPECT_TRUE(v.isNegative());
    EXPECT_TRUE(HasWords(Fixed(-1), {0xFFFFFFFF, 0xFFFFFFFF, 0, 0}));
    EXPECT_TRUE(HasWords(Fixed(7u), {0, 7, 0, 0}));
    EXPECT_TRUE(HasWords(Fixed(-5LL), {0xFFFFFFFF, 0xFFFFFFFB, 0, 0}));
    // Only the low 32 bits of the whole part survive: 0x123456789 loses its leading 1.
    EXPECT_EQ(Fixed(0x123456789LL).toInt32(), 0x23456789);
}

TEST(FixedPoint, AdditionCarriesAndWraps) {
    // The fraction is all ones, so one more step must carry through w3 and w2 into the whole part.
    // The subtraction then borrows the same way back.
    Fixed a(0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu);
    a += k_Ulp;
    EXPECT_TRUE(HasWords(a, {0, 1, 0, 0}));
    a -= k_Ulp;
    EXPECT_TRUE(HasWords(a, {0, 0, 0xFFFFFFFF, 0xFFFFFFFF}));
    Fixed m = AbsTime::max;
    // Overflow in an addition wraps from the largest to the smallest value without any report.
    m += k_Ulp;
    EXPECT_EQ(m, AbsTime::min);
    EXPECT_EQ(1 - Fixed(0.25), Fixed(0.75));
    EXPECT_EQ(-Fixed(2), Fixed(-2));
    Fixed n(3);
    n.negate();
    EXPECT_EQ(n, -3L);
    EXPECT_TRUE(HasWords(~Fixed(0), {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
    EXPECT_TRUE(HasWords(Fixed(0x0F0F0F0Fu, 1, 2, 3) & Fixed(0xFFFF0000u, 3, 3, 1), {0x0F0F0000, 1, 2, 1}));
}

TEST(FixedPoint, Comparisons) {
    EXPECT_LT(Fixed(-1), Fixed(0));
    // Both have whole part -2, with fractions 0.5 and 0.75, so the fraction decides and must
    // compare as unsigned.
    EXPECT_LT(Fixed(-1.5), Fixed(-1.25));
    EXPECT_LT(Fixed(1.25), Fixed(1.5));
    EXPECT_LT(AbsTime::min, AbsTime::max);
    EXPECT_LE(Fixed(2), Fixed(2));
    EXPECT_GT(Fixed(0u, 0u, 0u, 1u), Fixed(0));
    EXPECT_TRUE(Fixed(5) == 5L);
    EXPECT_TRUE(Fixed(5) != 6UL);
    EXPECT_TRUE(Fixed(3).isOdd());
    EXPECT_FALSE(Fixed(2).isOdd());
    EXPECT_TRUE(Fixed(0).isZero());
    // The unsigned twin reads the top bit as magnitude.
    using UFixed = nQOSS100::tFixedPoint128<64, false>;
    EXPECT_LT(UFixed(1u), UFixed(0x80000000u, 0u, 0u, 0u));
    EXPECT_FALSE(UFixed(0x80000000u, 0u, 0u, 0u).isNegative());
}

TEST(FixedPoint, Multiplication) {
    // The product is cut back to the 128-bit layout at both ends. Below, the last bit is rounded:
    // 2^-64 * 0.5 is half a step and becomes a whole one. Above, bits beyond the whole part
    // vanish: 2^40 * 2^40 = 2^80 leaves zero.
    struct Case {
        Fixed a, b;
        Words expected;
    } cases[] = {
        {Fixed(1.5), Fixed(-2), {0xFFFFFFFF, 0xFFFFFFFD, 0, 0}},          // -3
        {k_Ulp, Fixed(0.5), {0, 0, 0, 1}},                                // half rounds up
        {Fixed(0x10000000000LL), Fixed(0x10000000000LL), {0, 0, 0, 0}},  // 2^80 dropped
        {Fixed(-0.5), Fixed(-0.5), {0, 0, 0x40000000, 0}},
        {Fixed(3), Fixed(0.25), {0, 0, 0xC0000000, 0}},
        {Fixed(0), Fixed(-7), {0, 0, 0, 0}},
        {Fixed(1u, 0u, 0u, 0u), Fixed(2), {2, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Fixed r = c.a;
        r *= c.b;
        EXPECT_TRUE(HasWords(r, c.expected)) << c.a.toDouble() << " * " << c.b.toDouble();
    }
}

TEST(FixedPoint, Division) {
    // Quotients are truncated toward zero, unlike products: 2^-64 / 2 gives 0. For -1 / 3 the
    // magnitude 0.5555... is cut first and then negated, which is why its last word ends in B and
    // not in A.
    struct Case {
        Fixed a, b;
        Words expected;
    } cases[] = {
        {Fixed(1), Fixed(3), {0, 0, 0x55555555, 0x55555555}},
        {Fixed(-7), Fixed(2), {0xFFFFFFFF, 0xFFFFFFFC, 0x80000000, 0}},  // -3.5
        {Fixed(7), Fixed(-2), {0xFFFFFFFF, 0xFFFFFFFC, 0x80000000, 0}},
        {Fixed(-1), Fixed(3), {0xFFFFFFFF, 0xFFFFFFFF, 0xAAAAAAAA, 0xAAAAAAAB}},  // toward zero
        {Fixed(0), Fixed(5), {0, 0, 0, 0}},
        {Fixed(1), Fixed(0.5), {0, 2, 0, 0}},
        {Fixed(86400LL * 3 + 43200), Fixed(86400), {0, 3, 0x80000000, 0}},
        {k_Ulp, Fixed(2), {0, 0, 0, 0}},
        {Fixed(1), Fixed(0), {0, 0, 0, 0}},  // undefined by contract; no hang
    };
    for (const auto& c : cases) {
        Fixed r = c.a;
        r /= c.b;
        EXPECT_TRUE(HasWords(r, c.expected)) << c.a.toDouble() << " / " << c.b.toDouble();
    }
    // Starts at a nonzero value so that the zero expected below proves that divide has written it.
    Fixed rem(99);
    Fixed q = Fixed(7);
    q.divide(Fixed(-2), &rem);
    EXPECT_EQ(q, Fixed(-3.5));
    EXPECT_TRUE(rem.isZero());
    q = Fixed(-7);
    // The quotient carries 64 fraction bits, so the remainder is what is left beyond those and not
    // the -1 of an integer division. It takes the sign of the dividend.
    q.divide(Fixed(3), &rem);
    EXPECT_EQ(q.whole(), -3);  // -2.333.. as whole -3 + fraction
    EXPECT_TRUE(rem.isNegative());
    EXPECT_LT(rem, Fixed(0));
    EXPECT_GT(rem, Fixed(-0.0001));
}

TEST(FixedPoint, Shifts) {
    Fixed v(1);
    // shift moves left and shiftBits right: 1 becomes 8, and 8 / 16 becomes 0.5. The flag of
    // shiftBits selects what enters at the top, copies of the sign bit or zeros.
    v.shift(3, false);
    EXPECT_EQ(v, 8L);
    v.shiftBits(4, false);
    EXPECT_EQ(v, Fixed(0.5));
    Fixed n(-1);
    n.shiftBits(64, true);
    EXPECT_TRUE(HasWords(n, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
    n = Fixed(-1);
    n.shiftBits(64, false);
    EXPECT_TRUE(HasWords(n, {0, 0, 0xFFFFFFFF, 0xFFFFFFFF}));
    n = Fixed(-1);
    // A count beyond the width of 128 bits must leave nothing but sign bits. A plain machine shift
    // by that much would be undefined in C++.
    n.shiftBits(200, true);
    EXPECT_TRUE(HasWords(n, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
    n = Fixed(-1);
    n.shift(128, true);
    EXPECT_TRUE(n.isZero());
    // An integer moved into the whole part.
    Fixed i(0u, 0u, 0u, 42u);
    // Moving up by 64 bits takes the lowest word into the lowest word of the whole part.
    i.shift(64, false);
    EXPECT_EQ(i, 42L);
}

TEST(FixedPoint, Rounding) {
    // The rows show the modes: 1 rounds to nearest with halves to even (2.5 to 2, 3.5 to 4), 2
    // toward zero, 3 upward and 4 downward, so -2.5 gives -2 in mode 3 but -3 in mode 4.
    struct Case {
        double value;
        int mode;
        int64_t expected;
    } cases[] = {
        {2.5, 1, 2},   {3.5, 1, 4},   {-2.5, 1, -2}, {-3.5, 1, -4}, {-0.5, 1, 0},  {2.75, 1, 3},
        {-2.75, 1, -3}, {2.25, 1, 2}, {-2.5, 2, -2}, {2.9, 2, 2},   {-2.5, 3, -2}, {2.1, 3, 3},
        {-2.5, 4, -3}, {2.9, 4, 2},   {3.0, 3, 3},   {-3.0, 4, -3},
    };
    for (const auto& c : cases) {
        Fixed v(c.value);
        int32_t status = 0;
        // The arguments are mode, upper limit, lower limit, value and status. The value is rounded
        // in place, and false means there was nothing to report.
        EXPECT_FALSE(Fixed::round(c.mode, Fixed(INT64_MAX), Fixed(INT64_MIN), v, &status))
            << c.value << " mode " << c.mode;
        EXPECT_EQ(v, Fixed(static_cast<long long>(c.expected))) << c.value << " mode " << c.mode;
        EXPECT_EQ(status, 0);
    }
    // A bad mode truncates and reports -50003; the first error stays.
    Fixed v(2.5);
    int32_t status = 0;
    EXPECT_TRUE(Fixed::round(9, Fixed(100), Fixed(-100), v, &status));
    EXPECT_EQ(v, 2L);
    EXPECT_EQ(status, -50003);
    v = Fixed(500);
    // 500 is above the limit of 100, which is reported by the return value, but the status still
    // holds the earlier -50003.
    EXPECT_TRUE(Fixed::round(1, Fixed(100), Fixed(-100), v, &status));
    EXPECT_EQ(status, -50003);
    EXPECT_EQ(v, 500L);  // not clamped
    // Cleared so that the range error can show its own code.
    status = 0;
    EXPECT_TRUE(Fixed::round(1, Fixed(100), Fixed(-100), v, &status));
    EXPECT_EQ(status, -50175);
    // Stepping past the largest whole part wraps and is reported.
    Fixed top = AbsTime::max;
    status = 0;
    EXPECT_TRUE(Fixed::round(3, AbsTime::max, AbsTime::min, top, &status));
    EXPECT_EQ(status, -50175);
    EXPECT_TRUE(Fixed::round(9, Fixed(1), Fixed(0), top, nullptr));  // null status is fine
}

TEST(FixedPoint, FromDouble) {
    // Finer bits than 2^-64 are cut off. What is too large saturates: the infinities become the
    // largest and smallest value, and a NaN goes to one or the other by its sign bit.
    struct Case {
        double value;
        Words expected;
    } cases[] = {
        {0.5, {0, 0, 0x80000000, 0}},
        {-0.5, {0xFFFFFFFF, 0xFFFFFFFF, 0x80000000, 0}},
        {0.0, {0, 0, 0, 0}},
        {-0.0, {0, 0, 0, 0}},
        {1.0, {0, 1, 0, 0}},
        {4294967296.0, {1, 0, 0, 0}},
        {0x1p-64, {0, 0, 0, 1}},
        {0x1p-65, {0, 0, 0, 0}},  // truncated
        {std::numeric_limits<double>::denorm_min(), {0, 0, 0, 0}},
        {std::numeric_limits<double>::infinity(), {0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
        {-std::numeric_limits<double>::infinity(), {0x80000000, 0, 0, 0}},
        {-std::numeric_limits<double>::quiet_NaN(), {0x80000000, 0, 0, 0}},
        {std::numeric_limits<double>::quiet_NaN(), {0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
    };
    for (const auto& c : cases) EXPECT_TRUE(HasWords(Fixed(c.value), c.expected)) << c.value;
    EXPECT_EQ(Fixed(3.0, 0.25), Fixed(3.25));
}

TEST(FixedPoint, ToDouble) {
    const double values[] = {0.0, 0.5, -0.5, 1.25, -1.25, 123456789.125, -4294967296.75, 0x1p-64};
    // These values need no more than the 53 significant bits of a double, so they must come back
    // exactly.
    for (double d : values) EXPECT_EQ(Fixed(d).toDouble(), d);
    EXPECT_EQ(AbsTime::min.toDouble(), -0x1p63);
    // The largest value has 127 one bits, too many for a double, and rounds up to 2^63.
    EXPECT_EQ(AbsTime::max.toDouble(), 0x1p63);
    // A fraction of all ones would round to 1.0 as a double. The result is 0.0 instead, which
    // keeps it below one.
    EXPECT_EQ(qo::zor::FractionOfSecond(AbsTime(0u, 5u, 0xFFFFFFFFu, 0xFFFFFFFFu)), 0.0);
    EXPECT_EQ(qo::zor::FractionOfSecond(AbsTime(12.25)), 0.25);
    // -0.75 is stored as whole part -1 plus 0.25, and that stored fraction is what comes back.
    EXPECT_EQ(qo::zor::FractionOfSecond(AbsTime(-0.75)), 0.25);
}

// Seconds of 1970-01-01 since 1904.
const AbsTime k_1970 = qo::zor::k_1970_TO_1904_BIAS;

TEST(TimeConversion, EpochAndUnitTable) {
    using namespace qo::zor;
    // Each row goes from a time to a count of units since the epoch. The last one wraps: 10 s are
    // 10^19 attoseconds, and 10^19 - 2^64 = -8446744073709551616. An unknown epoch, unit or mode
    // gives -50003 but still yields a count.
    struct Case {
        AbsTime t;
        int epoch, unit, mode;
        int64_t expected;
        int32_t status;
    } cases[] = {
        {k_1970, 1970, k_UnitSecond, 1, 0, 0},
        {k_1970, 1970, k_UnitSecond, 2, 0, 0},
        {k_1970, 1970, k_UnitSecond, 3, 0, 0},
        {k_1970, 1970, k_UnitSecond, 4, 0, 0},
        {k_1970, 1601, k_Unit100Nanoseconds, 1, 116444736000000000LL, 0},
        {k_1970, 1, k_UnitSecond, 1, 2082844800LL + 60052752000LL, 0},
        {k_1970, 1970, k_UnitMillisecond, 1, 0, 0},
        {k_1970 + AbsTime(1.5), 1970, k_UnitMillisecond, 1, 1500, 0},
        {k_1970 + AbsTime(90.0), 1970, k_UnitMinute, 1, 2, 0},    // 1.5 -> even 2
        {k_1970 + AbsTime(150.0), 1970, k_UnitMinute, 1, 2, 0},   // 2.5 -> even 2
        {k_1970 + AbsTime(7200.0), 1970, k_UnitHour, 2, 2, 0},
        {k_1970 + AbsTime(86400.0 * 3), 1970, k_UnitDay, 2, 3, 0},
        {k_1970 + AbsTime(1e-9), 1970, k_UnitNanosecond, 1, 1, 0},
        {k_1970 - AbsTime(1.0), 1970, k_UnitSecond, 1, -1, 0},
        // Unknown epoch: counted from 1904, reported.
        {k_1970, 2000, k_UnitSecond, 1, 2082844800LL, -50003},
        // Unknown unit inside the code range: seconds, reported.
        {k_1970 + AbsTime(5), 1970, 0x36CAD7C1, 1, 5, -50003},
        {k_1970, 1970, k_UnitSecond, 0, 0, -50003},
        // Attoseconds of 10 s since 1970 overflow the 64-bit range.
        {k_1970 + AbsTime(10), 1970, k_UnitAttosecond, 1, -8446744073709551616LL, -50175},
    };
    for (const auto& c : cases) {
        // Must be fresh for each row, since a negative status from an earlier one would be kept.
        int32_t status = 0;
        EXPECT_EQ(ConvertTimestampTo64(c.t, c.epoch, c.unit, c.mode, &status), c.expected)
            << c.epoch << " " << std::hex << c.unit;
        EXPECT_EQ(status, c.status) << c.epoch << " " << std::hex << c.unit;
    }
}

TEST(TimeConversion, ThirtyTwoBitRange) {
    using namespace qo::zor;
    int32_t status = 0;
    // 2^31 seconds is one more than a signed 32-bit count can hold. The low 32 bits are returned
    // all the same, with -50175 as status.
    const AbsTime t = k_1970 + AbsTime(2147483648LL);
    EXPECT_EQ(ConvertTimestamp(t, 1970, k_UnitSecond, 1, &status), 0x80000000u);
    EXPECT_EQ(status, -50175);
    status = 0;
    EXPECT_EQ(ConvertTimestamp(k_1970 + AbsTime(2147483647LL), 1970, k_UnitSecond, 1, &status),
              0x7FFFFFFFu);
    EXPECT_EQ(status, 0);
    // A status already negative is kept.
    status = -1;
    ConvertTimestamp(t, 1970, k_UnitSecond, 1, &status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(ConvertTimestamp(t, 1970, k_UnitSecond, 1, nullptr), 0x80000000u);
}

TEST(TimeConversion, ToTimestampInverts) {
    using namespace qo::zor;
    // The reverse direction: 1500 ms are 1.5 s after 1970. An unknown epoch counts from 1904, so 5
    // stays 5, and an unknown unit counts as seconds. INT64_MAX days cannot be expressed in
    // seconds within 64 bits.
    struct Case {
        long long count;
        int epoch, unit;
        AbsTime expected;
        int32_t status;
    } cases[] = {
        {0, 1970, k_UnitSecond, k_1970, 0},
        {116444736000000000LL, 1601, k_Unit100Nanoseconds, k_1970, 0},
        {1500, 1970, k_UnitMillisecond, k_1970 + AbsTime(1.5), 0},
        {2, 1970, k_UnitHour, k_1970 + AbsTime(7200), 0},
        {60052752000LL, 1, k_UnitSecond, AbsTime(0), 0},
        {5, 2000, k_UnitSecond, AbsTime(5), -50003},
        {5, 1970, 0x36CAD7C1, k_1970 + AbsTime(5), -50003},
        {INT64_MAX, 1970, k_UnitDay, AbsTime(0), -50175},
    };
    for (const auto& c : cases) {
        AbsTime out;
        int32_t status = 0;
        ConvertToTimestamp(out, c.count, c.epoch, c.unit, &status);
        EXPECT_EQ(status, c.status) << c.count;
        // After an overflow only the status is promised here; the time itself is not compared.
        if (c.status != -50175) {
            EXPECT_EQ(out, c.expected) << c.count;
        }
    }
    AbsTime t = AbsTimeFromSeconds(3.0, 0.5);
    EXPECT_EQ(t, AbsTime(3.5));
}

}  // namespace
