// One name resolution through getaddrinfo.
#pragma once

#include <netdb.h>

#include <cstdint>

#include "qo/zor/StringBase.h"
#include "qo/zor/osdep/IPAddress.h"

namespace qo::zor::osdep {

class HostLookup {
public:
    enum : uint32_t { k_IPv4Only = 2, k_CanonicalNames = 4 };

    // Resolves `name`; a failure throws NotResolvedException.
    HostLookup(const String& name, uint32_t flags);
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // The canonical names of the answer (entries without one are skipped).
    class NameIterator {
    public:
        explicit NameIterator(const addrinfo* first) noexcept : m_cur(first) { skip(); }
        bool atEnd() const noexcept { return !m_cur; }
        // The current name, or the empty text at the end.
        NarrowString current() const { return NarrowString(m_cur ? m_cur->ai_canonname : nullptr); }
        void next() noexcept {
            if (m_cur) m_cur = m_cur->ai_next;
            skip();
        }

    private:
        void skip() noexcept {
            while (m_cur && !m_cur->ai_canonname) m_cur = m_cur->ai_next;
        }
        const addrinfo* m_cur;
    };

    // The addresses of the answer (entries without one are skipped).
    class AddressIterator {
    public:
        explicit AddressIterator(const addrinfo* first) noexcept : m_cur(first) { skip(); }
        bool atEnd() const noexcept { return !m_cur; }
        // The current address; conversion failures propagate (IPv6 is not
        // implemented).
        IPAddress current() const;
        void next() noexcept {
            if (m_cur) m_cur = m_cur->ai_next;
            skip();
        }

    private:
        void skip() noexcept {
            while (m_cur && !m_cur->ai_addr) m_cur = m_cur->ai_next;
        }
        const addrinfo* m_cur;
    };

    NameIterator names() const noexcept { return NameIterator(m_info); }
    AddressIterator addresses() const noexcept { return AddressIterator(m_info); }
    uint32_t flags() const noexcept { return m_flags; }

    // Test seam: the resolver (getaddrinfo when null) and its release.
    using ResolveFn = int (*)(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
    using ReleaseFn = void (*)(addrinfo* result);
    static void SetResolver(ResolveFn resolve, ReleaseFn release) noexcept;

private:
    uint32_t m_flags;
    hostent* m_host = nullptr; // not used on this platform; kept for the layout
    addrinfo* m_info = nullptr;
    ReleaseFn m_release = nullptr;
};

}  // namespace qo::zor::osdep
