/*
 * Converts between fixed-point seconds since 1904 and integer counts of a unit since another
 * epoch. Outward, ToUnits shifts the epoch, then scales to the unit, and the callers round and
 * narrow; inward, the order is reversed. Problems are reported through the status while the
 * arithmetic carries on, so a result is produced even after an error.
 */
#include "qo/zor/AbsTime.h"

#include <algorithm>
#include <cmath>

namespace qo::zor {
namespace {

using Fixed = nQOSS100::tFixedPoint128<64, true>;

// A null status is accepted and simply drops the code.
void SetStatus(int32_t* status, int32_t code) {
    if (status && *status >= 0) *status = code;
}

// Seconds to add to an AbsTime to count from the epoch; false for an
// unknown epoch.
bool EpochOffset(int epochYear, long long& offset) {
    switch (epochYear) {
        case 1: offset = 60052752000LL; return true;
        case 1601: offset = 9561628800LL; return true;
        case 1970: offset = -2082844800LL; return true;
        default: return false;
    }
}

// Units per second of the decimal sub-second units (0 when not one).
long long SubSecondFactor(int unit) {
    switch (unit) {
        case k_UnitAttosecond: return 1000000000000000000LL;
        case k_UnitFemtosecond: return 1000000000000000LL;
        case k_UnitPicosecond: return 1000000000000LL;
        case k_UnitNanosecond: return 1000000000LL;
        case k_Unit100Nanoseconds: return 10000000LL;
        case k_UnitMicrosecond: return 1000000LL;
        case k_UnitMillisecond: return 1000LL;
        default: return 0;
    }
}

// Seconds per unit of minute, hour and day (0 when not one).
long long SuperSecondFactor(int unit) {
    switch (unit) {
        case k_UnitMinute: return 60;
        case k_UnitHour: return 3600;
        case k_UnitDay: return 86400;
        default: return 0;
    }
}

// x += offset, with the overflow test of signed addition.
void AddChecked(Fixed& x, const Fixed& offset, int32_t* status) {
    // The signs are read before the sum replaces x. Only operands of equal sign can overflow, and
    // the sum then shows the opposite sign.
    const bool xn = x.isNegative(), on = offset.isNegative();
    x += offset;
    if (xn == on && x.isNegative() != xn) SetStatus(status, k_TimeStatusOverflow);
}

// The factors passed are positive, so a changed sign can only come from overflow.
void MultiplyChecked(Fixed& x, long long factor, int32_t* status) {
    const bool before = x.isNegative();
    x *= Fixed(factor);
    if (x.isNegative() != before) SetStatus(status, k_TimeStatusOverflow);
}

Fixed ToUnits(const AbsTime& t, int epochYear, int unit, int32_t* status) {
    Fixed x = t;
    long long offset = 0;
    // The offset is in seconds, so it has to be added before x is scaled to the unit.
    if (EpochOffset(epochYear, offset))
        AddChecked(x, Fixed(offset), status);
    else
        SetStatus(status, k_TimeStatusInvalid);
    // Each lookup answers 0 for units that are not its own, so the chain falls through; seconds
    // need no scaling.
    if (long long f = SubSecondFactor(unit))
        MultiplyChecked(x, f, status);
    else if (long long d = SuperSecondFactor(unit))
        x /= Fixed(d);
    else if (unit != k_UnitSecond)
        SetStatus(status, k_TimeStatusInvalid);
    return x;
}

}  // namespace

uint32_t ConvertTimestamp(const AbsTime& t, int epochYear, int unit, int roundMode, int32_t* status) {
    Fixed x = ToUnits(t, epochYear, unit, status);
    Fixed::round(roundMode, Fixed(2147483647), Fixed(-2147483647 - 1), x, status);
    // A negative count comes back as its 32-bit pattern: one second before 1970 is -1, returned as
    // 0xFFFFFFFF.
    return uint32_t(x.whole());
}

int64_t ConvertTimestampTo64(const AbsTime& t, int epochYear, int unit, int roundMode, int32_t* status) {
    Fixed x = ToUnits(t, epochYear, unit, status);
    Fixed::round(roundMode, Fixed(INT64_MAX), Fixed(INT64_MIN), x, status);
    return x.whole();
}

void ConvertToTimestamp(AbsTime& out, const long long& count, int epochYear, int unit, int32_t* status) {
    Fixed x(count);
    // Scales to seconds first, because the epoch offset is in seconds: 2 minutes since 1970 become
    // 120, then 2082844920 since 1904.
    if (long long f = SubSecondFactor(unit))
        x /= Fixed(f);
    else if (long long m = SuperSecondFactor(unit))
        MultiplyChecked(x, m, status);
    else if (unit != k_UnitSecond)
        SetStatus(status, k_TimeStatusInvalid);
    long long offset = 0;
    if (EpochOffset(epochYear, offset))
        AddChecked(x, Fixed(-offset), status);
    else
        SetStatus(status, k_TimeStatusInvalid);
    out = x;
}

// Keeping the parts separate saves precision: a double near 3,000,000,000 has only 21 bits left
// for the fraction.
void AbsTimeFromSeconds(AbsTime& out, double whole, double fraction) { out = Fixed(whole, fraction); }

double FractionOfSecond(const AbsTime& t) {
    // Masks off the upper 64 bits, the whole seconds. For a time before 1904 the rest counts up
    // from the next lower second, so -0.25 gives 0.75.
    const Fixed frac = t & Fixed(0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu);
    const double f = frac.toDouble();
    const double epsilon = 2.220446049250313e-16;
    // A fraction such as 1 - 2^-64 rounds to 1.0 as a double; answering 0.0 keeps the result below
    // 1.
    if (std::fabs(f - 1.0) <= epsilon * std::max(1.0, std::fabs(f))) return 0.0;
    return f;
}

}  // namespace qo::zor
