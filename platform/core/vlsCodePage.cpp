/*
 * Converts text between UTF-8 and UTF-16 in both directions, reporting failure as a 0 result with
 * the reason in errno. Both entry points check their arguments first, then walk the source one
 * code point at a time and either count the output or store it. A caller can therefore make one
 * call with zero room to learn the size and a second with a buffer of that size. Malformed input
 * becomes a replacement character unless the strict flag is set, which makes the call fail
 * instead.
 */
#include "vlsCodePage.h"

#include <cerrno>
#include <cstddef>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Both accepted values lead to the same UTF-8 conversion; the number is not looked at again
// afterwards.
bool KnownCodePage(uint32_t codePage) { return codePage == 0 || codePage == 65001; }

// Counts or writes units; 'room' is ignored while counting.
class UnitSink {
public:
    UnitSink(WCHAR* out, size_t room) : m_out(out), m_room(room) {}
    bool put(WCHAR unit) {
        if (m_out != nullptr) {
            // Tested before the store, so a full buffer is never overrun; units already stored
            // stay there when the call fails.
            if (m_count == m_room) return false;
            m_out[m_count] = unit;
        }
        ++m_count;
        return true;
    }
    size_t count() const { return m_count; }

private:
    WCHAR* m_out;
    size_t m_room;
    size_t m_count = 0;
};

// A negative length means the source must end in a zero unit, since the scan has no other bound.
// With an explicit length nothing is added, so the output is terminated only if the counted source
// includes the zero.
template <class Unit>
size_t SourceLength(const Unit* src, int srcLength) {
    if (srcLength >= 0) return static_cast<size_t>(srcLength);
    size_t n = 0;
    while (src[n] != 0) ++n;
    return n + 1;  // the terminator is converted too
}

// Decodes one well-formed UTF-8 sequence at s[0..n); returns its length, or
// the length of the ill-formed prefix (at least 1) with ok = false.
size_t DecodeOne(const unsigned char* s, size_t n, char32_t& cp, bool& ok) {
    unsigned char b0 = s[0];
    ok = true;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t length;
    // These bounds apply to the second byte only, where the lead byte can narrow them; the loop
    // widens them again for later bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        ok = false;
        return 1;
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= n || s[i] < lo || s[i] > hi) {
            ok = false;
            // The offending byte is left unconsumed and decoded afresh. For E2 82 41 this returns
            // 2, giving one replacement character followed by 'A'.
            return i;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
        cp = (cp << 6) | (s[i] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return length;
}

// U+1F600 leaves 0xF600 after the subtraction, which splits into D83D and DE00. If room runs out
// between the halves, the first is already in the buffer.
bool PutCodePoint(UnitSink& sink, char32_t cp) {
    if (cp < 0x10000) return sink.put(static_cast<WCHAR>(cp));
    cp -= 0x10000;
    return sink.put(static_cast<WCHAR>(0xD800 + (cp >> 10))) && sink.put(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
}

int Fail(int error) {
    errno = error;
    return 0;
}

}  // namespace

int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLength, WCHAR* out,
                        int outRoom) {
    if (!KnownCodePage(codePage) || src == nullptr || srcLength == 0 || srcLength < -1 || outRoom < 0 ||
        (out == nullptr && outRoom != 0))
        return Fail(EINVAL);
    const bool strict = (flags & VLS_MB_ERR_INVALID_CHARS) != 0;
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    size_t n = SourceLength(src, srcLength);
    // Zero room selects counting even when a buffer pointer is given.
    UnitSink sink(outRoom == 0 ? nullptr : out, static_cast<size_t>(outRoom));
    for (size_t i = 0; i < n;) {
        char32_t cp;
        bool ok;
        size_t used = DecodeOne(s + i, n - i, cp, ok);
        if (!ok) {
            if (strict) return Fail(EILSEQ);
            cp = kReplacement;
        }
        if (!PutCodePoint(sink, cp)) return Fail(ENOBUFS);
        i += used;
    }
    // The result must fit an int; only a source measured by its terminator can be long enough to
    // exceed it.
    if (sink.count() > static_cast<size_t>(INT32_MAX)) return Fail(EINVAL);
    return static_cast<int>(sink.count());
}

int WideCharToMultiByte(uint32_t codePage, uint32_t flags, const WCHAR* src, int srcLength, char* out,
                        int outRoom, const char* /*defaultChar*/, BOOL* usedDefault) {
    if (!KnownCodePage(codePage) || src == nullptr || srcLength == 0 || srcLength < -1 || outRoom < 0 ||
        (out == nullptr && outRoom != 0))
        return Fail(EINVAL);
    const bool strict = (flags & VLS_WC_ERR_INVALID_CHARS) != 0;
    const bool counting = outRoom == 0;
    size_t n = SourceLength(src, srcLength);
    size_t written = 0;
    bool replaced = false;
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = src[i];
        // The bound on i + 1 keeps a high surrogate at the end of the source from reading past it;
        // it is then handled as unpaired.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (strict) return Fail(EILSEQ);
            cp = kReplacement;
            replaced = true;
        }
        unsigned char bytes[4];
        size_t k;
        if (cp < 0x80) {
            bytes[0] = static_cast<unsigned char>(cp);
            k = 1;
        } else if (cp < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            k = 2;
        } else if (cp < 0x10000) {
            bytes[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            k = 3;
        } else {
            bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            k = 4;
        }
        if (!counting) {
            // The whole sequence must fit before any byte of it is stored, so no character is cut
            // in half. The subtraction cannot wrap because written never exceeds outRoom here.
            if (static_cast<size_t>(outRoom) - written < k) return Fail(ENOBUFS);
            for (size_t j = 0; j < k; ++j) out[written + j] = static_cast<char>(bytes[j]);
        }
        written += k;
        if (written > static_cast<size_t>(INT32_MAX)) return Fail(EINVAL);
    }
    // Reached only on success; after a failure the caller's flag keeps its previous value.
    if (usedDefault != nullptr) *usedDefault = replaced ? TRUE : FALSE;
    return static_cast<int>(written);
}
