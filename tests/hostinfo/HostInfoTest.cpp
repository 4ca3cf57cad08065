// Host information: the cache time-out from the system INI file, the adapter
// cache over (fake) adapter routines and a fake clock, the fallback identity
// without network, and the MAC address source.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qo/zor/osdep/HostInfo.h"
#include "qo/zor/osdep/HostLookup.h"
#include "qo/zor/osdep/MacAddress.h"
#include "qo/zor/osdep/RTSymbolLoader.h"

using qo::zor::AbsTime;
using qo::zor::NarrowString;
using qo::zor::String;
using qo::zor::Vector;
using namespace qo::zor::osdep;

namespace {

// Tests host information with fakes in place of the adapter routines, the clock, the resolver and
// the root folder. The fixture puts in the clock, resolver and root before each test and undoes
// everything afterwards; a test that wants adapters installs them itself. gAdapters and gNow steer
// the fakes, and gCountCalls shows how often the adapter cache was filled. An INI file has to be
// written before the HostInfo that should see it is built. The tests at the end run without the
// fixture, so where they ask the real machine they check only what holds on any host.
std::vector<std::string> Narrow(const Vector<String>& v) {
    std::vector<std::string> out;
    for (const String& s : v) out.push_back(NarrowString(s).c_str());
    return out;
}

// Fake adapters: a table of (MAC text or null for a failing call, IP text or null).
struct FakeAdapter {
    const char* mac;
    const char* ip;
};
// The position in this table is the adapter index given to the routines, so it also sets the order
// of the cached addresses.
std::vector<FakeAdapter> gAdapters;
// A fill of the cache asks for the number of adapters once, so this counts the fills.
int gCountCalls = 0;

int FakeCount() {
    ++gCountCalls;
    return static_cast<int>(gAdapters.size());
}
// On entry the length is the room in out. A null text makes the call fail and leaves out
// untouched.
int FakeMac(int index, char* out, uint32_t* length) {
    const char* mac = gAdapters[static_cast<size_t>(index)].mac;
    if (!mac) return -1;
    strncpy(out, mac, *length);
    return 0;
}
int FakeIp(int index, void*, char* out, uint32_t* length, int, uint32_t*, int) {
    const char* ip = gAdapters[static_cast<size_t>(index)].ip;
    if (!ip) return -1;
    strncpy(out, ip, *length);
    return 0;
}

// Stands still until a test moves it, so the cache's age is exact and no test has to wait.
AbsTime gNow;
AbsTime FakeClock() { return gNow; }

int FailingResolver(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; }

class HostInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vls-host-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The old value is copied before setenv runs, since the pointer from getenv may not
        // outlive that call.
        const char* old = getenv("VLS_ROOT");
        hadRoot_ = old != nullptr;
        if (old) oldRoot_ = old;
        setenv("VLS_ROOT", root_.c_str(), 1);
        HostLookup::SetResolver(FailingResolver, nullptr);
        HostInfo::SetClock(FakeClock);
        // A large starting time leaves room for the test that sets the clock back.
        gNow = qo::zor::AbsTimeFromSeconds(3.0e9, 0);
        gCountCalls = 0;
        gAdapters.clear();
    }
    // The loader, the clock and the resolver outlive a single test; a fake left in them would
    // answer the tests that run later.
    void TearDown() override {
        RTSymbolLoader& os = RTSymbolLoader::instance();
        os.pEnetGetNetworkDeviceCount = nullptr;
        os.pEnetGetMACAddressByIndex = nullptr;
        os.pEnetGetIPAddressByIndex = nullptr;
        HostInfo::SetClock(nullptr);
        HostLookup::SetResolver(nullptr, nullptr);
        if (hadRoot_) {
            setenv("VLS_ROOT", oldRoot_.c_str(), 1);
        } else {
            unsetenv("VLS_ROOT");
        }
        // With an error code, a failed clean-up does not throw out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when the next line reads it. Binary mode keeps the CR LF pairs as given.
    void writeSystemIni(const std::string& text) { std::ofstream(root_ + "/qo-rt.ini", std::ios::binary) << text; }
    void installAdapters() {
        RTSymbolLoader& os = RTSymbolLoader::instance();
        os.pEnetGetNetworkDeviceCount = FakeCount;
        os.pEnetGetMACAddressByIndex = FakeMac;
        os.pEnetGetIPAddressByIndex = FakeIp;
    }
    std::string root_, oldRoot_;
    bool hadRoot_ = false;
};

// Ten seconds is the answer for a missing file, a missing key, the wrong section and a value that
// is no number. A zero in the file is a real setting and does not fall back to ten.
TEST_F(HostInfoTest, CacheTimeoutFromTheSystemIniFile) {
    struct Row {
        const char* ini; // null: no file
        double seconds;
    };
    const Row rows[] = {
        {nullptr, 10},
        {"[Shared]\r\nOther = 1\r\n", 10},
        {"[Shared]\r\nLocalAdapterCacheTimeoutSeconds = 30\r\n", 30},
        {"[Shared]\r\nLocalAdapterCacheTimeoutSeconds = 0\r\n", 0},
        {"[Shared]\r\nLocalAdapterCacheTimeoutSeconds = abc\r\n", 10},
        {"[Other]\r\nLocalAdapterCacheTimeoutSeconds = 30\r\n", 10},
    };
    for (const auto& r : rows) {
        // The file of the row before must go, or a row without one would read it.
        std::filesystem::remove(root_ + "/qo-rt.ini");
        if (r.ini) writeSystemIni(r.ini);
        HostInfo h(false);
        EXPECT_TRUE(h.adapterCacheTimeout() == qo::zor::AbsTimeFromSeconds(r.seconds, 0)) << (r.ini ? r.ini : "none");
    }
}

// The fixture leaves the adapter routines unset unless installAdapters is called, and unset
// routines must count as no adapters.
TEST_F(HostInfoTest, NoAdapterRoutinesGiveNoAddresses) {
    HostInfo h(true);
    Vector<String> macs;
    EXPECT_TRUE(h.getMACAddresses(macs).empty());
    // Only the loopback entry is cached.
    Vector<IPAddress> addresses = h.adapterAddresses();
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_TRUE(addresses[0].isLoopback());
}

// The resolver set by the fixture fails for every name, which forces the fallback: one loopback
// address, no aliases and the name localhost.
TEST_F(HostInfoTest, UnresolvableNameGivesAFallbackEntry) {
    HostInfo h(true);
    const hostent* e = h.fallbackHostEntry();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->h_addrtype, AF_INET);
    EXPECT_EQ(e->h_length, 4);
    ASSERT_NE(e->h_addr_list[0], nullptr);
    EXPECT_EQ(e->h_addr_list[1], nullptr);
    in_addr a;
    // The list holds plain char pointers with no promise of alignment, so the bytes are copied out
    // instead of read through a cast.
    memcpy(&a, e->h_addr_list[0], 4);
    EXPECT_EQ(a.s_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(e->h_aliases[0], nullptr);
    std::vector<std::string> names = Narrow(h.hostNames());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "localhost");
    // Built with false, the object makes no fallback entry and knows no names, although the
    // resolver fails here too.
    HostInfo plain(false);
    EXPECT_EQ(plain.fallbackHostEntry(), nullptr);
    EXPECT_TRUE(plain.hostNames().empty());
}

TEST_F(HostInfoTest, AdapterCacheReadsTheRoutinesAndSkipsBadData) {
    installAdapters();
    gAdapters = {{"00:00:00:00:00:00", "0.0.0.0"},
                 {"aa:bb:cc:dd:ee:ff", "10.1.2.3"},
                 {nullptr, "10.9.9.9"},            // MAC call fails: skipped
                 {"11:22:33:44:55:66", "999.1.1.1"}, // not an address: kept without one
                 {"AA:BB:CC:DD:EE:FF", nullptr}};    // the same MAC again
    HostInfo h(true);
    Vector<String> macs;
    // The all-zero MAC is left out, and so is the last one, which repeats the second in capitals;
    // the first spelling is kept.
    EXPECT_EQ(Narrow(h.getMACAddresses(macs)), (std::vector<std::string>{"aa:bb:cc:dd:ee:ff", "11:22:33:44:55:66"}));
    Vector<IPAddress> a = h.adapterAddresses();
    ASSERT_EQ(a.size(), 5u);
    EXPECT_TRUE(a[0].empty());
    EXPECT_EQ(a[1].toU32(), 0x0A010203u);
    EXPECT_TRUE(a[2].empty());
    EXPECT_TRUE(a[3].empty());
    EXPECT_TRUE(a[4].isLoopback());
}

// The cache is refilled only when it is older than the time-out or when the clock has gone back.
// At exactly 10 s it is still used; at 10.5 s it is read again. Setting the clock back 60 s puts
// the last fill in the future, and without a rule for that the old data would stay in use until
// the clock caught up.
TEST_F(HostInfoTest, CacheRefreshFollowsTheTimeout) {
    installAdapters();
    gAdapters = {{"aa:bb:cc:dd:ee:ff", "10.1.2.3"}};
    Vector<String> macs;
    {
        HostInfo h(true); // 10 s
        h.getMACAddresses(macs);
        h.getMACAddresses(macs);
        EXPECT_EQ(gCountCalls, 1);
        gNow = gNow + qo::zor::AbsTimeFromSeconds(10, 0);
        h.getMACAddresses(macs);
        EXPECT_EQ(gCountCalls, 1); // not older than the time-out
        gNow = gNow + qo::zor::AbsTimeFromSeconds(0.5, 0);
        h.getMACAddresses(macs);
        EXPECT_EQ(gCountCalls, 2);
        gNow = gNow - qo::zor::AbsTimeFromSeconds(60, 0); // a clock set back
        h.getMACAddresses(macs);
        EXPECT_EQ(gCountCalls, 3);
    }
    writeSystemIni("[Shared]\r\nLocalAdapterCacheTimeoutSeconds = 0\r\n");
    gCountCalls = 0;
    // The time-out is now zero, so each of the three calls, made after a small step of the clock,
    // fills the cache again. Building the object adds no fill of its own.
    HostInfo h(true);
    for (int i = 0; i < 3; ++i) {
        gNow = gNow + qo::zor::AbsTimeFromSeconds(0, 0.001);
        h.getMACAddresses(macs);
    }
    EXPECT_EQ(gCountCalls, 3);
}

// Either letter case is accepted, and text after the sixth group is ignored, as with the :99.
// Other separators, fewer groups and digits that are not hexadecimal are refused.
TEST(MacAddress, ParseTable) {
    struct Row {
        const char16_t* text;
        bool ok;
    };
    const Row rows[] = {{u"aa:bb:cc:dd:ee:ff", true}, {u"AA:bb:0C:dd:EE:ff:99", true}, {u"aa-bb-cc-dd-ee-ff", false},
                        {u"aa:bb:cc:dd:ee", false},   {u"g0:bb:cc:dd:ee:ff", false},   {u"", false}};
    for (const auto& r : rows) {
        // Known starting bytes let the check below see that a refused text did not write the first
        // byte.
        unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(ParseMacAddress(String(r.text), mac), r.ok) << NarrowString(String(r.text)).c_str();
        if (!r.ok) {
            EXPECT_EQ(mac[0], 1);
        }
    }
    unsigned char mac[6];
    ASSERT_TRUE(ParseMacAddress(String(u"AA:bb:0C:dd:EE:ff"), mac));
    const unsigned char want[6] = {0xAA, 0xBB, 0x0C, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(memcmp(mac, want, 6), 0);
}

// An all-zero MAC does not count as an adapter. A random address has the top bit of its first byte
// set, hence at least 0x80.
TEST(MacAddress, FirstRealAdapterElseRandom) {
    Vector<String> texts;
    texts.push_back(String(u"00:00:00:00:00:00"));
    unsigned char a[6], b[6];
    GetMacAddressFrom(texts, a);
    GetMacAddressFrom(texts, b);
    EXPECT_GE(a[0], 0x80);
    EXPECT_NE(memcmp(a, b, 6), 0); // random, not a fixed sequence
    texts.push_back(String(u"aa:bb:cc:dd:ee:ff"));
    GetMacAddressFrom(texts, a);
    const unsigned char want[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // The first byte, 0xAA, would pass the test for a random address too, so all six bytes are
    // compared.
    EXPECT_EQ(memcmp(a, want, 6), 0);
    // Without the forced top bit about half of the draws would fall below 0x80, so 64 passes in a
    // row cannot be luck.
    for (int i = 0; i < 64; ++i) {
        RandomMacAddress(a);
        EXPECT_GE(a[0], 0x80);
    }
    GetMacAddress(a); // the process-wide host information; never fails
}

TEST(HostNames, StripSpacesAndInterfaceAddress) {
    // Blanks in front are skipped and the text ends at the next blank, so "  \tword rest" gives
    // just "word".
    EXPECT_EQ(NarrowString(StripSpaces(String(u"  \tword rest"))), NarrowString("word"));
    EXPECT_EQ(NarrowString(StripSpaces(String(u"abc"))), NarrowString("abc"));
    EXPECT_TRUE(StripSpaces(String(u" \t ")).empty());
    String configured;
    EXPECT_FALSE(GetConfiguredHostName(configured));
    EXPECT_EQ(ForceFQDN(String(u"host")), String(u"host"));
    String self;
    GetHostNameOrAddress(self, true);
    // A machine may have no usable interface and give an empty text, so the format is checked only
    // when there is one.
    if (!self.empty()) {
        IPAddress a{NarrowString(self)}; // an interface address is dotted IPv4 text
        EXPECT_EQ(a.family(), IPAddress::k_IPv4);
    }
}

} // namespace
