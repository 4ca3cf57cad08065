#include <cstdlib>
#include <cstring>

#include "vlsCoreInternal.h"

namespace vlscore {

size_t WideLength(const WCHAR* text) noexcept {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

std::string WideToUtf8(const WCHAR* text) {
    std::string out;
    if (!text) return out;
    for (size_t i = 0; text[i]; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

WCHAR* NewWideFromAscii(const char* text) noexcept {
    size_t n = text ? std::strlen(text) : 0;
    WCHAR* block = static_cast<WCHAR*>(std::malloc((n + 1) * sizeof(WCHAR)));
    if (!block) return nullptr;
    for (size_t i = 0; i < n; ++i) block[i] = static_cast<unsigned char>(text[i]);
    block[n] = 0;
    return block;
}

WCHAR* NewWideCopy(const WCHAR* text, size_t n) noexcept {
    WCHAR* block = static_cast<WCHAR*>(std::malloc((n + 1) * sizeof(WCHAR)));
    if (!block) return nullptr;
    if (n) std::memcpy(block, text, n * sizeof(WCHAR));
    block[n] = 0;
    return block;
}

uint32_t HexFromEnvironment(const char* name, uint32_t fallback) noexcept {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    unsigned long long x = std::strtoull(v, &end, 16);
    if (end == v || *end != '\0' || x > 0xFFFFFFFFull) return fallback;
    return static_cast<uint32_t>(x);
}

std::string RootPrefix() {
    const char* v = std::getenv("VLS_ROOT");
    std::string root = v ? v : "";
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

}  // namespace vlscore
