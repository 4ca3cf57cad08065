// Absolute time to text through strftime.
#pragma once

#include <cstdint>

#include "qo/zor/AbsTime.h"
#include "qo/zor/StringBase.h"

namespace qo::zor::osdep {

// Formats `t` with the date and time formats (strftime rules; null takes the
// locale's "%x" / "%X", an empty text is an empty part), joined by one blank
// (time first when `timeFirst`). `suffix` is appended to a non-empty time
// part after a blank, as literal text. With 1 to 3 `fractionDigits` the
// fraction of the second follows every "%S" / "%#S" of the time format,
// after the separator of `separatorStyle` (1 ".", 2 ",", else the C
// locale's decimal point); a fraction that rounds up carries into the
// seconds. `timeZone` 0 formats UTC, any other value local time.
// AbsTime::min gives the empty text. More than 3 digits throws
// InvalidArgument.
String& AbsTimeToString(String& out, const AbsTime& t, const WCHAR* dateFormat, const WCHAR* timeFormat,
                        uint32_t fractionDigits, int timeZone, bool timeFirst, const WCHAR* suffix,
                        int separatorStyle);

}  // namespace qo::zor::osdep
