// Shared by the value, attribute-text and query code: allocation behind a
// fault-injection point, the out-of-memory report, payload helpers and small
// text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsCom.h"
#include "vls/vlsCore.h"
#include "vls/vlsValue.h"
#include "vlsString.h"

namespace vls_values {

// A block of count x size bytes from the string allocator, after the
// fault-injection point; null when the hook says so, the size does not fit
// the allocator's signed 32-bit count, or the heap is exhausted. With zero
// set the block is zero-filled.
void* AllocBlock(const char* point, size_t count, size_t size, bool zero = false);

// Length in units of a NUL-terminated text.
size_t TextLength(const WCHAR* text);
// Exact comparison of 16-bit units; null counts as the empty text.
int CompareText(const WCHAR* a, const WCHAR* b);

// Number texts as the formatters write them ("%ld", "%lu", "%.15g").
std::u16string I32Text(int32_t value);
std::u16string U32Text(uint32_t value);
std::u16string F64Text(double value);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case. Throws
// std::bad_alloc when the text cannot be made.
std::u16string GuidText(const GUID& guid);
// Reads the braced 38-unit form (either case of hex digits); false otherwise.
bool ParseBracedGuid(const std::u16string& text, GUID* guid);

// A new block of the string allocator holding the text; null when it cannot
// be allocated. No fault-injection point and no report.
WCHAR* NewText(const std::u16string& text);

// Whether the type code's payload is a count and a data pointer.
constexpr bool HasCountAndData(uint32_t type) {
    return type >= vlsBlobType && type <= vlsGuidArrayType;
}

// A count-and-data value whose count promises elements its pointer does not
// hold. Treated as empty where a value is read, refused where it is written.
inline bool BrokenPayload(const vlsValue& v) {
    if (!HasCountAndData(v.type) || v.ptr) return false;
    return v.count != 0 && !(v.type == vlsReferenceArrayType && v.count == vlsReferenceArrayMarker);
}

// The number of elements the value really holds (0 for the marker and for a
// broken payload).
inline uint32_t HeldCount(const vlsValue& v) {
    if (!v.ptr) return 0;
    if (v.type == vlsReferenceArrayType && v.count == vlsReferenceArrayMarker) return 0;
    return v.count;
}

inline void ResetPayload(vlsValue* v) {
    v->count = 0;
    v->ptr = nullptr;
}

// AllocBlock for count elements of T into out: S_OK, or the out-of-memory
// report with signature and E_OUTOFMEMORY (out null).
template <class T>
HRESULT AllocElements(T*& out, const char* point, const char* signature, size_t count,
                      bool zero = false) {
    out = static_cast<T*>(AllocBlock(point, count, sizeof(T), zero));
    return out ? S_OK : qo::zor::OutOfMemory(signature);
}

}  // namespace vls_values
