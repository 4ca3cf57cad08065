/*
 * Collects the local machine's names, IP addresses and MAC texts in one lazily made instance.
 * Construction reads the cache time-out and, if resolving is requested, looks up the host's own
 * name, with a loopback entry as fallback, and gathers host names. Later getMACAddresses calls
 * replace the address and MAC lists from device functions obtained through RTSymbolLoader, once
 * the cache is older than the time-out. The two lists run in parallel, with one index meaning one
 * adapter, and a static mutex guards them in the accessors.
 */
#include "qo/zor/osdep/HostInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "ini/INIFileManager.h"
#include "qo/zor/Exception.h"
#include "qo/zor/osdep/HostLookup.h"
#include "qo/zor/osdep/Mutex.h"
#include "qo/zor/osdep/RTSymbolLoader.h"
#include "qo/zor/osdep/SystemPaths.h"
#include "qo/zor/osdep/SystemTime.h"

namespace qo::zor::osdep {

namespace {

constexpr const WCHAR kZeroMac[] = u"00:00:00:00:00:00";
constexpr double kDefaultTimeoutSeconds = 10.0;
constexpr uint32_t kReservedAdapters = 5;
constexpr uint32_t kMacBufferSize = 128;
constexpr uint32_t kIpBufferSize = 16;
constexpr size_t kHostNameBufferSize = 256;
constexpr unsigned kAddressInterface = 2;

std::atomic<HostInfo::ClockFn> gClock{nullptr};

AbsTime Now() {
    // Loaded once into a local, so a concurrent SetClock cannot turn the pointer null between the
    // test and the call.
    HostInfo::ClockFn clock = gClock.load();
    return clock ? clock() : CurrentSystemTime();
}

template <class T>
bool Contains(const Vector<T>& v, const T& x) {
    for (const T& e : v)
        if (e == x) return true;
    return false;
}

// An adapter's IP text; a text that is no address counts as no address, so
// one odd adapter cannot make every later refresh fail.
IPAddress AdapterAddress(const char* text) {
    try {
        IPAddress a(text);
        return a.isAny() ? IPAddress() : a;
    } catch (const exception::InvalidArgument&) {
        return IPAddress();
    }
}

}  // namespace

// Holds the storage that the pointers inside entry refer to, so it must stay at one address; a
// copy would still point into the original.
struct HostInfo::FallbackEntry {
    hostent entry;
    char* aliases[1];
    char* addresses[2];
    in_addr address;
    NarrowString name;
};

HostInfo* HostInfo::hostInfo_ = nullptr;

Mutex& HostInfo::cs() {
    static Mutex mutex;
    return mutex;
}

void HostInfo::SetClock(ClockFn clock) noexcept { gClock = clock; }

HostInfo* HostInfo::instance(bool resolve) {
    std::lock_guard<Mutex> guard(cs());
    // Made under the lock, so two threads cannot build two instances. If the constructor throws,
    // the pointer stays null and the next call tries again.
    if (!hostInfo_) hostInfo_ = new HostInfo(resolve);
    return hostInfo_;
}

HostInfo::HostInfo(bool resolve)
    : m_resolve(resolve), m_lastRefresh(AbsTime::min), m_timeout(AbsTimeFromSeconds(kDefaultTimeoutSeconds, 0)) {
    {
        INIFileManager ini(NarrowString(ResolveSystemPath("/qo-rt.ini").c_str()), NarrowString("Shared"));
        uint32_t seconds = 0;
        // The default of 10 seconds stays in force when the setting cannot be read.
        if (ini.getU32(NarrowString("Shared"), NarrowString("LocalAdapterCacheTimeoutSeconds"), seconds))
            m_timeout = AbsTimeFromSeconds(static_cast<double>(seconds), 0);
    }
    // Without resolving, the lists stay empty for good, because getMACAddresses checks the same
    // flag before it refreshes.
    if (!resolve) return;
    delete m_socketInit;
    m_socketInit = new SocketInit;
    try {
        String self;
        GetHostNameOrAddress(self, false);
        resolveLocalHost(self);
        collectHostNames();
        m_addresses.reserve(kReservedAdapters);
        m_macAddresses.reserve(kReservedAdapters);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the raw pointers
        // are released here; the vectors clean up after themselves.
        delete m_lookup;
        delete m_fallback;
        delete m_socketInit;
        throw;
    }
}

HostInfo::~HostInfo() {
    m_addresses.clear();
    m_macAddresses.clear();
    m_hostNames.clear();
    delete m_lookup;
    delete m_fallback;
    delete m_socketInit;
}

void HostInfo::addHostName(const String& name) {
    if (!name.empty() && !Contains(m_hostNames, name)) m_hostNames.push_back(name);
}

void HostInfo::resolveLocalHost(const String& name) {
    delete m_lookup;
    // Nulled before the new lookup, because that constructor may throw and the old pointer would
    // then be deleted a second time during cleanup.
    m_lookup = nullptr;
    try {
        // The flags come to 5, which leaves k_IPv4Only (2) clear, so the lookup asks for both
        // address families.
        m_lookup = new HostLookup(name, HostLookup::k_CanonicalNames | 1u);
    } catch (const NotResolvedException&) {
        // Keep a usable identity without any network: the name on the
        // loopback address.
        FallbackEntry* f = new FallbackEntry();
        f->name = NarrowString(name);
        f->address.s_addr = inet_addr("127.0.0.1");
        f->aliases[0] = nullptr;
        // A hostent lists its addresses as pointers to raw bytes in network order, ended by null;
        // h_length gives their size, 4 for IPv4.
        f->addresses[0] = reinterpret_cast<char*>(&f->address);
        f->addresses[1] = nullptr;
        f->entry.h_name = const_cast<char*>(f->name.c_str());
        f->entry.h_aliases = f->aliases;
        f->entry.h_addrtype = AF_INET;
        f->entry.h_length = 4;
        f->entry.h_addr_list = f->addresses;
        delete m_fallback;
        m_fallback = f;
        return;
    }
    for (auto it = m_lookup->addresses(); !it.atEnd(); it.next()) {
        IPAddress a;
        try {
            a = it.current();
        } catch (const exception::NotImplemented&) {
            continue; // an IPv6 answer: not an address this layer reads
        }
        if (a.family() != IPAddress::k_IPv4 && a.family() != IPAddress::k_IPv6) continue;
        // Addresses that do not identify this host on a network are skipped, as are repeats.
        if (a.isAny() || a.isLoopback() || Contains(m_addresses, a)) continue;
        m_addresses.push_back(a);
        // The lookup knows no MAC, so a zero text fills the slot and keeps both lists the same
        // length; getMACAddresses filters it out.
        m_macAddresses.push_back(String(kZeroMac));
    }
    for (auto it = m_lookup->names(); !it.atEnd(); it.next()) addHostName(String(it.current()));
}

void HostInfo::collectHostNames() {
    addHostName(String(u"localhost"));
    String configured;
    if (GetConfiguredHostName(configured)) addHostName(configured);
    char buffer[kHostNameBufferSize] = {};
    if (gethostname(buffer, sizeof buffer - 1) == 0) {
        // gethostname may leave a truncated name without a terminator, so the last byte is forced
        // to zero.
        buffer[sizeof buffer - 1] = '\0';
        addHostName(String(NarrowString(buffer)));
    }
}

// Call with cs() held, since it replaces both lists.
void HostInfo::refreshAdapterCache() {
    AbsTime now = Now();
    if (m_lastRefresh != AbsTime::min) {
        AbsTime elapsed = now - m_lastRefresh;
        // The distance counts in either direction, so a clock set back also expires the cache.
        // With a time-out of 10 seconds and a last refresh at 100, a reading of 85 refreshes,
        // while 110 does not, as exactly 10 is not above the limit.
        if (elapsed < AbsTime(AbsTime::Base(0))) elapsed = -elapsed;
        if (!(elapsed > m_timeout)) return;
    }
    RTSymbolLoader& os = RTSymbolLoader::instance();
    Vector<IPAddress> addresses;
    Vector<String> macs;
    // If the count function is unavailable, the loop is skipped and only the loopback row below is
    // stored.
    int count = os.pEnetGetNetworkDeviceCount ? os.pEnetGetNetworkDeviceCount() : 0;
    for (int i = 0; i < count; ++i) {
        if (!os.pEnetGetMACAddressByIndex) break;
        char mac[kMacBufferSize] = {};
        uint32_t macLength = kMacBufferSize;
        // An adapter without a readable MAC is left out of both lists, while one whose IP cannot
        // be read stays, with an empty address.
        if (os.pEnetGetMACAddressByIndex(i, mac, &macLength) < 0) continue;
        mac[kMacBufferSize - 1] = '\0';
        IPAddress address;
        if (os.pEnetGetIPAddressByIndex) {
            char ip[kIpBufferSize] = {};
            uint32_t ipLength = kIpBufferSize;
            uint32_t word = 0;
            if (os.pEnetGetIPAddressByIndex(i, nullptr, ip, &ipLength, 0, &word, 0) >= 0) {
                ip[kIpBufferSize - 1] = '\0';
                address = AdapterAddress(ip);
            }
        }
        macs.push_back(String(NarrowString(mac)));
        addresses.push_back(address);
    }
    macs.push_back(String(kZeroMac));
    addresses.push_back(IPAddress("127.0.0.1"));
    m_lastRefresh = now;
    // Both lists were built in locals, so an exception on the way here leaves the previous
    // contents and refresh time in place.
    m_addresses.swap(addresses);
    m_macAddresses.swap(macs);
}

Vector<String>& HostInfo::getMACAddresses(Vector<String>& out) {
    std::lock_guard<Mutex> guard(cs());
    if (m_resolve) refreshAdapterCache();
    // Cleared only after the refresh, so an exception there leaves the caller's list as it was.
    out.clear();
    const String zero(kZeroMac);
    for (const String& mac : m_macAddresses)
        if (mac > zero && !Contains(out, mac)) out.push_back(mac);
    return out;
}

Vector<String> HostInfo::hostNames() const {
    std::lock_guard<Mutex> guard(cs());
    return m_hostNames;
}

// Does not refresh. Before the first getMACAddresses refresh it gives the addresses found by
// resolution; afterwards it gives one per adapter, possibly empty, plus 127.0.0.1.
Vector<IPAddress> HostInfo::adapterAddresses() const {
    std::lock_guard<Mutex> guard(cs());
    return m_addresses;
}

AbsTime HostInfo::adapterCacheTimeout() const { return m_timeout; }

const hostent* HostInfo::fallbackHostEntry() const { return m_fallback ? &m_fallback->entry : nullptr; }

bool GetConfiguredHostName(String&) { return false; }

String ForceFQDN(const String& name) { return name; }

void GetHostNameOrAddress(String& out, bool fqdn) {
    String configured;
    if (GetConfiguredHostName(configured)) {
        out = fqdn ? ForceFQDN(configured) : configured;
        return;
    }
    // Emptied first, so each early return below yields the empty text.
    out = String();
    char name[IF_NAMESIZE + 1] = {};
    if (!if_indextoname(kAddressInterface, name)) return;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // ifa_addr can be null for an interface that has no address, so it is tested before the
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name || strcmp(a->ifa_name, name) != 0)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out = String(NarrowString(text));
        // The first IPv4 entry of the interface decides, even if it has several.
        break;
    }
    freeifaddrs(list);
}

String StripSpaces(const String& text) {
    size_t begin = 0, n = text.length();
    while (begin < n && (text[begin] == u' ' || text[begin] == u'\t')) ++begin;
    size_t end = begin;
    while (end < n && text[end] != u' ' && text[end] != u'\t') ++end;
    // "  ab cd" gives begin 2 and end 4, hence "ab"; a text of blanks only gives begin equal to
    // end, hence an empty result.
    return String(text.c_str() + begin, end - begin);
}

}  // namespace qo::zor::osdep
