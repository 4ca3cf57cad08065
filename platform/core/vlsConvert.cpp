// Allocation, number texts and the two forms of attribute identifiers.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "vls/vlsCore.h"
#include "vlsCoreInternal.h"

VLS_EXTERN_C void* vlsAlloc(uint32_t size) { return std::malloc(size); }

VLS_EXTERN_C void vlsFree(void* block) { std::free(block); }

VLS_EXTERN_C WCHAR* vlsI32ToString(int32_t value) {
    char buf[16];
    // The longest text, -2147483648, takes 11 characters and a terminator, so the 16-byte buffer
    // cannot cut it.
    std::snprintf(buf, sizeof buf, "%" PRId32, value);
    return vlscore::NewWideFromAscii(buf);
}

VLS_EXTERN_C WCHAR* vlsU32ToString(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%" PRIu32, value);
    return vlscore::NewWideFromAscii(buf);
}

VLS_EXTERN_C WCHAR* vlsF64ToString(double value) {
    char buf[64];
    // Fifteen significant digits hide binary rounding, so 0.1 + 0.2 prints as 0.3; the text may
    // therefore read back as a slightly different double.
    std::snprintf(buf, sizeof buf, "%.15g", value);
    return vlscore::NewWideFromAscii(buf);
}

namespace {

// Blanks, sign and digits as strtol reads them; the magnitude saturates.
void ReadDecimal(const WCHAR* text, bool& negative, uint64_t& magnitude, bool& overflow) {
    negative = false;
    magnitude = 0;
    overflow = false;
    if (!text) return;
    size_t i = 0;
    while (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')) ++i;
    if (text[i] == u'+' || text[i] == u'-') negative = text[i++] == u'-';
    for (; text[i] >= u'0' && text[i] <= u'9'; ++i) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - u'0');
        // Holding at 2^32 keeps the next multiplication far inside 64 bits, and a further digit
        // lands over the limit again.
        if (magnitude > 0xFFFFFFFFull) {
            overflow = true;
            magnitude = 0x100000000ull;
        }
    }
}

}  // namespace

VLS_EXTERN_C uint32_t vlsU32FromString(const WCHAR* text) {
    bool negative, overflow;
    uint64_t m;
    ReadDecimal(text, negative, m, overflow);
    // Overflow outranks the sign, so -4294967296 gives 0xFFFFFFFF, while -1 is negated modulo 2^32
    // and gives the same value.
    if (overflow) return 0xFFFFFFFFu;
    uint32_t v = static_cast<uint32_t>(m);
    return negative ? static_cast<uint32_t>(0u - v) : v;
}

VLS_EXTERN_C int32_t vlsI32FromString(const WCHAR* text) {
    bool negative, overflow;
    uint64_t m;
    ReadDecimal(text, negative, m, overflow);
    // The saturated magnitude lies above both limits, so the overflow flag is not needed. Testing
    // against 0x80000000 before the cast keeps the negation within int32_t.
    if (negative) return m >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(m);
    return m > 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(m);
}

namespace {

constexpr uint32_t kBlobTag = 0xE2C0;
constexpr uint32_t kReferenceArrayTag = 0xEEC0;
constexpr uint32_t kReferenceArrayKind = 6;
constexpr uint32_t kIndexMask = 0x1FFF;

uint32_t TagOf(uint32_t id) { return id >> 16; }
uint32_t KindOf(uint32_t id) { return (id >> 13) & 7; }

}  // namespace

VLS_EXTERN_C uint32_t vlsAttributeIDInternalToExternal(uint32_t id) {
    // Only kind 6 changes form: 0xE2C0C005 has tag 0xE2C0, kind 6 and index 5, and becomes
    // 0xEEC00005.
    if (TagOf(id) == kBlobTag && KindOf(id) == kReferenceArrayKind)
        return kReferenceArrayTag << 16 | (id & kIndexMask);
    return id;
}

VLS_EXTERN_C uint32_t vlsAttributeIDExternalToInternal(uint32_t id) {
    // Bits 13 to 15 are replaced by kind 6, so 0xEEC00005 turns back into 0xE2C0C005.
    if (TagOf(id) == kReferenceArrayTag)
        return kBlobTag << 16 | kReferenceArrayKind << 13 | (id & kIndexMask);
    return id;
}
