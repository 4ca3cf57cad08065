/*
 * Converts and copies texts between narrow and UTF-16 form and reads values from the environment.
 * The functions share no state of their own. Those returning WCHAR* hand over a malloc block that
 * the caller must free; the others return plain values.
 */
#include <cstdlib>
#include <cstring>

#include "vlsCodePage.h"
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
    if (!text || !*text) return out;
    // Lone surrogates become U+FFFD (the routine's lenient mode).
    int needed = WideCharToMultiByte(0, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 1) return out;
    out.resize(static_cast<size_t>(needed));
    int written = WideCharToMultiByte(0, 0, text, -1, out.data(), needed, nullptr, nullptr);
    // The count includes the terminator, which std::string keeps by itself, so "ab" is written as
    // 3 bytes and resized to 2.
    out.resize(written > 0 ? static_cast<size_t>(written) - 1 : 0);
    return out;
}

WCHAR* NewWideFromAscii(const char* text) noexcept {
    size_t n = text ? std::strlen(text) : 0;
    WCHAR* block = static_cast<WCHAR*>(std::malloc((n + 1) * sizeof(WCHAR)));
    if (!block) return nullptr;
    // Without the cast a signed char of 0xE9 would widen to 0xFFE9 instead of 0x00E9.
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
    // The whole text must be used up: 1F gives 31, but 1Fz falls back, and -1 wraps to a value
    // above 32 bits and falls back too.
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
