/*
 * Supplies the allocation, text comparison and text conversion that the value code builds on.
 * Numbers are printed into a narrow buffer and widened unit by unit, while GUID text is left to
 * qo::zor in both directions. Blocks from AllocBlock and NewText belong to the caller, who frees
 * them with vlsFreeString.
 */
#include "vlsValueCommon.h"

#include "qo/zor/Exception.h"
#include "qo/zor/Guid.h"
#include "qo/zor/StringBase.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace vls_values {

void* AllocBlock(const char* point, size_t count, size_t size, bool zero) {
    if (vlsTestHook(point) != 0) return nullptr;
    // Dividing the limit instead of multiplying first keeps the product from wrapping. With size
    // 16 the largest accepted count is 134217727, which gives 2147483632 bytes.
    if (size != 0 && count > static_cast<size_t>(INT32_MAX) / size) return nullptr;
    const size_t bytes = count * size;
    void* block = vlsAllocString(static_cast<int32_t>(bytes));
    if (block && zero) std::memset(block, 0, bytes);
    return block;
}

size_t TextLength(const WCHAR* text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

int CompareText(const WCHAR* a, const WCHAR* b) {
    static const WCHAR empty[] = {0};
    return qo::zor::CompareWide(a ? a : empty, b ? b : empty);
}

namespace {

std::u16string Widen(const char* s) {
    std::u16string out;
    for (; *s; ++s) out.push_back(static_cast<unsigned char>(*s));
    return out;
}

}  // namespace

std::u16string I32Text(int32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%" PRId32, value);
    return Widen(buf);
}

std::u16string U32Text(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%" PRIu32, value);
    return Widen(buf);
}

std::u16string F64Text(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", value);
    return Widen(buf);
}

std::u16string GuidText(const GUID& g) {
    const qo::zor::String text = qo::zor::GuidToString(g);
    return std::u16string(text.c_str(), text.length());
}

bool ParseBracedGuid(const std::u16string& text, GUID* guid) {
    try {
        qo::zor::StringToGuid(*guid, qo::zor::String(text.c_str(), text.size()));
        return true;
    } catch (const qo::zor::exception::BadGuidString&) {
        // Only a malformed text becomes false; an exception of another kind passes on to the
        // caller.
        return false;
    }
}

WCHAR* NewText(const std::u16string& text) {
    // The test is >= because the terminator needs room too: 1073741823 units plus the NUL would
    // take 2147483648 bytes, one more than the signed count can hold.
    if (text.size() >= static_cast<size_t>(INT32_MAX) / sizeof(WCHAR)) return nullptr;
    auto* p = static_cast<WCHAR*>(vlsAllocString(static_cast<int32_t>((text.size() + 1) * sizeof(WCHAR))));
    if (!p) return nullptr;
    std::memcpy(p, text.data(), text.size() * sizeof(WCHAR));
    p[text.size()] = 0;
    return p;
}

}  // namespace vls_values
