// A kit exception inside an undo reaches neither the caller of Revert nor the
// change list that drives the undo, and does not leave the storage's list
// disabled.
#include <future>

#include "StorageTestSupport.h"
#include "vlsClass.h"
#include "vlsNeoInterimLookups.h"
#include "vlsValue.h"

namespace storagetest {
namespace {

constexpr HRESULT kKitError = static_cast<HRESULT>(0x80040329);

class UndoThrowTest : public StorageTest {
protected:
    void SetUp() override {
        a = world.MakeObject(1);
        c = world.MakeObject(3);
        ASSERT_EQ(a->SetI32(tags::kI32, 10), S_OK);
        ASSERT_EQ(s.Commit(0x8, nullptr), S_OK);
    }
    void TearDown() override {
        neokit_test::DisarmThrows();
        {
            DBGuardLock lock;
            a.reset();
            c.reset();
        }
        StorageTest::TearDown();
    }
    Ref<CvlsNeoObject> a, c;
};

struct ThrowRow {
    neokit_test::ThrowKind kind;
    HRESULT expected;
};
const ThrowRow kThrowRows[] = {{neokit_test::ThrowKind::kKitCode, kKitError},
                               {neokit_test::ThrowKind::kOther, E_FAIL}};

TEST_F(UndoThrowTest, UndoRemoveAnswersTheThrowInsteadOfRaisingIt) {
    for (const auto& row : kThrowRows) {
        T::Park(s, c.get());
        neokit_test::ArmThrow(neokit_test::ThrowOp::kSetTemporary, 1, row.kind);
        HRESULT hr = S_OK;
        EXPECT_NO_THROW(hr = s.UndoRemoveObjectChange(c.get()));
        EXPECT_EQ(hr, row.expected);
        // Still marked, so still parked: the undo can run again.
        EXPECT_EQ(T::ParkedCount(s), 1u);
        EXPECT_TRUE(c->GetRecord()->isTemporary());
        neokit_test::DisarmThrows();
        EXPECT_EQ(s.UndoRemoveObjectChange(c.get()), S_OK);
        EXPECT_EQ(T::ParkedCount(s), 0u);
        EXPECT_FALSE(c->GetRecord()->isTemporary());
        EXPECT_EQ(c->RefCount(), 1);
    }
}

TEST_F(UndoThrowTest, UndoModifyGoesOnAfterAThrowingWrite) {
    for (const auto& row : kThrowRows) {
        vlsValue olds[2] = {};
        olds[0].type = vlsI32Type;
        olds[0].i32 = 1;
        olds[1].type = vlsU32Type;
        olds[1].u32 = 7;
        const vlsAttributeID ids[2] = {tags::kI32, tags::kU32};
        neokit_test::ArmThrow(neokit_test::ThrowOp::kMemberRead, 1, row.kind);
        HRESULT hr = S_OK;
        EXPECT_NO_THROW(hr = s.UndoModifyObjectChange(a.get(), 2, ids, olds));
        EXPECT_EQ(hr, row.expected);
        neokit_test::DisarmThrows();
        ULONG u = 0;
        ASSERT_EQ(a->GetU32(tags::kU32, &u), S_OK);
        EXPECT_EQ(u, 7u);  // the write after the throwing one was made
        ASSERT_EQ(s.Revert(), S_OK);
    }
}

TEST_F(UndoThrowTest, RevertWithAThrowingUndoKeepsRecording) {
    uint32_t n = 10;
    for (const auto& row : kThrowRows) {
        Ref<CvlsNeoObject> fresh = world.MakeObject(++n);
        ASSERT_EQ(a->SetI32(tags::kI32, 11), S_OK);
        T::Park(s, c.get());
        {
            DBGuardLock lock;  // g_DBGuard before the list, as every caller
            ASSERT_EQ(T::ChangeList(s)->AppendRemoveObject(c.get()), S_OK);
        }
        neokit_test::ArmThrow(neokit_test::ThrowOp::kSetTemporary, 1, row.kind);
        HRESULT hr = S_OK;
        EXPECT_NO_THROW(hr = s.Revert());
        EXPECT_EQ(hr, row.expected);
        neokit_test::DisarmThrows();
        EXPECT_EQ(ReadI32(a.get()), 10);  // the database went back to its last commit
        // The list took part in the undo only disabled: it records again.
        const size_t before = ModifyRecords(s);
        ASSERT_EQ(fresh->SetI32(tags::kI32, 12), S_OK);
        EXPECT_EQ(ModifyRecords(s), before + 1);
        EXPECT_EQ(s.UndoRemoveObjectChange(c.get()), S_OK);
        EXPECT_EQ(s.Commit(0x8, nullptr), S_OK);
        EXPECT_EQ(ReadI32(fresh.get()), 12);
        DBGuardLock lock;
        fresh.reset();
    }
}

// A Revert that fails while it takes its removals back leaves none of them
// parked: the database is at its last commit, every object the transaction
// removed is found again, and a second Revert
// finishes the kept list exactly; the file keeps the removed objects.
TEST_F(UndoThrowTest, AFailedRevertBringsEveryRemovalBack) {
    Ref<CvlsNeoObject> d = world.MakeObject(4);
    for (const auto& row : kThrowRows) {
        ASSERT_EQ(a->SetI32(tags::kI32, 11), S_OK);
        ASSERT_EQ(s.RemoveObject(static_cast<IvlsObjectWithNeoID*>(c.get())), S_OK);
        ASSERT_EQ(s.RemoveObject(static_cast<IvlsObjectWithNeoID*>(d.get())), S_OK);
        neokit_test::ArmThrow(neokit_test::ThrowOp::kSetTemporary, 1, row.kind);
        EXPECT_EQ(s.Revert(), row.expected);
        neokit_test::DisarmThrows();
        EXPECT_EQ(T::ParkedCount(s), 0u);
        auto found = [&](const GUID& id) {
            IvlsObject* o = nullptr;
            const HRESULT hr = s.GetObject(id, &o);
            if (o) o->Release();
            return hr;
        };
        EXPECT_EQ(found(TestGuid(3)), S_OK);
        EXPECT_EQ(found(TestGuid(4)), S_OK);
        EXPECT_EQ(ReadI32(a.get()), 10);

        ASSERT_EQ(s.Revert(), S_OK);
        EXPECT_EQ(ModifyRecords(s), 0u);
        EXPECT_EQ(ReadI32(a.get()), 10);
        EXPECT_EQ(found(TestGuid(3)), S_OK);
        EXPECT_EQ(found(TestGuid(4)), S_OK);
        ASSERT_EQ(s.FinalizeChanges(), S_OK);
        EXPECT_TRUE(StorageWorld::ExistsInFile(world.path(), 3));
        EXPECT_TRUE(StorageWorld::ExistsInFile(world.path(), 4));
    }
    DBGuardLock lock;
    d.reset();
}

// A throw while the failed bracket re-binds its class views still closes
// the bracket: g_DBGuard and the list's mutex are given back, the list
// records again.
TEST_F(UndoThrowTest, ThrowWhileRebindingStillClosesTheBracket) {
    TNeoSwizzler<CNeoPersist> classRecord;
    {
        DBGuardLock lock;
        InterimFindClassRecord(world.db(), support::kBaseClassGuid, classRecord);
    }
    ASSERT_TRUE(classRecord);
    Ref<CvlsNeoClass> view;
    *view.out() = new CvlsNeoClass(s, classRecord);
    T::EnterClass(s, support::kBaseClassGuid, view.get());
    for (const auto& row : kThrowRows) {
        auto list = MakeBracketList([&](IvlsChangeTarget*) {
            EXPECT_EQ(a->SetI32(tags::kI32, 99), S_OK);
            neokit_test::ArmThrow(neokit_test::ThrowOp::kFindObject, 1, row.kind);
            return E_FAIL;
        });
        HRESULT hr = S_OK;
        EXPECT_NO_THROW(hr = s.CommitChanges(list.get(), nullptr));
        EXPECT_EQ(hr, E_FAIL);
        neokit_test::DisarmThrows();
        EXPECT_EQ(T::BracketDepth(s), 0u);
        EXPECT_TRUE(std::async(std::launch::async, [] {
                        const bool got = g_DBGuard.mutex().tryAcquire();
                        if (got) g_DBGuard.release();
                        return got;
                    }).get());
        EXPECT_EQ(ReadI32(a.get()), 10);
        const size_t before = ModifyRecords(s);
        ASSERT_EQ(a->SetI32(tags::kI32, 11), S_OK);
        EXPECT_EQ(ModifyRecords(s), before + 1);
        ASSERT_EQ(s.Revert(), S_OK);
    }
    DBGuardLock lock;
    view.reset();
    classRecord.assign(nullptr);
}

}  // namespace
}  // namespace storagetest
