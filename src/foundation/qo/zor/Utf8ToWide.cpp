/*
 * Decodes UTF-8 into 16-bit units through one routine that validates a single sequence and can
 * also store its unit. The bounded overload calls it until input or space runs out and moves the
 * source pointer along. The allocating overload runs it once over the whole text to count, then
 * has the bounded overload fill an array of that size.
 */
#include "qo/zor/Utf8ToWide.h"

#include <functional>

#include "qo/zor/Exception.h"
#include "qo/zor/SafeInteger.h"

namespace qo::zor {

namespace {

constexpr const char* kFile = "qo/zor/Utf8ToWide";

inline bool Continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Checks the sequence at p (before end) and returns its length; the unit it
// stands for goes to *unit when unit is not null.
size_t Sequence(const unsigned char* p, const unsigned char* end, WCHAR* unit) {
    unsigned char lead = p[0];
    if (lead < 0x80) {
        if (unit != nullptr) *unit = lead;
        return 1;
    }
    // Bytes 0x80 to 0xBF cannot start a sequence, and 0xC0 or 0xC1 would spell a value below 0x80
    // in two bytes.
    if (lead < 0xC2) throw exception::InvalidSequence(kFile, 61);
    if (lead >= 0xF0) throw exception::InvalidSequence(kFile, 150);
    size_t length = lead < 0xE0 ? 2 : 3;
    // This must come before p[1] and p[2] are read, or a truncated text would be read past its
    // end.
    if (static_cast<size_t>(end - p) < length) throw exception::InvalidSequence(kFile, 171);
    if (length == 2) {
        if (!Continuation(p[1])) throw exception::InvalidSequence(kFile, 61);
        if (unit != nullptr) *unit = static_cast<WCHAR>(((lead & 0x1F) << 6) | (p[1] & 0x3F));
        return 2;
    }
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;  // 0xE0 0x80..0x9F is overlong
    // For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, giving 0x20AC.
    if (p[1] < low || p[1] > 0xBF || !Continuation(p[2])) throw exception::InvalidSequence(kFile, 75);
    if (unit != nullptr)
        *unit = static_cast<WCHAR>(((lead & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    return 3;
}

}  // namespace

size_t Utf8ToWide(const char** src, const char* srcEnd, WCHAR* out, WCHAR* outEnd) {
    if (out == nullptr || std::less<const WCHAR*>()(outEnd, out)) throw exception::InvalidArgument(kFile, 272);
    if (src == nullptr || *src == nullptr) return 0;
    auto p = reinterpret_cast<const unsigned char*>(*src);
    auto end = reinterpret_cast<const unsigned char*>(srcEnd);
    WCHAR* o = out;
    // The source pointer advances after each decoded sequence, so when one throws it still points
    // at that sequence.
    while (p < end && o < outEnd) {
        p += Sequence(p, end, o);
        ++o;
        *src = reinterpret_cast<const char*>(p);
    }
    return static_cast<size_t>(o - out);
}

WCHAR* Utf8ToWide(const char* text, size_t length) {
    if (text == nullptr) length = 0;
    auto p = reinterpret_cast<const unsigned char*>(text);
    auto end = p + length;
    size_t count = 0;
    // Bytes C3 A9 41 count as 2 units, so 3 are allocated with the terminator.
    for (auto q = p; q < end; ++count) q += Sequence(q, end, nullptr);
    WCHAR* units = new WCHAR[SafeInteger::Multiply(SafeInteger::Add(count, 1), sizeof(WCHAR)) / sizeof(WCHAR)];
    const char* from = text;
    size_t written = 0;
    try {
        if (length != 0) written = Utf8ToWide(&from, text + length, units, units + count);
        if (length != 0 && from != text + length) throw exception::BufferOverflow(kFile, 243);
    } catch (...) {
        delete[] units;
        throw;
    }
    units[written] = 0;
    return units;
}

}  // namespace qo::zor
