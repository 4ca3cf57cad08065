// Absolute time: signed 64.64 fixed-point seconds since 1904-01-01 00:00:00
// UTC, and its conversions to and from counts of a unit since an epoch.
#pragma once

#include <cstdint>

#include "qo/zor/FixedPoint128.h"

namespace qo::zor {

class AbsTime : public nQOSS100::tFixedPoint128<64, true> {
public:
    using Base = nQOSS100::tFixedPoint128<64, true>;
    using Base::Base;
    AbsTime() noexcept = default;
    constexpr AbsTime(const Base& v) noexcept : Base(v) {}

    // `min` stands for no time at all (a file that cannot be examined).
    static const AbsTime min;
    static const AbsTime max;
};

inline constexpr AbsTime AbsTime::min{0x80000000u, 0u, 0u, 0u};
inline constexpr AbsTime AbsTime::max{0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};

// Seconds from 1904-01-01 to 1970-01-01.
inline constexpr AbsTime k_1970_TO_1904_BIAS{0u, 2082844800u, 0u, 0u};

// Status codes of the conversions. A status is written only while it is not
// already negative, so the first error stays; success leaves it unchanged.
inline constexpr int32_t k_TimeStatusInvalid = -50003;   // epoch, unit or rounding mode
inline constexpr int32_t k_TimeStatusOverflow = -50175;  // out of the target range

// Epoch years accepted by the count conversions: 1, 1601, 1970.
// Unit codes; decimal units are k_UnitSecond plus the power of ten.
inline constexpr int32_t k_UnitAttosecond = 0x36CAD7B7;
inline constexpr int32_t k_UnitFemtosecond = 0x36CAD7BA;
inline constexpr int32_t k_UnitPicosecond = 0x36CAD7BD;
inline constexpr int32_t k_UnitNanosecond = 0x36CAD7C0;
inline constexpr int32_t k_Unit100Nanoseconds = 0x36CAD7C2;
inline constexpr int32_t k_UnitMicrosecond = 0x36CAD7C3;
inline constexpr int32_t k_UnitMillisecond = 0x36CAD7C6;
inline constexpr int32_t k_UnitSecond = 0x36CAD7C9;
inline constexpr int32_t k_UnitMinute = 0x36CAD7CB;
inline constexpr int32_t k_UnitHour = 0x36CAD7CD;
inline constexpr int32_t k_UnitDay = 0x36CAD7CF;

// Rounding modes.
inline constexpr int32_t k_RoundNearest = 1;  // ties to even
inline constexpr int32_t k_RoundTowardZero = 2;
inline constexpr int32_t k_RoundUp = 3;    // toward +infinity
inline constexpr int32_t k_RoundDown = 4;  // toward -infinity

// Count of `unit` since the epoch, rounded, checked against the signed 32-bit
// range (the low 32 bits are returned whatever the status says).
uint32_t ConvertTimestamp(const AbsTime& t, int epochYear, int unit, int roundMode, int32_t* status);
// The same with the signed 64-bit range.
int64_t ConvertTimestampTo64(const AbsTime& t, int epochYear, int unit, int roundMode, int32_t* status);
// The inverse: an AbsTime from a count of `unit` since the epoch.
void ConvertToTimestamp(AbsTime& out, const long long& count, int epochYear, int unit, int32_t* status);

// out = whole + fraction, each converted from double.
void AbsTimeFromSeconds(AbsTime& out, double whole, double fraction);
inline AbsTime AbsTimeFromSeconds(double whole, double fraction) {
    AbsTime t;
    AbsTimeFromSeconds(t, whole, fraction);
    return t;
}

// The fraction of the second as a double; a fraction that rounds to 1.0
// counts as none.
double FractionOfSecond(const AbsTime& t);

}  // namespace qo::zor
