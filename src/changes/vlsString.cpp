/*
 * Makes, copies, grows and frees the wide texts handed out through C-linkage helpers. The blocks
 * handed out come from vlsAllocString and go back through vlsFreeString, so a text made by one
 * helper can be grown or freed by another. The number helpers format into a stack buffer and widen
 * it with vlsNarrowToString2; the GUID helpers build on vlsStringFromCLSID. Duplicating, appending
 * and vlsStringFromCLSID report exhausted memory and return a code, while the narrow and number
 * helpers just give null.
 */
#include "vlsString.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "qo/zor/Guid.h"
#include "qo/zor/Memory.h"
#include "qo/zor/ReportFatalOutOfMemory.h"

namespace {

// Fault-injection points of the allocating helpers.
constexpr char kDuplicatePoint[] = "TestHookNT\"./source/Common/vlsString\"1";
constexpr char kAppendPoint[] = "TestHookNT\"./source/Common/vlsString\"2";
constexpr char kFromCLSIDPoint[] = "TestHookNT\"./source/Common/vlsString\"3";

constexpr char kDuplicateSignature[] = "HRESULT vlsDuplicateString2(const wchar_t*, wchar_t**)";
constexpr char kAppendSignature[] = "HRESULT vlsAppendString2(wchar_t**, const wchar_t*, size_t*)";
constexpr char kFromCLSIDSignature[] = "HRESULT vlsStringFromCLSID(const GUID*, wchar_t**)";

constexpr size_t kGrowthStep = 360;
// The allocator takes a signed 32-bit byte count.
constexpr size_t kMaxBlockBytes = 0x7FFFFFFF;

size_t Length(const WCHAR* text) noexcept {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// A block for n units plus a terminator; null when it does not fit the
// allocator's range or the heap.
WCHAR* AllocUnits(size_t units) noexcept {
    // Checked in units before multiplying, so the byte count cannot wrap: with two-byte units the
    // largest request is 1073741822 units, which with the terminator makes 2147483646 bytes.
    if (units > kMaxBlockBytes / sizeof(WCHAR) - 1) return nullptr;
    return static_cast<WCHAR*>(vlsAllocString(static_cast<int32_t>((units + 1) * sizeof(WCHAR))));
}

}  // namespace

VLS_EXTERN_C void* vlsAllocString(int32_t size) {
    // A negative size would become a huge one in the cast to size_t, so it is refused first.
    if (size < 0) return nullptr;
    return qo::zor::AllocateNoThrow(static_cast<size_t>(size));
}

VLS_EXTERN_C void vlsFreeString(void* block) { qo::zor::Deallocate(block); }

VLS_EXTERN_C void vlsFreeComponent2Strings(_vlsComponent2* record) {
    if (!record) return;
    // Takes the pointer by reference so that the record's own member becomes null. The type is
    // left alone, so a repeated call takes the same branch and frees nulls.
    auto release = [](WCHAR*& p) {
        vlsFreeString(p);
        p = nullptr;
    };
    release(record->name);
    release(record->path);
    if (record->type == vlsDictionaryComponent) {
        release(record->entryPointSuffix);
        release(record->dictionaryText1);
        release(record->dictionaryText2);
    } else if (record->type == vlsResourceExpertComponent) {
        release(record->pnpHandlers);
    }
}

VLS_EXTERN_C HRESULT vlsDuplicateString2(const WCHAR* source, WCHAR** destination) {
    if (!source || !destination) return E_POINTER;
    WCHAR* block = nullptr;
    size_t n = Length(source);
    if (!qo::zor::TestHookFails(kDuplicatePoint)) block = AllocUnits(n);
    if (!block) return qo::zor::OutOfMemory(kDuplicateSignature);
    std::memcpy(block, source, (n + 1) * sizeof(WCHAR));
    *destination = block;
    return S_OK;
}

VLS_EXTERN_C HRESULT vlsAppendString2(WCHAR** buffer, const WCHAR* text, size_t* capacity) {
    if (!buffer || !*buffer || !text || !capacity) return E_POINTER;
    const size_t l1 = Length(*buffer);
    const size_t l2 = Length(text);
    const size_t need = l1 + l2 + 1;
    // Grows even when the text would just fit: with capacity 360, lengths 200 and 159 need 360
    // units, so one step gives 720. A need of 1080 takes 720 / 360 + 1 = 3 steps, to 1440.
    if (need >= *capacity) {
        // Whole steps of 360 units until need lies below the new capacity.
        const size_t steps = (need - *capacity) / kGrowthStep + 1;
        const size_t newCapacity = *capacity + steps * kGrowthStep;
        WCHAR* block = nullptr;
        if (!qo::zor::TestHookFails(kAppendPoint) && newCapacity <= kMaxBlockBytes / sizeof(WCHAR))
            block = static_cast<WCHAR*>(vlsAllocString(static_cast<int32_t>(newCapacity * sizeof(WCHAR))));
        if (!block) return qo::zor::OutOfMemory(kAppendSignature);
        // The text may lie in the old block (a buffer appended to itself):
        // it is copied before that block is freed.
        std::memcpy(block, *buffer, l1 * sizeof(WCHAR));
        std::memcpy(block + l1, text, l2 * sizeof(WCHAR));
        block[l1 + l2] = 0;
        vlsFreeString(*buffer);
        *buffer = block;
        *capacity = newCapacity;
        return S_OK;
    }
    // The terminator is written separately because text may be the buffer itself: its own
    // terminator is then the first unit overwritten.
    std::memmove(*buffer + l1, text, l2 * sizeof(WCHAR));
    (*buffer)[l1 + l2] = 0;
    return S_OK;
}

VLS_EXTERN_C WCHAR* vlsNarrowToString2(const char* text) {
    if (!text) return nullptr;
    const size_t bytes = std::strlen(text);
    WCHAR* block = AllocUnits(bytes);
    if (!block) return nullptr;
    // Making the wide string can throw; the catch frees the block and keeps the exception from
    // leaving a function with C linkage.
    try {
        const qo::zor::String wide(text);
        // The default conversion never gives more units than bytes.
        const size_t n = wide.length() <= bytes ? wide.length() : bytes;
        std::memcpy(block, wide.c_str(), n * sizeof(WCHAR));
        block[n] = 0;
        return block;
    } catch (...) {
        vlsFreeString(block);
        return nullptr;
    }
}

VLS_EXTERN_C WCHAR* vlsI32ToString2(int32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%" PRId32, value);
    return vlsNarrowToString2(buf);
}

VLS_EXTERN_C WCHAR* vlsU32ToString2(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%" PRIu32, value);
    return vlsNarrowToString2(buf);
}

VLS_EXTERN_C WCHAR* vlsF64ToString2(double value) {
    char buf[64];
    // Fifteen significant digits print 0.1 as 0.1 but do not tell all doubles apart: 0.1 + 0.2
    // prints as 0.3.
    std::snprintf(buf, sizeof buf, "%.15g", value);
    return vlsNarrowToString2(buf);
}

VLS_EXTERN_C HRESULT vlsStringFromCLSID(const GUID* id, WCHAR** text) {
    if (!text) return E_POINTER;
    if (!id) {
        *text = nullptr;
        return E_POINTER;
    }
    try {
        qo::zor::String s;
        qo::zor::GuidToString(*id, s);
        WCHAR* block = nullptr;
        if (!qo::zor::TestHookFails(kFromCLSIDPoint)) block = AllocUnits(s.length());
        *text = block;
        if (!block) return qo::zor::OutOfMemory(kFromCLSIDSignature);
        std::memcpy(block, s.c_str(), (s.length() + 1) * sizeof(WCHAR));
        return S_OK;
    } catch (const std::bad_alloc&) {
        *text = nullptr;
        return qo::zor::OutOfMemory(kFromCLSIDSignature);
    } catch (...) {
        *text = nullptr;
        return E_FAIL;
    }
}

qo::zor::String vlsStringFromGuid(const GUID* id) {
    qo::zor::String s;
    WCHAR* text = nullptr;
    if (SUCCEEDED(vlsStringFromCLSID(id, &text))) {
        // The assignment copies and may throw, and the block belongs to this function, so it is
        // freed on both ways out.
        try {
            s = text;
        } catch (...) {
            vlsFreeString(text);
            throw;
        }
        vlsFreeString(text);
    }
    return s;
}

VLS_EXTERN_C WCHAR* vlsGuidToString2(const GUID* id) {
    try {
        WCHAR* out = nullptr;
        // The temporary string lives until the end of the full expression, so its c_str stays
        // valid during the copy. If the GUID text could not be made, the empty string is what gets
        // duplicated.
        if (SUCCEEDED(vlsDuplicateString2(vlsStringFromGuid(id).c_str(), &out))) return out;
    } catch (...) {
        // The text could not be made: no block to hand out.
    }
    return nullptr;
}
