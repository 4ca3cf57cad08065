// The wall clock and the conversions of absolute times to broken-down dates.
#pragma once

#include <time.h>

#include <cstdint>

#include "qo/zor/AbsTime.h"

namespace qo::zor::osdep {

// Wall-clock time (CLOCK_REALTIME) as an AbsTime.
AbsTime CurrentSystemTime();

// Seconds since 1970 to a local / UTC date and time; a failure of the C
// library throws OutOfRange. Seconds are 64-bit, so dates beyond 2038 and
// before 1970 convert correctly.
void TimeTToLocalDateTime(int64_t t, tm& out);
void TimeTToUTCDateTime(int64_t t, tm& out);

// The whole seconds of `t` (rounded to nearest when `round`, else truncated)
// as a local / UTC date and time; the UTC form sets tm_isdst to -1.
void AbsTimeToLocalDateTime(tm& out, const AbsTime& t, bool round);
void AbsTimeToUTCDateTime(tm& out, const AbsTime& t, bool round);

}  // namespace qo::zor::osdep
