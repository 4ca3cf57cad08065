// The change bracket driven through the public change-target face, the undo
// operations, FinalizeChanges and Revert.
#include "StorageTestSupport.h"
#include "support/LockdownGuard.h"
#include "vls/vlsCoreTesting.h"
#include "vlsClass.h"
#include "vlsNeoInterimLookups.h"
#include "vlsValue.h"

namespace storagetest {
namespace {

// The result expected when a throw armed with ThrowKind::kKitCode ends FinalizeChanges or Revert.
// A throw of the kOther kind comes back as E_FAIL instead.
constexpr HRESULT kKitError = static_cast<HRESULT>(0x80040329);

// Each test starts from two objects whose values, 10 for a and 20 for b, are committed, so memory
// and file agree before the first bracket. Later expectations of 10 and 20 refer to this state.
class BracketTest : public StorageTest {
protected:
    void SetUp() override {
        a = world.MakeObject(1);
        b = world.MakeObject(2);
        ASSERT_EQ(a->SetI32(tags::kI32, 10), S_OK);
        ASSERT_EQ(b->SetI32(tags::kI32, 20), S_OK);
        // Without this commit the file would not hold the starting values, and the tests that
        // count modify records would also count the two writes above.
        ASSERT_EQ(s.Commit(0x8, nullptr), S_OK);
    }
    // Members are destroyed only after TearDown has returned, so both references are dropped here
    // by hand, while the guard is held and before the base fixture tears down the world.
    void TearDown() override {
        DBGuardLock lock;
        a.reset();
        b.reset();
        StorageTest::TearDown();
    }
    // Reads the value from the file and not through the live object, so a test can tell a
    // committed value from one that exists in memory only. The -1 is a value no test writes, so a
    // failed read cannot look like a match.
    int32_t FileValue(uint32_t n) {
        int32_t v = -1;
        EXPECT_TRUE(StorageWorld::ReadI32FromFile(world.path(), n, &v));
        return v;
    }
    Ref<CvlsNeoObject> a, b;
};

// The rows share the two objects, so a failed row must fall back to what the last successful row
// left. The rows write 101, 102, 103 and 104; S_OK keeps 101, S_FALSE keeps 102, and both failures
// must end at 102 again, not at the 10 and 20 of SetUp.
TEST_F(BracketTest, OutcomeTable) {
    struct Row {
        HRESULT outcome;
        bool committed;
    } rows[] = {{S_OK, true}, {S_FALSE, true}, {E_FAIL, false}, {static_cast<HRESULT>(0x80040305), false}};
    int32_t next = 100;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.outcome);
        const int32_t before = ReadI32(a.get());
        const int32_t value = ++next;
        auto list = MakeBracketList([&](IvlsChangeTarget*) {
            EXPECT_EQ(a->SetI32(tags::kI32, value), S_OK);
            EXPECT_EQ(b->SetI32(tags::kI32, value), S_OK);
            return row.outcome;
        });
        // A success ends in the commit's answer, a failure is returned as is.
        EXPECT_EQ(s.CommitChanges(list.get(), nullptr), row.committed ? S_OK : row.outcome);
        const int32_t expected = row.committed ? value : before;
        EXPECT_EQ(ReadI32(a.get()), expected);
        EXPECT_EQ(ReadI32(b.get()), expected);
        EXPECT_EQ(FileValue(1), expected);
        EXPECT_EQ(ModifyRecords(s), 0u);  // the bracket's writes are not recorded
        // The depth must be back at zero after a failure too, or the next row's CommitChanges
        // would run as if still inside a bracket.
        EXPECT_EQ(T::BracketDepth(s), 0u);
    }
}

// A class view that existed before the bracket must stay usable after a failure. The test keeps
// the same view object throughout and expects it to read the old GUID again, without a new lookup.
TEST_F(BracketTest, FailedBracketRebindsClassViews) {
    TNeoSwizzler<CNeoPersist> classRecord;
    {
        DBGuardLock lock;
        InterimFindClassRecord(world.db(), support::kBaseClassGuid, classRecord);
    }
    ASSERT_TRUE(classRecord);
    Ref<CvlsNeoClass> view;
    *view.out() = new CvlsNeoClass(s, classRecord);
    // Entering the view under its class GUID makes it one that the storage knows, which is what
    // the failed bracket needs to reach it.
    T::EnterClass(s, support::kBaseClassGuid, view.get());
    GUID base = GUID_NULL;
    ASSERT_EQ(view->GetGuid(tags::kBaseGuid, &base), S_OK);
    auto list = MakeBracketList([&](IvlsChangeTarget*) {
        EXPECT_EQ(view->SetGuid(tags::kBaseGuid, TestGuid(77)), S_OK);
        return E_FAIL;
    });
    EXPECT_EQ(s.CommitChanges(list.get(), nullptr), E_FAIL);
    GUID after = GUID_NULL;
    ASSERT_EQ(view->GetGuid(tags::kBaseGuid, &after), S_OK);
    EXPECT_EQ(after, base);
    // Locals are destroyed in reverse order, so this lock would be gone before the view and the
    // record reference. Both are therefore emptied explicitly while it is held.
    DBGuardLock lock;
    view.reset();
    classRecord.assign(nullptr);
}

// An object put among the changed ones has to survive the end of a nested bracket and be let go
// when the outermost one ends.
TEST_F(BracketTest, ChangedObjectsLiveUntilTheOutermostEnd) {
    auto list = MakeBracketList([&](IvlsChangeTarget* target) {
        Ref<CvlsNeoObject> c = world.MakeObject(3);
        T::PutChanged(s, TestGuid(3), 0, c.get());
        // After the reset below, this plain pointer holds no reference. It only serves to ask
        // whether the object is still outbound, which then depends on the reference kept by the
        // changed objects.
        CvlsNeoObject* raw = c.get();
        {
            DBGuardLock lock;
            c.reset();
        }
        auto inner = MakeBracketList([&](IvlsChangeTarget*) { return S_OK; });
        // Passing the outer target on is what nests the inner list: its bracket opens and ends
        // while the outer one is still open.
        EXPECT_EQ(inner->ApplyChanges(target), S_OK);
        // Still held after the inner end.
        EXPECT_TRUE(T::IsOutbound(s, raw));
        EXPECT_EQ(T::ChangedCount(s), 1u);
        return S_OK;
    });
    // Counted before the bracket, so that equality afterwards shows that the object made inside
    // has left, whatever else was outbound.
    const size_t outbound = T::OutboundCount(s);
    EXPECT_EQ(s.CommitChanges(list.get(), nullptr), S_OK);
    EXPECT_EQ(T::ChangedCount(s), 0u);
    EXPECT_EQ(T::OutboundCount(s), outbound);
}

// Only the end of the outermost bracket writes to disk. The sync count stays 0 after the inner
// success and after CommitDatabase, then becomes exactly 1: the postponed request and the
// bracket's own commit are one sync, not two.
TEST_F(BracketTest, NestedBracketCommitsNothing) {
    // Clears what SetUp's commit may have counted.
    neokit_test::ResetCounters();
    auto list = MakeBracketList([&](IvlsChangeTarget* target) {
        auto inner = MakeBracketList([&](IvlsChangeTarget*) {
            EXPECT_EQ(a->SetI32(tags::kI32, 555), S_OK);
            return S_OK;
        });
        EXPECT_EQ(inner->ApplyChanges(target), S_OK);
        EXPECT_EQ(neokit_test::SyncCount(), 0u);
        // The inner bracket has closed its own level, leaving the outer one.
        EXPECT_EQ(T::BracketDepth(s), 1u);
        // A database commit asked for inside the bracket waits for its end.
        EXPECT_EQ(s.CommitDatabase(), S_OK);
        EXPECT_EQ(neokit_test::SyncCount(), 0u);
        return S_OK;
    });
    EXPECT_EQ(s.CommitChanges(list.get(), nullptr), S_OK);
    EXPECT_EQ(neokit_test::SyncCount(), 1u);
    EXPECT_EQ(FileValue(1), 555);
}

// Neither the inner S_OK nor the S_OK of CommitDatabase makes 556 durable. The outer failure takes
// the value back to 10 in the object and in the file.
TEST_F(BracketTest, NestedWorkRevertedWithTheOuterFailure) {
    auto list = MakeBracketList([&](IvlsChangeTarget* target) {
        auto inner = MakeBracketList([&](IvlsChangeTarget*) {
            EXPECT_EQ(a->SetI32(tags::kI32, 556), S_OK);
            return S_OK;
        });
        EXPECT_EQ(inner->ApplyChanges(target), S_OK);
        EXPECT_EQ(s.CommitDatabase(), S_OK);
        return E_FAIL;
    });
    EXPECT_EQ(s.CommitChanges(list.get(), nullptr), E_FAIL);
    EXPECT_EQ(ReadI32(a.get()), 10);
    EXPECT_EQ(FileValue(1), 10);
}

// Parking marks a record temporary and takes a reference on its object. A failed bracket undoes
// this just for what was parked inside it: a returns to one reference and a cleared flag, while
// the object parked earlier keeps its mark and stays the one parked entry.
TEST_F(BracketTest, FailedBracketUnparksAndEmptiesTheMaps) {
    Ref<CvlsNeoObject> earlier = world.MakeObject(4);
    T::Park(s, earlier.get());  // parked before the bracket: stays
    auto list = MakeBracketList([&](IvlsChangeTarget*) {
        T::Park(s, a.get());
        s.MapRecordGuid(a->GetRecord()->getID(), TestGuid(1));
        return E_FAIL;
    });
    EXPECT_EQ(s.CommitChanges(list.get(), nullptr), E_FAIL);
    EXPECT_EQ(T::ParkedCount(s), 1u);
    EXPECT_EQ(a->RefCount(), 1);
    EXPECT_EQ(T::GuidMapSizes(s), 0u);
    DBGuardLock lock;
    EXPECT_FALSE(a->GetRecord()->isTemporary());
    EXPECT_TRUE(earlier->GetRecord()->isTemporary());
    // Released here because the guard, declared later, would be gone by the time the local is
    // destroyed.
    earlier.reset();
}

// Each refused call returns E_UNEXPECTED and leaves the open bracket intact, which the S_OK of the
// outer CommitChanges confirms.
TEST_F(BracketTest, OperationsRefusedInsideTheBracket) {
    auto list = MakeBracketList([&](IvlsChangeTarget*) {
        IvlsChangeList* out = nullptr;
        EXPECT_EQ(s.Commit(0, nullptr), E_UNEXPECTED);
        EXPECT_EQ(s.CommitChanges(nullptr, &out), E_UNEXPECTED);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(s.FinalizeChanges(), E_UNEXPECTED);
        EXPECT_EQ(s.Revert(), E_UNEXPECTED);
        return S_OK;
    });
    EXPECT_EQ(s.CommitChanges(list.get(), nullptr), S_OK);
    EXPECT_EQ(s.EndChanges(S_OK), E_UNEXPECTED);  // no bracket open
}

// The two arrays are parallel: olds[i] goes back into attribute ids[i], in array order. For kI32
// that means 1 first and then 3, so 3 remains. The failing fourth entry does not take back the
// earlier ones, but its failure is what the call returns.
TEST_F(BracketTest, UndoModifyTable) {
    vlsValue olds[4] = {};
    olds[0].type = vlsI32Type;
    olds[0].i32 = 1;
    olds[1].type = 0;  // no old value known: skipped
    olds[2].type = vlsI32Type;
    olds[2].i32 = 3;  // same attribute again: the later write stays
    olds[3].type = vlsI32Type;
    olds[3].i32 = 9;
    vlsAttributeID ids[4] = {tags::kI32, tags::kU32, tags::kI32, tags::kUndefined};
    ULONG u = 0;
    ASSERT_EQ(a->GetU32(tags::kU32, &u), S_OK);
    HRESULT hr = s.UndoModifyObjectChange(a.get(), 4, ids, olds);
    EXPECT_TRUE(FAILED(hr));  // the undefined attribute fails, the rest is written
    EXPECT_EQ(ReadI32(a.get()), 3);
    // Starts at a different value from u, so a getter that succeeded without writing its result
    // would be noticed.
    ULONG u2 = 1;
    ASSERT_EQ(a->GetU32(tags::kU32, &u2), S_OK);
    EXPECT_EQ(u2, u);
    // A null object is an error only when there is something to undo. With a count of 0 the call
    // succeeds even though the arrays are null as well.
    EXPECT_EQ(s.UndoModifyObjectChange(nullptr, 1, ids, olds), E_POINTER);
    EXPECT_EQ(s.UndoModifyObjectChange(nullptr, 0, nullptr, nullptr), S_OK);
}

// Undoing a removal unparks the object, drops the parking reference and clears the temporary flag.
// Objects with nothing to undo, including a foreign one and null, are accepted with S_OK.
TEST_F(BracketTest, UndoRemoveTable) {
    T::Park(s, a.get());
    EXPECT_EQ(s.UndoRemoveObjectChange(a.get()), S_OK);
    EXPECT_EQ(T::ParkedCount(s), 0u);
    EXPECT_EQ(a->RefCount(), 1);
    {
        DBGuardLock lock;
        // Sets the flag directly, without Park, so that only the record shows the removal.
        b->GetRecord()->setTemporary(true);
    }
    EXPECT_EQ(s.UndoRemoveObjectChange(b.get()), S_OK);  // not parked: flag cleared anyway
    {
        DBGuardLock lock;
        EXPECT_FALSE(b->GetRecord()->isTemporary());
    }
    support::FakeObject foreign(TestGuid(50));
    EXPECT_EQ(s.UndoRemoveObjectChange(&foreign), S_OK);
    EXPECT_EQ(s.UndoRemoveObjectChange(nullptr), S_OK);
}

// With no parked object there is nothing to remove, so the call must not cost a sync.
TEST_F(BracketTest, FinalizeNothingParkedWritesNothing) {
    neokit_test::ResetCounters();
    EXPECT_EQ(s.FinalizeChanges(), S_OK);
    EXPECT_EQ(neokit_test::SyncCount(), 0u);
}

// Finalizing turns the parked state into a real removal. Three records go with a single commit,
// the GUID map is emptied, and the parking references are dropped, so the test's own references
// are the last ones.
TEST_F(BracketTest, FinalizeRemovesParkedRecordsForGood) {
    Ref<CvlsNeoObject> c = world.MakeObject(3);
    for (CvlsNeoObject* o : {a.get(), b.get(), c.get()}) {
        T::Park(s, o);
        DBGuardLock lock;
        // The record's id is part of the GUID, so the three map entries differ.
        s.MapRecordGuid(o->GetRecord()->getID(), GUID{o->GetRecord()->getID() + 0u, 9, 9, {}});
    }
    neokit_test::ResetCounters();
    EXPECT_EQ(s.FinalizeChanges(), S_OK);
    EXPECT_EQ(neokit_test::SyncCount(), 1u);
    EXPECT_EQ(T::ParkedCount(s), 0u);
    EXPECT_EQ(T::GuidMapSizes(s), 0u);
    EXPECT_EQ(a->RefCount(), 1);
    EXPECT_EQ(c->RefCount(), 1);
    for (uint32_t n = 1; n <= 3; ++n) EXPECT_FALSE(StorageWorld::ExistsInFile(world.path(), n)) << n;
    DBGuardLock lock;
    c.reset();
}

// Three objects are parked and the second removal throws. The first is already removed and
// released, the second and third stay parked, and nothing is synced because the commit is not
// reached. A second call then finishes the remaining two.
TEST_F(BracketTest, FinalizeStopsAtAThrowAndALaterCallFinishes) {
    struct Row {
        neokit_test::ThrowKind kind;
        HRESULT expected;
    } rows[] = {{neokit_test::ThrowKind::kKitCode, kKitError}, {neokit_test::ThrowKind::kOther, E_FAIL}};
    uint32_t n = 10;
    for (const auto& row : rows) {
        std::vector<Ref<CvlsNeoObject>> objects;
        for (int i = 0; i < 3; ++i) {
            objects.push_back(world.MakeObject(++n));
            T::Park(s, objects.back().get());
        }
        neokit_test::ResetCounters();
        // The 2 selects the second removal after arming, so one object is finished before the
        // failure.
        neokit_test::ArmThrow(neokit_test::ThrowOp::kRemoveObject, 2, row.kind);
        EXPECT_EQ(s.FinalizeChanges(), row.expected);
        EXPECT_EQ(neokit_test::SyncCount(), 0u);
        EXPECT_EQ(T::ParkedCount(s), 2u);
        EXPECT_EQ(objects[0]->RefCount(), 1);
        // One reference is the test's, the other is the parking reference that the failed removal
        // must not lose.
        EXPECT_EQ(objects[1]->RefCount(), 2);
        {
            DBGuardLock lock;
            EXPECT_TRUE(objects[1]->GetRecord()->isTemporary());
            EXPECT_TRUE(objects[2]->GetRecord()->isTemporary());
        }
        EXPECT_EQ(s.FinalizeChanges(), S_OK);
        EXPECT_EQ(T::ParkedCount(s), 0u);
        // n was raised three times in this round, so the range covers its objects: 11 to 13 in the
        // first round, 14 to 16 in the second.
        for (uint32_t k = n - 2; k <= n; ++k) EXPECT_FALSE(StorageWorld::ExistsInFile(world.path(), k)) << k;
        DBGuardLock lock;
        objects.clear();
    }
}

// The object a is written twice, from 10 to 11 to 12, with other objects in between. Revert must
// reach 10, the value before the first write, and not stop at 11. Undone records leave the list,
// and the restored value is in the file too.
TEST_F(BracketTest, RevertOfRecordedModifies) {
    Ref<CvlsNeoObject> c = world.MakeObject(3);
    ASSERT_EQ(a->SetI32(tags::kI32, 11), S_OK);
    ASSERT_EQ(b->SetI32(tags::kI32, 21), S_OK);
    ASSERT_EQ(c->SetI32(tags::kI32, 31), S_OK);
    ASSERT_EQ(a->SetI32(tags::kI32, 12), S_OK);
    EXPECT_EQ(s.Revert(), S_OK);
    EXPECT_EQ(ReadI32(a.get()), 10);
    EXPECT_EQ(ReadI32(b.get()), 20);
    EXPECT_EQ(ModifyRecords(s), 0u);
    EXPECT_EQ(FileValue(1), 10);
    EXPECT_EQ(s.Revert(), S_OK);  // empty list
    DBGuardLock lock;
    c.reset();
}

// When an undo write fails, Revert returns the failure, keeps all records and takes the database
// back to its last commit, which holds 10 for a.
TEST_F(BracketTest, RevertWithAFailingUndoWriteRevertsTheDatabase) {
    ASSERT_EQ(a->SetI32(tags::kI32, 11), S_OK);
    // A recorded change the object cannot take back.
    vlsValue oldValue{}, newValue{};
    oldValue.type = vlsI32Type;
    newValue.type = vlsI32Type;
    // Entered by hand because a normal write to an undefined attribute would not succeed and so
    // would leave no record to undo.
    ASSERT_EQ(s.RecordAttributeChange(b.get(), tags::kUndefined, &oldValue, &newValue), S_OK);
    const size_t records = ModifyRecords(s);
    HRESULT hr = s.Revert();
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(ModifyRecords(s), records);
    EXPECT_EQ(FileValue(1), 10);
    EXPECT_EQ(ReadI32(a.get()), 10);  // the database went back to its last commit
}

// The records may be dropped only once the commit has succeeded. Here the first commit after
// arming throws, so the single record must still be in the list.
TEST_F(BracketTest, RevertWithAFailingCommitKeepsTheRecords) {
    ASSERT_EQ(a->SetI32(tags::kI32, 11), S_OK);
    neokit_test::ArmThrow(neokit_test::ThrowOp::kCommit, 1, neokit_test::ThrowKind::kKitCode);
    EXPECT_EQ(s.Revert(), kKitError);
    EXPECT_EQ(ModifyRecords(s), 1u);
}

}  // namespace
}  // namespace storagetest
