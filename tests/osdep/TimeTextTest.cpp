// Wall clock, broken-down dates, time to text and the interval clock.
#include <time.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/AbsTimeToString.h"
#include "qo/zor/osdep/CallQPC.h"
#include "qo/zor/osdep/SystemTime.h"
#include "vls/vlsCoreTesting.h"

namespace {

using namespace qo::zor::osdep;
using qo::zor::AbsTime;
using qo::zor::String;

// Copies the narrowed text into a std::string before the NarrowString temporary dies at the end of
// the statement, so the result can be kept and compared.
std::string Narrow(const String& s) { return std::string(qo::zor::NarrowString(s).c_str()); }

// Fixture for the calendar tests: At() builds an instant from UTC fields and Format() turns one
// into narrow text, so a table row needs only plain values.
class TimeText : public ::testing::Test {
protected:
    void SetUp() override {
        // With the zone fixed to UTC, local conversions give the same text on every machine, which
        // is why rows with zone 0 and zone 1 can expect identical output.
        setenv("TZ", "UTC", 1);
        // The C library takes up the changed TZ here; localtime_r, for one, need not reread it by
        // itself.
        tzset();
    }
    // 2016-03-07 14:05:09 UTC plus a fraction.
    static AbsTime At(int year, int mon, int day, int h, int m, int s, double fraction = 0) {
        tm t{};
        // tm counts years from 1900 and months from 0, so March 2016 is stored as tm_year 116 and
        // tm_mon 2.
        t.tm_year = year - 1900;
        t.tm_mon = mon - 1;
        t.tm_mday = day;
        t.tm_hour = h;
        t.tm_min = m;
        t.tm_sec = s;
        // timegm reads the fields as UTC whatever TZ says, and gives negative seconds for dates
        // before 1970.
        AbsTime r(static_cast<long long>(timegm(&t)));
        // Moves the Unix seconds onto the epoch AbsTime counts from; without it every expected
        // date would be off by the bias.
        r += qo::zor::k_1970_TO_1904_BIAS;
        r += AbsTime(fraction);
        return r;
    }
    static std::string Format(const AbsTime& t, const char16_t* date, const char16_t* time, uint32_t digits = 0,
                              int zone = 1, bool timeFirst = false, const char16_t* suffix = nullptr,
                              int style = 1) {
        // Starts with text in it, so the rows that expect an empty result also prove that old
        // content is replaced.
        String out(u"junk");
        AbsTimeToString(out, t, date, time, digits, zone, timeFirst, suffix, style);
        return Narrow(out);
    }
};

// Each row varies one rule of the formatter. A blank joins date and time only when both are
// present: "%Y" with "%H" and time first gives "14 2016", while a date alone gets no trailing
// blank.
TEST_F(TimeText, FormatsTable) {
    const AbsTime t = At(2016, 3, 7, 14, 5, 9);
    struct Case {
        const char* what;
        AbsTime time;
        const char16_t *date, *clock;
        // Number of fraction digits put after the seconds. The time is rounded to that many digits
        // before it is split into fields, so 9.9996 s with 3 digits prints as 10.000, and 9.6 s
        // with 0 digits as 10.
        uint32_t digits;
        int zone;
        bool timeFirst;
        // Follows the time after a blank and is not expanded as a format; it is dropped when the
        // time part is empty.
        const char16_t* suffix;
        // Chooses the decimal separator: 1 gives a point, 2 a comma, 0 the one of the current
        // locale.
        int style;
        const char* expected;
    } cases[] = {
        {"stamp", t, u"[%m/%d/%Y", u"%H:%M:%S]", 0, 1, false, nullptr, 1, "[03/07/2016 14:05:09]"},
        {"utc", t, u"[%m/%d/%Y", u"%H:%M:%S]", 0, 0, false, nullptr, 1, "[03/07/2016 14:05:09]"},
        {"date only, no blank", t, u"_%m%d%Y", u"", 0, 1, false, nullptr, 1, "_03072016"},
        {"time first", t, u"%Y", u"%H", 0, 1, true, nullptr, 1, "14 2016"},
        {"suffix is literal text", t, u"", u"%H", 0, 1, false, u"UTC%d", 1, "14 UTC%d"},
        {"suffix needs a time part", t, u"%Y", u"", 0, 1, false, u"X", 1, "2016"},
        {"three digits", At(2016, 3, 7, 14, 5, 9, 0.25), u"", u"%H:%M:%S", 3, 1, false, nullptr, 1,
         "14:05:09.250"},
        {"carry into the seconds", At(2016, 3, 7, 14, 5, 9, 0.9996), u"", u"%H:%M:%S", 3, 1, false, nullptr, 1,
         "14:05:10.000"},
        {"comma, two digits", At(2016, 3, 7, 14, 5, 9, 0.25), u"", u"%H:%M:%S", 2, 1, false, nullptr, 2,
         "14:05:09,25"},
        {"locale decimal point", At(2016, 3, 7, 14, 5, 9, 0.5), u"", u"%S", 1, 1, false, nullptr, 0, "09.5"},
        {"%#S gets it too", At(2016, 3, 7, 14, 5, 9, 0.5), u"", u"%#S", 1, 1, false, nullptr, 1, "09.5"},
        {"no seconds, no fraction", At(2016, 3, 7, 14, 5, 9, 0.5), u"", u"%M", 1, 1, false, nullptr, 1, "05"},
        {"literal percent-S", At(2016, 3, 7, 14, 5, 9, 0.5), u"", u"%%S", 1, 1, false, nullptr, 1, "%S"},
        {"whole seconds round to nearest", At(2016, 3, 7, 14, 5, 9, 0.6), u"", u"%S", 0, 1, false, nullptr, 1, "10"},
        {"past 2038", At(2040, 1, 2, 3, 4, 5), u"%Y-%m-%d", u"%H:%M:%S", 0, 1, false, nullptr, 1,
         "2040-01-02 03:04:05"},
        {"before 1970", At(1969, 12, 31, 23, 59, 59), u"%Y-%m-%d", u"%H:%M:%S", 0, 0, false, nullptr, 1,
         "1969-12-31 23:59:59"},
        {"no time at all", AbsTime::min, u"%Y", u"%H", 0, 1, false, nullptr, 1, ""},
        {"empty formats", t, u"", u"", 0, 1, false, nullptr, 1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Format(c.time, c.date, c.clock, c.digits, c.zone, c.timeFirst, c.suffix, c.style), c.expected)
            << c.what;
}

TEST_F(TimeText, DefaultFormatsAndLongOutput) {
    const AbsTime t = At(2016, 3, 7, 14, 5, 9);
    EXPECT_FALSE(Format(t, nullptr, nullptr).empty());  // the locale's %x and %X
    // Output beyond the first 512-byte buffer is formatted whole.
    std::u16string longFormat;
    // 300 years of four digits make 1200 characters, well past the first buffer.
    for (int i = 0; i < 300; ++i) longFormat += u"%Y";
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "2016";
    EXPECT_EQ(Format(t, longFormat.c_str(), u""), expected);
}

TEST_F(TimeText, MoreThanThreeDigitsIsRefused) {
    String out;
    // Caught by hand because EXPECT_THROW could not check the line and file the exception carries.
    try {
        AbsTimeToString(out, At(2016, 3, 7, 14, 5, 9), u"", u"%S", 4, 1, false, nullptr, 1);
        FAIL();
    } catch (const qo::zor::exception::InvalidArgument& e) {
        EXPECT_EQ(e.getLine(), 558);
        EXPECT_STREQ(e.getFile(), "qo/zor/osdep/AbsTimeToString");
    }
}

TEST_F(TimeText, BrokenDownDates) {
    tm out{};
    // The last argument selects rounding: 9.5 s becomes 10 with true and is cut to 9 with false.
    AbsTimeToUTCDateTime(out, At(2016, 3, 7, 14, 5, 9, 0.5), true);
    EXPECT_EQ(out.tm_sec, 10);
    // In a tm, -1 means that daylight saving is not known.
    EXPECT_EQ(out.tm_isdst, -1);
    AbsTimeToLocalDateTime(out, At(2016, 3, 7, 14, 5, 9, 0.5), false);
    EXPECT_EQ(out.tm_sec, 9);
    EXPECT_EQ(out.tm_year, 116);
    // A year beyond what tm can hold.
    EXPECT_THROW(TimeTToUTCDateTime(INT64_MAX, out), qo::zor::exception::OutOfRange);
    // INT64_MAX seconds is roughly 292 billion years, more than the int in tm_year can hold; the
    // local variant must refuse it too.
    try {
        TimeTToLocalDateTime(INT64_MAX, out);
        FAIL();
    } catch (const qo::zor::exception::OutOfRange& e) {
        EXPECT_EQ(e.getLine(), 104);
    }
}

TEST_F(TimeText, WallClock) {
    // Bracketed by the C library's clock, so a pause between the calls
    // cannot fail it; time() may read a coarse clock a tick behind.
    const int64_t before = static_cast<int64_t>(time(nullptr));
    const AbsTime now = CurrentSystemTime();
    const int64_t after = static_cast<int64_t>(time(nullptr));
    const int64_t unix = qo::zor::ConvertTimestampTo64(now, 1970, qo::zor::k_UnitSecond, 2, nullptr);
    EXPECT_LE(before, unix);
    // The extra second covers a coarse time() that still reports the old second when the precise
    // clock has just entered the next.
    EXPECT_LE(unix, after + 1);
    EXPECT_LT(qo::zor::FractionOfSecond(now), 1.0);
}

TEST(CallQPC, UnitsFromTicks) {
    struct Case {
        uint64_t ticks;
        // Length of one result unit in nanoseconds: 1500000000 ticks at 1000000000 per second are
        // 1.5 s, or 1500 units of 1000000 ns. Remainders are cut, so 2.999999999 s gives 2 whole
        // seconds.
        uint32_t unit;
        // Ticks per second. A zero here or in unit yields 0 instead of a division by zero.
        uint64_t frequency;
        uint64_t expected;
    } cases[] = {
        {33333333, CallQPC::k_MICRO, 33333333, 1000000},
        {1000000000, 1, 1000000000, 1000000000},
        {1500000000, 1000000, 1000000000, 1500},
        {2999999999, 1000000000, 1000000000, 2},
        {7, 100, 1000000000, 0},
        {UINT64_MAX, 1, 1000000000, UINT64_MAX},  // the 96-bit product keeps every bit
        {5, 0, 1000, 0},
        {5, 1, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CallQPC::ToUnits(c.ticks, c.unit, c.frequency), c.expected) << c.ticks << " " << c.unit;
    // Bits above 64 of the quotient are dropped.
    EXPECT_EQ(CallQPC::ToUnits(UINT64_MAX, 1, 1), UINT64_MAX * 1000000000ull);
}

TEST(CallQPC, ReadsTheCoreCounter) {
    // As many ticks as the frequency is exactly one second, hence 1000000 microseconds below.
    vlscore_test::SetTimestamp(33333333, 33333333);
    CallQPC qpc;
    EXPECT_EQ(qpc.frequency(), 33333333u);
    EXPECT_EQ(qpc.now(CallQPC::k_MICRO), 1000000u);
    // Ends the fixed reading before the second object is built, so that one runs on the real
    // counter.
    vlscore_test::ClearTimestamp();
    CallQPC real;
    const uint64_t a = real.now(1);
    const uint64_t b = real.now(1);
    // Equal readings are allowed, since two calls can fall within one tick.
    EXPECT_LE(a, b);
}

}  // namespace
