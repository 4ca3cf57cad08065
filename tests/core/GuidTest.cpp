/*
 * Creates GUIDs, writes them as text and parses that text back. Generated values must carry the
 * version 4 layout, differ from one another and repeat under a fixed seed. The text form is
 * braced, upper case and 38 units long, while the parser also takes lower case. TextOf owns the
 * string vlsGuidToString returns and frees it after copying.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"

namespace {

namespace vt = vlscore_test;

std::u16string TextOf(const GUID& g) {
    WCHAR* t = vlsGuidToString(g);
    std::u16string s = t ? t : u"";
    vlsFree(t);
    return s;
}

TEST(Guid, CreatedGuidsAreVersion4AndDistinct) {
    vt::ScopedCoreState state;
    std::set<GUID> seen;
    for (int i = 0; i < 1000; ++i) {
        GUID g;
        ASSERT_EQ(vlsCreateGuid(&g), S_OK);
        // The top four bits of Data3 hold the version, and the top two bits of Data4[0] must be
        // 10, so that byte lies in 0x80 to 0xBF.
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(vlsCreateGuid(nullptr), E_POINTER);
}

TEST(Guid, SeedGivesARepeatableSequence) {
    vt::ScopedCoreState state;
    GUID a[3], b[3];
    vt::SetGuidSeed(42);
    for (auto& g : a) vlsCreateGuid(&g);
    // Setting the same seed again restarts the sequence, so b must repeat a.
    vt::SetGuidSeed(42);
    for (auto& g : b) vlsCreateGuid(&g);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i], b[i]);
    EXPECT_NE(a[0], a[1]);
    EXPECT_EQ(a[0].Data3 >> 12, 4);
}

TEST(Guid, TextIsBracedUpperCaseAndRoundTrips) {
    const GUID g = {0x0123ABCD, 0x4567, 0x89EF, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(TextOf(g), u"{0123ABCD-4567-89EF-0102-030405060708}");
    EXPECT_EQ(TextOf(GUID_NULL), u"{00000000-0000-0000-0000-000000000000}");
    for (const char16_t* text : {u"{0123ABCD-4567-89EF-0102-030405060708}",
                                 u"{0123abcd-4567-89ef-0102-030405060708}"}) {
        GUID back{};
        EXPECT_EQ(vlsGuidFromString(&back, text), S_OK);
        EXPECT_EQ(back, g);
    }
    for (int i = 0; i < 50; ++i) {
        GUID r, back;
        vlsCreateGuid(&r);
        ASSERT_EQ(vlsGuidFromString(&back, TextOf(r).c_str()), S_OK);
        EXPECT_EQ(back, r);
    }
}

TEST(Guid, MalformedTextGivesNullGuid) {
    const char16_t* bad[] = {
        u"0123ABCD-4567-89EF-0102-030405060708",    // no braces (36 units)
        u"{0123ABCD-4567-89EF-0102-0304050607080}",  // 39 units
        u"{0123ABCD-4567-89EF-01020-30405060708}",   // hyphen out of place
        u"{0123ABCD-4567-89EF-0102-0304050607G8}",   // not a hex digit
        u"{0123ABCD-4567-89EF-0102-030405060708 ",   // closing brace missing
        u"",
    };
    for (const char16_t* text : bad) {
        // Starts with a non-null value, so the comparison below proves that a failed parse
        // overwrites the output with GUID_NULL.
        GUID g = {1, 2, 3, {4}};
        EXPECT_EQ(vlsGuidFromString(&g, text), E_INVALIDARG);
        EXPECT_EQ(g, GUID_NULL);
    }
    GUID g = {1, 2, 3, {4}};
    EXPECT_EQ(vlsGuidFromString(&g, nullptr), E_INVALIDARG);
    EXPECT_EQ(g, GUID_NULL);
    EXPECT_EQ(vlsGuidFromString(nullptr, u"{0123ABCD-4567-89EF-0102-030405060708}"), E_POINTER);
}

}  // namespace
