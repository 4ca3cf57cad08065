/*
 * Performs one name resolution and owns its answer: the constructor resolves and stores the list,
 * the iterators walk it, and the destructor releases it. Iterators point into that list, so they
 * must not outlive the lookup. Resolver and release function are process-wide and belong together.
 */
#include "qo/zor/osdep/HostLookup.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "qo/zor/Exception.h"

namespace qo::zor::osdep {

namespace {
std::atomic<HostLookup::ResolveFn> gResolve{nullptr};
std::atomic<HostLookup::ReleaseFn> gRelease{nullptr};
}  // namespace

void HostLookup::SetResolver(ResolveFn resolve, ReleaseFn release) noexcept {
    gResolve = resolve;
    gRelease = release;
}

HostLookup::HostLookup(const String& name, uint32_t flags) : m_flags(flags) {
    NarrowString narrow(name);
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = (flags & k_IPv4Only) ? AF_INET : AF_UNSPEC;
    // Fixing the socket type and protocol avoids getting the same address once for each socket
    // type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (flags & k_CanonicalNames) hints.ai_flags = AI_CANONNAME;
    ResolveFn resolve = gResolve.load();
    ReleaseFn release = gRelease.load();
    if (!resolve) {
        resolve = ::getaddrinfo;
        release = ::freeaddrinfo;
    }
    addrinfo* info = nullptr;
    if (resolve(narrow.c_str(), nullptr, &hints, &info) != 0) {
        throw NotResolvedException("qo/zor/osdep/HostLookup", 309);
    }
    m_info = info;
    // Remembered per object, so a later SetResolver cannot change which function frees this list.
    m_release = release;
}

HostLookup::~HostLookup() {
    if (m_info && m_release) m_release(m_info);
    free(m_host);
}

IPAddress HostLookup::AddressIterator::current() const {
    IPAddress a;
    // An entry that throws does not advance the iterator; a caller that catches must call next()
    // itself.
    if (m_cur) a.set(m_cur->ai_addr, static_cast<uint32_t>(m_cur->ai_addrlen));
    return a;
}

}  // namespace qo::zor::osdep
