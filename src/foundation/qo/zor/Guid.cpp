/*
 * Converts a GUID to its braced text form and back. Writing goes field by field through
 * AppendChar, most significant byte first; parsing checks the length and then runs a Reader over
 * the same layout. Both directions work on a local and hand it over as the last step, so a failure
 * on the way leaves the caller's output untouched.
 */
#include "qo/zor/Guid.h"

#include <cstdint>

#include "qo/zor/Exception.h"

namespace qo::zor {

namespace {

// The high half of the byte comes first: 0xAF gives "AF".
void AppendChar(String& s, unsigned char byte) {
    static const WCHAR hexval[] = u"0123456789ABCDEF";
    WCHAR digits[2] = {hexval[byte >> 4], hexval[byte & 0x0F]};
    s.append(digits, 2);
}

// Reads the text left to right; once a step fails, every later one does
// nothing and the result is refused.
class Reader {
public:
    explicit Reader(const WCHAR* text) : m_p(text) {}
    bool ok() const { return m_ok; }

    void expect(WCHAR c) {
        if (!m_ok) return;
        if (*m_p != c) m_ok = false;
        ++m_p;
    }
    // Each digit moves the earlier ones up four bits, so "1F" gives 1, then 16 + 15 = 31. The
    // field is written only after all its digits were valid, and digits must not exceed 8, the
    // capacity of value.
    template <class T>
    void hex(T& field, int digits) {
        if (!m_ok) return;
        uint32_t value = 0;
        for (int i = 0; i < digits; ++i, ++m_p) {
            WCHAR c = *m_p;
            uint32_t d;
            if (c >= u'0' && c <= u'9') d = c - u'0';
            else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
            else {
                m_ok = false;
                return;
            }
            value = (value << 4) | d;
        }
        field = static_cast<T>(value);
    }

private:
    const WCHAR* m_p;
    bool m_ok = true;
};

}  // namespace

void GuidToString(const _GUID& guid, String& out) {
    String text(u"{");
    for (int shift = 24; shift >= 0; shift -= 8) AppendChar(text, static_cast<unsigned char>(guid.Data1 >> shift));
    text += u"-";
    AppendChar(text, static_cast<unsigned char>(guid.Data2 >> 8));
    AppendChar(text, static_cast<unsigned char>(guid.Data2));
    text += u"-";
    AppendChar(text, static_cast<unsigned char>(guid.Data3 >> 8));
    AppendChar(text, static_cast<unsigned char>(guid.Data3));
    text += u"-";
    AppendChar(text, guid.Data4[0]);
    AppendChar(text, guid.Data4[1]);
    text += u"-";
    for (int i = 2; i < 8; ++i) AppendChar(text, guid.Data4[i]);
    text += u"}";
    out.swap(text);
}

String GuidToString(const _GUID& guid) {
    String text;
    GuidToString(guid, text);
    return text;
}

void StringToGuid(_GUID& out, const String& text) {
    // Reader knows no end of text, so units after the closing brace would go unnoticed without
    // this check. The calls below consume exactly 38 units.
    if (text.length() != 38) throw exception::BadGuidString("qo/zor/Guid", 228);
    _GUID parsed{};
    Reader r(text.c_str());
    r.expect(u'{');
    r.hex(parsed.Data1, 8);
    r.expect(u'-');
    r.hex(parsed.Data2, 4);
    r.expect(u'-');
    r.hex(parsed.Data3, 4);
    r.expect(u'-');
    r.hex(parsed.Data4[0], 2);
    r.hex(parsed.Data4[1], 2);
    r.expect(u'-');
    for (int i = 2; i < 8; ++i) r.hex(parsed.Data4[i], 2);
    r.expect(u'}');
    // One check is enough here because a failed Reader stays failed.
    if (!r.ok()) throw exception::BadGuidString("qo/zor/Guid", 251);
    out = parsed;
}

}  // namespace qo::zor
