// RemoveObjectFromDatabase with a wrapper of another storage's record: the
// call is refused as a foreign object and neither storage changes.
#include "StorageTestSupport.h"

namespace storagetest {
namespace {

class StorageRemoveForeignRecord : public StorageTest {};

TEST_F(StorageRemoveForeignRecord, AnotherStoragesObjectIsRefused) {
    Ref<CvlsNeoObject> mine = world.MakeObject(1);
    StorageWorld other;
    // Made with the same number as the object in this storage, so the refusal cannot rest on a
    // GUID that is unknown here.
    Ref<CvlsNeoObject> theirs = other.MakeObject(1);
    int32_t id = 0;
    {
        DBGuardLock lock;
        id = theirs->GetRecord()->getID();
    }
    // Enters the foreign record's ID in this storage's map, so a lookup by ID or GUID alone would
    // find a pair. The call must still refuse, and the pair must still be there afterwards.
    s.MapRecordGuid(id, TestGuid(1));

    EXPECT_EQ(s.RemoveObjectFromDatabase(theirs.get()), static_cast<HRESULT>(0x8004030C));
    {
        DBGuardLock lock;
        EXPECT_FALSE(theirs->GetRecord()->isTemporary()) << "the other storage's record is untouched";
        EXPECT_TRUE(theirs->GetRecord()->isStored());
    }
    EXPECT_TRUE(T::IDForGuid(s, TestGuid(1), &id)) << "this storage's map keeps its pair";
    Ref<IvlsEnumID> ids;
    ASSERT_EQ(other.storage().EnumObjects(nullptr, ids.out()), S_OK);
    GUID g = GUID_NULL;
    ULONG n = 0;
    EXPECT_EQ(ids->Next(1, &g, &n), S_OK) << "the other storage still lists its object";
    {
        // Both wrappers let go of their records under the lock, while both storages still exist.
        DBGuardLock lock;
        mine.reset();
        theirs.reset();
    }
}

}  // namespace
}  // namespace storagetest
