/*
 * Checks the MD5 class against published digests and against itself. Known inputs go through the
 * one-call Digest and are compared as hex text. A longer text is then fed in two pieces through
 * Update and Final, which must give the same result as one call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ini/md5vls.h"

namespace {

std::string Hex(const uint8_t d[16]) {
    std::string s;
    // Two hex digits and the NUL; the zero padding keeps the result at 32 characters.
    char b[3];
    for (int i = 0; i < 16; ++i) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

struct Md5Case {
    const char* input;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Md5Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321Suite) {
    for (const auto& c : kRfc1321) {
        uint8_t d[16];
        Cmd5vls::Digest(c.input, std::string(c.input).size(), d);
        EXPECT_EQ(Hex(d), c.digest) << '"' << c.input << '"';
    }
}

TEST(Md5, PiecewiseUpdatesEqualOneUpdate) {
    // Splits across the 64-byte block edge and the 56-byte padding edge.
    std::string text(200, 'q');
    // The pattern repeats every 26 bytes, so neighbouring 64-byte blocks differ and a swapped
    // block would show.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    // Cuts at 0 and 200 make one of the updates empty.
    for (size_t cut : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 128u, 200u}) {
        uint8_t whole[16], parts[16];
        Cmd5vls::Digest(text.data(), text.size(), whole);
        Cmd5vls md5;
        md5.Update(text.data(), cut);
        md5.Update(text.data() + cut, text.size() - cut);
        md5.Final(parts);
        EXPECT_EQ(Hex(whole), Hex(parts)) << cut;
    }
}

} // namespace
