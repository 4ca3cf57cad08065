/*
 * Reads the wall clock into an AbsTime and breaks absolute times down into calendar fields. The
 * AbsTime conversions first reduce the value to whole seconds since 1970, then pass it to the
 * matching time_t function.
 */
#include "qo/zor/osdep/SystemTime.h"

#include "qo/zor/Exception.h"

namespace qo::zor::osdep {
namespace {

const char k_File[] = "qo/zor/osdep/AbsTimeToString";

int64_t SecondsSince1970(const AbsTime& t, bool round) {
    return ConvertTimestampTo64(t, 1970, k_UnitSecond, round ? k_RoundNearest : k_RoundTowardZero,
                                nullptr);
}

}  // namespace

AbsTime CurrentSystemTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    AbsTime t(static_cast<long long>(ts.tv_sec));
    t += AbsTime(double(ts.tv_nsec) / 1e9);
    // The clock counts from 1970, so the bias is added to move the sum to the epoch AbsTime uses.
    t += k_1970_TO_1904_BIAS;
    return t;
}

void TimeTToLocalDateTime(int64_t t, tm& out) {
    const time_t v = static_cast<time_t>(t);
    if (!localtime_r(&v, &out)) throw exception::OutOfRange(k_File, 104);
}

void TimeTToUTCDateTime(int64_t t, tm& out) {
    const time_t v = static_cast<time_t>(t);
    if (!gmtime_r(&v, &out)) throw exception::OutOfRange(k_File, 143);
}

void AbsTimeToLocalDateTime(tm& out, const AbsTime& t, bool round) {
    TimeTToLocalDateTime(SecondsSince1970(t, round), out);
}

void AbsTimeToUTCDateTime(tm& out, const AbsTime& t, bool round) {
    TimeTToUTCDateTime(SecondsSince1970(t, round), out);
    // Set after the conversion, because gmtime_r itself stores 0 in this field.
    out.tm_isdst = -1;
}

}  // namespace qo::zor::osdep
