// The process's default locale and the default date and time formats.
// Nothing here changes the process-wide locale after start-up: the time
// category is taken from the environment once, when the library is loaded.
#pragma once

#include <locale>

#include "qo/zor/StringBase.h"

namespace qo::zor::osdep {

// The environment's locale with all categories, or "C" when the
// environment names none that exists. Built once per process.
const std::locale& GetDefaultSystemLocale();

// "%x" and "%X": the locale's date and time representations for strftime.
String GetLocaleDateFormat();
String GetLocaleTimeFormat();

}  // namespace qo::zor::osdep
