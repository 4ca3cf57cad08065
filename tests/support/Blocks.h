// Blocks handed out by the fakes: they come from the string allocator's heap,
// so that the code under test frees them with vlsFreeString.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "vls/vlsCom.h"

namespace support {

void* AllocBlock(size_t bytes);
void FreeBlock(void* block);
// A new NUL-terminated copy of the text.
WCHAR* DupText(const std::u16string& text);
WCHAR* DupText(const WCHAR* text);  // null gives null
// The text of a NUL-terminated block (null gives nullopt).
std::optional<std::u16string> TextOf(const WCHAR* text);

}  // namespace support
