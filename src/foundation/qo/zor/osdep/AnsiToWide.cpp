/*
 * Adapts the system's multibyte-to-wide routine to the shared code-page templates. The conversions
 * get from Routine the function pointer and a lambda that binds the code page, and pass both on
 * with the throw points in kAt; the templates then choose between the routine and the byte
 * mapping.
 */
#include "qo/zor/osdep/AnsiToWide.h"

#include <utility>

#include "qo/zor/osdep/CodePageConversion.h"
#include "qo/zor/osdep/RTSymbolLoader.h"

namespace qo::zor::osdep {

namespace {

constexpr detail::CodePagePositions kAt = {"qo/zor/osdep/AnsiToWide", 103, 111, 142, 173};

auto Routine(uint32_t codePage) {
    MultiByteToWideCharFn routine = RTSymbolLoader::instance().pMultiByteToWideChar;
    auto call = [routine, codePage](const char* src, int count, WCHAR* out, int room) {
        return routine(codePage, 0, src, count, out, room);
    };
    // The raw pointer goes along because the templates test it for null before they run the
    // lambda, which would otherwise call through it.
    return std::pair(routine, call);
}

}  // namespace

size_t AnsiToWideLength(const char* first, const char* last, const char* /*encoding*/, uint32_t codePage) {
    auto [routine, call] = Routine(codePage);
    return detail::CodePageLength(first, last, routine, call, kAt);
}

size_t AnsiToWide(const char* first, const char* last, const char* encoding, uint32_t codePage, WCHAR* out,
                  WCHAR** outEnd) {
    auto [routine, call] = Routine(codePage);
    // Without the routine every byte keeps its value: 0x80..0xFF are widened.
    auto map = [](char c) { return static_cast<WCHAR>(static_cast<unsigned char>(c)); };
    return detail::CodePageConvert(first, last, encoding, out, outEnd, routine, call, map, kAt);
}

size_t AnsiToWide(const char* first, const char* last, const char* encoding, WCHAR* out, WCHAR** outEnd) {
    return AnsiToWide(first, last, encoding, 0, out, outEnd);
}

}  // namespace qo::zor::osdep
