// An IP address value: 16 bytes in network order (IPv4 uses the first 4),
// a reserved word and the family. Text is read in dotted IPv4 form only.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "qo/zor/StringBase.h"

namespace qo::zor::osdep {

class IPAddress {
public:
    enum : uint8_t { k_None = 0, k_IPv4 = 1, k_IPv6 = 2 };

    IPAddress() noexcept { clear(); }
    // Dotted IPv4 text; anything else throws InvalidArgument.
    explicit IPAddress(const char* text);
    explicit IPAddress(const NarrowString& text) : IPAddress(text.c_str()) {}

    void clear() noexcept;
    // family k_IPv4 or k_IPv6 and exactly that family's length, else InvalidArgument.
    void set(const uint8_t* bytes, uint32_t length, uint8_t family);
    // AF_INET takes the address; AF_UNSPEC leaves it empty; AF_INET6 is not
    // implemented; any other family is InvalidArgument.
    void set(const sockaddr* address, uint32_t length);

    // The IPv4 address as a number, most significant byte first; other
    // families throw InvalidOperation.
    uint32_t toU32() const;
    bool isAny() const noexcept;
    bool isLoopback() const noexcept;

    uint8_t family() const noexcept { return m_family; }
    uint32_t length() const noexcept { return LengthOf(m_family); }
    const uint8_t* bytes() const noexcept { return m_bytes; }
    bool empty() const noexcept { return m_family == k_None; }
    // Dotted text of an IPv4 address; empty for other families.
    NarrowString toString() const;

    static uint32_t LengthOf(uint8_t family) noexcept;
    // By family first (none < IPv4 < IPv6), then bytewise: -1, 0 or 1.
    static int compare(const IPAddress& a, const IPAddress& b) noexcept;

    friend bool operator==(const IPAddress& a, const IPAddress& b) noexcept { return compare(a, b) == 0; }
    friend bool operator!=(const IPAddress& a, const IPAddress& b) noexcept { return compare(a, b) != 0; }
    friend bool operator<(const IPAddress& a, const IPAddress& b) noexcept { return compare(a, b) < 0; }

private:
    void parse(const char* text);

    uint8_t m_bytes[16];
    uint32_t m_reserved;
    uint8_t m_family;
};

}  // namespace qo::zor::osdep
