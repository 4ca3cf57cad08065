#include "qo/zor/osdep/AnsiToWide.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "qo/zor/Exception.h"
#include "qo/zor/osdep/RTSymbolLoader.h"

namespace qo::zor::osdep {

namespace {

constexpr const char* kFile = "qo/zor/osdep/AnsiToWide";

bool ByteMappingKnows(const char* encoding) {
    return encoding == nullptr || encoding[0] == '\0' || std::strcmp(encoding, "US-ASCII") == 0;
}

int RoutineLength(const char* first, const char* last, int32_t line) {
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

size_t AnsiToWideLength(const char* first, const char* last, const char* /*encoding*/, uint32_t codePage) {
    if (first == last) return 0;
    MultiByteToWideCharFn routine = RTSymbolLoader::instance().pMultiByteToWideChar;
    if (routine != nullptr) {
        int length = RoutineLength(first, last, 142);
        errno = 0;
        int result = routine(codePage, 0, first, length, nullptr, 0);
        if (result <= 0) ThrowRoutineFailure(142);
        return static_cast<size_t>(result);
    }
    return static_cast<size_t>(last - first);
}

size_t AnsiToWide(const char* first, const char* last, const char* encoding, uint32_t codePage, WCHAR* out,
                  WCHAR** outEnd) {
    if (first == last) {
        *outEnd = out;
        return 0;
    }
    size_t room = static_cast<size_t>(*outEnd - out);
    MultiByteToWideCharFn routine = RTSymbolLoader::instance().pMultiByteToWideChar;
    if (routine != nullptr) {
        int length = RoutineLength(first, last, 173);
        int roomUnits = room > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(room);
        errno = 0;
        int result = routine(codePage, 0, first, length, out, roomUnits);
        if (result <= 0) ThrowRoutineFailure(173);
        *outEnd = out + result;
        return static_cast<size_t>(result);
    }
    if (!ByteMappingKnows(encoding)) throw exception::InvalidLocale(kFile, 103);
    if (static_cast<size_t>(last - first) > room) {
        errno = ENOBUFS;
        throw PosixError(kFile, 111);
    }
    WCHAR* o = out;
    for (const char* p = first; p != last; ++p) *o++ = static_cast<WCHAR>(static_cast<unsigned char>(*p));
    *outEnd = o;
    return static_cast<size_t>(o - out);
}

size_t AnsiToWide(const char* first, const char* last, const char* encoding, WCHAR* out, WCHAR** outEnd) {
    return AnsiToWide(first, last, encoding, 0, out, outEnd);
}

}  // namespace qo::zor::osdep
