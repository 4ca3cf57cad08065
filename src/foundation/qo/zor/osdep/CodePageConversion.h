// The common flow of the multibyte <-> wide conversions (internal to
// AnsiToWide and WideToAnsi): the system's code-page routine when there is
// one, else a one-to-one mapping of units that knows only the empty encoding
// name and "US-ASCII".
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qo/zor/Exception.h"

namespace qo::zor::osdep::detail {

// The throw points of one direction.
struct CodePagePositions {
    const char* file;
    int32_t unknownEncoding;
    int32_t noRoom;
    int32_t lengthQueryFailed;
    int32_t conversionFailed;
};

inline int RoutineCount(size_t n, const char* file, int32_t line) {
    if (n > static_cast<size_t>(INT_MAX)) throw exception::OutOfRange(file, line);
    return static_cast<int>(n);
}

// A routine that fails without saying why must still not report success.
[[noreturn]] inline void ThrowRoutineFailure(const char* file, int32_t line) {
    if (errno == 0) errno = EILSEQ;
    throw PosixError(file, line);
}

// call(first, count, out, room) runs the routine; null out with room 0 asks
// for the length.
template <class From, class Routine, class Call>
size_t CodePageLength(const From* first, const From* last, Routine routine, Call call,
                      const CodePagePositions& at) {
    if (first == last) return 0;
    if (routine == nullptr) return static_cast<size_t>(last - first);
    int count = RoutineCount(static_cast<size_t>(last - first), at.file, at.lengthQueryFailed);
    errno = 0;
    int result = call(first, count, nullptr, 0);
    if (result <= 0) ThrowRoutineFailure(at.file, at.lengthQueryFailed);
    return static_cast<size_t>(result);
}

// map(unit) gives the unit of the other width for the one-to-one mapping.
template <class From, class To, class Routine, class Call, class Map>
size_t CodePageConvert(const From* first, const From* last, const char* encoding, To* out, To** outEnd,
                       Routine routine, Call call, Map map, const CodePagePositions& at) {
    if (first == last) {
        *outEnd = out;
        return 0;
    }
    size_t room = static_cast<size_t>(*outEnd - out);
    if (routine != nullptr) {
        int count = RoutineCount(static_cast<size_t>(last - first), at.file, at.conversionFailed);
        int roomUnits = room > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(room);
        if (roomUnits == 0) {
            // Room 0 would ask the routine for a length, not a conversion.
            errno = ENOBUFS;
            throw PosixError(at.file, at.conversionFailed);
        }
        errno = 0;
        int result = call(first, count, out, roomUnits);
        if (result <= 0) ThrowRoutineFailure(at.file, at.conversionFailed);
        if (result > roomUnits) {
            errno = ENOBUFS;
            throw PosixError(at.file, at.conversionFailed);
        }
        *outEnd = out + result;
        return static_cast<size_t>(result);
    }
    bool known = encoding == nullptr || encoding[0] == '\0' || std::strcmp(encoding, "US-ASCII") == 0;
    if (!known) throw exception::InvalidLocale(at.file, at.unknownEncoding);
    if (static_cast<size_t>(last - first) > room) {
        errno = ENOBUFS;
        throw PosixError(at.file, at.noRoom);
    }
    To* o = out;
    for (const From* p = first; p != last; ++p) *o++ = map(*p);
    *outEnd = o;
    return static_cast<size_t>(o - out);
}

}  // namespace qo::zor::osdep::detail
