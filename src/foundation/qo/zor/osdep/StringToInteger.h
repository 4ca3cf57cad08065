// Narrow or wide text to an integer of a given width and signedness, in a
// radix from 2 to 36: an optional sign, in radix 16 an optional "0x", then
// digits (letters in either case). Lenient mode skips leading space and
// ignores what follows the digits; strict mode insists that the whole text
// is one number. The sign counts in radix 10 only; elsewhere the digits'
// bit pattern is the result, and strict mode refuses a minus sign there.
// Failures throw qo::zor::exception::UnableToConvert.
//
//     int32_t n = qo::zor::osdep::StringToInteger<int32_t>(text, length, 10, true);
#pragma once

#include <cstddef>
#include <cstdint>

#include "vls/vlsCom.h"

namespace qo::zor::osdep {

// text need not be terminated: length units are read.
template <class T>
T StringToInteger(const char* text, size_t length, uint32_t radix, bool strict);
template <class T>
T StringToInteger(const WCHAR* text, size_t length, uint32_t radix, bool strict);

// The eight widths that exist, for each text width.
#define QO_ZOR_STRING_TO_INTEGER_TYPES(X) \
    X(int8_t) X(uint8_t) X(int16_t) X(uint16_t) X(int32_t) X(uint32_t) X(int64_t) X(uint64_t)

#define QO_ZOR_STRING_TO_INTEGER_DECLARE(T)                                    \
    extern template T StringToInteger<T>(const char*, size_t, uint32_t, bool); \
    extern template T StringToInteger<T>(const WCHAR*, size_t, uint32_t, bool);
QO_ZOR_STRING_TO_INTEGER_TYPES(QO_ZOR_STRING_TO_INTEGER_DECLARE)
#undef QO_ZOR_STRING_TO_INTEGER_DECLARE

}  // namespace qo::zor::osdep
