// Enumerators made before the storage lets its database go: every call
// afterwards answers without touching a record the database freed.
#include "StorageTestSupport.h"

namespace storagetest {
namespace {

// Checks that an ID enumerator and an object enumerator outlive the database they read from. Each
// has handed out one of three objects when ReleaseDatabase runs, so both stand in the middle of
// their sequence. The originals, and clones made only after the release, must then still answer
// Next, Reset and Skip. Next may report a full or a short batch, S_OK or S_FALSE.
class StorageEnumAfterRelease : public StorageTest {};

TEST_F(StorageEnumAfterRelease, EveryCallAnswersAfterTheDatabaseIsReleased) {
    for (uint32_t n = 1; n <= 3; ++n) world.MakeObject(n);
    Ref<IvlsEnumID> ids, idClone;
    Ref<IvlsEnumObject> objs, objClone;
    ASSERT_EQ(s.EnumObjects(nullptr, ids.out()), S_OK);
    ASSERT_EQ(s.EnumObjects(nullptr, objs.out()), S_OK);
    GUID g[4] = {};
    ULONG n = 0;
    ASSERT_EQ(ids->Next(1, g, &n), S_OK);
    IvlsObject* o[4] = {};
    ASSERT_EQ(objs->Next(1, o, &n), S_OK);
    o[0]->Release();
    ASSERT_EQ(s.ReleaseDatabase(), S_OK);

    EXPECT_EQ(ids->Next(0, nullptr, &n), S_OK);
    EXPECT_EQ(ids->Clone(idClone.out()), S_OK);
    for (IvlsEnumID* e : {ids.get(), idClone.get()}) {
        HRESULT hr = e->Next(4, g, &n);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
        EXPECT_EQ(e->Reset(), S_OK);
        e->Skip(1);
        e->Next(4, g, &n);
    }
    EXPECT_EQ(objs->Clone(objClone.out()), S_OK);
    Ref<IvlsEnumObjectBiDirectional> back;
    ASSERT_EQ(objs->QueryInterface(IID_IvlsEnumObjectBiDirectional, back.putVoid()), S_OK);
    for (IvlsEnumObject* e : {objs.get(), objClone.get()}) {
        // Cleared first, so that the loop below releases only the objects this call reports, not a
        // count left by an earlier Next.
        n = 0;
        HRESULT hr = e->Next(4, o, &n);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
        {
            DBGuardLock lock;
            for (ULONG i = 0; i < n; ++i) o[i]->Release();
        }
        EXPECT_EQ(back->SkipReverse(2), S_OK);
        EXPECT_EQ(e->Reset(), S_OK);
        e->Skip(1);
        EXPECT_EQ(e->Next(0, nullptr, &n), S_OK);
    }
}

}  // namespace
}  // namespace storagetest
