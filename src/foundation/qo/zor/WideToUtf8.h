// The library's own UTF-8 encoder. Each 16-bit unit is encoded by itself
// (one to three bytes), so a surrogate pair becomes two three-byte
// sequences, which the library's decoder reads back.
#pragma once

#include <cstddef>

#include "vls/vlsCom.h"

namespace qo::zor {

// A new zero-terminated array of the encoded bytes (release it with
// delete[]); a null first gives an empty array.
char* WideToUtf8(const WCHAR* first, const WCHAR* last);

// Encodes units into [out, outEnd) until the next one no longer fits whole,
// advances *src past the encoded units and returns the bytes written; a null
// *src converts nothing. A null out or an outEnd before out throws
// InvalidArgument.
size_t WideToUtf8(const WCHAR** src, const WCHAR* srcEnd, char* out, char* outEnd);

}  // namespace qo::zor
