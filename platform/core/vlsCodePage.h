// The system's code-page routines: UTF-8 <-> UTF-16 converters, exported as
// C functions so that the foundation finds them by name at run time.
//
// Both return the units or bytes written, or, with no output and room 0,
// the number needed; 0 means failure, with errno EINVAL (bad arguments or an
// unknown code page), ENOBUFS (the output is too small) or EILSEQ (invalid
// input under the strict flag). A source length of -1 means a
// zero-terminated source, terminator included. Code pages 0 (the default)
// and 65001 are UTF-8. Without the strict flag, an ill-formed UTF-8
// sequence and an unpaired surrogate each become U+FFFD.
#pragma once

#include <cstdint>

#include "vls/vlsCom.h"

// Strict flags: refuse invalid input instead of replacing it.
#define VLS_MB_ERR_INVALID_CHARS 0x00000008u
#define VLS_WC_ERR_INVALID_CHARS 0x00000080u

VLS_EXTERN_C int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLength,
                                     WCHAR* out, int outRoom);
VLS_EXTERN_C int WideCharToMultiByte(uint32_t codePage, uint32_t flags, const WCHAR* src, int srcLength,
                                     char* out, int outRoom, const char* defaultChar, BOOL* usedDefault);
