/*
 * Converts 16-bit text to bytes, or measures the result, by handing the shared code-page helpers a
 * system routine looked up through RTSymbolLoader. Measuring and converting use the same routine
 * and arguments.
 */
#include "qo/zor/osdep/WideToAnsi.h"

#include <utility>

#include "qo/zor/osdep/CodePageConversion.h"
#include "qo/zor/osdep/RTSymbolLoader.h"

namespace qo::zor::osdep {

namespace {

constexpr detail::CodePagePositions kAt = {"qo/zor/osdep/WideToAnsi", 104, 112, 151, 178};

// Returns the raw pointer beside the wrapped call, so the helpers receive both the routine itself
// and a form with the code page already bound.
auto Routine(uint32_t codePage) {
    WideCharToMultiByteFn routine = RTSymbolLoader::instance().pWideCharToMultiByte;
    auto call = [routine, codePage](const WCHAR* src, int count, char* out, int room) {
        return routine(codePage, 0, src, count, out, room, nullptr, nullptr);
    };
    return std::pair(routine, call);
}

}  // namespace

size_t WideToAnsiLength(const WCHAR* first, const WCHAR* last, const char* /*encoding*/, uint32_t codePage) {
    auto [routine, call] = Routine(codePage);
    return detail::CodePageLength(first, last, routine, call, kAt);
}

size_t WideToAnsi(const WCHAR* first, const WCHAR* last, const char* encoding, uint32_t codePage, char* out,
                  char** outEnd) {
    auto [routine, call] = Routine(codePage);
    // Without the routine a unit above 0xFF has no byte: it becomes '?'.
    auto map = [](WCHAR u) { return u <= 0xFF ? static_cast<char>(u) : '?'; };
    return detail::CodePageConvert(first, last, encoding, out, outEnd, routine, call, map, kAt);
}

size_t WideToAnsi(const WCHAR* first, const WCHAR* last, const char* encoding, char* out, char** outEnd) {
    // Code page 0 is also the default of WideToAnsiLength, so a length asked for without a code
    // page fits this overload.
    return WideToAnsi(first, last, encoding, 0, out, outEnd);
}

}  // namespace qo::zor::osdep
