#include "support/Blocks.h"

#include <cstdlib>
#include <cstring>

namespace support {

// The string allocator is malloc compatible (one heap for every block the
// module and its callers exchange).
void* AllocBlock(size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void FreeBlock(void* block) { std::free(block); }

WCHAR* DupText(const std::u16string& text) {
    auto* p = static_cast<WCHAR*>(AllocBlock((text.size() + 1) * sizeof(WCHAR)));
    if (!p) return nullptr;
    std::memcpy(p, text.data(), text.size() * sizeof(WCHAR));
    p[text.size()] = 0;
    return p;
}

WCHAR* DupText(const WCHAR* text) {
    if (!text) return nullptr;
    return DupText(std::u16string(text));
}

std::optional<std::u16string> TextOf(const WCHAR* text) {
    if (!text) return std::nullopt;
    return std::u16string(text);
}

}  // namespace support
