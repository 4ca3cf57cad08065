/*
 * Checks three contracts of the core library: number and text conversion, the two forms of
 * attribute identifiers, and memory blocks that can pass between the library and malloc or free.
 * The conversions run over tables of edge values, and integers are also written and read back.
 * Texts returned by the library belong to the caller, so each test frees them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "vls/vlsCore.h"

namespace {

// Takes ownership of the text, copies it and frees it. A null result becomes "<null>", so a failed
// conversion shows as a mismatch instead of a crash.
std::u16string Take(WCHAR* t) {
    std::u16string s = t ? t : u"<null>";
    vlsFree(t);
    return s;
}

TEST(NumberText, WritersGiveDecimalTexts) {
    EXPECT_EQ(Take(vlsI32ToString(-5)), u"-5");
    EXPECT_EQ(Take(vlsI32ToString(std::numeric_limits<int32_t>::min())), u"-2147483648");
    EXPECT_EQ(Take(vlsI32ToString(2147483647)), u"2147483647");
    EXPECT_EQ(Take(vlsU32ToString(4294967295u)), u"4294967295");
    EXPECT_EQ(Take(vlsU32ToString(0)), u"0");
    EXPECT_EQ(Take(vlsF64ToString(0.1)), u"0.1");
    EXPECT_EQ(Take(vlsF64ToString(-2.5e300)), u"-2.5e+300");
    // Texts of doubles have at most 15 significant digits. That keeps 0.1 short, but a value such
    // as 1/3 does not survive a round trip exactly.
    EXPECT_EQ(Take(vlsF64ToString(1.0 / 3.0)), u"0.333333333333333");
}

// Readers skip leading blanks, take an optional sign and stop at the first non-digit; without
// digits the result is 0. Too large values are clamped, but a negative text read as unsigned
// wraps: "-5" gives 4294967296 - 5 = 4294967291.
TEST(NumberText, ReadersAcceptWhatWritersWrite) {
    struct Row { const char16_t* text; int32_t i32; uint32_t u32; };
    const Row rows[] = {
        {u"0", 0, 0},
        {u"-5", -5, 4294967291u},
        {u"  42", 42, 42},
        {u"+7", 7, 7},
        {u"12abc", 12, 12},
        {u"abc", 0, 0},
        {u"", 0, 0},
        {u"2147483647", 2147483647, 2147483647u},
        {u"2147483648", 2147483647, 2147483648u},
        {u"-2147483648", std::numeric_limits<int32_t>::min(), 2147483648u},
        {u"-2147483649", std::numeric_limits<int32_t>::min(), 2147483647u},
        {u"4294967295", 2147483647, 4294967295u},
        {u"4294967296", 2147483647, 4294967295u},
        {u"99999999999999999999999", 2147483647, 4294967295u},
    };
    for (const Row& r : rows) {
        // The message narrows each character to a char, which is enough because the table holds
        // only ASCII.
        EXPECT_EQ(vlsI32FromString(r.text), r.i32) << std::string(r.text, r.text + std::char_traits<char16_t>::length(r.text));
        EXPECT_EQ(vlsU32FromString(r.text), r.u32) << std::string(r.text, r.text + std::char_traits<char16_t>::length(r.text));
    }
    EXPECT_EQ(vlsI32FromString(nullptr), 0);
    EXPECT_EQ(vlsU32FromString(nullptr), 0u);
    for (int32_t v : {0, 1, -1, 123456, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        WCHAR* t = vlsI32ToString(v);
        EXPECT_EQ(vlsI32FromString(t), v);
        vlsFree(t);
    }
    for (uint32_t v : {0u, 1u, 4000000000u, 4294967295u}) {
        WCHAR* t = vlsU32ToString(v);
        EXPECT_EQ(vlsU32FromString(t), v);
        vlsFree(t);
    }
}

// For a reference array, going external sets 0x0C000000 and clears 0xC000, keeping the low 13 bits
// as the index: 0xE2C0DFFF becomes 0xEEC01FFF. Other kinds, including other arrays, pass
// unchanged.
TEST(AttributeId, OnlyReferenceArraysChangeForm) {
    struct Row { uint32_t internal, external; };
    const Row rows[] = {
        {0xE2C0C007, 0xEEC00007},  // reference array, index 7
        {0xE2C0DFFF, 0xEEC01FFF},  // highest index
        {0xE2C0C000, 0xEEC00000},
        {0x58C00003, 0x58C00003},  // u32
        {0xE0C10003, 0xE0C10003},  // GUID
        {0xE2C02005, 0xE2C02005},  // i32 array
        {0xE2C0A005, 0xE2C0A005},  // GUID array (kind 5)
        {0xE2C00001, 0xE2C00001},  // blob
        {0x20C00002, 0x20C00002},  // reference
    };
    for (const Row& r : rows) {
        EXPECT_EQ(vlsAttributeIDInternalToExternal(r.internal), r.external) << std::hex << r.internal;
        EXPECT_EQ(vlsAttributeIDExternalToInternal(r.external), r.internal) << std::hex << r.external;
        // Converting an identifier already in the target form changes nothing.
        EXPECT_EQ(vlsAttributeIDExternalToInternal(r.internal), r.internal) << std::hex << r.internal;
        EXPECT_EQ(vlsAttributeIDInternalToExternal(r.external), r.external) << std::hex << r.external;
    }
}

TEST(Allocation, BlocksAreMallocCompatible) {
    void* a = vlsAlloc(16);
    ASSERT_NE(a, nullptr);
    // Fills the whole requested size, so a block that is too small can show up under a memory
    // checker.
    std::memset(a, 0xAB, 16);
    std::free(a);
    void* b = std::malloc(8);
    vlsFree(b);
    vlsFree(nullptr);
    WCHAR* t = vlsU32ToString(12);
    // Texts made by the writers follow the same rule as vlsAlloc blocks: plain free releases them.
    std::free(t);
}

}  // namespace
