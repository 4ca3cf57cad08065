// Attribute identifiers, type names, and attribute values as text.
#include <gtest/gtest.h>

#include "support/Blocks.h"
#include "support/FakeObject.h"
#include "support/OomSweep.h"
#include "support/Ref.h"
#include "support/ValueSamples.h"
#include "vlsAttributeID.h"
#include "vlsValue.h"

using namespace support;

// An identifier carries the type tag in its upper 16 bits and the index in the low 13; bits 13 to
// 15 hold the array kind. An i32 array has tag 0xE2C0 and kind 1, so index 5 becomes 0x2000 + 5
// and the whole is 0xE2C02005. 0x1FFF is the largest index that leaves the kind bits alone. The
// unknown code 99 must come out like the unspecified type.
TEST(AttributeID, Layout) {
    struct Case {
        uint32_t type, index;
        vlsAttributeID id;
    };
    const Case cases[] = {
        {vlsU32Type, 3, 0x58C00003},        {vlsGuidType, 3, 0xE0C10003},
        {vlsI32ArrayType, 5, 0xE2C02005},   {vlsReferenceArrayType, 7, 0xEEC00007},
        {vlsStringType, 0x1FFF, 0xB8C01FFF}, {vlsFastReferenceType, 1, 0x5AC00001},
        {vlsGuidArrayType, 2, 0xE2C0A002},  {vlsUnspecifiedType, 4, 0xE2C00004},
        {99, 4, 0xE2C00004},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.id, vlsMakeAttributeID(vlsCurrentTypeTagOf(c.type), vlsMakeAttributeIndex(c.index, c.type)))
            << c.type;
    // The old form of a reference array is a blob of kind 6.
    EXPECT_EQ(0xE2C0u, vlsTypeTagOf(vlsReferenceArrayType));
    EXPECT_EQ(6u, vlsArrayKindOf(vlsReferenceArrayType));
    EXPECT_EQ(0u, vlsCurrentArrayKindOf(vlsReferenceArrayType));
}

// Only the tag 0xE2C0 together with kind 6 is rewritten: 0xE2C0C007 gets tag 0xEEC0, loses the
// 0xC000 and keeps index 7. 0x58C0C003 has the same kind bits under another tag and 0xE2C0A007
// another kind, so both pass unchanged, as does an identifier already in the current form.
TEST(AttributeID, Upgrade) {
    const std::pair<vlsAttributeID, vlsAttributeID> cases[] = {
        {0xE2C0C007, 0xEEC00007}, {0xE2C0DFFF, 0xEEC01FFF}, {0xE2C02005, 0xE2C02005},
        {0xEEC00007, 0xEEC00007}, {0x58C0C003, 0x58C0C003}, {0xE2C0A007, 0xE2C0A007},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(out, vlsUpgradeAttributeID(in)) << std::hex << in;
    static_assert(vlsUpgradeAttributeID(0xE2C0C007) == 0xEEC00007);
}

// Codes 0 to 14 have a row each; 99 stands for an unknown code and must give the same six names as
// code 0.
TEST(TypeNames, EveryCodeAndTheDefault) {
    struct Row {
        uint32_t code;
        const char16_t *enumName, *keyword, *display, *neoData, *neoType, *neoMember;
    };
    const Row rows[] = {
        {0, u"vlsUnspecifiedType", u"unspecified", u"!!! BAD TYPE", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
        {1, u"vlsI32Type", u"i32", u"i32", u"kNeoLongDataType", u"kNeoLongType", u"long"},
        {2, u"vlsU32Type", u"u32", u"u32", u"kNeoULongDataType", u"kNeoULongType", u"unsigned long"},
        {3, u"vlsF64Type", u"f64", u"f64", u"kNeoDoubleDataType", u"kNeoDoubleType", u"double"},
        {4, u"vlsStringType", u"string", u"wstring", u"kNeoBlobUnicodeDataType", u"kNeoBlobUnicodeType",
         u"ENeoUnicode"},
        {5, u"vlsReferenceType", u"reference", u"IvlsObject*", u"kNeoIDSwizzlerDataType", u"kNeoIDSwizzlerType",
         u"TNeoIDSwizzler<CNeoPersist>"},
        {6, u"vlsGuidType", u"guid", u"GUID", u"kNeoGuidDataType", u"kNeoGuidType", u"ENeoGuid"},
        {7, u"vlsBlobType", u"blob", u"IvlsBlob*", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
        {8, u"vlsI32ArrayType", u"i32_array", u"i32[]", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
        {9, u"vlsU32ArrayType", u"u32_array", u"u32[]", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
        {10, u"vlsF64ArrayType", u"f64_array", u"f64[]", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
        {11, u"vlsStringArrayType", u"string_array", u"wstring[]", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
        {12, u"vlsReferenceArrayType", u"reference_array", u"IvlsObject*[]", u"kNeoBlobDataType", u"kNeoBlobType",
         u"ENeoBlob"},
        {13, u"vlsGuidArrayType", u"guid_array", u"GUID[]", u"kNeoBlobDataType", u"kNeoBlobType", u"ENeoBlob"},
        {14, u"vlsFastReferenceType", u"fast_reference", u"IvlsObject*", u"kNeoLongDataType", u"kNeoLongType",
         u"long"},
        {99, u"vlsUnspecifiedType", u"unspecified", u"!!! BAD TYPE", u"kNeoBlobDataType", u"kNeoBlobType",
         u"ENeoBlob"},
    };
    for (const Row& r : rows) {
        const auto t = static_cast<vlsAttributeType>(r.code);
        EXPECT_EQ(std::u16string(r.enumName), vlsTypeEnumName(t)) << r.code;
        EXPECT_EQ(std::u16string(r.keyword), vlsTypeKeyword(t)) << r.code;
        EXPECT_EQ(std::u16string(r.display), vlsTypeDisplayName(t)) << r.code;
        EXPECT_EQ(std::u16string(r.neoData), vlsNeoDataTypeName(t)) << r.code;
        EXPECT_EQ(std::u16string(r.neoType), vlsNeoTypeName(t)) << r.code;
        EXPECT_EQ(std::u16string(r.neoMember), vlsNeoMemberTypeName(t)) << r.code;
    }
}

namespace {

// The low 13 bits number the attributes 1 to 12, so no two share an index. The arrays under tag
// 0xE2C0 differ from the blob by their kind bits, for example 0x8000 for kind 4 in kStrs.
constexpr vlsAttributeID kI32 = 0x5AC00001, kU32 = 0x58C00002, kF64 = 0x68C00003, kStr = 0xB8C00004,
                         kGuid = 0xE0C10005, kRef = 0x20C00006, kBlob = 0xE2C00007, kI32s = 0xE2C02008,
                         kU32s = 0xE2C04009, kRefs = 0xEEC0000A, kGuids = 0xE2C0A00B, kStrs = 0xE2C0800C;

// Holds one object that declares an attribute of each type used here. Five of them get a value at
// the start; the reference, blob and arrays are declared only, and a test fills those it reads.
class AttributeText : public ::testing::Test {
protected:
    void SetUp() override {
        obj->Declare(kI32, vlsI32Type);
        obj->Declare(kU32, vlsU32Type);
        obj->Declare(kF64, vlsF64Type);
        obj->Declare(kStr, vlsStringType);
        obj->Declare(kGuid, vlsGuidType);
        obj->Declare(kRef, vlsReferenceType);
        obj->Declare(kBlob, vlsBlobType);
        obj->Declare(kI32s, vlsI32ArrayType);
        obj->Declare(kU32s, vlsU32ArrayType);
        obj->Declare(kRefs, vlsReferenceArrayType);
        obj->Declare(kGuids, vlsGuidArrayType);
        obj->Declare(kStrs, vlsStringArrayType);
        obj->SetI32(kI32, 77);
        obj->SetU32(kU32, 77);
        obj->SetF64(kF64, 77);
        obj->SetGuid(kGuid, TestGuid(77));
        obj->SetString(kStr, u"old");
    }
    std::optional<std::u16string> Text(vlsAttributeID id, HRESULT expected = S_OK) {
        // The pointer starts as a non-null junk value, so a call that fails without storing null
        // is not mistaken for one that did.
        WCHAR* text = reinterpret_cast<WCHAR*>(1);
        EXPECT_EQ(expected, vlsGetValueAsString(obj.get(), id, &text)) << std::hex << id;
        return TakeText(text);
    }
    Ref<FakeObject> obj{new FakeObject(TestGuid(1))};
};

}  // namespace

// Each case writes text and reads the attribute back as text, which shows both the conversion and,
// on failure, that the old value stayed. Out-of-range integers succeed and stop at the limit:
// 3000000000 gives 2147483647 for an i32. A u32 takes a minus sign and wraps, so -1 gives
// 4294967295. Spaces around a number are accepted, but letters after it are not.
TEST_F(AttributeText, SetFromText) {
    struct Case {
        vlsAttributeID id;
        const char16_t* text;
        HRESULT hr;
        std::u16string after;  // the attribute's text afterwards
    };
    const std::u16string g77 = u"{0000004D-1111-2222-0102-030405060708}";
    const Case cases[] = {
        {kI32, u"12", S_OK, u"12"},
        {kI32, u"  -7 ", S_OK, u"-7"},
        {kI32, u"+5", S_OK, u"5"},
        {kI32, u"3000000000", S_OK, u"2147483647"},
        {kI32, u"-3000000000", S_OK, u"-2147483648"},
        {kU32, u"-1", S_OK, u"4294967295"},
        {kU32, u"4294967296", S_OK, u"4294967295"},
        {kU32, u"4294967295", S_OK, u"4294967295"},
        {kF64, u"0.25", S_OK, u"0.25"},
        {kF64, u"-1e3", S_OK, u"-1000"},
        {kStr, u"", S_OK, u""},
        {kStr, u"new text", S_OK, u"new text"},
        {kGuid, u"01234567-89ab-cdef-0123-456789ABCDEF", S_OK, u"{01234567-89AB-CDEF-0123-456789ABCDEF}"},
        {kGuid, u"{00000000-0000-0000-0000-000000000000}", S_OK, u"{00000000-0000-0000-0000-000000000000}"},
        // Text that does not parse as the attribute's type changes nothing.
        {kI32, u"12abc", E_INVALIDARG, u"77"},
        {kI32, u"", E_INVALIDARG, u"77"},
        {kI32, u"  ", E_INVALIDARG, u"77"},
        {kI32, u"\u0661", E_INVALIDARG, u"77"},
        {kU32, u"x", E_INVALIDARG, u"77"},
        {kU32, u"-", E_INVALIDARG, u"77"},
        {kF64, u"x", E_INVALIDARG, u"77"},
        {kF64, u"1.5kg", E_INVALIDARG, u"77"},
        {kGuid, u"not a guid", E_INVALIDARG, g77},
        {kGuid, u"x{01234567-89ab-cdef-0123-456789ABCDEF}", E_INVALIDARG, g77},
        {kGuid, u"{01234567-89ab-cdef-0123-456789ABCDEG}", E_INVALIDARG, g77},
    };
    for (const Case& c : cases) {
        // Puts the start values back, so SetUp must stay repeatable on the same object. Without
        // it, the failing i32 cases would find -2147483648 from the last successful one in place
        // of 77.
        SetUp();
        EXPECT_EQ(c.hr, vlsSetValueFromString(obj.get(), c.id, c.text)) << std::hex << c.id;
        EXPECT_EQ(c.after, Text(c.id)) << std::hex << c.id;
    }
    // No text form, or no such attribute.
    EXPECT_EQ(E_FAIL, vlsSetValueFromString(obj.get(), kRef, u"{00000000-0000-0000-0000-000000000000}"));
    EXPECT_EQ(E_FAIL, vlsSetValueFromString(obj.get(), kBlob, u"1"));
    EXPECT_EQ(VLS_E_ATTRIBUTE_UNREADABLE, vlsSetValueFromString(obj.get(), 0x5AC00FFF, u"1"));
    EXPECT_EQ(E_POINTER, vlsSetValueFromString(obj.get(), kI32, nullptr));
    // The text is valid here, so the call gets as far as the setter, whose own error code must
    // come back unchanged.
    obj->Fail("SetI32", E_ACCESSDENIED);
    EXPECT_EQ(E_ACCESSDENIED, vlsSetValueFromString(obj.get(), kI32, u"1"));
}

TEST_F(AttributeText, GetAsText) {
    Ref<FakeObject> target(new FakeObject(TestGuid(0xAB)));
    IvlsObject* refs[] = {target.get(), nullptr};
    obj->SetReferenceArray(kRefs, 2, refs);
    LONG i32s[] = {1, -2};
    obj->SetI32Array(kI32s, 2, i32s);
    obj->SetU32Array(kU32s, 0, nullptr);
    obj->SetGuidArray(kGuids, 0, nullptr);
    WCHAR* strs[] = {DupText(u"a"), nullptr, DupText(u"b")};
    obj->SetStringArray(kStrs, 3, strs);
    // The blocks are freed before any text is read, so the strings checked below must come from
    // the object's own copies.
    for (WCHAR* s : strs) FreeBlock(s);
    obj->SetF64(kF64, 0.1);

    const std::u16string ab = u"{000000AB-1111-2222-0102-030405060708}";
    EXPECT_EQ(u"77", Text(kI32));
    EXPECT_EQ(u"0.1", Text(kF64));
    EXPECT_EQ(u"old", Text(kStr));
    EXPECT_EQ(u"{1,-2}", Text(kI32s));
    EXPECT_EQ(u"{}", Text(kU32s));
    EXPECT_EQ(u"{}", Text(kGuids));
    // A null string leaves nothing between its commas, while a null reference in the next check is
    // written as NULL.
    EXPECT_EQ(u"{a,,b}", Text(kStrs));
    EXPECT_EQ(u"{" + ab + u",NULL}", Text(kRefs));
    // One count is the test's own Ref, and the one left belongs to the array attribute. A higher
    // number would mean that making the text kept a reference from the getter.
    EXPECT_EQ(1u, target->refCount() - 1) << "only the attribute keeps a reference";

    obj->SetReference(kRef, target.get());
    EXPECT_EQ(ab, Text(kRef));
    obj->SetReference(kRef, nullptr);
    // A null reference still has a text, the zero GUID, and S_FALSE sets it apart from a real
    // target.
    EXPECT_EQ(u"{00000000-0000-0000-0000-000000000000}", Text(kRef, S_FALSE));

    // Failures write no text.
    EXPECT_EQ(std::nullopt, Text(kBlob, E_FAIL));
    obj->Remove(kRef);
    EXPECT_EQ(std::nullopt, Text(kRef, VLS_E_ATTRIBUTE_UNREADABLE));
    obj->Remove(kI32s);
    EXPECT_EQ(std::nullopt, Text(kI32s, VLS_E_ATTRIBUTE_UNREADABLE));
    EXPECT_EQ(std::nullopt, Text(0x5AC00FFF, VLS_E_ATTRIBUTE_UNREADABLE));

    std::u16string text;
    // An i32 attribute is no array. This call reports E_FAIL yet leaves the empty braces in the
    // text, so a caller must go by the result code.
    EXPECT_EQ(E_FAIL, vlsGetArrayValueAsText(obj.get(), kI32, vlsI32Type, text));
    EXPECT_EQ(u"{}", text);
    qo::zor::String wide;
    EXPECT_EQ(S_OK, vlsGetArrayValueAsString(obj.get(), kStrs, vlsStringArrayType, wide));
    EXPECT_EQ(u"{a,,b}", std::u16string(wide.c_str(), wide.length()));
}

// Repeats the read of a string array with allocations made to fail. The getter hands out blocks
// that the text routine then owns, so a failure while building the text must release them and
// leave the caller's pointer null.
TEST_F(AttributeText, ArrayTextOutOfMemoryFreesWhatTheGetterHandedOut) {
    WCHAR* strs[] = {DupText(u"a"), DupText(u"b")};
    obj->SetStringArray(kStrs, 2, strs);
    for (WCHAR* s : strs) FreeBlock(s);
    SweepOptions o;
    o.signatures = {
        "HRESULT vlsGetArrayValueAsString(IvlsObject*, vlsAttributeID, vlsAttributeType, qo::zor::String&)"};
    const auto points = SweepOutOfMemory(
        [&] {
            WCHAR* text = nullptr;
            const HRESULT hr = vlsGetValueAsString(obj.get(), kStrs, &text);
            if (FAILED(hr)) {
                EXPECT_EQ(nullptr, text);
            }
            FreeBlock(text);
            return hr;
        },
        o);
    EXPECT_EQ(1u, points.size());
}

// Braces may be present or absent, but only as a pair, and letter case doesn't matter. Malformed
// text gives GUID_NULL, the same as the text of a zero GUID, so the result alone can't tell them
// apart; vlsSetValueFromString does, taking the zero GUID and refusing "not a guid".
TEST(GuidText, Parse) {
    const GUID g{0x0123ABCD, 0x4567, 0x89EF, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(g, vlsParseGuidText(u"{0123ABCD-4567-89EF-0102-030405060708}"));
    EXPECT_EQ(g, vlsParseGuidText(u"0123abcd-4567-89ef-0102-030405060708"));
    for (const char16_t* bad : {u"", u"{0123ABCD-4567-89EF-0102-030405060708", u"0123ABCD-4567-89EF-0102-03040506070",
                                u"{0123ABCD-4567-89EF-0102-030405060708}}", u"{0123ABCD-4567-89EF0-102-030405060708}"})
        EXPECT_EQ(GUID_NULL, vlsParseGuidText(bad));
    EXPECT_EQ(GUID_NULL, vlsParseGuidText(nullptr));
}

// Null stays null, while an empty string still yields a block of its own that the caller must
// free.
TEST(GuidText, CopyString) {
    EXPECT_EQ(nullptr, vlsCopyString(nullptr));
    EXPECT_EQ(u"", TakeText(vlsCopyString(u"")));
    EXPECT_EQ(u"abc", TakeText(vlsCopyString(u"abc")));
}
