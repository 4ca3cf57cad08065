/*
 * Stores an address as network-order bytes plus a family and converts it from text, raw bytes or a
 * socket address, and back to a number or text. The family decides how many bytes count and which
 * conversions are allowed. Unused bytes stay zero, because the setters and the text constructor
 * clear the object before filling it.
 */
#include "qo/zor/osdep/IPAddress.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "qo/zor/Exception.h"
#include "qo/zor/Tokenizer.h"

namespace qo::zor::osdep {

namespace {
const char kFile[] = "qo/zor/osdep/IPAddress";

// One part of a dotted address: 1 to 3 decimal digits, at most 255. No sign,
// no blanks, no empty part: "1..2.3" or "192.168.-1.1" are no addresses.
bool ParsePart(const NarrowString& part, uint32_t* value) {
    size_t n = part.length();
    // Three digits keep the value at 999 or less, so it cannot overflow. Leading zeros are read as
    // decimal: "010" is 10.
    if (n == 0 || n > 3) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = part[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 255) return false;
    *value = v;
    return true;
}
}  // namespace

IPAddress::IPAddress(const char* text) {
    clear();
    parse(text);
}

void IPAddress::clear() noexcept {
    memset(m_bytes, 0, sizeof m_bytes);
    m_reserved = 0;
    m_family = k_None;
}

uint32_t IPAddress::LengthOf(uint8_t family) noexcept {
    return family == k_IPv4 ? 4u : family == k_IPv6 ? 16u : 0u;
}

void IPAddress::set(const uint8_t* bytes, uint32_t length, uint8_t family) {
    if (family != k_IPv4 && family != k_IPv6) throw exception::InvalidArgument(kFile, 247);
    // Both checks come before clear(), so a rejected call keeps the old value. The source must not
    // be this object's own bytes, which clear() wipes before the copy.
    if (length != LengthOf(family) || !bytes) throw exception::InvalidArgument(kFile, 251);
    clear();
    memcpy(m_bytes, bytes, length);
    m_family = family;
}

void IPAddress::set(const sockaddr* address, uint32_t length) {
    // Unlike the raw-byte form, this clears first, so a call that throws leaves the address empty.
    clear();
    if (!address) throw exception::InvalidArgument(kFile, 295);
    switch (address->sa_family) {
    case AF_INET: {
        if (length < sizeof(sockaddr_in)) throw exception::InvalidArgument(kFile, 266);
        sockaddr_in in;
        // Copied into a local, which avoids reading the caller's memory through a differently
        // typed pointer. The address field is already in network order, so no bytes are swapped.
        memcpy(&in, address, sizeof in);
        memcpy(m_bytes, &in.sin_addr.s_addr, 4);
        m_family = k_IPv4;
        return;
    }
    case AF_INET6:
        throw exception::NotImplemented(kFile, 285);
    case AF_UNSPEC:
        return;
    default:
        throw exception::InvalidArgument(kFile, 295);
    }
}

// Expects a cleared object, as it writes only the first four bytes and the family.
void IPAddress::parse(const char* text) {
    NarrowString s(text);
    if (s.empty() || s.find('.') == NarrowString::npos) throw exception::InvalidArgument(kFile, 302);
    Tokenizer<NarrowString> parts(s, NarrowString("."), true);
    uint32_t value = 0;
    int count = 0;
    while (parts.hasMore()) {
        uint32_t part = 0;
        if (++count > 4 || !ParsePart(parts.next(), &part)) throw exception::InvalidArgument(kFile, 302);
        value = value * 256 + part;
    }
    if (count != 4) throw exception::InvalidArgument(kFile, 302);
    m_bytes[0] = static_cast<uint8_t>(value >> 24);
    m_bytes[1] = static_cast<uint8_t>(value >> 16);
    m_bytes[2] = static_cast<uint8_t>(value >> 8);
    m_bytes[3] = static_cast<uint8_t>(value);
    m_family = k_IPv4;
}

uint32_t IPAddress::toU32() const {
    if (m_family != k_IPv4) throw exception::InvalidOperation(kFile, 579);
    return static_cast<uint32_t>(m_bytes[0]) << 24 | static_cast<uint32_t>(m_bytes[1]) << 16 |
           static_cast<uint32_t>(m_bytes[2]) << 8 | m_bytes[3];
}

// The family is tested first because toU32 throws for other families, which would end the program
// in a noexcept function. An empty address is therefore not "any".
bool IPAddress::isAny() const noexcept { return m_family == k_IPv4 && toU32() == 0; }

// Covers the whole 127.x.x.x range, not just 127.0.0.1.
bool IPAddress::isLoopback() const noexcept { return m_family == k_IPv4 && m_bytes[0] == 127; }

NarrowString IPAddress::toString() const {
    if (m_family != k_IPv4) return NarrowString();
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", m_bytes[0], m_bytes[1], m_bytes[2], m_bytes[3]);
    return NarrowString(text);
}

int IPAddress::compare(const IPAddress& a, const IPAddress& b) noexcept {
    if (a.m_family != b.m_family) return a.m_family < b.m_family ? -1 : 1;
    int c = memcmp(a.m_bytes, b.m_bytes, LengthOf(a.m_family));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace qo::zor::osdep
