/*
 * Converts 16-bit units to UTF-8 in two layers. The range form measures the exact byte count with
 * EncodedLength, allocates that plus one for the terminator and lets the cursor form fill it. The
 * cursor form measures each unit with the same function before Encode writes it, so counting and
 * writing agree.
 */
#include "qo/zor/WideToUtf8.h"

#include <cstdint>
#include <functional>

#include "qo/zor/Exception.h"
#include "qo/zor/SafeInteger.h"

namespace qo::zor {

namespace {

constexpr const char* kFile = "qo/zor/WideToUtf8";

// The encoded length of a value; the general forms reach six bytes, 16-bit
// units only the first three.
size_t EncodedLength(uint32_t v) {
    if (v <= 0x7F) return 1;
    if (v <= 0x7FF) return 2;
    if (v <= 0xFFFF) return 3;
    if (v <= 0x1FFFFF) return 4;
    if (v < 0x4000000) return 5;
    return 6;
}

void Encode(uint32_t v, size_t length, char* out) {
    // Indexed by length: the marker bits of the first byte. 0x20AC with length 3 is filled from
    // the back: 0xAC, 0x82, then 0xE0 | 0x2 = 0xE2.
    static const unsigned char kLead[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    for (size_t i = length - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (v & 0x3F));
        v >>= 6;
    }
    out[0] = static_cast<char>(kLead[length] | v);
}

}  // namespace

size_t WideToUtf8(const WCHAR** src, const WCHAR* srcEnd, char* out, char* outEnd) {
    if (out == nullptr || std::less<const char*>()(outEnd, out)) throw exception::InvalidArgument(kFile, 230);
    if (src == nullptr || *src == nullptr) return 0;
    const WCHAR* p = *src;
    char* o = out;
    for (; p < srcEnd; ++p) {
        size_t length = EncodedLength(*p);
        // Tested before writing, so a unit is never split and *src ends at the first one left
        // over.
        if (static_cast<size_t>(outEnd - o) < length) break;
        Encode(*p, length, o);
        o += length;
    }
    *src = p;
    return static_cast<size_t>(o - out);
}

char* WideToUtf8(const WCHAR* first, const WCHAR* last) {
    // A null first makes the range empty whatever last is, so only the terminator is allocated.
    if (first == nullptr) last = first;
    size_t count = 0;
    for (const WCHAR* p = first; p < last; ++p) count = SafeInteger::Add(count, EncodedLength(*p));
    char* bytes = new char[SafeInteger::Add(count, 1)];
    const WCHAR* from = first;
    size_t written = 0;
    try {
        if (first != last) written = WideToUtf8(&from, last, bytes, bytes + count);
        if (from != last) throw exception::BufferOverflow(kFile, 204);
    } catch (...) {
        delete[] bytes;
        throw;
    }
    bytes[written] = 0;
    return bytes;
}

}  // namespace qo::zor
