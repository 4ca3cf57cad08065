#include "qo/zor/osdep/AbsTimeToString.h"

#include <clocale>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/Locale.h"
#include "qo/zor/osdep/SystemTime.h"

namespace qo::zor::osdep {
namespace {

const char k_File[] = "qo/zor/osdep/AbsTimeToString";
// strftime output is grown up to this size; beyond it the text is empty.
constexpr size_t k_MaxOutput = 64 * 1024;

// Text that must reach strftime as literal characters.
std::string EscapePercent(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

std::string Narrow(const String& s) { return std::string(NarrowString(s).c_str()); }
String Widen(const std::string& s) { return String(NarrowString(s.c_str())); }

// The separator and digits of the fraction, ready for a strftime format.
std::string FractionText(AbsTime& t, uint32_t digits, int separatorStyle) {
    const double scale = std::pow(10.0, double(digits));
    double s = std::fma(FractionOfSecond(t), scale, 0.5);
    if (s >= scale) {
        t += AbsTime(1);
        s = 0;
    }
    std::string separator;
    if (separatorStyle == 1)
        separator = ".";
    else if (separatorStyle == 2)
        separator = ",";
    else
        separator = std::localeconv()->decimal_point;
    // The digits are formatted by a fixed format; the separator is text.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", int(digits), int(s));
    return EscapePercent(separator + buf);
}

// Inserts `text` after every %S and %#S conversion of the format.
std::string InsertAfterSeconds(const std::string& format, const std::string& text) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        out += format[i];
        if (format[i] != '%' || i + 1 >= format.size()) continue;
        size_t j = i + 1;
        if (format[j] == '%') {  // a literal percent sign
            out += format[j];
            i = j;
            continue;
        }
        if (format[j] == '#' && j + 1 < format.size()) {
            out += format[j];
            ++j;
        }
        out += format[j];
        i = j;
        if (format[j] == 'S') out += text;
    }
    return out;
}

std::string Strftime(const std::string& format, const tm& when) {
    if (format.empty()) return std::string();
    // A leading blank tells an empty result from one that did not fit.
    const std::string f = " " + format;
    for (size_t size = 512; size <= k_MaxOutput; size *= 2) {
        std::vector<char> buf(size);
        const size_t n = std::strftime(buf.data(), buf.size(), f.c_str(), &when);
        if (n > 0) return std::string(buf.data() + 1, n - 1);
    }
    return std::string();
}

}  // namespace

String& AbsTimeToString(String& out, const AbsTime& time, const WCHAR* dateFormat, const WCHAR* timeFormat,
                        uint32_t fractionDigits, int timeZone, bool timeFirst, const WCHAR* suffix,
                        int separatorStyle) {
    if (fractionDigits > 3) throw exception::InvalidArgument(k_File, 558);
    if (time == AbsTime::min) {
        out = String();
        return out;
    }
    AbsTime t = time;
    std::string date = Narrow(dateFormat ? String(dateFormat) : GetLocaleDateFormat());
    std::string clock = Narrow(timeFormat ? String(timeFormat) : GetLocaleTimeFormat());
    if (suffix && *suffix && !clock.empty()) {
        clock += ' ';
        clock += EscapePercent(Narrow(String(suffix)));
    }
    if (fractionDigits > 0 && !clock.empty())
        clock = InsertAfterSeconds(clock, FractionText(t, fractionDigits, separatorStyle));

    const std::string& first = timeFirst ? clock : date;
    const std::string& second = timeFirst ? date : clock;
    std::string format = first;
    if (!first.empty() && !second.empty()) format += " ";
    format += second;

    tm when{};
    if (timeZone == 0)
        AbsTimeToUTCDateTime(when, t, fractionDigits == 0);
    else
        AbsTimeToLocalDateTime(when, t, fractionDigits == 0);
    out = Widen(Strftime(format, when));
    return out;
}

}  // namespace qo::zor::osdep
