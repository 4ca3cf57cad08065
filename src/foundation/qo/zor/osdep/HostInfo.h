// The local host as the operating-system layer sees it: its names, its
// network adapters (MAC texts and IP addresses, refreshed when older than a
// time-out read from the system INI file) and the resolution of its own name.
#pragma once

#include <netdb.h>

#include <cstdint>

#include "qo/zor/AbsTime.h"
#include "qo/zor/StringBase.h"
#include "qo/zor/Vector.h"
#include "qo/zor/osdep/IPAddress.h"

namespace qo::zor::osdep {

class HostLookup;
class Mutex;

// Would start and stop the socket library; nothing to do on this platform.
class SocketInit {
public:
    SocketInit() = default;
    virtual ~SocketInit() = default;
};

class HostInfo {
public:
    // The process-wide instance, made on first use (later calls ignore the
    // flag); never null.
    static HostInfo* instance(bool resolve);

    explicit HostInfo(bool resolve);
    virtual ~HostInfo();
    HostInfo(const HostInfo&) = delete;
    HostInfo& operator=(const HostInfo&) = delete;

    // The adapters' MAC texts above "00:00:00:00:00:00", each once, in
    // adapter order; refreshes the adapter cache first when it is due.
    Vector<String>& getMACAddresses(Vector<String>& out);

    Vector<String> hostNames() const;
    Vector<IPAddress> adapterAddresses() const;
    AbsTime adapterCacheTimeout() const;
    // The entry built when the host's own name could not be resolved, or null.
    const hostent* fallbackHostEntry() const;

    // Test seam: the clock of the adapter cache (CurrentSystemTime when null).
    using ClockFn = AbsTime (*)();
    static void SetClock(ClockFn clock) noexcept;

private:
    struct FallbackEntry;

    void resolveLocalHost(const String& name);
    void collectHostNames();
    void refreshAdapterCache();
    void addHostName(const String& name);
    static Mutex& cs();

    Vector<IPAddress> m_addresses;
    Vector<String> m_macAddresses;
    Vector<String> m_hostNames;
    HostLookup* m_lookup = nullptr;
    FallbackEntry* m_fallback = nullptr;
    bool m_resolve;
    SocketInit* m_socketInit = nullptr;
    AbsTime m_lastRefresh;
    AbsTime m_timeout;

    static HostInfo* hostInfo_;
};

// No configured host name on this platform: false.
bool GetConfiguredHostName(String& out);
// The name unchanged on this platform.
String ForceFQDN(const String& name);
// The configured host name, else the IPv4 text of network interface 2, else
// the empty text.
void GetHostNameOrAddress(String& out, bool fqdn);
// The first word: leading blanks and tabs skipped, up to the next blank,
// tab or the end.
String StripSpaces(const String& text);

}  // namespace qo::zor::osdep
