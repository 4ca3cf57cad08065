// 16-bit units to multibyte text: through the system's code-page routine
// when it has one, else one byte per unit (units up to 0xFF keep their
// value, every other unit becomes '?'). The encoding name matters only for
// the byte mapping, which knows the empty name and "US-ASCII".
#pragma once

#include <cstddef>
#include <cstdint>

#include "vls/vlsCom.h"

namespace qo::zor::osdep {

// Converts [first, last) into out; *outEnd is the end of the room on entry
// and points after the last byte written on return. Returns the bytes
// written.
size_t WideToAnsi(const WCHAR* first, const WCHAR* last, const char* encoding, uint32_t codePage, char* out,
                  char** outEnd);
size_t WideToAnsi(const WCHAR* first, const WCHAR* last, const char* encoding, char* out, char** outEnd);
// The number of bytes the conversion of [first, last) yields.
size_t WideToAnsiLength(const WCHAR* first, const WCHAR* last, const char* encoding, uint32_t codePage = 0);

}  // namespace qo::zor::osdep
