#include "qo/zor/osdep/Locale.h"

#include <clocale>
#include <exception>
#include <mutex>

namespace qo::zor::osdep {

namespace {

std::locale GetDefaultSystemLocaleHelper() {
    try {
        return std::locale("");
    } catch (const std::exception&) {
        return std::locale::classic();
    }
}

// Only the time category, and only once: setlocale races every thread that
// formats or classifies text, and switching the numeric or character-type
// categories at run time would change number texts and case folding under
// running code.
void TakeTimeLocaleFromEnvironment() {
    static std::once_flag once;
    std::call_once(once, [] { std::setlocale(LC_TIME, ""); });
}

struct SingletonInitializer {
    SingletonInitializer() {
        GetDefaultSystemLocale();
        TakeTimeLocaleFromEnvironment();
    }
    static SingletonInitializer g_initializer;
};
SingletonInitializer SingletonInitializer::g_initializer;

}  // namespace

const std::locale& GetDefaultSystemLocale() {
    static const std::locale k_DEFAULT_SYSTEM_LOCALE = GetDefaultSystemLocaleHelper();
    return k_DEFAULT_SYSTEM_LOCALE;
}

String GetLocaleDateFormat() {
    TakeTimeLocaleFromEnvironment();
    return String(u"%x");
}

String GetLocaleTimeFormat() {
    TakeTimeLocaleFromEnvironment();
    return String(u"%X");
}

}  // namespace qo::zor::osdep
