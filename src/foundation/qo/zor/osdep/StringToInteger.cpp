/*
 * Turns counted text into an integer. Both public overloads forward to one parser, which gathers
 * the digits in the unsigned type of the target's width and deals with the sign only at the end. A
 * small wrapper per text width supplies the character classes, so the same loop serves narrow and
 * wide text.
 */
#include "qo/zor/osdep/StringToInteger.h"

#include <limits>
#include <locale>
#include <type_traits>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/Locale.h"

namespace qo::zor::osdep {

namespace {

constexpr const char* kFile = "qo/zor/osdep/StringToInteger";

// Character classes come from the default locale's character-type facet;
// 16-bit units are classified as the wide characters of the same value.
template <class C>
struct Classes;

template <>
struct Classes<char> {
    explicit Classes(const std::locale& locale) : facet(std::use_facet<std::ctype<char>>(locale)) {}
    bool is(std::ctype_base::mask m, char c) const { return facet.is(m, c); }
    // Without the cast, a char above 127 would come out negative where char is signed.
    int upper(char c) const { return static_cast<unsigned char>(facet.toupper(c)); }
    // Refers to a facet owned by the locale, so a locale holding it must outlive this object;
    // Parse declares its locale first for that reason.
    const std::ctype<char>& facet;
};

template <>
struct Classes<WCHAR> {
    explicit Classes(const std::locale& locale) : facet(std::use_facet<std::ctype<wchar_t>>(locale)) {}
    bool is(std::ctype_base::mask m, WCHAR c) const { return facet.is(m, static_cast<wchar_t>(c)); }
    int upper(WCHAR c) const { return static_cast<int>(facet.toupper(static_cast<wchar_t>(c))); }
    const std::ctype<wchar_t>& facet;
};

template <class T, class C>
T Parse(const C* text, size_t length, uint32_t radix, bool strict) {
    using U = std::make_unsigned_t<T>;
    if (radix < 2 || radix > 36) throw exception::UnableToConvert(kFile, 88);
    const std::locale locale = GetDefaultSystemLocale();  // one handle for the whole call
    const Classes<C> classes(locale);

    size_t i = 0;
    if (!strict)
        while (i < length && classes.is(std::ctype_base::space, text[i])) ++i;
    bool negative = false;
    if (i < length && (text[i] == C('-') || text[i] == C('+'))) {
        negative = text[i] == C('-');
        ++i;
    }
    // The prefix is skipped only when something follows it: "0x1F" goes on at '1', while a bare
    // "0x" reads as 0 and stops at the 'x', which strict mode refuses.
    if (radix == 16 && length - i > 2 && text[i] == C('0') && classes.upper(text[i + 1]) == 'X') i += 2;

    U magnitude = 0;
    // Empty text throws in strict mode and gives 0 in lenient mode.
    if (i == length) {
        if (strict) throw exception::UnableToConvert(kFile, 127);
    } else {
        constexpr U kMax = std::numeric_limits<U>::max();
        for (; i < length; ++i) {
            C unit = text[i];
            // Upper-case 'A' is 65, so subtracting 55 makes the letters 10 to 35.
            int64_t value = classes.is(std::ctype_base::digit, unit) ? static_cast<int64_t>(unit) - '0'
                                                                      : classes.upper(unit) - 55;
            // The alnum test matters for punctuation: ':' is 58 and would otherwise pass as the
            // digit 3.
            if (value < 0 || value >= static_cast<int64_t>(radix) || !classes.is(std::ctype_base::alnum, unit))
                break;
            // Both limits are tested before the arithmetic, because unsigned values wrap silently.
            // For uint8_t in radix 10, "256" reaches 25, which passes here (255 / 10 = 25), then
            // fails below as 250 is above 255 - 6.
            if (magnitude > kMax / radix) throw exception::UnableToConvert(kFile, 110);
            magnitude = static_cast<U>(magnitude * radix);
            if (magnitude > kMax - static_cast<U>(value)) throw exception::UnableToConvert(kFile, 113);
            magnitude = static_cast<U>(magnitude + static_cast<U>(value));
        }
        if (i < length && strict) throw exception::UnableToConvert(kFile, 120);
    }

    if (radix != 10) {
        // The sign means nothing here; in strict mode it is not silently dropped.
        if (negative && strict) throw exception::UnableToConvert(kFile, 120);
        // The bits are taken as they are, so "FF" in radix 16 gives -1 for int8_t.
        return static_cast<T>(magnitude);
    }
    // Negation wraps modulo the width, so "-1" as uint8_t gives 255.
    U bits = negative ? static_cast<U>(U{0} - magnitude) : magnitude;
    if constexpr (std::is_signed_v<T>) {
        T result = static_cast<T>(bits);
        // A sign that differs from the written one shows that the value left the signed range: for
        // int8_t "-128" and "128" both give the bits 128, read as -128, so only the second throws.
        if ((result < 0) != negative) throw exception::UnableToConvert(kFile, 154);
        return result;
    } else {
        return bits;
    }
}

}  // namespace

template <class T>
T StringToInteger(const char* text, size_t length, uint32_t radix, bool strict) {
    return Parse<T, char>(text, length, radix, strict);
}

template <class T>
T StringToInteger(const WCHAR* text, size_t length, uint32_t radix, bool strict) {
    return Parse<T, WCHAR>(text, length, radix, strict);
}

#define QO_ZOR_STRING_TO_INTEGER_DEFINE(T)                             \
    template T StringToInteger<T>(const char*, size_t, uint32_t, bool); \
    template T StringToInteger<T>(const WCHAR*, size_t, uint32_t, bool);
QO_ZOR_STRING_TO_INTEGER_TYPES(QO_ZOR_STRING_TO_INTEGER_DEFINE)
#undef QO_ZOR_STRING_TO_INTEGER_DEFINE

}  // namespace qo::zor::osdep
