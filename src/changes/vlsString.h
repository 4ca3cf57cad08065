// The string allocator of every text and array handed to callers and of
// every block a value owns, and the helpers that make texts in its blocks.
// Blocks are malloc blocks, so texts of the core module and of other
// allocators of the system may be freed here too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qo/zor/StringBase.h"
#include "vls/vlsCom.h"
#include "vls/vlsComponent.h"

// A block of size bytes; null for a negative size or an exhausted heap. No
// fault-injection point: callers place their own.
VLS_EXTERN_C void* vlsAllocString(int32_t size);
// Frees a block of this allocator (or any malloc block); null is ignored.
VLS_EXTERN_C void vlsFreeString(void* block);

// Frees the text members of a registrar record: name and path always, for a
// dictionary also entryPointSuffix, dictionaryText1 and dictionaryText2, for
// a resource expert also pnpHandlers. The freed members are set to null, so
// a second call frees nothing twice.
VLS_EXTERN_C void vlsFreeComponent2Strings(_vlsComponent2* record);

// A copy of source in a new block. E_POINTER for a null argument;
// E_OUTOFMEMORY (after the out-of-memory report) with *destination left as
// it was.
VLS_EXTERN_C HRESULT vlsDuplicateString2(const WCHAR* source, WCHAR** destination);

// Appends text to a growable buffer (*buffer holding its text, *capacity its
// room in units). The buffer grows in steps of 360 units while its text and
// terminator would not stay below the capacity. E_POINTER for null
// arguments; E_OUTOFMEMORY (after the report) with buffer and capacity
// unchanged, also when the needed size is beyond the allocator's 32-bit
// range.
VLS_EXTERN_C HRESULT vlsAppendString2(WCHAR** buffer, const WCHAR* text, size_t* capacity);

// New wide texts; null for a null argument or when out of memory (no report).
VLS_EXTERN_C WCHAR* vlsNarrowToString2(const char* text);
VLS_EXTERN_C WCHAR* vlsI32ToString2(int32_t value);
VLS_EXTERN_C WCHAR* vlsU32ToString2(uint32_t value);
VLS_EXTERN_C WCHAR* vlsF64ToString2(double value);

// The braced GUID text in a new block. E_POINTER for a null argument (with
// *text null when text is given); E_OUTOFMEMORY (after the report) with
// *text null.
VLS_EXTERN_C HRESULT vlsStringFromCLSID(const GUID* id, WCHAR** text);
// The braced GUID text; empty when it cannot be made.
qo::zor::String vlsStringFromGuid(const GUID* id);
// The braced GUID text in a new block; empty when the text cannot be made,
// null when the copy cannot be allocated.
VLS_EXTERN_C WCHAR* vlsGuidToString2(const GUID* id);
