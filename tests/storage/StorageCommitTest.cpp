// Commit, the hand-over and the atomic commit; one durable commit per
// transaction.
#include <chrono>
#include <set>
#include <filesystem>
#include <thread>

#include "StorageTestSupport.h"
#include "support/LockdownGuard.h"
#include "support/storage/ChildRun.h"
#include "vls/vlsCoreTesting.h"
#include "vlsStorageInternal.h"

namespace storagetest {
namespace {

// The tests drive one storage through Commit, CommitChanges and FinalizeChanges and judge the
// result by the kit's sync counter, by whether the storage's current change list is still the same
// object, and by what listeners logged. Setting a value on an object makes the list dirty. A
// successful commit is expected to put another list in place, a failed one to keep the old list
// and its records for the next commit. Armed failures stay in force until disarmed, so the tests
// disarm before they retry. The durable-unit test crashes child processes instead and reads the
// file back.
constexpr HRESULT kKitError = static_cast<HRESULT>(0x80040329);

// Asks up to 500 times with 10 ms between, about five seconds in all, and once more after the last
// sleep so that a condition met during it still counts.
template <class Pred>
bool WaitFor(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class CommitTest : public StorageTest {
protected:
    void SetUp() override { a = world.MakeObject(1); }
    void TearDown() override {
        // Taken first and held to the end, so both the wrapper's release and the base class's
        // teardown run under the lock.
        DBGuardLock lock;
        a.reset();
        StorageTest::TearDown();
    }
    Ref<CvlsNeoObject> a;
};

TEST_F(CommitTest, CommitPublishesToObserverAndNotifier) {
    support::ObserverLog log;
    Ref<support::RecordingObserver> observer;
    *observer.out() = new support::RecordingObserver("observer", &log);
    Ref<support::RecordingNotifier> notifier;
    *notifier.out() = new support::RecordingNotifier("notifier", &log);
    ASSERT_EQ(s.AddObserver(0, GUID_NULL, observer->observer()), S_OK);
    ASSERT_EQ(s.AddNotifier(notifier.get()), S_OK);
    ASSERT_EQ(a->SetI32(tags::kI32, 5), S_OK);
    // The address is kept because replacement is judged by identity, not by content.
    CvlsChangeList* before = T::ChangeList(s);
    // Reset after SetI32, so the one sync counted below belongs to Commit alone.
    neokit_test::ResetCounters();
    EXPECT_EQ(s.Commit(0, nullptr), S_OK);
    EXPECT_EQ(neokit_test::SyncCount(), 1u);
    EXPECT_NE(T::ChangeList(s), before);
    EXPECT_TRUE(WaitFor([&] {
        return log.Count("notifier", "NotifyChanges") == 1 && log.Count("observer", "ObjectModified") == 1;
    }));
    EXPECT_EQ(s.RemoveObserver(observer->observer()), S_OK);
    // S_FALSE means the removal has to be asked for again; the test's notifier and log may go out
    // of scope only after another answer.
    while (s.RemoveNotifier(notifier.get()) == S_FALSE) {
    }
}

TEST_F(CommitTest, FlagEightQueuesNothingAndReplacesTheList) {
    support::ObserverLog log;
    Ref<support::RecordingNotifier> notifier;
    *notifier.out() = new support::RecordingNotifier("notifier", &log);
    ASSERT_EQ(s.AddNotifier(notifier.get()), S_OK);
    ASSERT_EQ(a->SetI32(tags::kI32, 5), S_OK);
    CvlsChangeList* before = T::ChangeList(s);
    EXPECT_EQ(s.Commit(0x8, nullptr), S_OK);
    EXPECT_NE(T::ChangeList(s), before);
    EXPECT_EQ(ModifyRecords(s), 0u);
    // An absence cannot be polled for, so the pause gives a wrongly queued notification time to
    // reach the log before it is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.Count("notifier", "NotifyChanges"), 0u);
    while (s.RemoveNotifier(notifier.get()) == S_FALSE) {
    }
}

TEST_F(CommitTest, CleanCommitWritesNothing) {
    neokit_test::ResetCounters();
    EXPECT_EQ(s.Commit(0, nullptr), S_OK);
    EXPECT_EQ(neokit_test::SyncCount(), 0u);
}

TEST_F(CommitTest, FailingCommitNeitherPublishesNorReplaces) {
    struct Row {
        const char* name;
        std::function<void()> arm;
        HRESULT expected;
    } rows[] = {
        {"disk full", [] { neokit_test::ArmFailure(1, 13); }, kKitError},
        {"kit code thrown", [] { neokit_test::ArmThrow(neokit_test::ThrowOp::kCommit, 1); }, kKitError},
        {"other exception",
         [] { neokit_test::ArmThrow(neokit_test::ThrowOp::kCommit, 1, neokit_test::ThrowKind::kOther); }, E_FAIL},
    };
    // Lives outside the loop: the three rows set 1, 2 and 3, and the commit at the end must store
    // 3.
    int32_t v = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(a->SetI32(tags::kI32, ++v), S_OK);
        CvlsChangeList* before = T::ChangeList(s);
        row.arm();
        EXPECT_EQ(s.Commit(0, nullptr), row.expected);
        // Each row arms only one kind of failure, but both are disarmed, so nothing leaks into the
        // next row or the final commit.
        neokit_test::Disarm();
        neokit_test::DisarmThrows();
        EXPECT_EQ(T::ChangeList(s), before);
        // Stays at 1 in the second and third rows too: further changes to the same object do not
        // add records to the kept list.
        EXPECT_EQ(ModifyRecords(s), 1u);
    }
    // Nothing is set again before this retry; what the failed commits left pending must be enough.
    EXPECT_EQ(s.Commit(0, nullptr), S_OK);
    int32_t stored = 0;
    // Read from the file rather than through the wrapper, which would show the value even if it
    // had never been written.
    ASSERT_TRUE(StorageWorld::ReadI32FromFile(world.path(), 1, &stored));
    EXPECT_EQ(stored, v);
}

TEST_F(CommitTest, FreshListFaultKeepsTheOldListForTheNextCommit) {
    support::LockdownGuard guard;
    support::ObserverLog log;
    Ref<support::RecordingNotifier> notifier;
    *notifier.out() = new support::RecordingNotifier("notifier", &log);
    ASSERT_EQ(s.AddNotifier(notifier.get()), S_OK);
    ASSERT_EQ(a->SetI32(tags::kI32, 5), S_OK);
    CvlsChangeList* before = T::ChangeList(s);
    vlscore_test::FailPoint(vls_storage::kPtCommitFreshList);
    EXPECT_EQ(s.Commit(0, nullptr), E_OUTOFMEMORY);
    // Without the reset the retry below could run into the same fail point.
    vlscore_test::ResetTestHook();
    EXPECT_EQ(T::ChangeList(s), before);
    EXPECT_EQ(ModifyRecords(s), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(log.Count("notifier", "NotifyChanges"), 0u);
    EXPECT_EQ(s.Commit(0, nullptr), S_OK);
    // Exactly one, because the failed commit queued nothing and the retry delivers the change for
    // the first time.
    EXPECT_TRUE(WaitFor([&] { return log.Count("notifier", "NotifyChanges") == 1; }));
    while (s.RemoveNotifier(notifier.get()) == S_FALSE) {
    }
}

TEST_F(CommitTest, HandOverTable) {
    // A marker that is not null, so that both a written and an untouched out parameter can be
    // recognised.
    IvlsChangeList* out = reinterpret_cast<IvlsChangeList*>(1);
    // With no list to apply and nowhere to put the storage's own list, there is nothing the call
    // could do.
    EXPECT_EQ(s.CommitChanges(nullptr, nullptr), E_FAIL);

    // Clean: no write, an empty list handed over, a fresh one started.
    neokit_test::ResetCounters();
    CvlsChangeList* clean = T::ChangeList(s);
    ASSERT_EQ(s.CommitChanges(nullptr, &out), S_OK);
    EXPECT_EQ(neokit_test::SyncCount(), 0u);
    // The list that was current is itself handed over, not a copy of it.
    EXPECT_EQ(static_cast<IvlsChangeList*>(clean), out);
    EXPECT_EQ(out->IsDirty(), S_FALSE);
    EXPECT_NE(T::ChangeList(s), clean);
    out->Release();

    // Dirty, twice: each list holds what was recorded since the last.
    for (int32_t v : {7, 8}) {
        ASSERT_EQ(a->SetI32(tags::kI32, v), S_OK);
        neokit_test::ResetCounters();
        out = nullptr;
        ASSERT_EQ(s.CommitChanges(nullptr, &out), S_OK);
        EXPECT_EQ(neokit_test::SyncCount(), 1u);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->IsDirty(), S_OK);
        auto* list = static_cast<CvlsChangeList*>(out);
        // The records are read between Lock(TRUE) and Lock(FALSE).
        list->Lock(TRUE);
        EXPECT_EQ(list->GetRecords(3).size(), 1u);
        list->Lock(FALSE);
        // A list that holds records is released under the DBGuard lock, unlike the empty one
        // above.
        DBGuardLock lock;
        out->Release();
    }
    EXPECT_EQ(ModifyRecords(s), 0u);
}

TEST_F(CommitTest, HandOverFaultHandsNothingOver) {
    support::LockdownGuard guard;
    ASSERT_EQ(a->SetI32(tags::kI32, 9), S_OK);
    CvlsChangeList* before = T::ChangeList(s);
    vlscore_test::FailPoint(vls_storage::kPtCommitChangesFreshList);
    IvlsChangeList* out = reinterpret_cast<IvlsChangeList*>(1);
    EXPECT_EQ(s.CommitChanges(nullptr, &out), E_OUTOFMEMORY);
    vlscore_test::ResetTestHook();
    // On failure the out parameter keeps its old value, so a caller may read or release it only
    // after success.
    EXPECT_EQ(out, reinterpret_cast<IvlsChangeList*>(1));
    EXPECT_EQ(T::ChangeList(s), before);
    EXPECT_EQ(ModifyRecords(s), 1u);
}

// With a list passed in, CommitChanges answers what that list's apply answers and leaves the out
// parameter alone, whether it succeeds or fails.
TEST_F(CommitTest, ApplyLeavesCommittedUntouched) {
    for (HRESULT outcome : {S_OK, E_FAIL}) {
        // Mapped before the call. The first round succeeds and the map sizes come to 2; the second
        // maps the same record again, fails, and must end at 0, so a failed apply also drops
        // mappings made before it.
        s.MapRecordGuid(5, TestGuid(5));
        auto list = MakeBracketList([&](IvlsChangeTarget*) { return outcome; });
        IvlsChangeList* out = reinterpret_cast<IvlsChangeList*>(1);
        EXPECT_EQ(s.CommitChanges(list.get(), &out), outcome);
        EXPECT_EQ(out, reinterpret_cast<IvlsChangeList*>(1));
        EXPECT_EQ(T::GuidMapSizes(s), outcome == S_OK ? 2u : 0u);
    }
}

// One sync per transaction, none for work that writes nothing.
TEST_F(CommitTest, SyncsPerTransaction) {
    Ref<CvlsNeoObject> b = world.MakeObject(2);
    struct Row {
        const char* name;
        std::function<HRESULT()> run;
        uint64_t syncs;
    } rows[] = {
        {"Commit",
         [&] {
             a->SetI32(tags::kI32, 1);
             // Two changed objects still cost one sync: the count follows transactions, not
             // objects.
             b->SetI32(tags::kI32, 1);
             return s.Commit(0x8, nullptr);
         },
         1},
        {"dirty hand-over",
         [&] {
             a->SetI32(tags::kI32, 2);
             IvlsChangeList* out = nullptr;
             HRESULT hr = s.CommitChanges(nullptr, &out);
             DBGuardLock lock;
             if (out) out->Release();
             return hr;
         },
         1},
        {"clean hand-over",
         [&] {
             IvlsChangeList* out = nullptr;
             HRESULT hr = s.CommitChanges(nullptr, &out);
             DBGuardLock lock;
             if (out) out->Release();
             return hr;
         },
         0},
        {"applied list with a composite",
         [&] {
             // The outer list changes a, then applies an inner list to the same target, which
             // changes b. The inner apply must join the outer transaction; a commit of its own
             // would make two syncs.
             auto list = MakeBracketList([&](IvlsChangeTarget* target) {
                 a->SetI32(tags::kI32, 3);
                 auto inner = MakeBracketList([&](IvlsChangeTarget*) { return b->SetI32(tags::kI32, 3); });
                 return inner->ApplyChanges(target);
             });
             return s.CommitChanges(list.get(), nullptr);
         },
         1},
        {"empty finalize", [&] { return s.FinalizeChanges(); }, 0},
    };
    for (const auto& row : rows) {
        neokit_test::ResetCounters();
        EXPECT_EQ(row.run(), S_OK) << row.name;
        EXPECT_EQ(neokit_test::SyncCount(), row.syncs) << row.name;
    }
    // b is local to this test, so the fixture's TearDown does not drop it and it has to be
    // released under the lock here.
    DBGuardLock lock;
    b.reset();
}

// A durable unit over a commit with a removal and its finalisation: one sync
// in all, and a crash at any kit operation leaves the file before the unit
// or after all of it (the removed object never back beside the new value).
TEST(DurableUnitTest, CommitAndFinalisationAreOneDurableStep) {
    // One complete starting state for each run: object 1 holds a committed 5 and object 2 exists,
    // so the state before the unit differs from the one after it in both respects.
    struct World {
        support::StorageWorld w;
        Ref<CvlsNeoObject> a = w.MakeObject(1), b = w.MakeObject(2);
        IvlsDurableUnit* unit = nullptr;
        World() {
            EXPECT_EQ(w.storage().QueryInterface(IID_IvlsDurableUnit, reinterpret_cast<void**>(&unit)), S_OK);
            // The reference is given back at once; the bare pointer is used only while w keeps the
            // storage alive.
            unit->Release();
            EXPECT_EQ(a->SetI32(tags::kI32, 5), S_OK);
            EXPECT_EQ(w.storage().Commit(0x8, nullptr), S_OK);
        }
        // The body runs before the members are destroyed, so the wrappers go under the lock while
        // the storage still exists.
        ~World() {
            DBGuardLock lock;
            a.reset();
            b.reset();
        }
        // After the first failure the remaining steps are skipped, but the last EndDurableUnit
        // always runs to close the outer unit. An earlier error wins over its result. On success
        // the nesting goes 1, 2, 1, 0, and only the last step may make the work durable.
        HRESULT Work() {
            CvlsNeoStorage& s = w.storage();
            HRESULT hr = unit->BeginDurableUnit();
            if (SUCCEEDED(hr)) hr = a->SetI32(tags::kI32, 77);
            if (SUCCEEDED(hr)) hr = s.RemoveObject(static_cast<IvlsObject*>(b.get()));
            if (SUCCEEDED(hr)) hr = s.Commit(0x8, nullptr);
            if (SUCCEEDED(hr)) hr = unit->BeginDurableUnit();  // nested: commits nothing of its own
            if (SUCCEEDED(hr)) hr = s.FinalizeChanges();
            if (SUCCEEDED(hr)) hr = unit->EndDurableUnit();
            const HRESULT end = unit->EndDurableUnit();
            return FAILED(hr) ? hr : end;
        }
        // Value 77 with object 2 gone is "after", another value with object 2 present is "before".
        // Value 77 with object 2 still there gives "mixed: value 77, kept", which the caller
        // rejects, as it does "unreadable".
        std::string Verdict() const {
            int32_t value = 0;
            if (!support::StorageWorld::ReadI32FromFile(w.path(), 1, &value)) return "unreadable";
            const bool removed = !support::StorageWorld::ExistsInFile(w.path(), 2);
            if (value == 77 && removed) return "after";
            if (value != 77 && !removed) return "before";
            return "mixed: value " + std::to_string(value) + (removed ? ", removed" : ", kept");
        }
    };
    uint64_t ops = 0;
    {
        World world;
        EXPECT_EQ(world.unit->EndDurableUnit(), E_UNEXPECTED) << "no unit open";
        // A complete run in a child yields the number of kit operations, which bounds the crash
        // points below.
        ops = support::KitOpsInChild([&] { static_cast<void>(world.Work()); });
        neokit_test::ResetCounters();
        ASSERT_EQ(world.Work(), S_OK);
        EXPECT_EQ(neokit_test::SyncCount(), 1u) << "one sync for the commit and the finalisation";
        EXPECT_EQ(world.Verdict(), "after");
    }
    ASSERT_GT(ops, 0u);
    std::set<std::string> seen;
    for (bool powerLoss : {false, true}) {
        // Goes one past the last operation: with 20 operations, point 21 is never reached and the
        // child finishes normally.
        for (uint64_t at = 1; at <= ops + 1; ++at) {
            SCOPED_TRACE(testing::Message() << "op " << at << " power loss " << powerLoss);
            World world;
            const int code = support::RunCrashingChild(at, powerLoss, [&] { return world.Work(); });
            ASSERT_NE(code, -1);
            const std::string verdict = world.Verdict();
            EXPECT_TRUE(verdict == "before" || verdict == "after") << verdict;
            // Exit code 0 means that Work returned S_OK, after which the old state is no longer
            // acceptable.
            if (code == 0) EXPECT_EQ(verdict, "after");
            seen.insert(verdict);
        }
    }
    // Both must turn up; a sweep that saw only one of them would not have crossed the moment of
    // the commit.
    EXPECT_EQ(seen, (std::set<std::string>{"before", "after"}));
}

TEST_F(CommitTest, DatabaseGoneAnswersEFail) {
    EXPECT_EQ(s.ReleaseDatabase(), S_OK);
    // The journal must be gone by the time ReleaseDatabase returns.
    EXPECT_FALSE(std::filesystem::exists(world.path() + ".jnl"));
    EXPECT_EQ(s.Commit(0, nullptr), E_FAIL);
    EXPECT_EQ(s.FinalizeChanges(), E_FAIL);
    EXPECT_EQ(s.IsDirty(), E_FAIL);
    // A second release with no database left is not an error.
    EXPECT_EQ(s.ReleaseDatabase(), S_OK);
}

}  // namespace
}  // namespace storagetest
