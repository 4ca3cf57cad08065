/*
 * Exercises the conversion of a GUID to its braced text form and back. Writing is compared with
 * literal text, reading with the same GUID constant, and one value makes the full round trip.
 * Malformed text must raise an exception with a fixed position, message and error code, and must
 * leave the caller's GUID as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "qo/zor/Exception.h"
#include "qo/zor/Guid.h"

namespace {

using qo::zor::GuidToString;
using qo::zor::String;
using qo::zor::StringToGuid;

std::u16string U(const String& s) { return std::u16string(s.c_str(), s.length()); }

const GUID kExample = {0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};

TEST(GuidText, WritesThe38UnitForm) {
    String text(u"old contents");
    // The target already holds other text, so the result shows that writing replaces the content
    // instead of appending to it.
    GuidToString(kExample, text);
    EXPECT_EQ(U(text), u"{0123ABCD-4567-89EF-0102-030405060708}");
    EXPECT_EQ(U(GuidToString(GUID_NULL)), u"{00000000-0000-0000-0000-000000000000}");
    const GUID high = {0xFEDCBA98, 0xFFFF, 0xABCD, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x80}};
    EXPECT_EQ(U(GuidToString(high)), u"{FEDCBA98-FFFF-ABCD-FFEE-DDCCBBAA9980}");
}

TEST(GuidText, ReadsBackInEitherCase) {
    const char16_t* texts[] = {u"{0123ABCD-4567-89EF-0102-030405060708}",
                               u"{0123abcd-4567-89ef-0102-030405060708}"};
    for (const char16_t* t : texts) {
        GUID g = GUID_NULL;
        StringToGuid(g, String(t));
        EXPECT_TRUE(g == kExample);
    }
    const GUID high = {0xFEDCBA98, 0xFFFF, 0xABCD, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x80}};
    GUID back{};
    StringToGuid(back, GuidToString(high));
    EXPECT_TRUE(back == high);
}

TEST(GuidText, RefusesMalformedTextAndLeavesTheTargetAlone) {
    struct Case {
        const char* name;
        std::u16string text;
        int32_t line;
    };
    // Two checks can refuse a text. Anything other than 38 units gives 228; a text of the right
    // length with a wrong unit at some position gives 251. Hence the brace cases are padded with
    // an extra 0 to stay at 38 units and reach the second check.
    const Case cases[] = {
        {"36 units without braces", u"0123ABCD-4567-89EF-0102-030405060708", 228},
        {"39 units", u"{0123ABCD-4567-89EF-0102-030405060708}}", 228},
        {"empty", u"", 228},
        {"hyphen out of place", u"{0123ABC-D4567-89EF-0102-030405060708}", 251},
        {"letter G", u"{0123ABCG-4567-89EF-0102-030405060708}", 251},
        {"closing brace missing", u"{0123ABCD-4567-89EF-0102-0304050607080", 251},
        {"opening brace missing", u"00123ABCD-4567-89EF-0102-030405060708}", 251},
        {"blank digit", u"{0123ABCD-4567-89EF-0102-03040506070 }", 251},
        {"sign in a field", u"{+123ABCD-4567-89EF-0102-030405060708}", 251},
        {"embedded zero", std::u16string(u"{0123ABCD-4567-89EF-0102-03040506070") + u'\0' + u"}", 251},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GUID target = kExample;
        try {
            // The explicit length keeps the embedded zero as one of the 38 units, so that case
            // fails on its content and not on its length.
            StringToGuid(target, String(c.text.data(), c.text.size()));
            ADD_FAILURE() << "accepted";
        } catch (const qo::zor::exception::BadGuidString& e) {
            EXPECT_EQ(e.getLine(), c.line);
            EXPECT_STREQ(e.getFile(), "qo/zor/Guid");
            EXPECT_STREQ(e.what(), "Badly formatted Guid string.");
            EXPECT_EQ(static_cast<uint32_t>(e.getErrorCode()), 0x8ABC7032u);
        }
        EXPECT_TRUE(target == kExample);
    }
}

}  // namespace
