#include "vlsValueCommon.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace vls_values {

void* AllocBlock(const char* point, size_t count, size_t size, bool zero) {
    if (vlsTestHook(point) != 0) return nullptr;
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
    if (!a) a = empty;
    if (!b) b = empty;
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (!*a) return 0;
    }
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
    static const char hex[] = "0123456789ABCDEF";
    std::u16string s;
    s.reserve(38);
    auto put = [&](uint32_t v, int digits) {
        for (int i = digits - 1; i >= 0; --i) s.push_back(static_cast<char16_t>(hex[(v >> (4 * i)) & 0xF]));
    };
    s.push_back(u'{');
    put(g.Data1, 8);
    s.push_back(u'-');
    put(g.Data2, 4);
    s.push_back(u'-');
    put(g.Data3, 4);
    s.push_back(u'-');
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    s.push_back(u'-');
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
    s.push_back(u'}');
    return s;
}

bool ParseBracedGuid(const std::u16string& text, GUID* guid) {
    if (text.size() != 38) return false;
    size_t pos = 0;
    auto expect = [&](char16_t c) { return text[pos++] == c; };
    auto hex = [&](int digits, uint32_t* out) {
        uint32_t v = 0;
        for (int i = 0; i < digits; ++i) {
            const char16_t c = text[pos++];
            uint32_t d;
            if (c >= u'0' && c <= u'9')
                d = c - u'0';
            else if (c >= u'a' && c <= u'f')
                d = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F')
                d = c - u'A' + 10;
            else
                return false;
            v = v << 4 | d;
        }
        *out = v;
        return true;
    };
    GUID g{};
    uint32_t v;
    if (!expect(u'{') || !hex(8, &v)) return false;
    g.Data1 = v;
    if (!expect(u'-') || !hex(4, &v)) return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!expect(u'-') || !hex(4, &v)) return false;
    g.Data3 = static_cast<uint16_t>(v);
    if (!expect(u'-')) return false;
    for (int i = 0; i < 8; ++i) {
        if (i == 2 && !expect(u'-')) return false;
        if (!hex(2, &v)) return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    if (!expect(u'}')) return false;
    *guid = g;
    return true;
}

WCHAR* NewText(const std::u16string& text) {
    if (text.size() >= static_cast<size_t>(INT32_MAX) / sizeof(WCHAR)) return nullptr;
    auto* p = static_cast<WCHAR*>(vlsAllocString(static_cast<int32_t>((text.size() + 1) * sizeof(WCHAR))));
    if (!p) return nullptr;
    std::memcpy(p, text.data(), text.size() * sizeof(WCHAR));
    p[text.size()] = 0;
    return p;
}

}  // namespace vls_values
