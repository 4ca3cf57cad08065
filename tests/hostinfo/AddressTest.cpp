// IP addresses, their text and order, the tokenizer under them, and name
// look-up failures (through the resolver seam: no network needed).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "qo/zor/Exception.h"
#include "qo/zor/Tokenizer.h"
#include "qo/zor/osdep/HostLookup.h"
#include "qo/zor/osdep/IPAddress.h"

using qo::zor::NarrowString;
using qo::zor::osdep::HostLookup;
using qo::zor::osdep::IPAddress;

namespace {

// Checks how text is split at dots, how IP addresses are parsed, set and ordered, and how a name
// look-up ends without a network. Tokens drains a tokenizer into a vector, while the line helpers
// turn a thrown exception into the line number it carries, with 0 for no exception. Error cases
// are told apart by these numbers, so they are part of what the tests expect. The failing look-up
// swaps a shared resolver and must put the default back for the tests after it.
std::vector<std::string> Tokens(const char* text, bool empties) {
    qo::zor::Tokenizer<NarrowString> t(NarrowString(text), NarrowString("."), empties);
    std::vector<std::string> out;
    // The guard ends the loop after 100 tokens, so a tokenizer that never runs out fails the
    // comparison instead of hanging the test.
    for (int guard = 0; t.hasMore() && guard < 100; ++guard) out.push_back(t.next().c_str());
    return out;
}

TEST(Tokenizer, Table) {
    using V = std::vector<std::string>;
    // When empty tokens are kept, n separators give n + 1 tokens: two dots give three, and an
    // empty text still gives one.
    EXPECT_EQ(Tokens("a..b", true), (V{"a", "", "b"}));
    EXPECT_EQ(Tokens("a.", true), (V{"a", ""}));
    EXPECT_EQ(Tokens("", true), (V{""}));
    EXPECT_EQ(Tokens(".a", true), (V{"", "a"}));
    // Without them, runs of dots count as one separator and dots at either end add nothing, so an
    // empty text gives no token at all.
    EXPECT_EQ(Tokens("a..b", false), (V{"a", "b"}));
    EXPECT_EQ(Tokens("..a.", false), (V{"a"}));
    EXPECT_EQ(Tokens("", false), (V{}));
}

// E is the exact kind of exception expected: any unrelated type passes through and fails the
// calling test.
template <class E>
int LineOf(const char* text) {
    try {
        IPAddress a(text);
    } catch (const E& e) {
        EXPECT_STREQ(e.getFile(), "qo/zor/osdep/IPAddress");
        return e.getLine();
    }
    return 0;
}

TEST(IPAddress, ParsesDottedText) {
    IPAddress a("192.168.0.1");
    ASSERT_EQ(a.family(), IPAddress::k_IPv4);
    const uint8_t want[4] = {0xC0, 0xA8, 0x00, 0x01};
    EXPECT_EQ(memcmp(a.bytes(), want, 4), 0);
    // The first part of the text is the highest byte: 192 is 0xC0 and 168 is 0xA8, which gives
    // 0xC0A80001.
    EXPECT_EQ(a.toU32(), 0xC0A80001u);
    EXPECT_EQ(std::string(a.toString().c_str()), "192.168.0.1");
    EXPECT_TRUE(IPAddress("0.0.0.0").isAny());
    EXPECT_TRUE(IPAddress("127.1.2.3").isLoopback());
    EXPECT_FALSE(IPAddress("10.0.0.1").isLoopback());
    // Parsing neither trims blanks nor resolves names, and it wants four parts without signs, each
    // at most 255. A part of four digits is refused even when its value is small, as in 0001.
    for (const char* bad : {"1.2.3", "1.2.3.4.5", "::1", "", "1..2.3", "192.168.-1.1", " 1.2.3.4", "1.2.3.256",
                            "1.2.3.4 ", "a.b.c.d", "1.2.3.", "+1.2.3.4", "0001.2.3.4", "localhost"}) {
        EXPECT_EQ(LineOf<qo::zor::exception::InvalidArgument>(bad), 302) << '"' << bad << '"';
    }
}

TEST(IPAddress, SetFromBytesAndSocketAddresses) {
    IPAddress a;
    const uint8_t b4[4] = {10, 0, 0, 1};
    const uint8_t b16[16] = {0xfe, 0x80};
    a.set(b4, 4, IPAddress::k_IPv4);
    EXPECT_EQ(a.toU32(), 0x0A000001u);
    a.set(b16, 16, IPAddress::k_IPv6);
    EXPECT_EQ(a.family(), IPAddress::k_IPv6);
    // Catches the base class, unlike LineOf, because the calls below are told apart by line and
    // not by exception type.
    auto lineOf = [](auto&& f) {
        try {
            f();
        } catch (const qo::zor::exception::Exception& e) {
            return e.getLine();
        }
        return 0;
    };
    // The length of 4 is valid here, so it is the family that gets refused.
    EXPECT_EQ(lineOf([&] { a.set(b4, 4, 3); }), 247);
    EXPECT_EQ(lineOf([&] { a.set(b4, 4, 0); }), 247);
    // A known family with the wrong length is refused on another line. That must happen before the
    // bytes are copied, as b4 holds 4 of the 16 announced.
    EXPECT_EQ(lineOf([&] { a.set(b4, 16, IPAddress::k_IPv4); }), 251);
    EXPECT_EQ(lineOf([&] { a.set(b16, 4, IPAddress::k_IPv6); }), 251);
    EXPECT_EQ(lineOf([&] { (void)IPAddress().toU32(); }), 579);

    sockaddr_in in{};
    in.sin_family = AF_INET;
    // A socket address keeps its number in network order, so htonl is needed for toU32 to give the
    // same value back.
    in.sin_addr.s_addr = htonl(0xC0A80001u);
    a.set(reinterpret_cast<sockaddr*>(&in), sizeof in);
    EXPECT_EQ(a.toU32(), 0xC0A80001u);
    // Eight bytes are fewer than a whole sockaddr_in, so the announced length is checked and not
    // just the family.
    EXPECT_EQ(lineOf([&] { a.set(reinterpret_cast<sockaddr*>(&in), 8); }), 266);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    // IPv6 is accepted as raw bytes above but not as a socket address. The separate try block
    // checks the exception type along with the line.
    try {
        a.set(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
        ADD_FAILURE();
    } catch (const qo::zor::exception::NotImplemented& e) {
        EXPECT_EQ(e.getLine(), 285);
    }
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    // An unspecified family is no error; it empties the address.
    a.set(&unspec, sizeof unspec);
    EXPECT_TRUE(a.empty());
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(lineOf([&] { a.set(&other, sizeof other); }), 295);
}

// The family decides before the bytes do: empty, then IPv4, then IPv6. That is why the all-zero v6
// still comes after 10.0.0.2.
TEST(IPAddress, Order) {
    const uint8_t b16[16] = {0};
    IPAddress none, v6;
    v6.set(b16, 16, IPAddress::k_IPv6);
    IPAddress a("10.0.0.1"), b("10.0.0.2");
    EXPECT_EQ(IPAddress::compare(none, IPAddress()), 0);
    EXPECT_EQ(IPAddress::compare(none, a), -1);
    EXPECT_EQ(IPAddress::compare(a, v6), -1);
    EXPECT_EQ(IPAddress::compare(a, b), -1);
    EXPECT_EQ(IPAddress::compare(b, a), 1);
    EXPECT_EQ(IPAddress::compare(a, IPAddress("10.0.0.1")), 0);
    EXPECT_TRUE(none < a && a < b && b < v6);
}

// Has the shape of getaddrinfo but fails for every name, without touching the output pointer.
int FailingResolver(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; }

TEST(HostLookup, FailureThrowsNotResolved) {
    HostLookup::SetResolver(FailingResolver, nullptr);
    try {
        HostLookup l(qo::zor::String(u"name.invalid"), 5);
        ADD_FAILURE();
    } catch (const qo::zor::osdep::NotResolvedException& e) {
        EXPECT_STREQ(e.what(), "Not able to resolve the network name or address");
        EXPECT_STREQ(e.getFile(), "qo/zor/osdep/HostLookup");
        EXPECT_EQ(e.getLine(), 309);
    }
    // ADD_FAILURE does not leave the function, so the default resolver comes back even when
    // nothing was thrown.
    HostLookup::SetResolver(nullptr, nullptr);
}

TEST(HostLookup, NumericNameResolvesWithoutNetwork) {
    // Dotted text needs no name server, and the canonical name asked for is then that same text.
    HostLookup l(qo::zor::String(u"192.168.7.9"), HostLookup::k_IPv4Only | HostLookup::k_CanonicalNames);
    auto it = l.addresses();
    ASSERT_FALSE(it.atEnd());
    EXPECT_EQ(it.current().toU32(), 0xC0A80709u);
    auto names = l.names();
    ASSERT_FALSE(names.atEnd());
    EXPECT_EQ(std::string(names.current().c_str()), "192.168.7.9");
}

} // namespace
