// Multibyte text to 16-bit units: through the system's code-page routine
// when it has one, else one unit per byte (bytes 0x00..0xFF keep their
// value). The encoding name matters only for the byte mapping, which knows
// the empty name and "US-ASCII".
#pragma once

#include <cstddef>
#include <cstdint>

#include "vls/vlsCom.h"

namespace qo::zor::osdep {

// Converts [first, last) into out; *outEnd is the end of the room on entry
// and points after the last unit written on return. Returns the units
// written.
size_t AnsiToWide(const char* first, const char* last, const char* encoding, uint32_t codePage, WCHAR* out,
                  WCHAR** outEnd);
size_t AnsiToWide(const char* first, const char* last, const char* encoding, WCHAR* out, WCHAR** outEnd);
// The number of units the conversion of [first, last) yields.
size_t AnsiToWideLength(const char* first, const char* last, const char* encoding, uint32_t codePage = 0);

}  // namespace qo::zor::osdep
