#include "qo/zor/osdep/WideToAnsi.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/RTSymbolLoader.h"

namespace qo::zor::osdep {

namespace {

constexpr const char* kFile = "qo/zor/osdep/WideToAnsi";

bool ByteMappingKnows(const char* encoding) {
    return encoding == nullptr || encoding[0] == '\0' || std::strcmp(encoding, "US-ASCII") == 0;
}

int RoutineLength(const WCHAR* first, const WCHAR* last, int32_t line) {
    size_t n = static_cast<size_t>(last - first);
    if (n > static_cast<size_t>(INT_MAX)) throw exception::OutOfRange(kFile, line);
    return static_cast<int>(n);
}

// A routine that fails without saying why must still not report success.
[[noreturn]] void ThrowRoutineFailure(int32_t line) {
    if (errno == 0) errno = EILSEQ;
    throw PosixError(kFile, line);
}

}  // namespace

size_t WideToAnsiLength(const WCHAR* first, const WCHAR* last, const char* /*encoding*/, uint32_t codePage) {
    if (first == last) return 0;
    WideCharToMultiByteFn routine = RTSymbolLoader::instance().pWideCharToMultiByte;
    if (routine != nullptr) {
        int length = RoutineLength(first, last, 151);
        errno = 0;
        int result = routine(codePage, 0, first, length, nullptr, 0, nullptr, nullptr);
        if (result <= 0) ThrowRoutineFailure(151);
        return static_cast<size_t>(result);
    }
    return static_cast<size_t>(last - first);
}

size_t WideToAnsi(const WCHAR* first, const WCHAR* last, const char* encoding, uint32_t codePage, char* out,
                  char** outEnd) {
    if (first == last) {
        *outEnd = out;
        return 0;
    }
    size_t room = static_cast<size_t>(*outEnd - out);
    WideCharToMultiByteFn routine = RTSymbolLoader::instance().pWideCharToMultiByte;
    if (routine != nullptr) {
        int length = RoutineLength(first, last, 178);
        int roomBytes = room > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(room);
        errno = 0;
        int result = routine(codePage, 0, first, length, out, roomBytes, nullptr, nullptr);
        if (result <= 0) ThrowRoutineFailure(178);
        *outEnd = out + result;
        return static_cast<size_t>(result);
    }
    if (!ByteMappingKnows(encoding)) throw exception::InvalidLocale(kFile, 104);
    if (static_cast<size_t>(last - first) > room) {
        errno = ENOBUFS;
        throw PosixError(kFile, 112);
    }
    char* o = out;
    for (const WCHAR* p = first; p != last; ++p) *o++ = *p <= 0xFF ? static_cast<char>(*p) : '?';
    *outEnd = o;
    return static_cast<size_t>(o - out);
}

size_t WideToAnsi(const WCHAR* first, const WCHAR* last, const char* encoding, char* out, char** outEnd) {
    return WideToAnsi(first, last, encoding, 0, out, outEnd);
}

}  // namespace qo::zor::osdep
