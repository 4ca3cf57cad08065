// Attribute values: copy, clear, compare, size, streams and text over every
// type code, and the edge cases that lose or leak data when they go wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/Blocks.h"
#include "support/FakeObject.h"
#include "support/MemoryStreams.h"
#include "support/OomSweep.h"
#include "support/Ref.h"
#include "support/ValueSamples.h"
#include "vls/vlsCoreTesting.h"
#include "vlsValue.h"

using namespace support;

namespace {

// A value cleared when the test leaves its scope.
struct Owned {
    // Zeroed from the start, so an Owned that a failed ASSERT leaves unfilled reaches
    // vlsClearValue with type 0 and no block to free.
    vlsValue v{};
    Owned() = default;
    // Takes over the value's blocks by copying only the struct. The caller must not clear the
    // value it passed in, or the same block is freed twice.
    explicit Owned(vlsValue value) : v(value) {}
    ~Owned() { vlsClearValue(&v); }
    // A copied Owned would hold the same pointers, and both destructors would free them.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

SweepOptions CopySweep() {
    SweepOptions o;
    // The sweep is narrowed to these two functions because CopyOfEveryAllocatingType asserts an
    // exact number of points: one block for most types, three for the string array.
    o.signatures = {"HRESULT vlsCopyValue(const vlsValue*, vlsValue*)",
                    "HRESULT vlsDuplicateString2(const wchar_t*, wchar_t**)"};
    return o;
}

// Sweeps only the points of this layer's own sources.
SweepOptions OwnPointsOnly() {
    SweepOptions o;
    // A point is skipped when its name contains none of the three sources. The closing quote in
    // each pattern pins the end of the file name, so a longer name that merely starts with
    // vlsValue does not match.
    o.skip = [](const std::string& point) {
        return point.find("vlsValue\"") == std::string::npos && point.find("vlsAttributeID\"") == std::string::npos &&
               point.find("vlsQuery\"") == std::string::npos;
    };
    return o;
}

// Relies on the type codes being contiguous from the blob to the GUID array. A new code placed
// inside that range would be treated as count plus pointer.
bool CountAndData(uint32_t type) { return type >= vlsBlobType && type <= vlsGuidArrayType; }

// Only the double goes through f64; every other type stores its bits through u32. A negative LONG
// is therefore passed as its unsigned pattern, as the text table does with -5.
vlsValue Scalar(uint32_t type, double f = 0, uint32_t u = 0) {
    vlsValue v{};
    v.type = type;
    if (type == vlsF64Type)
        v.f64 = f;
    else
        v.u32 = u;
    return v;
}

}  // namespace

// ---- Every type code --------------------------------------------------------------

// Codes 0-14 and one beyond the table.
class EveryType : public ::testing::TestWithParam<uint32_t> {};
// The upper bound of Range is exclusive, so the codes run from 0 to 15, and 15 is the one no table
// entry covers.
INSTANTIATE_TEST_SUITE_P(Codes, EveryType, ::testing::Range<uint32_t>(0, 16));

TEST_P(EveryType, CopyIsDeepEqualAndClearsToEmpty) {
    const uint32_t type = GetParam();
    Owned src(SampleValue(type));
    // A plain value rather than an Owned, because the test clears it by hand and looks at what is
    // left.
    vlsValue copy{};
    ASSERT_EQ(S_OK, vlsCopyValue(&src.v, &copy));
    EXPECT_EQ(type, copy.type);

    // Type 14 and unknown codes never compare equal; every other type does.
    EXPECT_EQ(type <= vlsGuidArrayType, SameValue(src.v, copy));
    // Size is checked for all codes, including those that never compare equal, where it is one of
    // the few things left to compare.
    EXPECT_EQ(vlsGetValueSize(&src.v), vlsGetValueSize(&copy));
    if (CountAndData(type)) {
        EXPECT_EQ(src.v.count, copy.count);
        // If both values shared the block, clearing the copy would free the data that src still
        // holds and frees again at scope end.
        EXPECT_NE(src.v.ptr, copy.ptr) << "a copy owns its own block";
    }

    EXPECT_EQ(S_OK, vlsClearValue(&copy));
    EXPECT_EQ(type, copy.type) << "the type survives clearing";
    // Numbers are left out because their payload sits in the struct itself; only the types from
    // the string upwards hold a pointer that clearing has to reset.
    if (type >= vlsStringType && type <= vlsGuidArrayType) {
        EXPECT_EQ(nullptr, copy.ptr);
        EXPECT_EQ(0u, copy.count);
    }
    EXPECT_EQ(S_OK, vlsClearValue(&copy)) << "clearing twice is harmless";
}

TEST_P(EveryType, SaveLoadRoundTrip) {
    const uint32_t type = GetParam();
    Owned src(SampleValue(type));
    Ref<ItemStream> stream(new ItemStream);
    ASSERT_EQ(S_OK, vlsSaveValue(stream.get(), &src.v));
    // The type word, then one payload item for the types that carry one.
    const bool payload = type >= vlsI32Type && type <= vlsGuidArrayType;
    // Types 0, 14 and 15 write the type word alone, so one item is expected for them and two for
    // codes 1 to 13.
    ASSERT_EQ(payload ? 2u : 1u, stream->items.size());
    EXPECT_EQ(ItemKind::AttributeType, stream->items[0].kind);

    Owned back;
    // Saving does not reject an unknown code, but loading does: 15 is written as a type word and
    // then refused when read back.
    if (type > vlsLastAttributeType) {
        EXPECT_EQ(VLS_E_FOREIGN, vlsLoadValue(stream.get(), &back.v));
        return;
    }
    ASSERT_EQ(S_OK, vlsLoadValue(stream.get(), &back.v));
    EXPECT_EQ(0u, stream->remaining()) << "every item written is read";
    EXPECT_EQ(type, back.v.type);
    // Type 14 loads with success but never compares equal, so for it the type check above is all
    // that can be asserted.
    if (type <= vlsGuidArrayType) {
        EXPECT_TRUE(SameValue(src.v, back.v));
    }
}

// The codes that carry a payload after the type word.
class PayloadType : public ::testing::TestWithParam<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Codes, PayloadType, ::testing::Range<uint32_t>(vlsI32Type, vlsGuidArrayType + 1));

TEST_P(PayloadType, StreamFailingAtThePayloadLeavesNothing) {
    const uint32_t type = GetParam();
    Owned src(SampleValue(type));
    Ref<ItemStream> stream(new ItemStream);
    ASSERT_EQ(S_OK, vlsSaveValue(stream.get(), &src.v));
    // Saving and loading share one stream, so the read position has to return to the first item
    // before the load.
    stream->Rewind();
    stream->FailFrom(1, E_ABORT);  // the type word reads, the payload fails

    // Starts from a fresh state so that the report count at the end belongs to this load alone.
    vlscore_test::ResetCoreState();
    Owned back;
    EXPECT_EQ(E_ABORT, vlsLoadValue(stream.get(), &back.v));
    EXPECT_EQ(nullptr, back.v.ptr);
    EXPECT_EQ(0u, back.v.count);
    // A stream error must come back as itself and must not be recorded as an out-of-memory
    // condition.
    EXPECT_EQ(0u, TakeOutOfMemoryReports());
}

TEST_P(EveryType, GetAndSetThroughAnObject) {
    const uint32_t type = GetParam();
    // Types 0, 14 and 15 have no setter. The write fails with E_FAIL before the object receives a
    // single call.
    if (type < vlsI32Type || type > vlsGuidArrayType) {
        Owned v(SampleValue(type));
        Ref<FakeObject> obj(new FakeObject(TestGuid(1)));
        EXPECT_EQ(E_FAIL, vlsSetValue(obj.get(), 9, &v.v));
        EXPECT_TRUE(obj->calls().empty()) << "nothing is written";
        return;
    }
    Ref<FakeStorage> storage(new FakeStorage);
    Ref<FakeObject> obj(new FakeObject(TestGuid(1)));
    obj->SetStorage(storage.get());
    // The objects the sample references name.
    Ref<FakeObject> target0(new FakeObject(TestGuid(0x5E0)));
    Ref<FakeObject> target1(new FakeObject(TestGuid(0x5E1)));
    storage->Add(target0.get());
    storage->Add(target1.get());
    // The blob type is written into a blob the attribute already holds, so one has to be in place
    // before the set.
    if (type == vlsBlobType) {
        Ref<FakeBlob> blob(new FakeBlob);
        obj->SetBlob(9, blob.get());
    }

    Owned src(SampleValue(type));
    ASSERT_EQ(S_OK, vlsSetValue(obj.get(), 9, &src.v));

    Owned back;
    // The type field is an input here: a non-zero type selects the getter, while type 0 makes
    // vlsGetValue look it up, as the second half of this test does.
    back.v.type = type;
    ASSERT_EQ(S_OK, vlsGetValue(obj.get(), 9, &back.v));
    EXPECT_TRUE(SameValue(src.v, back.v));

    // Type 0 asks the schema for the type first.
    obj->Declare(9, static_cast<vlsAttributeType>(type));
    Owned resolved;
    ASSERT_EQ(S_OK, vlsGetValue(obj.get(), 9, &resolved.v));
    EXPECT_EQ(type, resolved.v.type);
    EXPECT_TRUE(SameValue(src.v, resolved.v));
}

// ---- Copy ---------------------------------------------------------------------------

TEST(ValueCopy, NullStringStaysNull) {
    Owned src(StringValue(std::nullopt));
    Owned copy;
    EXPECT_EQ(S_OK, vlsCopyValue(&src.v, &copy.v));
    EXPECT_EQ(vlsStringType, copy.v.type);
    EXPECT_EQ(nullptr, copy.v.str);
}

// These codes have no payload that could be copied. The 5 and 77 placed in the destination
// beforehand show that the copy writes the type and leaves the other fields alone.
TEST(ValueCopy, OnlyTheTypeForUnspecifiedAndFastReference) {
    for (uint32_t type : {0u, 14u, 99u}) {
        vlsValue src{};
        src.type = type;
        vlsValue dst{};
        dst.count = 5;
        dst.u32 = 77;
        EXPECT_EQ(S_OK, vlsCopyValue(&src, &dst));
        EXPECT_EQ(type, dst.type);
        EXPECT_EQ(5u, dst.count);
        EXPECT_EQ(77u, dst.u32);
    }
}

// The marker is a special count with a null pointer behind it. Copy, compare and size must
// recognise it before they treat count as a number of elements, or they would read through null.
TEST(ValueCopy, ReferenceArrayMarker) {
    vlsValue marker{};
    marker.type = vlsReferenceArrayType;
    marker.count = vlsReferenceArrayMarker;
    Owned copy;
    EXPECT_EQ(S_OK, vlsCopyValue(&marker, &copy.v));
    EXPECT_EQ(vlsReferenceArrayMarker, copy.v.count);
    EXPECT_EQ(nullptr, copy.v.ptr);
    EXPECT_TRUE(SameValue(marker, copy.v));
    EXPECT_EQ(sizeof(vlsValue), vlsGetValueSize(&copy.v));
    // Clearing turns the marker into an ordinary empty array. The second clear by Owned then finds
    // nothing to do.
    vlsClearValue(&copy.v);
    EXPECT_EQ(0u, copy.v.count);
}

TEST(ValueCopy, ReferenceKeepsGuidAndWordAndZeroesTheRest) {
    Owned src(ReferenceValue(TestGuid(3), 0xABCD));
    // Fills the reserved bytes with a visible pattern, so a copy that took the whole block as raw
    // memory would fail the loop below.
    std::memset(src.v.ref->reserved, 0x5A, sizeof src.v.ref->reserved);
    Owned copy;
    ASSERT_EQ(S_OK, vlsCopyValue(&src.v, &copy.v));
    EXPECT_EQ(TestGuid(3), copy.v.ref->id);
    EXPECT_EQ(0xABCDu, copy.v.ref->word);
    for (uint8_t b : copy.v.ref->reserved) EXPECT_EQ(0, b);
}

// Entries are checked one by one because SameValue would not do: comparison treats a null entry
// and an empty string as equal, while the copy has to keep them apart.
TEST(ValueCopy, StringArrayKeepsNullEntries) {
    Owned src(StringArrayValue({u"x", std::nullopt, u""}));
    Owned copy;
    ASSERT_EQ(S_OK, vlsCopyValue(&src.v, &copy.v));
    ASSERT_EQ(3u, copy.v.count);
    EXPECT_EQ(u"x", *TextOf(copy.v.strArray[0]));
    EXPECT_EQ(nullptr, copy.v.strArray[1]);
    EXPECT_EQ(u"", *TextOf(copy.v.strArray[2]));
}

// A count of 3 with a null pointer is inconsistent input. The copy succeeds but resets the count
// to 0, so later readers do not walk three missing elements.
TEST(ValueCopy, CountWithoutDataCopiesAsEmpty) {
    vlsValue broken{};
    broken.type = vlsI32ArrayType;
    broken.count = 3;
    Owned copy;
    EXPECT_EQ(S_OK, vlsCopyValue(&broken, &copy.v));
    EXPECT_EQ(0u, copy.v.count);
    EXPECT_EQ(nullptr, copy.v.ptr);
}

// The copy does not clear its destination first. That keeps the source text readable when both
// arguments are the same value, and it means a caller must free whatever the destination held
// before.
TEST(ValueCopy, OntoItselfKeepsTheValue) {
    Owned v(StringValue(u"same"));
    WCHAR* before = v.v.str;
    ASSERT_EQ(S_OK, vlsCopyValue(&v.v, &v.v));
    EXPECT_EQ(u"same", *TextOf(v.v.str));
    FreeBlock(before);  // the copy replaced the pointer without freeing it
}

TEST(ValueCopy, NullArgumentsDoNothing) {
    Owned v(SampleValue(vlsStringType));
    EXPECT_EQ(S_OK, vlsCopyValue(nullptr, &v.v));
    EXPECT_EQ(S_OK, vlsCopyValue(&v.v, nullptr));
}

// ---- Compare and size -------------------------------------------------------------------

TEST(ValueCompare, Table) {
    // A quiet NaN differs from itself under floating-point rules, so the comparison must follow ==
    // on the numbers and not compare their bytes. The pair 0.0 and -0.0 shows the same from the
    // other side.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        vlsValue a, b;
        bool equal;
    };
    LONG x = 1, y = 2;
    vlsValue emptyA{}, emptyB{};
    // Kept out of Owned because their pointers name local variables, which must not be freed.
    emptyA.type = emptyB.type = vlsI32ArrayType;
    emptyA.i32Array = &x;  // count 0: the pointers are never read
    emptyB.i32Array = &y;
    Owned nullStrA(StringValue(std::nullopt)), nullStrB(StringValue(std::nullopt));
    Owned s1(StringValue(u"abc")), s2(StringValue(u"abc")), s3(StringValue(u"ABC"));
    Owned arrNull(StringArrayValue({u"a", std::nullopt})), arrEmpty(StringArrayValue({u"a", u""}));
    Owned refA(ReferenceValue(TestGuid(1), 1)), refB(ReferenceValue(TestGuid(1), 2));
    Owned refArrA(ReferenceArrayValue({TestGuid(1)})), refArrB(ReferenceArrayValue({TestGuid(1)}));
    // Makes the two arrays differ in a word while their GUIDs stay the same, to show that the word
    // takes no part in the comparison.
    refArrB.v.refArray[0].word = 9;
    Owned i3(I32ArrayValue({1, 2, 3})), i2(I32ArrayValue({1, 2}));
    vlsValue markerA{}, markerB{};
    markerA.type = markerB.type = vlsReferenceArrayType;
    markerA.count = markerB.count = vlsReferenceArrayMarker;
    vlsValue fastA{}, fastB{};
    fastA.type = fastB.type = vlsFastReferenceType;
    vlsValue nullGuid{};
    // A missing GUID block is unequal to a block holding GUID_NULL, although saving and text
    // conversion give the same result for both.
    nullGuid.type = vlsGuidType;
    Owned guid(GuidValue(GUID_NULL));

    // The cases hold shallow copies of the values above and free nothing. The Owned variables keep
    // the blocks alive until the loop has finished.
    const Case cases[] = {
        {"two null strings", nullStrA.v, nullStrB.v, false},
        {"equal strings", s1.v, s2.v, true},
        {"case counts", s1.v, s3.v, false},
        {"1.0 and 1.0", Scalar(vlsF64Type, 1.0), Scalar(vlsF64Type, 1.0), true},
        {"NaN never equal", Scalar(vlsF64Type, nan), Scalar(vlsF64Type, nan), false},
        {"0.0 and -0.0", Scalar(vlsF64Type, 0.0), Scalar(vlsF64Type, -0.0), true},
        {"i32 1 and u32 1", Scalar(vlsI32Type, 0, 1), Scalar(vlsU32Type, 0, 1), false},
        {"empty arrays", emptyA, emptyB, true},
        {"null entry counts as empty", arrNull.v, arrEmpty.v, true},
        {"reference by GUID only", refA.v, refB.v, true},
        {"reference array by GUIDs only", refArrA.v, refArrB.v, true},
        {"different counts", i3.v, i2.v, false},
        {"two markers", markerA, markerB, true},
        {"fast references", fastA, fastB, false},
        {"null GUID pointer", nullGuid, guid.v, false},
        {"unspecified", Scalar(0), Scalar(0), true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a comparison that returns S_OK without
        // writing its result fails the case.
        bool equal = !c.equal;
        EXPECT_EQ(S_OK, vlsCompareValue(&c.a, &c.b, &equal));
        EXPECT_EQ(c.equal, equal) << c.name;
    }
}

TEST(ValueSize, Table) {
    // Pointer size depends on the platform, so the string array's expected size is built from it
    // instead of a fixed number.
    const size_t ptr = sizeof(WCHAR*);
    Owned str(StringValue(u"abc")), nullStr(StringValue(std::nullopt)),
        strs(StringArrayValue({u"ab", std::nullopt})), ref(ReferenceValue(TestGuid(1))),
        guid(GuidValue(TestGuid(1))), i32s(I32ArrayValue({1, 2, 3})),
        refs(ReferenceArrayValue({TestGuid(1), TestGuid(2)}));
    vlsValue nullGuid{};
    nullGuid.type = vlsGuidType;
    // The struct counts 16 bytes and the text its terminator: "abc" is four 2-byte characters,
    // which gives 16 + 8 = 24.
    EXPECT_EQ(16u + 8, vlsGetValueSize(&str.v));
    EXPECT_EQ(16u, vlsGetValueSize(&nullStr.v));
    // Two pointers, then "ab" with its terminator at 6 bytes. The null entry adds only its
    // pointer, so with 8-byte pointers the sum is 16 + 16 + 6 = 38.
    EXPECT_EQ(16u + 2 * ptr + 6, vlsGetValueSize(&strs.v));
    EXPECT_EQ(16u + 36, vlsGetValueSize(&ref.v));
    EXPECT_EQ(16u + 16, vlsGetValueSize(&guid.v));
    // Without a block, nothing is added to the struct, just as for a null string.
    EXPECT_EQ(16u, vlsGetValueSize(&nullGuid));
    EXPECT_EQ(16u + 12, vlsGetValueSize(&i32s.v));
    // Two references of 36 bytes each, the same element size as for the single reference above.
    EXPECT_EQ(16u + 72, vlsGetValueSize(&refs.v));
}

// ---- Streams ------------------------------------------------------------------------------

TEST(ValueStream, UnspecifiedWritesAndReadsOnlyTheType) {
    // The second item is bait: it must still be unread afterwards, because type 0 has no payload.
    Ref<ItemStream> stream(new ItemStream({Item::Type(0), Item::U(5)}));
    Owned v;
    // A stale type that the load has to overwrite with 0.
    v.v.type = 3;
    EXPECT_EQ(S_OK, vlsLoadValue(stream.get(), &v.v));
    EXPECT_EQ(0u, v.v.type);
    EXPECT_EQ(1u, stream->remaining());
}

// The null pointer does not survive a round trip. The stream carries sixteen zero bytes as a GUID,
// and loading gives back an allocated block that holds GUID_NULL.
TEST(ValueStream, NullGuidPointerSavesTheNullGuid) {
    vlsValue v{};
    v.type = vlsGuidType;
    Ref<ItemStream> stream(new ItemStream);
    ASSERT_EQ(S_OK, vlsSaveValue(stream.get(), &v));
    ASSERT_EQ(2u, stream->items.size());
    EXPECT_EQ(GUID_NULL, stream->items[1].guid);
    Owned back;
    ASSERT_EQ(S_OK, vlsLoadValue(stream.get(), &back.v));
    ASSERT_NE(nullptr, back.v.guid);
    EXPECT_EQ(GUID_NULL, *back.v.guid);
}

TEST(ValueStream, MarkerAndCountWithoutDataGoOutAsEmpty) {
    vlsValue marker{};
    marker.type = vlsReferenceArrayType;
    marker.count = vlsReferenceArrayMarker;
    vlsValue broken{};
    broken.type = vlsU32ArrayType;
    broken.count = 4;
    Ref<ItemStream> stream(new ItemStream);
    ASSERT_EQ(S_OK, vlsSaveValue(stream.get(), &marker));
    ASSERT_EQ(S_OK, vlsSaveValue(stream.get(), &broken));
    // Each save adds a type word and a payload, so the payloads are items 1 and 3. The marker
    // becomes a list of no references, which a reader cannot tell from an empty array.
    EXPECT_TRUE(stream->items[1].refs.empty());
    EXPECT_TRUE(stream->items[3].u32s.empty());
}

TEST(ValueStream, MalformedInputFailsWithoutReport) {
    vlscore_test::ScopedCoreState state;
    struct Case {
        const char* name;
        std::vector<Item> items;
        HRESULT expected;
    };
    // A number where the string type expects text. The load must notice the mismatch and return
    // E_UNEXPECTED.
    Item wrongKind = Item::U(1);
    const Case cases[] = {
        {"type code 15", {Item::Type(15)}, VLS_E_FOREIGN},
        {"type code all ones", {Item::Type(0xFFFFFFFFu)}, VLS_E_FOREIGN},
        {"no items", {}, E_FAIL},
        {"payload of another kind", {Item::Type(vlsStringType), wrongKind}, E_UNEXPECTED},
        {"payload missing", {Item::Type(vlsGuidArrayType)}, E_FAIL},
        {"reference payload missing", {Item::Type(vlsReferenceType)}, E_FAIL},
    };
    for (const Case& c : cases) {
        Ref<ItemStream> stream(new ItemStream(c.items));
        Owned v;
        EXPECT_EQ(c.expected, vlsLoadValue(stream.get(), &v.v)) << c.name;
        EXPECT_EQ(nullptr, v.v.ptr) << c.name;
        EXPECT_EQ(0u, TakeOutOfMemoryReports()) << c.name;
    }

    // Bytes announcing four billion elements of every array type.
    for (uint32_t type = vlsBlobType; type <= vlsGuidArrayType; ++type) {
        // Four little-endian bytes of type, a count of 4294967295, and then just two bytes of
        // data. The load must fail, leave the count at 0 and record no out-of-memory report.
        const uint8_t bytes[] = {static_cast<uint8_t>(type), 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
        Ref<ByteInputStream> in(new ByteInputStream(bytes, sizeof bytes));
        Owned v;
        EXPECT_TRUE(FAILED(vlsLoadValue(in.get(), &v.v))) << "type " << type;
        EXPECT_EQ(0u, v.v.count);
        EXPECT_EQ(0u, TakeOutOfMemoryReports());
    }
}

TEST(ValueStream, WriteFailureIsReturned) {
    Owned v(SampleValue(vlsStringArrayType));
    // Position 0 fails on the type word and position 1 on the payload, so both writes are shown to
    // pass their error on.
    for (size_t at : {0u, 1u}) {
        Ref<ItemStream> stream(new ItemStream);
        stream->FailFrom(at, E_ABORT);
        EXPECT_EQ(E_ABORT, vlsSaveValue(stream.get(), &v.v));
    }
}

// ---- Objects --------------------------------------------------------------------------

class ValueObject : public ::testing::Test {
protected:
    void SetUp() override {
        obj->SetStorage(storage.get());
        // The test and the storage hold one reference each, so a stands at 2 before a test body
        // runs and at 3 once an attribute also holds it. The refCount checks below build on this.
        storage->Add(a.get());
        storage->Add(b.get());
        // The flag marks the object as removed: the normal lookup does not find it, while the one
        // behind vlsSetValueNoTemporaryChecking does.
        storage->Add(removed.get(), true);
    }
    Ref<FakeStorage> storage{new FakeStorage};
    Ref<FakeObject> obj{new FakeObject(TestGuid(1))};
    Ref<FakeObject> a{new FakeObject(TestGuid(0xA))};
    Ref<FakeObject> b{new FakeObject(TestGuid(0xB))};
    Ref<FakeObject> removed{new FakeObject(TestGuid(0xDE))};
};

TEST_F(ValueObject, UnspecifiedTypeWithoutMetaAttributeReadsNothing) {
    obj->SetI32(4, 5);
    obj->Declare(3, vlsI32Type);  // a class that knows attribute 3 only
    // Drops the calls made during setup so that the count below covers vlsGetValue alone.
    obj->ClearCalls();
    Owned v;
    EXPECT_EQ(VLS_E_ATTRIBUTE_UNREADABLE, vlsGetValue(obj.get(), 4, &v.v));
    EXPECT_EQ(0u, v.v.type);
    // Attribute 4 does hold a number, but without a known type no getter can be chosen, so the
    // object must not be asked for it.
    EXPECT_EQ(0u, obj->CallCount("GetI32"));

    // When the class itself cannot be fetched, its own error is returned in place of
    // VLS_E_ATTRIBUTE_UNREADABLE.
    obj->Fail("GetClass", E_ACCESSDENIED);
    EXPECT_EQ(E_ACCESSDENIED, vlsGetValue(obj.get(), 4, &v.v));
}

TEST_F(ValueObject, ReferenceWithoutObjectIsEmptyAndFalse) {
    obj->SetReference(5, nullptr);
    Owned v;
    v.v.type = vlsReferenceType;
    // S_FALSE passes a SUCCEEDED check, so the reference block has to exist even without an
    // object. Callers can then read GUID_NULL from it without testing the pointer.
    EXPECT_EQ(S_FALSE, vlsGetValue(obj.get(), 5, &v.v));
    ASSERT_NE(nullptr, v.v.ref);
    EXPECT_EQ(GUID_NULL, v.v.ref->id);
    EXPECT_EQ(0u, v.v.ref->word);

    obj->SetReference(5, a.get());
    Owned w;
    w.v.type = vlsReferenceType;
    EXPECT_EQ(S_OK, vlsGetValue(obj.get(), 5, &w.v));
    EXPECT_EQ(TestGuid(0xA), w.v.ref->id);
    EXPECT_EQ(3u, a->refCount()) << "test, storage, attribute: the getter released its reference";
}

TEST_F(ValueObject, ReferenceArrayWithAnEmptyEntry) {
    // An empty slot keeps its place in the array as GUID_NULL, and unlike the single reference the
    // call still returns S_OK.
    IvlsObject* targets[] = {a.get(), nullptr};
    obj->SetReferenceArray(6, 2, targets);
    Owned v;
    v.v.type = vlsReferenceArrayType;
    ASSERT_EQ(S_OK, vlsGetValue(obj.get(), 6, &v.v));
    ASSERT_EQ(2u, v.v.count);
    EXPECT_EQ(TestGuid(0xA), v.v.refArray[0].id);
    EXPECT_EQ(GUID_NULL, v.v.refArray[1].id);
    EXPECT_EQ(3u, a->refCount());
}

TEST_F(ValueObject, SetReferenceArrayResolvesThroughTheStorage) {
    // GUID_NULL stands for an empty slot: it becomes a null object pointer and does not fail as an
    // object that was not found.
    Owned v(ReferenceArrayValue({TestGuid(0xA), GUID_NULL}));
    ASSERT_EQ(S_OK, vlsSetValue(obj.get(), 6, &v.v));
    const FakeAttribute* attr = obj->Find(6);
    ASSERT_NE(nullptr, attr);
    ASSERT_EQ(2u, attr->refs.size());
    EXPECT_EQ(a.get(), attr->refs[0]);
    EXPECT_EQ(nullptr, attr->refs[1]);
    EXPECT_EQ(3u, a->refCount()) << "the temporary references were released";
}

TEST_F(ValueObject, UnknownGuidSetsNothingUnlessDowngrading) {
    // One object the storage has, one it does not know and one it holds as removed, in that order,
    // so the failure comes after a reference to a was already obtained.
    Owned v(ReferenceArrayValue({TestGuid(0xA), TestGuid(0x404), TestGuid(0xDE)}));
    EXPECT_EQ(VLS_E_OBJECT_NOT_FOUND, vlsSetValue(obj.get(), 6, &v.v));
    EXPECT_EQ(0u, obj->CallCount("SetReferenceArray"));
    // Back to the test and the storage: the reference taken for the first entry was released when
    // the second could not be resolved.
    EXPECT_EQ(2u, a->refCount());

    // The downgrade face finds the removed object and drops the unknown one.
    ASSERT_EQ(S_OK, vlsSetValueNoTemporaryChecking(obj.get(), 6, &v.v));
    const FakeAttribute* attr = obj->Find(6);
    ASSERT_NE(nullptr, attr);
    // Three GUIDs go in and two objects come out. Dropping the unknown one closes the gap, so the
    // removed object moves from index 2 to index 1.
    ASSERT_EQ(2u, attr->refs.size());
    EXPECT_EQ(a.get(), attr->refs[0]);
    EXPECT_EQ(removed.get(), attr->refs[1]);

    Owned single(ReferenceValue(TestGuid(0xDE)));
    // For a single reference the two calls differ in the same way: only the second accepts a
    // removed object.
    EXPECT_EQ(VLS_E_OBJECT_NOT_FOUND, vlsSetValue(obj.get(), 5, &single.v));
    EXPECT_EQ(S_OK, vlsSetValueNoTemporaryChecking(obj.get(), 5, &single.v));
    EXPECT_EQ(removed.get(), obj->Find(5)->ref);

    // Without that interface the call fails; it does not fall back to the normal lookup.
    storage->OfferDowngrade(false);
    EXPECT_EQ(E_NOINTERFACE, vlsSetValueNoTemporaryChecking(obj.get(), 6, &v.v));
}

TEST_F(ValueObject, NullOrEmptyReferenceClearsTheAttribute) {
    // Set to a real object first, so the null found below can only come from the write.
    obj->SetReference(5, a.get());
    Owned v(ReferenceValue(GUID_NULL));
    ASSERT_EQ(S_OK, vlsSetValue(obj.get(), 5, &v.v));
    EXPECT_EQ(nullptr, obj->Find(5)->ref);
    // There is nothing to look up for GUID_NULL, so the storage must not be fetched at all.
    EXPECT_EQ(0u, obj->CallCount("GetStorage"));
}

// A null string is stored as empty text, so the difference between the two is lost once the value
// is in an object.
TEST_F(ValueObject, NullTextWritesEmptyString) {
    Owned v(StringValue(std::nullopt));
    ASSERT_EQ(S_OK, vlsSetValue(obj.get(), 2, &v.v));
    EXPECT_EQ(u"", *obj->Find(2)->str);
}

TEST_F(ValueObject, BlobGoesToTheClientBlobWhenOffered) {
    Ref<FakeBlob> blob(new FakeBlob);
    Ref<FakeBlob> client(new FakeBlob);
    obj->SetBlob(7, blob.get());
    Owned v(SampleValue(vlsBlobType));
    ASSERT_EQ(S_OK, vlsSetValue(obj.get(), 7, &v.v));
    EXPECT_EQ(3u, blob->bytes.size());

    blob->SetClientBlob(client.get());
    // Emptied so that a second write to the outer blob would be visible.
    blob->bytes.clear();
    ASSERT_EQ(S_OK, vlsSetValue(obj.get(), 7, &v.v));
    EXPECT_TRUE(blob->bytes.empty());
    EXPECT_EQ(3u, client->bytes.size());
    // Takes away the outer blob's hold on the client, which leaves only the references the test
    // can account for. Anything above that was leaked by vlsSetValue.
    blob->SetClientBlob(nullptr);
    EXPECT_EQ(2u, blob->refCount()) << "test and attribute";
    EXPECT_EQ(1u, client->refCount());
}

TEST_F(ValueObject, BlobIsReleasedOnEveryPath) {
    Ref<FakeBlob> blob(new FakeBlob);
    obj->SetBlob(7, blob.get());
    // The plus sign turns each lambda into a plain function pointer, giving the list a single
    // type. The setups are an empty blob, one with two bytes and one whose GetBytes fails.
    for (auto setup : {+[](FakeBlob*) {}, +[](FakeBlob* b) { b->bytes = {1, 2}; },
                       +[](FakeBlob* b) { b->Fail("GetBytes", E_ABORT); }}) {
        blob->ClearFailure("GetBytes");
        blob->bytes.clear();
        setup(blob.get());
        Owned v;
        v.v.type = vlsBlobType;
        // The result is ignored on purpose, since it differs between the setups; the reference
        // count must be the same after each.
        vlsGetValue(obj.get(), 7, &v.v);
        EXPECT_EQ(2u, blob->refCount());
    }
}

TEST_F(ValueObject, GetterFailuresPassThroughAndLeaveNothing) {
    for (uint32_t type = vlsI32Type; type <= vlsGuidArrayType; ++type) {
        Owned v;
        v.v.type = type;
        // Nothing stored under attribute 40: every getter refuses.
        EXPECT_TRUE(FAILED(vlsGetValue(obj.get(), 40, &v.v))) << type;
        // For the reference and the GUID the test makes no claim about the pointer after a
        // failure. Owned frees a block if one is left.
        if (type != vlsReferenceType && type != vlsGuidType) {
            EXPECT_EQ(nullptr, v.v.ptr) << type;
        }
        EXPECT_EQ(0u, v.v.count) << type;
    }
}

// Stricter than saving, which writes the same two values as empty arrays. Here they are refused
// before any setter runs, so the attribute keeps what it had.
TEST_F(ValueObject, RefusedWrites) {
    vlsValue marker{};
    marker.type = vlsReferenceArrayType;
    marker.count = vlsReferenceArrayMarker;
    EXPECT_EQ(E_INVALIDARG, vlsSetValue(obj.get(), 6, &marker));
    vlsValue broken{};
    broken.type = vlsF64ArrayType;
    broken.count = 2;
    EXPECT_EQ(E_POINTER, vlsSetValue(obj.get(), 6, &broken));
    EXPECT_EQ(0u, obj->CallCount("SetF64Array"));
    EXPECT_EQ(0u, obj->CallCount("SetReferenceArray"));
}

TEST_F(ValueObject, AttributeTypeLookup) {
    obj->Declare(3, vlsGuidType);
    vlsAttributeType t = vlsUnspecifiedType;
    EXPECT_EQ(S_OK, vlsGetAttributeType(obj.get(), 3, &t));
    EXPECT_EQ(vlsGuidType, t);
    EXPECT_EQ(VLS_E_ATTRIBUTE_UNREADABLE, vlsGetAttributeType(obj.get(), 4, &t));
    // Covers the successful lookup and the failed one: both must give back the class they
    // obtained.
    EXPECT_EQ(1u, obj->fakeClass()->refCount()) << "class references released";
}

using ValueObjectDeathTest = ValueObject;

// Each call reports success yet hands out a null interface. The code under test is expected to
// stop the process at that point and not to go on with the null pointer.
TEST_F(ValueObjectDeathTest, SuccessWithoutAnInterfaceEndsTheProcess) {
    // The threadsafe style runs the test binary again for each death statement instead of
    // continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    obj->Declare(3, vlsI32Type);
    vlsAttributeType t;
    obj->NullOnSuccess("GetClass");
    // The empty pattern accepts any error output; only the fact that the process ends is checked.
    EXPECT_DEATH(vlsGetAttributeType(obj.get(), 3, &t), "");

    Ref<FakeObject> o2(new FakeObject(TestGuid(2)));
    o2->NullOnSuccess("GetBlob");
    vlsValue v{};
    v.type = vlsBlobType;
    EXPECT_DEATH(vlsGetValue(o2.get(), 7, &v), "");

    Ref<FakeObject> o3(new FakeObject(TestGuid(3)));
    o3->NullOnSuccess("GetStorage");
    Owned ref(ReferenceValue(TestGuid(0xA)));
    EXPECT_DEATH(vlsSetValue(o3.get(), 5, &ref.v), "");
}

// ---- Text ------------------------------------------------------------------------------

TEST(ValueText, Table) {
    struct Case {
        const char* name;
        vlsValue v;
        std::optional<std::u16string> text;
    };
    // The Owned variables must outlive the table, whose cases hold only shallow copies of them.
    Owned i32s(I32ArrayValue({1, -2, 3})), u32s(U32ArrayValue({7, 8})), emptyStrs(StringArrayValue({})),
        strs(StringArrayValue({u"a", std::nullopt, u"b"})), blob(SampleValue(vlsBlobType)),
        guid(GuidValue(TestGuid(0x0123ABCD))), ref(ReferenceValue(TestGuid(1))), str(StringValue(u"s")),
        refs(ReferenceArrayValue({GUID_NULL}));
    vlsValue nullGuid{};
    nullGuid.type = vlsGuidType;
    vlsValue marker{};
    marker.type = vlsReferenceArrayType;
    marker.count = vlsReferenceArrayMarker;
    const std::u16string zeros = u"{00000000-0000-0000-0000-000000000000}";
    // Array texts put ", " after each element, the last one too, so {1, -2, 3} reads "1, -2, 3, ".
    // Where no text is expected, the call still returns S_OK and yields a null pointer.
    const Case cases[] = {
        {"i32 array", i32s.v, u"1, -2, 3, "},
        {"u32 array", u32s.v, u"7, 8, "},
        {"double", Scalar(vlsF64Type, 0.1), u"0.1"},
        {"i32", Scalar(vlsI32Type, 0, static_cast<uint32_t>(-5)), u"-5"},
        {"u32", Scalar(vlsU32Type, 0, 4294967295u), u"4294967295"},
        {"blob", blob.v, std::nullopt},
        {"empty string array", emptyStrs.v, std::nullopt},
        {"string array with null entry", strs.v, u"a, , b, "},
        {"GUID", guid.v, u"{0123ABCD-1111-2222-0102-030405060708}"},
        {"null GUID pointer", nullGuid, zeros},
        {"reference", ref.v, u"{00000001-1111-2222-0102-030405060708}"},
        {"reference array", refs.v, zeros + u", "},
        {"string", str.v, u"s"},
        {"marker", marker, std::nullopt},
        {"unspecified", Scalar(0), std::nullopt},
        {"fast reference", Scalar(14), std::nullopt},
    };
    for (const Case& c : cases) {
        // An invalid non-null pointer, so a conversion that returns S_OK without setting its
        // output cannot pass as having no text.
        WCHAR* text = reinterpret_cast<WCHAR*>(1);
        EXPECT_EQ(S_OK, vlsConvertValueToString(&c.v, &text)) << c.name;
        EXPECT_EQ(c.text, TakeText(text)) << c.name;
    }
}

// ---- The holder ---------------------------------------------------------------------------

TEST(Holder, ConstructorsAndSetters) {
    {
        // Constructing with the string type gives an allocated empty text, not a null pointer. The
        // GUID type likewise starts with a block holding GUID_NULL.
        CvlsValue s(vlsStringType);
        ASSERT_NE(nullptr, s.value().str);
        EXPECT_EQ(u"", *TextOf(s.value().str));
        CvlsValue g(vlsGuidType);
        ASSERT_NE(nullptr, g.value().guid);
        EXPECT_EQ(GUID_NULL, *g.value().guid);
        EXPECT_EQ(S_OK, g.InternalSet(TestGuid(4)));
        EXPECT_EQ(TestGuid(4), *g.value().guid);
    }
    CvlsValue r;
    vlsReference in{};
    in.id = TestGuid(5);
    in.word = 3;
    r.InternalSet(in);
    vlsReference out{};
    EXPECT_EQ(S_OK, r.InternalGet(&out));
    EXPECT_EQ(TestGuid(5), out.id);
    EXPECT_EQ(3u, out.word);
    CvlsValue empty;
    // A leftover value that InternalGet must overwrite: an empty holder answers with a null
    // reference and S_OK.
    out.word = 9;
    EXPECT_EQ(S_OK, empty.InternalGet(&out));
    EXPECT_EQ(GUID_NULL, out.id);
    EXPECT_EQ(0u, out.word);

    CvlsValue t;
    // An explicit null stays null, in contrast to the empty text made by the type constructor.
    EXPECT_EQ(S_OK, t.InternalSet(static_cast<const WCHAR*>(nullptr)));
    EXPECT_EQ(nullptr, t.value().str);

    // A number's payload is never taken for a GUID block.
    CvlsValue n;
    n.InternalSet(static_cast<ULONG>(0x12345));
    // Number and pointer share the same storage, so 0x12345 looks like a non-null GUID pointer.
    // The setter has to go by the type before it reuses a block, or it would write to that
    // address.
    EXPECT_EQ(S_OK, n.InternalSet(TestGuid(8)));
    EXPECT_EQ(vlsGuidType, n.value().type);
    EXPECT_EQ(TestGuid(8), *n.value().guid);
}

TEST(Holder, AdoptedBlocksAreDetachedNotFreed) {
    LONG data[] = {1, 2};
    {
        CvlsValue v;
        // Stores the caller's pointer without copying, which is why InternalGetArray returns the
        // same address.
        v.InternalSetArray(2, data);
        LONG* p = nullptr;
        ULONG n = 0;
        EXPECT_EQ(S_OK, v.InternalGetArray(&p, &n));
        EXPECT_EQ(data, p);
        EXPECT_EQ(2u, n);
        // Must come before the destructor: the array lives on the stack, and the holder would
        // otherwise free it as its own block.
        EXPECT_EQ(S_OK, v.Detach());
        EXPECT_EQ(0u, v.value().type);
    }  // the destructor frees nothing of the caller's
    EXPECT_EQ(2, data[1]);
}

TEST(Holder, AssignCopiesAndSelfAssignmentKeepsTheValue) {
    CvlsValue v;
    Owned src(StringValue(u"keep"));
    EXPECT_EQ(S_OK, v.Assign(&src.v));
    EXPECT_NE(src.v.str, v.value().str);
    // The source is the holder's own value. Clearing the holder before copying would destroy the
    // text being assigned.
    v = v.value();
    EXPECT_EQ(u"keep", *TextOf(v.value().str));
    CvlsValue other;
    // Both holders free their text when the test ends, so this assignment has to make a second
    // block.
    other = v;
    EXPECT_EQ(u"keep", *TextOf(other.value().str));
}

TEST(Holder, GetAndSetNoTemporaryChecking) {
    Ref<FakeStorage> storage(new FakeStorage);
    Ref<FakeObject> obj(new FakeObject(TestGuid(1)));
    Ref<FakeObject> target(new FakeObject(TestGuid(2)));
    obj->SetStorage(storage.get());
    // Stored as removed, so the set below succeeds only through the lookup that skips the
    // temporary check.
    storage->Add(target.get(), true);
    CvlsValue v;
    v.InternalSet(vlsReference{TestGuid(2), {}, 0});
    EXPECT_EQ(S_OK, v.SetNoTemporaryChecking(obj.get(), 5));
    CvlsValue back;
    EXPECT_EQ(S_OK, back.Get(obj.get(), 5, vlsReferenceType));
    EXPECT_EQ(TestGuid(2), back.value().ref->id);
}

// ---- Out of memory ---------------------------------------------------------------------------

TEST(ValueOutOfMemory, CopyOfEveryAllocatingType) {
    // Starts at the string because the number types keep their payload in the struct and allocate
    // nothing.
    for (uint32_t type = vlsStringType; type <= vlsGuidArrayType; ++type) {
        SCOPED_TRACE(type);
        Owned src(SampleValue(type));
        const auto points = SweepOutOfMemory(
            [&] {
                vlsValue copy{};
                const HRESULT hr = vlsCopyValue(&src.v, &copy);
                if (FAILED(hr)) {
                    // A copy that runs out of memory keeps the type but neither count nor pointer,
                    // so the caller can clear it without knowing how far it got. For the string
                    // array this includes the strings already duplicated.
                    EXPECT_EQ(type, copy.type);
                    EXPECT_EQ(0u, copy.count);
                    EXPECT_EQ(nullptr, copy.ptr);
                }
                vlsClearValue(&copy);
                return hr;
            },
            CopySweep());
        // The string array: the pointer array and one duplicate per string.
        EXPECT_EQ(type == vlsStringArrayType ? 3u : 1u, points.size());
    }
}

TEST(ValueOutOfMemory, LoadGetSetTextAndHolder) {
    Ref<FakeStorage> storage(new FakeStorage);
    Ref<FakeObject> obj(new FakeObject(TestGuid(1)));
    Ref<FakeObject> target(new FakeObject(TestGuid(0x5E1)));
    obj->SetStorage(storage.get());
    storage->Add(target.get());
    Ref<FakeBlob> blob(new FakeBlob({1, 2, 3}));
    for (uint32_t type = vlsI32Type; type <= vlsGuidArrayType; ++type) {
        Owned v(SampleValue(type));
        if (type == vlsBlobType) {
            // Offsetting by the type gives each type an attribute of its own, 10 to 22, so one
            // type's value cannot overwrite another's.
            obj->SetBlob(9 + type, blob.get());
        } else if (type != vlsReferenceType) {
            ASSERT_EQ(S_OK, vlsSetValue(obj.get(), 9 + type, &v.v)) << type;
        }
    }
    IvlsObject* refs[] = {target.get(), nullptr};
    // Replaces the array written in the loop with one that has an empty slot, so the swept getter
    // meets both kinds of entry.
    obj->SetReferenceArray(9 + vlsReferenceArrayType, 2, refs);
    obj->SetReference(9 + vlsReferenceType, target.get());

    size_t driven = 0;
    for (uint32_t type = vlsI32Type; type <= vlsGuidArrayType; ++type) {
        SCOPED_TRACE(type);
        driven += SweepOutOfMemory([&] {
                      Owned v;
                      v.v.type = type;
                      return vlsGetValue(obj.get(), 9 + type, &v.v);
                  }).size();
        Owned sample(SampleValue(type));
        driven += SweepOutOfMemory([&] {
                      Ref<ItemStream> s(new ItemStream);
                      // Saving happens inside the swept call, so each run starts with a fresh
                      // stream and no half-read state carries over from a failed one.
                      vlsSaveValue(s.get(), &sample.v);
                      Owned back;
                      return vlsLoadValue(s.get(), &back.v);
                  }).size();
        // Attributes 30 and 31 lie outside the range read above, so these writes do not disturb
        // the values the getters fetch.
        driven += SweepOutOfMemory([&] { return vlsSetValue(obj.get(), 30, &sample.v); }).size();
        driven += SweepOutOfMemory([&] { return vlsSetValueNoTemporaryChecking(obj.get(), 31, &sample.v); }).size();
        // GUID texts come from the string helpers, whose own failure gives an
        // empty text, not a failed conversion.
        driven += SweepOutOfMemory(
                      [&] {
                          WCHAR* text = nullptr;
                          const HRESULT hr = vlsConvertValueToString(&sample.v, &text);
                          // Each successful run allocates a new text, which has to be freed here
                          // or the repeated runs would leak.
                          FreeBlock(text);
                          return hr;
                      },
                      OwnPointsOnly())
                      .size();
    }
    // A lower bound, because the exact total depends on helpers outside this test. It guards
    // against a sweep that quietly finds no allocation to fail.
    EXPECT_GE(driven, 14u);

    driven = SweepOutOfMemory([&] {
                 CvlsValue g;
                 const GUID id = TestGuid(7);
                 HRESULT hr = g.InternalSet(&id);
                 if (SUCCEEDED(hr)) {
                     CvlsValue h(vlsGuidType);  // allocates its null-GUID block
                     // A constructor cannot return an error, so the missing block is the only sign
                     // that its allocation failed. It is turned into a result the sweep can see.
                     if (!h.value().guid) hr = E_OUTOFMEMORY;
                 }
                 if (SUCCEEDED(hr)) {
                     CvlsValue r;
                     hr = r.InternalSet(vlsReference{id, {}, 1});
                 }
                 return hr;
             }).size();
    // One block each for the GUID in g, the null GUID in h and the reference in r. A different
    // number means a holder allocates more or less than its single block.
    EXPECT_EQ(3u, driven);
}
