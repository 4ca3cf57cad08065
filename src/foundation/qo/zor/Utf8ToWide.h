// The library's own UTF-8 decoder. Each sequence of one to three bytes gives
// one 16-bit unit; the three-byte forms of surrogates are accepted and give
// those units. Four-byte and longer forms, overlong forms and stray
// continuation bytes are refused with qo::zor::exception::InvalidSequence,
// so text outside the 16-bit range does not decode from standard UTF-8; it
// round-trips only as the two three-byte sequences the encoder writes.
#pragma once

#include <cstddef>

#include "vls/vlsCom.h"

namespace qo::zor {

// A new zero-terminated array of the decoded units (release it with
// delete[]); a null text gives an empty array. Nothing is allocated before
// the whole text is known to be valid.
WCHAR* Utf8ToWide(const char* text, size_t length);

// Decodes as many sequences as fit into [out, outEnd), advances *src past
// them and returns the units written; a null *src converts nothing. A null
// out or an outEnd before out throws InvalidArgument.
size_t Utf8ToWide(const char** src, const char* srcEnd, WCHAR* out, WCHAR* outEnd);

}  // namespace qo::zor
