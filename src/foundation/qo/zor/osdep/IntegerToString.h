// Integers to wide text in a radix from 2 to 36: the digits, most
// significant first, upper-case letters, no prefix, no leading zeros, at
// least one digit. Failures throw qo::zor::exception::UnableToConvert.
#pragma once

#include <cstdint>

#include "qo/zor/StringBase.h"

namespace qo::zor::osdep {

String IntegerToString(uint8_t value, uint32_t radix);
String IntegerToString(uint16_t value, uint32_t radix);
String IntegerToString(uint32_t value, uint32_t radix);
// The signed 32-bit form: in radix 10 a negative value gives "-" and the
// digits of its magnitude; in every other radix its 32 bits are written as
// an unsigned number (-1 in radix 16 is FFFFFFFF).
String IntegerToString(int32_t value, uint32_t radix);
// 64 bits, with the same sign rule as the 32-bit form.
String IntegerToString(int64_t value, uint32_t radix);
String IntegerToString(uint64_t value, uint32_t radix);
inline String IntegerToString(long long value, uint32_t radix) {
    return IntegerToString(static_cast<int64_t>(value), radix);
}
inline String IntegerToString(unsigned long long value, uint32_t radix) {
    return IntegerToString(static_cast<uint64_t>(value), radix);
}

}  // namespace qo::zor::osdep
