// The shared fakes keep the protocols the value and change layers rely on;
// these checks guard them for every suite that reuses them.
#include <gtest/gtest.h>

#include "support/Blocks.h"
#include "support/FakeObject.h"
#include "support/MemoryStreams.h"
#include "support/Ref.h"

using namespace support;

TEST(FakeObject, ArrayGettersFollowCapacityCountProtocol) {
    Ref<FakeObject> obj(new FakeObject(TestGuid(1)));
    LONG in[] = {1, -2, 3};
    ASSERT_EQ(S_OK, obj->SetI32Array(7, 3, in));

    // A value the getter could not produce here, so the check shows that the count was written.
    ULONG count = 99;
    // Capacity 0 with no buffer asks for the size: the full count of 3 comes back.
    EXPECT_EQ(S_OK, obj->GetI32Array(7, 0, nullptr, &count));
    EXPECT_EQ(3u, count);

    LONG out[2] = {};
    EXPECT_EQ(S_OK, obj->GetI32Array(7, 2, out, &count));
    // With a buffer, the count is the number of elements copied, not the number stored.
    EXPECT_EQ(2u, count);
    EXPECT_EQ(-2, out[1]);

    // The stored type must match even when only the size is asked for.
    EXPECT_EQ(VLS_E_ATTRIBUTE_UNREADABLE, obj->GetU32Array(7, 0, nullptr, &count));
}

TEST(FakeObject, ScriptedFailureAndNullAnswer) {
    Ref<FakeObject> obj(new FakeObject(TestGuid(1)));
    obj->Fail("GetClass", E_NOTIMPL);
    // The scripted failure is returned before the output pointer is used, so null is fine here.
    EXPECT_EQ(E_NOTIMPL, obj->GetClass(nullptr));
    obj->ClearFailure("GetClass");
    // Gives the attribute a type without a value, which is enough for the class to describe it. Id
    // 6 below was not declared.
    obj->Declare(5, vlsU32Type);
    Ref<IvlsClass> cls;
    ASSERT_EQ(S_OK, obj->GetClass(cls.out()));
    Ref<IvlsMetaAttribute> meta;
    ASSERT_EQ(S_OK, cls->GetMetaAttribute(5, meta.out()));
    vlsAttributeType t = vlsUnspecifiedType;
    EXPECT_EQ(S_OK, meta->GetType(&t));
    EXPECT_EQ(vlsU32Type, t);
    EXPECT_EQ(VLS_E_ATTRIBUTE_UNREADABLE, cls->GetMetaAttribute(6, meta.out()));
    // The scripted failure counts as a call too.
    EXPECT_EQ(2u, obj->CallCount("GetClass"));
}

TEST(FakeObject, ReferencesAreCountedAndReleased) {
    Ref<FakeObject> target(new FakeObject(TestGuid(2)));
    {
        Ref<FakeObject> obj(new FakeObject(TestGuid(1)));
        IvlsObject* arr[] = {target.get(), nullptr, target.get()};
        ASSERT_EQ(S_OK, obj->SetReferenceArray(9, 3, arr));
        // One reference held by the test and one for each of the two non-null entries; the same
        // target twice counts twice.
        EXPECT_EQ(3u, target->refCount());
    }
    // Destroying the holder must give back both of its references.
    EXPECT_EQ(1u, target->refCount());
}

TEST(FakeStorage, LookupRules) {
    Ref<FakeStorage> storage(new FakeStorage);
    Ref<FakeObject> live(new FakeObject(TestGuid(1)));
    Ref<FakeObject> removed(new FakeObject(TestGuid(2)));
    storage->Add(live.get());
    // The second argument marks the object as removed: the ordinary lookup then hides it, while
    // the downgrade interface still finds it.
    storage->Add(removed.get(), true);

    Ref<IvlsObject> found;
    EXPECT_EQ(VLS_E_OBJECT_NOT_FOUND, storage->GetObject(GUID_NULL, found.out()));
    EXPECT_EQ(VLS_E_OBJECT_NOT_FOUND, storage->GetObject(TestGuid(2), found.out()));
    EXPECT_EQ(S_OK, storage->GetObject(TestGuid(1), found.out()));

    Ref<IvlsStorageForDowngrade> down;
    ASSERT_EQ(S_OK, storage->QueryInterface(IID_IvlsStorageForDowngrade, reinterpret_cast<void**>(down.out())));
    EXPECT_EQ(S_OK, down->GetObjectNoTemporaryChecking(TestGuid(2), found.out()));
    // Lets tests play a storage without the downgrade interface; the query must then answer
    // E_NOINTERFACE.
    storage->OfferDowngrade(false);
    EXPECT_EQ(E_NOINTERFACE, storage->QueryInterface(IID_IvlsStorageForDowngrade, reinterpret_cast<void**>(down.out())));
}

TEST(ItemStream, ItemsComeBackInOrderAndFailuresStick) {
    Ref<ItemStream> s(new ItemStream);
    // The null entry must come back as null, not as an empty text.
    WCHAR* strs[] = {DupText(u"a"), nullptr};
    ASSERT_EQ(S_OK, s->WriteU32(7));
    ASSERT_EQ(S_OK, s->WriteStringArray(2, strs));
    // Freed before anything is read, so the stream has to hold copies of its own.
    for (WCHAR* p : strs) FreeBlock(p);

    ULONG u = 0;
    // The null output is harmless because the kind is checked first. The cursor stays put, so the
    // number can still be read next.
    EXPECT_EQ(E_UNEXPECTED, s->ReadStringArray(&u, nullptr));  // wrong kind, nothing consumed
    EXPECT_EQ(S_OK, s->ReadU32(&u));
    EXPECT_EQ(7u, u);
    ULONG n = 0;
    WCHAR** back = nullptr;
    EXPECT_EQ(S_OK, s->ReadStringArray(&n, &back));
    ASSERT_EQ(2u, n);
    EXPECT_EQ(u"a", *TextOf(back[0]));
    EXPECT_EQ(nullptr, back[1]);
    FreeBlock(back[0]);
    FreeBlock(back);
    // An exhausted stream gives E_FAIL, unlike the E_UNEXPECTED for an item of the wrong kind.
    EXPECT_EQ(E_FAIL, s->ReadU32(&u));

    // The index counts calls since the stream was made, so calls() means from the next call on,
    // and the failure persists.
    s->FailFrom(s->calls(), E_ABORT);
    EXPECT_EQ(E_ABORT, s->WriteI32(1));
    EXPECT_EQ(E_ABORT, s->WriteI32(2));
}

TEST(ByteStreams, RoundTripAndShortInputFailsWithoutAllocating) {
    Ref<ByteOutputStream> out(new ByteOutputStream);
    const WCHAR text[] = u"xyz";
    double d[] = {0.5, -1};
    out->WriteString(text);
    out->WriteF64Array(2, d);
    // A null text has to survive the byte form as null.
    out->WriteString(nullptr);

    Ref<ByteInputStream> in(new ByteInputStream(out->bytes));
    WCHAR* s = nullptr;
    ASSERT_EQ(S_OK, in->ReadString(&s));
    EXPECT_EQ(u"xyz", *TextOf(s));
    FreeBlock(s);
    ULONG n = 0;
    double* back = nullptr;
    ASSERT_EQ(S_OK, in->ReadF64Array(&n, &back));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(-1.0, back[1]);
    FreeBlock(back);
    // A preset pointer shows that reading a null text really writes null.
    s = reinterpret_cast<WCHAR*>(1);
    ASSERT_EQ(S_OK, in->ReadString(&s));
    EXPECT_EQ(nullptr, s);

    // A count of four billion elements with no bytes behind it.
    const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFE};
    Ref<ByteInputStream> bad(new ByteInputStream(huge, sizeof huge));
    LONG* arr = nullptr;
    EXPECT_EQ(E_FAIL, bad->ReadI32Array(&n, &arr));
    EXPECT_EQ(nullptr, arr);
}
