/*
 * Turns integers into text by repeated division. The signed overloads go through Signed, which
 * settles the sign and hands an unsigned value to Digits; the unsigned ones call Digits directly.
 * Digits takes its characters one at a time from ConvertDigitToCharacter, which also enforces the
 * radix range.
 */
#include "qo/zor/osdep/IntegerToString.h"

#include <limits>

#include "qo/zor/Exception.h"

namespace qo::zor::osdep {

namespace {

constexpr const char* kFile = "qo/zor/osdep/IntegerToString";

WCHAR ConvertDigitToCharacter(uint32_t digit, uint32_t radix) {
    static const WCHAR characterTable[] = u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (radix < 2 || radix > 36 || digit >= radix) throw exception::UnableToConvert(kFile, 33);
    return characterTable[digit];
}

// Fills the buffer from its end backwards, because division yields the lowest digit first: 26 in
// radix 16 stores A, then 1 in front of it, giving 1A. Radix 2 needs the most room, one unit per
// bit of T.
template <class T>
String Digits(T value, uint32_t radix) {
    static_assert(!std::numeric_limits<T>::is_signed);
    constexpr int kBits = std::numeric_limits<T>::digits;
    WCHAR buffer[kBits + 1] = {};
    // Must precede the division below; radix 1 or above 36 is rejected when the first digit is
    // converted.
    if (radix == 0) throw exception::UnableToConvert(kFile, 53);
    WCHAR* at = buffer + kBits;  // the terminator
    uint64_t v = value;
    do {
        uint64_t q = v / radix;
        uint64_t digit = v - q * radix;
        if (at == buffer) throw exception::UnableToConvert(kFile, 64);
        --at;
        *at = ConvertDigitToCharacter(static_cast<uint32_t>(digit), radix);
        v = q;
    } while (v != 0);
    return String(at, static_cast<size_t>(buffer + kBits - at));
}

template <class S, class U>
String Signed(S value, uint32_t radix) {
    if (radix != 10 || value >= 0) return Digits(static_cast<U>(value), radix);
    // Unsigned negation also covers the lowest value: int32_t -2147483648 becomes 2147483648,
    // which the signed type cannot hold.
    U magnitude = static_cast<U>(U{0} - static_cast<U>(value));
    String text(u"-");
    text += Digits(magnitude, radix);
    return text;
}

}  // namespace

String IntegerToString(uint8_t value, uint32_t radix) { return Digits(value, radix); }
String IntegerToString(uint16_t value, uint32_t radix) { return Digits(value, radix); }
String IntegerToString(uint32_t value, uint32_t radix) { return Digits(value, radix); }
String IntegerToString(uint64_t value, uint32_t radix) { return Digits(value, radix); }
String IntegerToString(int32_t value, uint32_t radix) { return Signed<int32_t, uint32_t>(value, radix); }
String IntegerToString(int64_t value, uint32_t radix) { return Signed<int64_t, uint64_t>(value, radix); }

}  // namespace qo::zor::osdep
