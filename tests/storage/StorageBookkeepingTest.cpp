// Outbound wrappers, record ids, lookups by id, the change entry, the
// recursive removal, the written-back objects and the database release.
#include <cstring>
#include <filesystem>

#include "StorageTestSupport.h"
#include "support/LockdownGuard.h"
#include "support/OomSweep.h"
#include "vls/vlsCoreTesting.h"
#include "vlsNeoInterimLookups.h"
#include "vlsStorageInternal.h"

namespace storagetest {
namespace {

// The lookups by id give this one answer for a missing id, a class record, a temporary record and
// a throw inside the kit, so it does not tell the caller which of them happened.
constexpr HRESULT kNoRecord = static_cast<HRESULT>(0x80040303);

class BookkeepingTest : public StorageTest {
protected:
    TNeoSwizzler<CNeoPersist> Record(uint32_t n) {
        DBGuardLock lock;
        TNeoSwizzler<CNeoPersist> r;
        InterimFindObjectRecord(world.db(), TestGuid(n), r);
        return r;
    }
    // The record is created and committed under one lock, so the tests start from committed state.
    // The caller owns the handle and should give it back through Drop.
    TNeoSwizzler<CNeoPersist> NewRecord(uint32_t n) {
        DBGuardLock lock;
        auto r = support::MakeObjectRecord(world.db(), support::kBaseClass, TestGuid(n), support::kBaseClassGuid);
        world.db()->commit();
        return r;
    }
    // Lets go of a record under the database lock. A handle left to its destructor at the end of a
    // test would be released without it.
    void Drop(TNeoSwizzler<CNeoPersist>& r) {
        DBGuardLock lock;
        r.assign(nullptr);
    }
};

TEST_F(BookkeepingTest, OutboundSetMirrorsWrappers) {
    const size_t before = T::OutboundCount(s);
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    EXPECT_TRUE(T::IsOutbound(s, a.get()));
    EXPECT_EQ(T::OutboundCount(s), before + 1);
    {
        DBGuardLock lock;
        // This is the last reference, so the wrapper is destroyed here and has to take itself out
        // of the outbound set.
        a.reset();
    }
    EXPECT_EQ(T::OutboundCount(s), before);
    // No object lives at this address, so the removal may compare the pointer but must not follow
    // it. Removing an unknown wrapper is a success that changes nothing.
    EXPECT_EQ(s.RemoveOutboundObject(reinterpret_cast<CvlsNeoObject*>(0x10)), S_OK);
    EXPECT_EQ(T::OutboundCount(s), before);
}

TEST_F(BookkeepingTest, RegistrationFaultLeavesAWorkingWrapper) {
    support::LockdownGuard guard;
    // Makes the registration fail while MakeObject runs. The wrapper is still handed out and
    // works, but the outbound set does not know it.
    vlscore_test::FailPoint(vls_storage::kPtAddOutbound);
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    vlscore_test::ResetTestHook();
    EXPECT_FALSE(T::IsOutbound(s, a.get()));
    EXPECT_EQ(a->SetI32(tags::kI32, 4), S_OK);
    EXPECT_EQ(ReadI32(a.get()), 4);
    // The lock is declared after the wrapper and so would be destroyed before it. The explicit
    // reset is what makes the release happen while the lock is held; it also takes a wrapper that
    // was never registered through its destruction.
    DBGuardLock lock;
    a.reset();
}

TEST_F(BookkeepingTest, TranslationAndGuidMaps) {
    // An id without a translation stands for itself.
    EXPECT_EQ(s.TranslateObjectID(42), 42);
    T::SetTranslation(s, 42, 7);
    EXPECT_EQ(s.TranslateObjectID(42), 7);
    EXPECT_EQ(s.GetGuidForID(9), GUID_NULL);
    // Id 0 is not accepted as a key: the call is ignored and both maps stay empty.
    s.MapRecordGuid(0, TestGuid(1));
    EXPECT_EQ(T::GuidMapSizes(s), 0u);
    s.MapRecordGuid(9, TestGuid(1));
    EXPECT_EQ(s.GetGuidForID(9), TestGuid(1));
    // Re-mapping either side leaves no stale reverse entry.
    s.MapRecordGuid(9, TestGuid(2));
    int32_t id = 0;
    EXPECT_FALSE(T::IDForGuid(s, TestGuid(1), &id));
    EXPECT_TRUE(T::IDForGuid(s, TestGuid(2), &id));
    EXPECT_EQ(id, 9);
    // The GUID moves from id 9 to id 10, so the entry for 9 has to disappear; otherwise two ids
    // would claim the same GUID.
    s.MapRecordGuid(10, TestGuid(2));
    EXPECT_EQ(s.GetGuidForID(9), GUID_NULL);
    EXPECT_EQ(s.GetGuidForID(10), TestGuid(2));
    // The count covers both directions. One remaining pair, 10 and TestGuid(2), gives one entry in
    // each map, hence 2.
    EXPECT_EQ(T::GuidMapSizes(s), 2u);
}

TEST_F(BookkeepingTest, FindByIDTable) {
    TNeoSwizzler<CNeoPersist> object = NewRecord(1);
    TNeoSwizzler<CNeoPersist> temporary = NewRecord(2);
    TNeoSwizzler<CNeoPersist> cls;
    {
        DBGuardLock lock;
        // The flag is set after the commit, so the record exists and has an id, and only the flag
        // can hide it from the lookups.
        temporary->setTemporary(true);
        InterimFindClassRecord(world.db(), support::kBaseClassGuid, cls);
    }
    struct Row {
        const char* name;
        long id;
        HRESULT expected;
        std::function<void()> arm;
    } rows[] = {
        {"found", object->getID(), S_OK, [] {}},
        {"class record", cls->getID(), kNoRecord, [] {}},
        {"temporary", temporary->getID(), kNoRecord, [] {}},
        {"missing", 99999, kNoRecord, [] {}},
        {"kit throws", object->getID(), kNoRecord,
         [] { neokit_test::ArmThrow(neokit_test::ThrowOp::kFindObject, 1); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both lookups run through the same rows and have to agree on each of them.
        for (int form = 0; form < 2; ++form) {
            // Armed again for each form, because DisarmThrows clears it after every call.
            // Disarming also keeps a throw that was not used from hitting a later row.
            row.arm();
            TNeoSwizzler<CNeoPersist> out;
            HRESULT hr = form == 0 ? s.FindObjectRecordByID(row.id, out)
                                   : s.FindRecordByID(row.id, support::kBaseClass, true, out);
            neokit_test::DisarmThrows();
            EXPECT_EQ(hr, row.expected);
            // The handle is filled on success only; after a failure it has to be empty.
            EXPECT_EQ(static_cast<bool>(out), row.expected == S_OK);
            Drop(out);
        }
    }
    Drop(object);
    Drop(temporary);
    Drop(cls);
}

TEST_F(BookkeepingTest, InternalGetObjectByID) {
    TNeoSwizzler<CNeoPersist> record = NewRecord(1);
    CvlsNeoObject* o = reinterpret_cast<CvlsNeoObject*>(1);
    ASSERT_EQ(s.InternalGetObject(record->getID(), &o), S_OK);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->GetRecord(), record.get());
    // Fetching the object also records the GUID of its record under the id.
    EXPECT_EQ(s.GetGuidForID(record->getID()), TestGuid(1));
    {
        DBGuardLock lock;
        // InternalGetObject hands out a reference that the caller must release, and the release is
        // done under the database lock.
        o->Release();
    }
    // The pointer still holds the object released above, so the null check below shows that a
    // failing call clears it.
    EXPECT_EQ(s.InternalGetObject(99999, &o), kNoRecord);
    EXPECT_EQ(o, nullptr);
    // Through the translation.
    T::SetTranslation(s, 5000, record->getID());
    // No record was given the id 5000; the call reaches the record only through the translation
    // set above.
    ASSERT_EQ(s.InternalGetObject(5000, &o), S_OK);
    {
        DBGuardLock lock;
        o->Release();
    }
    Drop(record);
}

TEST_F(BookkeepingTest, InternalGetObjectFaultPointKeepsTheMaps) {
    support::LockdownGuard guard;
    TNeoSwizzler<CNeoPersist> record = NewRecord(1);
    vlscore_test::FailPoint(vls_storage::kPtInternalGetObject);
    // Starts as a value that is not null, so the check below proves that the failing call wrote
    // null.
    CvlsNeoObject* o = reinterpret_cast<CvlsNeoObject*>(1);
    EXPECT_EQ(s.InternalGetObject(record->getID(), &o), E_OUTOFMEMORY);
    vlscore_test::ResetTestHook();
    EXPECT_EQ(o, nullptr);
    // The fault comes after the GUID was mapped. The mapping stays although no object was handed
    // out, so callers may find a GUID for an id whose fetch failed.
    EXPECT_EQ(s.GetGuidForID(record->getID()), TestGuid(1));
    Drop(record);
}

TEST_F(BookkeepingTest, RecordAttributeChangeTable) {
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    vlsValue oldValue{}, newValue{};
    oldValue.type = newValue.type = vlsI32Type;
    ASSERT_EQ(s.RecordAttributeChange(a.get(), tags::kReferenceArray, &oldValue, &newValue), S_OK);
    CvlsChangeList* list = T::ChangeList(s);
    {
        DBGuardLock lock;
        // The records are read between Lock(TRUE) and Lock(FALSE), so the list cannot change while
        // they are counted.
        list->Lock(TRUE);
        ASSERT_EQ(list->GetRecords(3).size(), 1u);
        list->Lock(FALSE);
    }
    {
        DBGuardLock lock;  // the list asks the object for its GUID under its mutex
        EXPECT_EQ(list->QueryDirtyObject(a.get()), S_OK);
    }
    // A disabled list records nothing and answers S_OK.
    list->Enable(FALSE);
    EXPECT_EQ(s.RecordAttributeChange(a.get(), tags::kI32, &oldValue, &newValue), S_OK);
    list->Enable(TRUE);
    // A failure of the list comes back.
    support::LockdownGuard guard;
    // Made before the fault is armed, so that the creation of the object does not use up the
    // failure meant for the list.
    Ref<CvlsNeoObject> b = world.MakeObject(2);
    vlscore_test::FailNthNTPoint(1);
    HRESULT hr = s.RecordAttributeChange(b.get(), tags::kU32, &oldValue, &newValue);
    vlscore_test::ResetTestHook();
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    DBGuardLock lock;
    // S_FALSE means the object is not listed as dirty: a change that could not be recorded leaves
    // no half-made entry behind.
    EXPECT_EQ(list->QueryDirtyObject(b.get()), S_FALSE);
    a.reset();
    b.reset();
}

TEST_F(BookkeepingTest, EnsureSetTable) {
    TNeoSwizzler<CNeoPersist> target = NewRecord(2), other = NewRecord(3), holder = NewRecord(1);
    {
        DBGuardLock lock;
        ASSERT_TRUE(holder->adopt(tags::kReference, target.get()));
        // Seven bytes: one whole id.
        uint8_t bytes[7] = {};
        const int32_t id = other->getID();
        // The id fills bytes 0 to 3. The three bytes left over are too few for another id and have
        // to be ignored, so the array adds just the id of other.
        std::memcpy(bytes, &id, 4);
        ENeoBlob blob;
        blob.createBlob(bytes, sizeof bytes);
        ENeoBlob* p = &blob;
        ASSERT_TRUE(holder->setValue(tags::kReferenceArray, kNeoBlobDataType, &p));
    }
    std::set<int32_t> ids;
    EXPECT_EQ(s.AddObjRefsToEnsureSet(holder, ids), S_OK);
    // One id comes from the single reference and one from the array. The holder's own id is not
    // part of the set.
    EXPECT_EQ(ids, (std::set<int32_t>{target->getID(), other->getID()}));
    std::set<int32_t> none;
    EXPECT_EQ(s.AddObjRefsToEnsureSet(target, none), S_OK);
    EXPECT_TRUE(none.empty());
    TNeoSwizzler<CNeoPersist> empty;
    EXPECT_EQ(s.AddObjRefsToEnsureSet(empty, none), S_OK);
    support::LockdownGuard guard;
    vlscore_test::FailPoint(vls_storage::kPtEnsureSetArray);
    std::set<int32_t> partial;
    // Only the code is checked after the fault, so callers should not rely on what the set holds
    // by then.
    EXPECT_EQ(s.AddObjRefsToEnsureSet(holder, partial), E_OUTOFMEMORY);
    vlscore_test::ResetTestHook();
    Drop(target);
    Drop(other);
    Drop(holder);
}

TEST_F(BookkeepingTest, RecursiveRemovalTable) {
    TNeoSwizzler<CNeoPersist> a = NewRecord(1), b = NewRecord(2), self = NewRecord(3), temp = NewRecord(4), cls;
    {
        DBGuardLock lock;
        InterimFindClassRecord(world.db(), support::kBaseClassGuid, cls);
        // a and b refer to each other, and the visited set is what ends the walk: a leads to b,
        // and b leads back to an id that has already been seen.
        ASSERT_TRUE(a->adopt(tags::kReference, b.get()));  // mutual
        ASSERT_TRUE(b->adopt(tags::kReference, a.get()));
        ASSERT_TRUE(self->adopt(tags::kReference, self.get()));
        // The array in a names a class record and a temporary record. The removal reaches both ids
        // but has to pass over them, as the lookups after the commit show.
        const int32_t ids[2] = {cls->getID(), temp->getID()};
        ENeoBlob blob;
        blob.createBlob(ids, sizeof ids);
        ENeoBlob* p = &blob;
        ASSERT_TRUE(a->setValue(tags::kReferenceArray, kNeoBlobDataType, &p));
        temp->setTemporary(true);
        world.db()->commit();
    }
    std::set<int32_t> visited;
    EXPECT_EQ(s.RecursivelyRemoveObject(a.get(), visited), S_OK);
    std::set<int32_t> visitedSelf;
    EXPECT_EQ(s.RecursivelyRemoveObject(self.get(), visitedSelf), S_OK);
    // The record refers to itself, so it is met twice but entered and removed once.
    EXPECT_EQ(visitedSelf.size(), 1u);
    {
        DBGuardLock lock;
        // The removals are committed before the lookups. The handles still hold the removed
        // records, which is why their ids can be asked for here.
        world.db()->commit();
        EXPECT_EQ(world.db()->getObject(a->getID()), nullptr);
        EXPECT_EQ(world.db()->getObject(b->getID()), nullptr);
        EXPECT_EQ(world.db()->getObject(self->getID()), nullptr);
        EXPECT_NE(world.db()->getObject(cls->getID()), nullptr);
        EXPECT_NE(world.db()->getObject(temp->getID()), nullptr);
    }
    // A throw while deleting.
    TNeoSwizzler<CNeoPersist> c = NewRecord(5), d = NewRecord(6);
    neokit_test::ArmThrow(neokit_test::ThrowOp::kRemoveObject, 1);
    std::set<int32_t> v1;
    EXPECT_EQ(s.RecursivelyRemoveObject(c.get(), v1), static_cast<HRESULT>(0x80040329));
    // The kind of throw decides the code: the default kind gave 0x80040329 above, and any other
    // gives E_FAIL. Each case uses a fresh record and its own visited set, so the first failure
    // cannot affect the second.
    neokit_test::ArmThrow(neokit_test::ThrowOp::kRemoveObject, 1, neokit_test::ThrowKind::kOther);
    std::set<int32_t> v2;
    EXPECT_EQ(s.RecursivelyRemoveObject(d.get(), v2), E_FAIL);
    for (auto* r : {&a, &b, &self, &temp, &cls, &c, &d}) Drop(*r);
}

TEST_F(BookkeepingTest, ReleaseDowngradedObjectsLeavesOtherHolders) {
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    T::PutWrittenBack(s, TestGuid(1), a.get());
    // The written-back map holds a reference of its own beside the one of the test. The release
    // gives up only that one, so the count goes from 2 to 1 and the object stays alive.
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_EQ(s.ReleaseDowngradedObjects(), S_OK);
    EXPECT_EQ(a->RefCount(), 1);
    DBGuardLock lock;
    a.reset();
}

TEST_F(BookkeepingTest, ReleaseDatabaseFoldsTheJournal) {
    Ref<CvlsNeoObject> a = world.MakeObject(1);
    ASSERT_EQ(a->SetI32(tags::kI32, 3), S_OK);
    ASSERT_EQ(s.Commit(0, nullptr), S_OK);
    EXPECT_EQ(s.ReleaseDatabase(), S_OK);
    // With the journal gone, the committed value has to be in the main file, which is then read
    // directly by its path.
    EXPECT_FALSE(std::filesystem::exists(world.path() + ".jnl"));
    // After the release the storage has no database to commit to, so the call fails.
    EXPECT_EQ(s.Commit(0, nullptr), E_FAIL);
    int32_t v = 0;
    ASSERT_TRUE(StorageWorld::ReadI32FromFile(world.path(), 1, &v));
    EXPECT_EQ(v, 3);
    DBGuardLock lock;
    // The wrapper outlives the database it came from, and letting go of it has to work even then.
    a.reset();
}

TEST(StorageMetaClass, UnregisterMetaClass) {
    support::TestSchema schema;
    EXPECT_NE(CNeoMetaClassBase::FindByID(support::kDerivedClass), nullptr);
    EXPECT_EQ(CvlsNeoStorage::UnregisterMetaClass(support::kDerivedClass), S_OK);
    EXPECT_EQ(CNeoMetaClassBase::FindByID(support::kDerivedClass), nullptr);
    // The first call removed the class, so a repeated one finds nothing and reports a failure
    // instead of passing silently.
    EXPECT_EQ(CvlsNeoStorage::UnregisterMetaClass(support::kDerivedClass), E_FAIL);
}

}  // namespace
}  // namespace storagetest
