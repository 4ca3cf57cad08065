/*
 * Obtains six address bytes from the host's reported texts, falling back to random ones.
 * GetMacAddress gathers the texts and GetMacAddressFrom picks among them, so the choice can also
 * be run on a list supplied by the caller.
 */
#include "qo/zor/osdep/MacAddress.h"

#include <sys/random.h>

#include <random>

#include "qo/zor/osdep/HostInfo.h"

namespace qo::zor::osdep {

namespace {
int HexValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}
}  // namespace

void RandomMacAddress(unsigned char* mac) {
    // The system's random source: an unseeded rand() would give every host
    // and every start the same address.
    if (getrandom(mac, 6, 0) != 6) {
        // A short or failed read is not completed but replaced: all six bytes are drawn again.
        std::random_device device;
        for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(device());
    }
    mac[0] |= 0x80;
}

bool ParseMacAddress(const String& text, unsigned char* mac) {
    unsigned char out[6];
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (pos >= text.length() || text[pos] != u':') return false;
            ++pos;
        }
        if (pos + 2 > text.length()) return false;
        int hi = HexValue(text[pos]), lo = HexValue(text[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
        pos += 2;
    }
    // Copied once all six bytes have parsed, so a failure leaves the caller's buffer as it was.
    for (int i = 0; i < 6; ++i) mac[i] = out[i];
    return true;
}

void GetMacAddressFrom(const Vector<String>& texts, unsigned char* mac) {
    const String zero(u"00:00:00:00:00:00");
    for (const String& t : texts) {
        if (t == zero) continue;
        // The first non-zero text decides: if it does not parse, later ones are not tried.
        if (!ParseMacAddress(t, mac)) RandomMacAddress(mac);
        return;
    }
    RandomMacAddress(mac);
}

void GetMacAddress(unsigned char* mac) {
    Vector<String> texts;
    try {
        HostInfo::instance(true)->getMACAddresses(texts);
    } catch (...) {
        // Drops texts gathered before the exception, so the random path is taken.
        texts.clear();
    }
    GetMacAddressFrom(texts, mac);
}

}  // namespace qo::zor::osdep
